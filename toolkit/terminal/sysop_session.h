// Sysop break-ins the line editor hands over to: the shell to DOS (F5).
// The chat (F10, ESC) lives inside InputLine itself.
#pragma once

// The whole F5 sequence; sets the line editor's inactivity deadline afresh.
void ShellToDos(double& inactivityDeadline);

// The local text screen to "HBX4.BSV" in the door's directory (a copy stays
// in memory), and back from it into video memory, deleting the file.
void SaveScreen();
void RestoreScreen();
