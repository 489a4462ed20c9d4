// The two local text windows: the window record, the operations, the cell
// writer with its control characters, wrap and word wrap, and how the text
// video memory is found. Text goes straight into video memory, one cell per
// character; only scrolling, clearing and cursor placement use the BIOS.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "machine/machine.h"
#include "screen/window_cells.h"
#include "screen/windows.h"
#include "serial/com.h"

namespace {

// BIOS data area (segment 0040h).
constexpr uint16_t kBiosData = 0x0040;
constexpr uint16_t kBdaEquipment = 0x10;  // bits 4-5 = 11b: monochrome adapter in use
constexpr uint16_t kBdaColumns = 0x4A;    // text columns of the current mode
constexpr uint16_t kBdaCursorPos = 0x50;  // 8 words: column (low), row (high) of each page
constexpr uint16_t kBdaActivePage = 0x62; // byte: the page on display
constexpr uint16_t kBdaCrtcPort = 0x63;   // CRT controller index port (3D4h on a CGA)
constexpr uint16_t kEquipVideoMask = 0x30;
constexpr uint16_t kEquipVideoMono = 0x30;

// Text video memory.
constexpr uint16_t kColorSegment = 0xB800;
constexpr uint16_t kMonoSegment = 0xB000;
constexpr uint16_t kPageBytes = 4096;
constexpr int kLastColorPage = 3;

// CGA status register (CRTC port + 6): bit 0 set while the beam is in a
// horizontal or vertical retrace, when the adapter's memory can be touched
// without snow.
constexpr uint16_t kCrtcStatusOffset = 6;
constexpr uint8_t kStatusRetrace = 0x01;
// A real CGA enters a horizontal retrace every 64 microseconds. A status bit
// that never changes (a port with nothing behind it reads FFh) must not hang
// the writer, so each wait gives up after this many reads.
constexpr int kRetracePolls = 4096;

// BIOS video services (interrupt 10h).
constexpr uint8_t kBiosVideo = 0x10;
constexpr uint8_t kVideoSetCursor = 0x02;
constexpr uint8_t kVideoScrollUp = 0x06;
constexpr uint8_t kVideoAlternateSelect = 0x12;
constexpr uint8_t kAltSelectEgaInfo = 0x10;  // BL: return EGA information

constexpr uint8_t kBlank = ' ';
constexpr int kTabWidth = 8;

constexpr uint8_t kBel = 7, kBs = 8, kTab = 9, kLf = 10, kFf = 12, kCr = 13, kEsc = 27;

// Found at the first definition and kept for the rest of the run.
struct VideoSetup {
  bool found = false;
  bool mono = false;
  uint16_t segment = 0;
  uint16_t retracePort = 0;
};

VideoSetup video;
TextWindow windows[3];  // 1 and 2; 0 unused

void FindVideoMemory() {
  if (video.found) return;
  video.found = true;
  if ((PeekWord(kBiosData, kBdaEquipment) & kEquipVideoMask) == kEquipVideoMono) {
    video.mono = true;
    video.segment = kMonoSegment;
    video.retracePort = 0;
    return;
  }
  video.segment = kColorSegment;
  // An EGA or VGA answers the EGA information request by changing BL; a CGA
  // BIOS does not know the function and leaves it alone.
  Registers r;
  r.setAh(kVideoAlternateSelect);
  r.setBl(kAltSelectEgaInfo);
  Int86(kBiosVideo, r);
  video.retracePort = r.bl() == kAltSelectEgaInfo
                          ? static_cast<uint16_t>(PeekWord(kBiosData, kBdaCrtcPort) + kCrtcStatusOffset)
                          : 0;
}

bool Defined(const TextWindow& w) { return w.top != 0xFF; }

uint16_t CellOffset(const TextWindow& w, int row, int col) {
  return static_cast<uint16_t>(w.pageOffset + (row * w.columns + col) * 2);
}

// Before each video memory access on a CGA: wait out a retrace already
// under way (it may end mid-access), then, with interrupts off so that
// nothing delays the access, wait for the next one to begin. Returns whether
// interrupts are to be enabled again once the access is done.
bool AwaitRetrace(uint16_t port) {
  for (int i = 0; i < kRetracePolls && (In(port) & kStatusRetrace); ++i) {
  }
  const bool wasEnabled = InterruptsEnabled();
  DisableInterrupts();
  for (int i = 0; i < kRetracePolls && !(In(port) & kStatusRetrace); ++i) {
  }
  return wasEnabled;
}

[[gnu::noinline]] void PutCellInRetrace(const TextWindow& w, uint16_t offset, uint16_t cell) {
  const bool enable = AwaitRetrace(w.retracePort);
  PokeWord(w.screenSegment, offset, cell);
  if (enable) EnableInterrupts();
}

inline void PutCell(const TextWindow& w, uint16_t offset, uint8_t ch, uint8_t attribute) {
  const auto cell = static_cast<uint16_t>(ch | attribute << 8);
  if (w.retracePort == 0) {
    PokeWord(w.screenSegment, offset, cell);
  } else {
    PutCellInRetrace(w, offset, cell);
  }
}

uint16_t GetCell(const TextWindow& w, uint16_t offset) {
  if (w.retracePort == 0) return PeekWord(w.screenSegment, offset);
  const bool enable = AwaitRetrace(w.retracePort);
  const uint16_t cell = PeekWord(w.screenSegment, offset);
  if (enable) EnableInterrupts();
  return cell;
}

// The BIOS scrolls only the page on display. A window on another page
// scrolls its own cells, the way the BIOS would on that page.
void ScrollHiddenPage(const TextWindow& w, int lines) {
  const int height = w.bottom - w.top + 1;
  if (lines == 0 || lines > height) lines = height;
  for (int row = w.top; row <= w.bottom; ++row) {
    const int from = row + lines;
    for (int col = w.left; col <= w.right; ++col) {
      const uint16_t cell = from <= w.bottom ? GetCell(w, CellOffset(w, from, col))
                                             : static_cast<uint16_t>(kBlank | w.attribute << 8);
      PutCell(w, CellOffset(w, row, col), cell & 0xFF, cell >> 8);
    }
  }
}

void BiosScrollUp(const TextWindow& w, uint8_t lines) {
  if (w.page != PeekByte(kBiosData, kBdaActivePage)) {
    ScrollHiddenPage(w, lines);
    return;
  }
  Registers r;
  r.setAh(kVideoScrollUp);
  r.setAl(lines);  // 0 clears the rectangle
  r.setBh(w.attribute);
  r.setCh(w.top);
  r.setCl(w.left);
  r.setDh(w.bottom);
  r.setDl(w.right);
  Int86(kBiosVideo, r);
}

void SyncOffset(TextWindow& w) { w.writeOffset = CellOffset(w, w.cursorRow, w.cursorCol); }

void MoveTo(TextWindow& w, int row, int col) {
  w.cursorRow = static_cast<uint8_t>(row);
  w.cursorCol = static_cast<uint8_t>(col);
  SyncOffset(w);
}

void Tab(TextWindow& w) {
  const int relative = w.cursorCol - w.left;
  const int stop = w.left + (relative < 0 ? 0 : (relative / kTabWidth + 1) * kTabWidth);
  if (stop > w.right) {
    CarriageReturn(w);
    LineFeed(w);
  } else {
    MoveTo(w, w.cursorRow, stop);
  }
}

void Backspace(TextWindow& w) {
  if (w.cursorCol > w.left) MoveTo(w, w.cursorRow, w.cursorCol - 1);
}

// The column passed the right edge after a character other than a blank, in
// word-wrap mode: the unfinished word moves to the next line whole, unless
// it fills the row (no blank to break at), which wraps like plain text.
void WordWrap(TextWindow& w) {
  const int row = w.cursorRow;
  int blank = -1;
  for (int col = w.right - 1; col >= w.left; --col) {  // at most right - left cells
    if ((GetCell(w, CellOffset(w, row, col)) & 0xFF) == kBlank) {
      blank = col;
      break;
    }
  }
  if (blank < 0) {
    CarriageReturn(w);
    LineFeed(w);
    return;
  }
  const int length = w.right - blank;
  uint16_t word[256];
  for (int i = 0; i < length; ++i) {
    const uint16_t offset = CellOffset(w, row, blank + 1 + i);
    word[i] = GetCell(w, offset);
    PutCell(w, offset, kBlank, w.attribute);
  }
  CarriageReturn(w);
  LineFeed(w);
  for (int i = 0; i < length; ++i) {
    PutCell(w, CellOffset(w, w.cursorRow, w.left + i), word[i] & 0xFF, word[i] >> 8);
  }
  MoveTo(w, w.cursorRow, w.left + length);
}

}  // namespace

// ---------------------------------------------------------------------------
// Cell operations shared with the interpreter.

namespace {
// Past the right edge after a character: word wrap, or the next line.
[[gnu::noinline]] void WrapAfter(TextWindow& w, uint8_t ch) {
  if (w.wordWrap && ch != kBlank) {
    WordWrap(w);
  } else {
    CarriageReturn(w);
    LineFeed(w);
  }
}

// The cell writer's common case stays small enough to be inlined into
// WinWrite's loop.
inline void ShowCharHere(TextWindow& w, uint8_t ch) {
  PutCell(w, w.writeOffset, ch, w.attribute);
  if (w.cursorCol < w.right) {
    ++w.cursorCol;
    w.writeOffset = static_cast<uint16_t>(w.writeOffset + 2);
  } else {
    WrapAfter(w, ch);
  }
}
}  // namespace

void ShowChar(TextWindow& w, uint8_t ch) { ShowCharHere(w, ch); }

void CarriageReturn(TextWindow& w) { MoveTo(w, w.cursorRow, w.left); }

void LineFeed(TextWindow& w) {
  if (w.cursorRow < w.bottom) {
    MoveTo(w, w.cursorRow + 1, w.cursorCol);
  } else {
    BiosScrollUp(w, 1);
  }
}

void ClearWindow(TextWindow& w) {
  BiosScrollUp(w, 0);
  MoveTo(w, w.top, w.left);
  PlaceCursor(w);
}

void EraseToRight(TextWindow& w) {
  uint16_t offset = w.writeOffset;
  for (int col = w.cursorCol; col <= w.right; ++col, offset = static_cast<uint16_t>(offset + 2)) {
    PutCell(w, offset, kBlank, w.attribute);
  }
}

void PlaceCursor(TextWindow& w) {
  SyncOffset(w);
  // Windows place the cursor after every write; the BIOS is called only
  // when that moves it.
  const auto at = static_cast<uint16_t>(w.cursorRow << 8 | w.cursorCol);
  if (PeekWord(kBiosData, static_cast<uint16_t>(kBdaCursorPos + (w.page & 7) * 2)) == at) return;
  Registers r;
  r.setAh(kVideoSetCursor);
  r.setBh(w.page);
  r.setDh(w.cursorRow);
  r.setDl(w.cursorCol);
  Int86(kBiosVideo, r);
}

// ---------------------------------------------------------------------------
// The operations.

namespace {
TextWindow* WindowAt(int window) { return window == 1 || window == 2 ? &windows[window] : nullptr; }

// The entry of every window operation: the driver's first-use set-up, then
// the window by number (-1 otherwise) and, where the operation needs one, a
// defined window (-11 otherwise). Null with the status set on failure.
TextWindow* EnterWindow(int window, bool mustBeDefined, int& status) {
  DriverFirstUse();
  TextWindow* w = WindowAt(window);
  if (!w) {
    status = kWinBadWindow;
    return nullptr;
  }
  if (mustBeDefined && !Defined(*w)) {
    status = kWinUndefined;
    return nullptr;
  }
  return w;
}
}  // namespace

void WinDefine(int window, int page, int top, int left, int bottom, int right, int& status) {
  TextWindow* w = EnterWindow(window, false, status);
  if (!w) return;
  FindVideoMemory();
  if (video.mono) {
    page = 0;  // a monochrome adapter has one page
  } else if (page < 0 || page > kLastColorPage) {
    status = kWinBadPage;
    return;
  }
  w->page = static_cast<uint8_t>(page);
  w->top = static_cast<uint8_t>(top - 1);
  w->left = static_cast<uint8_t>(left - 1);
  w->bottom = static_cast<uint8_t>(bottom - 1);
  w->right = static_cast<uint8_t>(right - 1);
  w->screenSegment = video.segment;
  w->retracePort = video.retracePort;
  w->pageOffset = static_cast<uint16_t>(page * kPageBytes);
  w->columns = PeekWord(kBiosData, kBdaColumns);
  MoveTo(*w, w->top, w->left);
  PlaceCursor(*w);
  status = kWinOk;
}

void WinAnsiOn(int window, int& status) {
  TextWindow* w = EnterWindow(window, false, status);
  if (!w) return;
  w->ansi = 1;
  w->ansiState = AnsiState::Normal;
  for (uint16_t& p : w->params) p = 0;
  w->paramIndex = 0;
  status = kWinOk;
}

namespace {

// The control characters WinWrite acts on, as bits.
constexpr uint32_t kControlBits = 1u << kBel | 1u << kBs | 1u << kTab | 1u << kLf | 1u << kFf | 1u << kCr;
bool Control(uint8_t ch) { return ch < 32 && (kControlBits >> ch & 1) != 0; }

// A character the writer shows as it is: not a control character, and not
// part of an escape sequence.
bool Plain(const TextWindow& w, uint8_t ch) {
  return !Control(ch) && (!w.ansi || (w.ansiState == AnsiState::Normal && ch != kEsc));
}

// Eight characters as eight cells in one attribute.
using CharBlock = uint8_t __attribute__((vector_size(8)));
using CellBlock = uint16_t __attribute__((vector_size(16)));

// Whether any of eight characters is below a blank: only those can be
// control characters or ESC. Exact for the eight as a whole (a borrow can
// mark a byte above a marked one, never a block without one).
bool AnyBelowBlank(uint64_t eight) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  return ((eight - kOnes * kBlank) & ~eight & kOnes * 0x80) != 0;
}

// Whether ch starts a run of plain characters that ShowRun can store: one
// that lands before the row's last column, on an adapter that needs no wait.
bool RunStartsWith(const TextWindow& w, uint8_t ch) {
  return w.retracePort == 0 && w.cursorCol < w.right && Plain(w, ch);
}

// Plain characters from text[i] on (a run that starts there) that land on the
// cursor's row before its last column, stored as one block of cells; the
// character for the last column, which wraps, is left to the cell writer.
// Returns how many.
size_t ShowRun(TextWindow& w, const std::string& text, size_t i) {
  uint16_t cells[256];
  const size_t limit = std::min(static_cast<size_t>(w.right - w.cursorCol), text.size() - i);
  const auto* from = reinterpret_cast<const uint8_t*>(text.data() + i);
  const auto attribute = static_cast<uint16_t>(w.attribute << 8);
  const int escape = w.ansi ? kEsc : -1;  // the run is in the interpreter's Normal state
  size_t n = 0;
  // Ordinary text eight characters at a time, while none of them needs a look.
  for (; n + 8 <= limit; n += 8) {
    uint64_t eight;
    std::memcpy(&eight, from + n, 8);
    if (AnyBelowBlank(eight)) break;
    CharBlock chars;
    std::memcpy(&chars, from + n, 8);
    const CellBlock block = __builtin_convertvector(chars, CellBlock) | attribute;
    std::memcpy(cells + n, &block, sizeof block);
  }
  for (; n < limit; ++n) {
    const uint8_t ch = from[n];
    if (Control(ch) || ch == escape) break;
    cells[n] = static_cast<uint16_t>(ch | attribute);
  }
  PokeBlock(w.screenSegment, w.writeOffset, cells, static_cast<uint32_t>(n * 2));
  w.cursorCol = static_cast<uint8_t>(w.cursorCol + n);
  w.writeOffset = static_cast<uint16_t>(w.writeOffset + n * 2);
  return n;
}

}  // namespace

void WinWrite(int window, const std::string& text, int& status) {
  TextWindow* w = EnterWindow(window, true, status);
  if (!w) return;
  status = kWinOk;
  if (text.empty()) return;
  // Control characters act first, even in the middle of an escape
  // sequence; the interpreter never sees them.
  for (size_t i = 0; i < text.size();) {
    // Ordinary text goes to video memory a row's run at a time.
    const size_t shown = RunStartsWith(*w, static_cast<uint8_t>(text[i])) ? ShowRun(*w, text, i) : 0;
    if (shown > 0) {
      i += shown;
      continue;
    }
    const auto ch = static_cast<uint8_t>(text[i++]);
    switch (ch) {
      case kCr: CarriageReturn(*w); break;
      case kLf: LineFeed(*w); break;
      case kBs: Backspace(*w); break;
      case kTab: Tab(*w); break;
      case kBel: SoundBell(); break;
      case kFf: ClearWindow(*w); break;
      default:
        // The interpreter sees an ESC and what follows it.
        if (w->ansi && (ch == kEsc || w->ansiState != AnsiState::Normal)) {
          AnsiFeed(*w, ch);
        } else {
          ShowCharHere(*w, ch);
        }
    }
  }
  PlaceCursor(*w);
}

void WinGetCursor(int window, int& row, int& col, int& status) {
  TextWindow* w = EnterWindow(window, true, status);
  if (!w) return;
  row = w->cursorRow + 1;
  col = w->cursorCol + 1;
  status = kWinOk;
}

void WinSetCursor(int window, int row, int col, int& status) {
  TextWindow* w = EnterWindow(window, true, status);
  if (!w) return;
  MoveTo(*w, ClampInto(row - 1, w->top, w->bottom), ClampInto(col - 1, w->left, w->right));
  PlaceCursor(*w);
  status = kWinOk;
}

void WinClear(int window, int& status) {
  TextWindow* w = EnterWindow(window, true, status);
  if (!w) return;
  ClearWindow(*w);
  status = kWinOk;
}

void WinSetAttribute(int window, int attribute, int& status) {
  TextWindow* w = EnterWindow(window, false, status);
  if (!w) return;
  w->attribute = static_cast<uint8_t>(attribute & 0xFF);
  status = kWinOk;
}

int ColorAttribute(int foreground, int background) {
  // A foreground of 16 or more asks for blinking text: bit 7, the blink bit,
  // is the high bit of the background nibble.
  const int attribute = foreground >= 16 ? (foreground - 16) + 16 * (background + 8)
                                         : foreground + 16 * background;
  return attribute & 0xFF;
}

bool WinPutRow(int window, int row, const uint16_t* cells, int count, int& status) {
  TextWindow* w = EnterWindow(window, true, status);
  if (!w) return false;
  const int at = row - 1;
  const int width = w->right - w->left + 1;
  // A cell in the last column moves the cursor on to the next row (or
  // scrolls): left to the window writer.
  if (w->retracePort != 0 || at < w->top || at > w->bottom || count < 0 || count >= width) return false;
  status = kWinOk;
  const uint16_t offset = CellOffset(*w, at, w->left);
  const auto bytes = static_cast<uint32_t>(count * 2);
  uint16_t shown[256];
  const int changed = SameBlock(w->screenSegment, offset, cells, bytes) ? 0 : count;
  if (changed > 0) PeekBlock(w->screenSegment, offset, shown, bytes);
  for (int col = 0; col < changed;) {
    if (shown[col] == cells[col]) {
      ++col;
      continue;
    }
    int end = col + 1;
    while (end < changed && shown[end] != cells[end]) ++end;
    PokeBlock(w->screenSegment, static_cast<uint16_t>(offset + col * 2), cells + col,
              static_cast<uint32_t>((end - col) * 2));
    col = end;
  }
  MoveTo(*w, at, w->left + count);
  return true;
}

const TextWindow& WinRecord(int window) { return windows[window == 2 ? 2 : 1]; }

void WinResetAll() {
  windows[1] = TextWindow{};
  windows[2] = TextWindow{};
  video = VideoSetup{};
}
