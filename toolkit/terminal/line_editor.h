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
