// The windows' ANSI interpreter: ESC, then "[", then parameters and one
// final character, dispatched once. It never fails: a final it does not know
// is shown as text, parameters past the tenth fold into the tenth, and digit
// runs saturate at 65535.
#include <cstdint>

#include "screen/window_cells.h"

namespace {

constexpr uint8_t kEsc = 27;
constexpr int kLastParam = 9;

// Attribute bits.
constexpr uint8_t kForeground = 0x07;
constexpr uint8_t kIntensity = 0x08;
constexpr uint8_t kBackground = 0x70;
constexpr uint8_t kBlink = 0x80;
constexpr uint8_t kNormalAttribute = 0x07;

// ANSI colour order (black, red, green, yellow, blue, magenta, cyan, white)
// to the PC's (blue in bit 0, red in bit 2).
constexpr uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void ClearParams(TextWindow& w) {
  for (uint16_t& p : w.params) p = 0;
  w.paramIndex = 0;
}

void AddDigit(TextWindow& w, uint8_t digit) {
  uint16_t& p = w.params[w.paramIndex];
  const uint32_t value = p * 10u + digit;
  p = value > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(value);
}

// The last parameter given, 0 when none.
int Last(const TextWindow& w) { return w.params[w.paramIndex]; }
// The same, taken as 1 when it is 0: a count of rows or columns.
int LastOr1(const TextWindow& w) { return Last(w) == 0 ? 1 : Last(w); }
int ParamOr1(const TextWindow& w, int i) { return w.params[i] == 0 ? 1 : w.params[i]; }

void MoveCursor(TextWindow& w, int row, int col) {
  w.cursorRow = static_cast<uint8_t>(row);
  w.cursorCol = static_cast<uint8_t>(col);
  PlaceCursor(w);
}

uint8_t SelectRendition(uint8_t attribute, int value) {
  if (value >= 30 && value <= 37) return (attribute & ~kForeground) | kAnsiToPc[value - 30];
  if (value >= 40 && value <= 47) return (attribute & ~kBackground) | kAnsiToPc[value - 40] << 4;
  switch (value) {
    case 0: return kNormalAttribute;
    case 1: return attribute | kIntensity;
    case 2: return attribute & ~kIntensity;
    case 4: return (attribute & ~kForeground) | 1;  // underline: blue, as a colour adapter shows it
    case 5: return attribute | kBlink;
    case 7:
      return (attribute & (kIntensity | kBlink)) | (attribute & kForeground) << 4 |
             (attribute & kBackground) >> 4;
    case 8: return 0;
    default: return attribute;
  }
}

void Dispatch(TextWindow& w, uint8_t final) {
  const int row = w.cursorRow, col = w.cursorCol;
  switch (final) {
    case 'A':
      if (row > w.top) MoveCursor(w, ClampInto(row - LastOr1(w), w.top, row), col);
      break;
    case 'B':
      if (row < w.bottom) MoveCursor(w, ClampInto(row + LastOr1(w), row, w.bottom), col);
      break;
    case 'C':
      if (col < w.right) MoveCursor(w, row, ClampInto(col + LastOr1(w), col, w.right));
      break;
    case 'D':
      if (col > w.left) MoveCursor(w, row, ClampInto(col - LastOr1(w), w.left, col));
      break;
    case 'H':
    case 'f':
      MoveCursor(w, ClampInto(ParamOr1(w, 0) - 1, w.top, w.bottom),
                 ClampInto(ParamOr1(w, 1) - 1, w.left, w.right));
      break;
    case 's':
      w.savedRow = w.cursorRow;
      w.savedCol = w.cursorCol;
      break;
    case 'u':
      // Clamped: the saved position starts at the screen's top left, which
      // lies outside a window that does not start there (the status window),
      // and text written from there would land in the other window.
      MoveCursor(w, ClampInto(w.savedRow, w.top, w.bottom), ClampInto(w.savedCol, w.left, w.right));
      break;
    case 'J':
      if (Last(w) == 2) {
        ClearWindow(w);
      } else {
        ShowChar(w, final);
      }
      break;
    case 'K': EraseToRight(w); break;
    case 'h':
      if (Last(w) == 7) w.wordWrap = 1;
      break;
    case 'l': w.wordWrap = 0; break;
    case 'm':
      for (int i = 0; i <= w.paramIndex; ++i) w.attribute = SelectRendition(w.attribute, w.params[i]);
      break;
    default: ShowChar(w, final); break;
  }
}

}  // namespace

void AnsiFeed(TextWindow& w, uint8_t ch) {
  switch (w.ansiState) {
    case AnsiState::Normal:
      if (ch == kEsc) {
        w.ansiState = AnsiState::Escape;
        ClearParams(w);
      } else {
        ShowChar(w, ch);
      }
      return;
    case AnsiState::Escape:
      // Only a control sequence is understood; the ESC of anything else is dropped.
      w.ansiState = ch == '[' ? AnsiState::Sequence : AnsiState::Normal;
      if (ch != '[') ShowChar(w, ch);
      return;
    case AnsiState::Sequence:
      if (ch == '=') return;
      if (ch == ';') {
        if (w.paramIndex < kLastParam) ++w.paramIndex;
        return;
      }
      if (ch >= '0' && ch <= '9') {
        AddDigit(w, static_cast<uint8_t>(ch - '0'));
        return;
      }
      w.ansiState = AnsiState::Normal;
      Dispatch(w, ch);
      return;
  }
}
