// Placeholder bodies until this module is written.
#include "toolkit/terminal/output.h"

void OutputText(const std::string&) {}
void PrintLine(const std::string&, float) {}
void ColorPrint(const std::string&, float, float, float) {}
void NewLines(float) {}
void SendRemote(const std::string&) {}
std::string ColorCode(float, float) { return {}; }
std::string AnsiColor(float, float) { return {}; }
int AnsiColorNumber(int) { return 30; }
void SetLocalColor(float, float) {}
void PrintLocal(const std::string&, float) {}
void ClearScreen() {}
void Beep() {}
void EraseLine() {}
void LocalKey(int& hit, std::string& key) { hit = 0; key.clear(); }
std::string Trim(const std::string& t) { return t; }
std::string NumberText(float) { return {}; }
std::string NumberText(double) { return {}; }
std::string NumberText(int) { return {}; }
void LocalCursor(bool) {}
