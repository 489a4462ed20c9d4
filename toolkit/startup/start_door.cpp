// Placeholder bodies until this module is written.
#include "toolkit/startup/start_door.h"

void StartDoor() {}
bool FileExists(const std::string&) { return false; }
void SetCommandTail(const std::string&) {}
