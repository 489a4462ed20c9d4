// Placeholder bodies until this module is written.
#include "toolkit/startup/close_door.h"

#include "machine/machine.h"
void CloseDoor() { EndProgram(0); }
