// Placeholder bodies until this module is written.
#include "toolkit/terminal/carrier.h"

#include "machine/machine.h"
void CarrierPresent(int& flag) { flag = 1; }
void CarrierLost() { EndProgram(0); }
void Pause(float) {}
