#include "machine/machine_state.h"

struct HostRuntime {};
void HostStart(Machine&) {}
void HostStop(Machine&) {}
void HostWake(Machine&) {}
void HostIdle(Machine&) {}
void HostWait(Machine&, double) {}
