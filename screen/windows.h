// The two local text windows, written straight into text video memory.
// Window 1 (rows 1-23) mirrors the caller's screen; window 2 (rows 24-25) is
// the sysop's status area. Each has its own cursor, attribute and ANSI
// interpreter. Rows and columns are 1-based at this interface.
#pragma once

#include <cstdint>
#include <string>

enum class AnsiState : uint8_t { Normal = 0, Escape = 1, Sequence = 2 };

struct TextWindow {
  uint8_t page = 0;
  uint8_t top = 0xFF, left = 0, bottom = 0, right = 0;  // 0-based; top FFh = undefined
  uint8_t cursorRow = 0, cursorCol = 0;                  // 0-based
  uint8_t attribute = 0x07;
  uint8_t wordWrap = 0;
  uint8_t ansi = 0;
  AnsiState ansiState = AnsiState::Normal;
  uint16_t params[10] = {};
  uint8_t paramIndex = 0;
  uint8_t savedRow = 0, savedCol = 0;
  uint16_t screenSegment = 0;
  uint16_t pageOffset = 0;
  uint16_t columns = 80;
  uint16_t retracePort = 0;
  uint16_t writeOffset = 0;
};

// Status codes.
constexpr int kWinOk = 0;
constexpr int kWinBadWindow = -1;
constexpr int kWinBadPage = -10;
constexpr int kWinUndefined = -11;

void WinDefine(int window, int page, int top, int left, int bottom, int right, int& status);
void WinAnsiOn(int window, int& status);
void WinWrite(int window, const std::string& text, int& status);
void WinGetCursor(int window, int& row, int& col, int& status);
void WinSetCursor(int window, int row, int col, int& status);
void WinClear(int window, int& status);
void WinSetAttribute(int window, int attribute, int& status);
int ColorAttribute(int foreground, int background);

// Cells (character low, attribute high) for a whole row of a window, from its
// left column: only the cells that differ from video memory are stored, and
// the cursor is left after the last, as writing them would, without moving
// the BIOS cursor. For a row redrawn for every line of output, such as the
// status line: a row that did not change costs a compare. Returns false, and
// changes nothing, when the cells do not fit the row or the adapter must
// wait for retraces (then the caller writes them as text).
bool WinPutRow(int window, int row, const uint16_t* cells, int count, int& status);

// Tests: the window record, and a reset to the state at program start.
const TextWindow& WinRecord(int window);
void WinResetAll();
