#include "toolkit/startup/open_comm_port.h"

#include "machine/machine.h"

// Placeholder until the serial line lands.
void OpenCommPort(const std::string&, const std::string&) { EndProgram(1); }
