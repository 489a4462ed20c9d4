// Placeholder bodies until this module is written.
#include "toolkit/terminal/local_login.h"

void LocalLogin() {}
