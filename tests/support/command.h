// Running a shell command from a test.
#pragma once

#include <string>

// Runs command through the shell to its end and returns its standard output.
// status, when given, receives pclose's raw status (WEXITSTATUS and friends);
// -1 when the command could not be started.
std::string RunCommand(const std::string& command, int* status = nullptr);
