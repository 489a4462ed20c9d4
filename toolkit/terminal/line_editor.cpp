// Placeholder bodies until this module is written.
#include "toolkit/terminal/line_editor.h"

void InputLine(const std::string&, float, float, float) {}
std::string GetRemoteKey() { return {}; }
void RemoteCharsWaiting(int& count) { count = 0; }
void ReadRemoteChar(std::string&) {}
void EchoChar(const std::string&) {}
void RubOut(std::string&) {}
void SysopKey(const std::string&, double&) {}
