// Placeholder bodies until this module is written.
#include "door/door.h"

void MusicMenu() {}
