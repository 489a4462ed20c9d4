// DOS 4Bh with the command interpreter: the sysop's shell on the console's
// terminal, which the console hands back for it and takes again afterwards.
#pragma once

#include <string>

// MachineConfig::exec for the program: runs $SHELL (else /bin/sh) with the
// console's terminal as its standard input, output and error, in a process
// group of its own in the terminal's foreground, and waits for it. The
// program and tail the door asked for (COMMAND.COM, no command) are the DOS
// names of the same thing. Returns the shell's exit code; -1 and nothing run
// when there is no console (no caller's line ever gets a shell).
int RunSysopShell(const std::string& program, const std::string& tail);
