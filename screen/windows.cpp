// Placeholder bodies until this module is written.
#include "screen/windows.h"
namespace { TextWindow windows[3]; }
void WinDefine(int, int, int, int, int, int, int& status) { status = 0; }
void WinAnsiOn(int, int& status) { status = 0; }
void WinWrite(int, const std::string&, int& status) { status = 0; }
void WinGetCursor(int, int& row, int& col, int& status) { row = col = 1; status = 0; }
void WinSetCursor(int, int, int, int& status) { status = 0; }
void WinClear(int, int& status) { status = 0; }
void WinSetAttribute(int, int, int& status) { status = 0; }
int ColorAttribute(int fg, int bg) { return fg + 16 * bg; }
const TextWindow& WinRecord(int window) { return windows[window == 2 ? 2 : 1]; }
void WinResetAll() {}
