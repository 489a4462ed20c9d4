#pragma once

#include <string>

// Reads the command tail and the configuration file, sets the start values,
// then runs the local login or the drop-file reader. Ends the program when it
// cannot start.
void StartDoor();
bool FileExists(const std::string& name);

// The command line as DOS hands it over (everything after the program name,
// words joined by blanks). main() sets it before StartDoor.
void SetCommandTail(const std::string& tail);
