// Sysop break-ins the line editor hands over to: the shell to DOS (F5).
// The chat (F10, ESC) lives inside InputLine itself.
#pragma once

void ShellToDos(double& inactivityDeadline);
