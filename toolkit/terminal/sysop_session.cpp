// Placeholder bodies until this module is written.
#include "toolkit/terminal/sysop_session.h"

void ShellToDos(double&) {}
