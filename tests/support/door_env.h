// The environment of a door an end-to-end test starts.
#pragma once

#include <string>
#include <vector>

// This process's environment ("NAME=value" entries) without any QUILLPOST_
// variable, so that a sysop's settings in the shell that runs the tests
// change nothing, then settings. The door gets no control socket unless
// settings names one (QUILLPOST_ATTACH): doors that tests start side by side
// are all node 1, and their sockets would meet in one directory.
std::vector<std::string> DoorEnvironment(const std::vector<std::string>& settings = {});
