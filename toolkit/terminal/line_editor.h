// The line editor and the caller's key input.
#pragma once

#include <string>

// mode 5: start in a sysop chat; otherwise line ends after the prompt.
// maxLength 0: no limit; -1: hot key. The answer is left in door.inputText.
void InputLine(const std::string& prompt, float mode, float maxLength, float promptColor);
std::string GetRemoteKey();
void RemoteCharsWaiting(int& count);
void ReadRemoteChar(std::string& key);
void EchoChar(const std::string& key);
void RubOut(std::string& answer);
void SysopKey(const std::string& key, double& inactivityDeadline);

// The sysop chat's helpers (the chat itself is a state of InputLine).
// EraseToColumn rubs out, on both screens, the characters from column to the
// one before the cursor of the active window; CreditElapsedMinutes gives the
// whole minutes since startSecond (a second of the day) back to the caller.
void EraseToColumn(int column);
void CreditElapsedMinutes(double startSecond);
