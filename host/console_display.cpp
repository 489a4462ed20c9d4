// Drawing a PC text screen with ncursesw.

#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif

#include "host/console_display.h"

#include <curses.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>

#include "machine/cp437.h"

namespace {

// PC colour numbers (blue is bit 0, green bit 1, red bit 2) to curses' ANSI
// order (red is bit 0, green bit 1, blue bit 2).
constexpr short kPcToCurses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN, COLOR_CYAN,
                                  COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Attribute byte: bits 0-3 foreground (bit 3 bright), bits 4-6 background,
// bit 7 blink.
constexpr uint8_t kAttrBright = 0x08;
constexpr uint8_t kAttrBlink = 0x80;

// Every combination has a pair of its own, light grey on black included, so
// that nothing depends on the terminal's default colours (dark text on a
// light theme would vanish on the PC's black). A terminal with only 64 pairs
// (8 colours) has no room for the 64th: light grey on black then takes pair
// 0, the terminal's default, assumed to be light on black.
bool gPairZeroShared = false;

short PairFor(ColourMode mode, int fg, int bg) {
  if (mode == ColourMode::Colours16) return short(1 + bg * 16 + fg);
  if (gPairZeroShared) return short(bg * 8 + ((fg & 7) ^ 7));
  return short(1 + bg * 8 + (fg & 7));
}

void InitPairs(ColourMode mode) {
  gPairZeroShared = mode == ColourMode::Colours8 && COLOR_PAIRS < 65;
  if (gPairZeroShared) assume_default_colors(COLOR_WHITE, COLOR_BLACK);
  int foregrounds = mode == ColourMode::Colours16 ? 16 : 8;
  for (int bg = 0; bg < 8; ++bg) {
    for (int fg = 0; fg < foregrounds; ++fg) {
      short pair = PairFor(mode, fg, bg);
      if (pair == 0) continue;
      init_pair(pair, short(kPcToCurses[fg & 7] + (fg & 8)), kPcToCurses[bg]);
    }
  }
}

void StyleFor(const ConsoleDisplay& d, uint8_t attr, attr_t& attrs, short& pair) {
  int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  attrs = (attr & kAttrBlink) ? A_BLINK : A_NORMAL;
  pair = 0;
  switch (d.colours) {
    case ColourMode::Colours16:
      pair = PairFor(d.colours, fg, bg);
      break;
    case ColourMode::Colours8:
      pair = PairFor(d.colours, fg, bg);
      if (fg & kAttrBright) attrs |= A_BOLD;
      break;
    case ColourMode::None:
      if (fg & kAttrBright) attrs |= A_BOLD;
      if (bg != 0) attrs |= A_REVERSE;
      break;
  }
}

void DrawCell(const ConsoleDisplay& d, int row, int column, uint16_t cell) {
  wchar_t glyph[2] = {wchar_t(Cp437ToUnicode(uint8_t(cell))), L'\0'};
  attr_t attrs;
  short pair;
  StyleFor(d, uint8_t(cell >> 8), attrs, pair);
  cchar_t cc;
  setcchar(&cc, glyph, attrs, pair, nullptr);
  // The bottom-right cell of the terminal reports an error because the
  // cursor cannot move past it; the cell is drawn all the same.
  mvadd_wch(row, column, &cc);
}

void DrawNote(const ConsoleDisplay& d) {
  if (d.layout.noteRow < 0) return;
  std::string note = SmallTerminalNote(d.terminalRows, d.terminalColumns);
  note.resize(std::min<size_t>(note.size(), size_t(std::max(0, d.terminalColumns - 1))));
  move(d.layout.noteRow, 0);
  clrtoeol();
  attron(A_REVERSE);
  mvaddstr(d.layout.noteRow, 0, note.c_str());
  attroff(A_REVERSE);
}

std::string Capability(const char* name) {
  char* s = tigetstr(const_cast<char*>(name));
  if (s == nullptr || s == reinterpret_cast<char*>(-1)) return "";
  return s;
}

}  // namespace

ConsoleLayout LayoutFor(int terminalRows, int terminalColumns) {
  ConsoleLayout l;
  if (terminalRows >= kTextRows && terminalColumns >= kTextColumns) return l;
  l.textColumns = std::max(0, std::min(kTextColumns, terminalColumns));
  if (terminalRows > kTextRows) {
    l.noteRow = kTextRows;
    l.textRows = kTextRows;
  } else {
    l.noteRow = 0;
    l.textRows = std::max(0, terminalRows - 1);
    l.firstRow = kTextRows - l.textRows;
    l.textTop = 1;
  }
  return l;
}

std::string SmallTerminalNote(int terminalRows, int terminalColumns) {
  return "Terminal " + std::to_string(terminalColumns) + "x" + std::to_string(terminalRows) +
         " is smaller than 80x25: showing what fits";
}

bool DisplayOpen(ConsoleDisplay& d, FILE* out, FILE* in, int fd, const char* termName,
                 std::string& error) {
  use_env(FALSE);  // the size comes from the terminal, not from LINES and COLUMNS
  d.term = newterm(termName, out, in);
  if (d.term == nullptr) {
    error = std::string("cannot start the console on terminal type ") +
            (termName ? termName : "$TERM");
    return false;
  }
  set_term(d.term);
  d.out = out;
  raw();  // Ctrl-C, Ctrl-S, Ctrl-Z are the PC's keys, not signals or flow control
  noecho();
  // Output keeps its newline translation, so that a line written to the same
  // terminal from elsewhere (standard error) still starts at the left edge;
  // ncurses, told so, never uses a bare line feed to move down.
  nl();
  typeahead(-1);  // output never waits for input we read ourselves
  // Input raw all the same: ENTER is CR, and flow control is off, since
  // Ctrl-S and Ctrl-Q are keys on a PC.
  termios mode;
  if (tcgetattr(fd, &mode) == 0) {
    mode.c_iflag &= ~tcflag_t(IXON | IXOFF | ICRNL | INLCR | IGNCR);
    mode.c_oflag |= OPOST | ONLCR;
    tcsetattr(fd, TCSANOW, &mode);
    def_prog_mode();
  }
  intrflush(stdscr, FALSE);
  leaveok(stdscr, FALSE);
  if (has_colors() && start_color() == OK) {
    if (COLORS >= 16 && COLOR_PAIRS > 128) d.colours = ColourMode::Colours16;
    else if (COLORS >= 8 && COLOR_PAIRS >= 64) d.colours = ColourMode::Colours8;
    if (d.colours != ColourMode::None) InitPairs(d.colours);
  }
  d.restoreSequence = Capability("sgr0") + Capability("cnorm") + Capability("rmcup");
  d.alternateScreen = !Capability("rmcup").empty();
  int rows = LINES, columns = COLS;
  struct winsize ws;
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    rows = ws.ws_row;
    columns = ws.ws_col;
  }
  DisplayResize(d, rows, columns);
  return true;
}

void DisplayResize(ConsoleDisplay& d, int rows, int columns) {
  if (rows != LINES || columns != COLS) resizeterm(rows, columns);
  d.terminalRows = rows;
  d.terminalColumns = columns;
  d.layout = LayoutFor(rows, columns);
  d.shownValid = false;
  clear();  // the terminal is cleared and every cell sent again
}

int DisplayFrame(ConsoleDisplay& d, const TextScreen& text) {
  int drawn = 0;
  const ConsoleLayout& l = d.layout;
  for (int row = l.firstRow; row < l.firstRow + l.textRows; ++row) {
    for (int column = 0; column < l.textColumns; ++column) {
      int i = row * kTextColumns + column;
      if (d.shownValid && d.shown.cells[i] == text.cells[i]) continue;
      DrawCell(d, l.textTop + row - l.firstRow, column, text.cells[i]);
      d.shown.cells[i] = text.cells[i];
      ++drawn;
    }
  }
  if (!d.shownValid) DrawNote(d);
  d.shownValid = true;

  bool visible = text.cursorVisible && text.cursorRow >= l.firstRow &&
                 text.cursorRow < l.firstRow + l.textRows && text.cursorColumn < l.textColumns;
  if (visible) move(l.textTop + text.cursorRow - l.firstRow, text.cursorColumn);
  int state = visible ? 1 : 0;
  if (state != d.cursorState) {
    curs_set(state);
    d.cursorState = state;
  }
  d.shown.cursorRow = text.cursorRow;
  d.shown.cursorColumn = text.cursorColumn;
  d.shown.cursorVisible = text.cursorVisible;
  refresh();
  return drawn;
}

namespace {


// ANSI colour numbers in PC colour order (red and blue change places).
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string SgrFor(uint8_t attribute) {
  int fg = attribute & 0x0F, bg = (attribute >> 4) & 0x07;
  std::string sgr = "\x1b[0;" + std::to_string((fg & 8 ? 90 : 30) + kPcToAnsi[fg & 7]) + ";" +
                    std::to_string(40 + kPcToAnsi[bg]);
  if (attribute & 0x80) sgr += ";5";
  return sgr + "m";
}

}  // namespace

std::string ScreenAsText(const TextScreen& text) {
  auto visible = [&](int row, int column) {
    uint16_t cell = text.cells[row * kTextColumns + column];
    uint8_t ch = cell & 0xFF, attribute = cell >> 8;
    return (ch != 0 && ch != ' ') || (attribute & 0x70) != 0;
  };
  int lastRow = -1;
  for (int row = 0; row < kTextRows; ++row) {
    for (int column = 0; column < kTextColumns; ++column) {
      if (visible(row, column)) lastRow = row;
    }
  }
  std::string out;
  for (int row = 0; row <= lastRow; ++row) {
    int end = kTextColumns;
    while (end > 0 && !visible(row, end - 1)) --end;
    int shownAttribute = -1;
    for (int column = 0; column < end; ++column) {
      uint16_t cell = text.cells[row * kTextColumns + column];
      uint8_t attribute = cell >> 8;
      if (attribute != shownAttribute) {
        out += SgrFor(attribute);
        shownAttribute = attribute;
      }
      AppendUtf8(Cp437ToUnicode(cell & 0xFF), out);
    }
    out += "\x1b[0m\r\n";
  }
  return out;
}

void DisplayClose(ConsoleDisplay& d) {
  if (d.term == nullptr) return;
  set_term(d.term);
  curs_set(1);
  endwin();
  delscreen(d.term);
  d.term = nullptr;
}

void DisplaySuspend(ConsoleDisplay& d) {
  if (d.term == nullptr) return;
  set_term(d.term);
  curs_set(1);
  // Scrolling may have left the terminal a scroll region of part of the
  // screen, which endwin does not undo: the shell's lines at the bottom
  // would write over each other instead of scrolling.
  std::string wholeScreen;
  char* csr = tigetstr(const_cast<char*>("csr"));
  if (csr != nullptr && csr != reinterpret_cast<char*>(-1)) {
    if (const char* s = tiparm(csr, 0, d.terminalRows - 1)) wholeScreen = s;
  }
  endwin();
  if (d.out != nullptr && !wholeScreen.empty()) {
    fputs(wholeScreen.c_str(), d.out);
    // csr homes the cursor: the shell starts at the bottom, below the screen.
    std::string bottom;
    char* cup = tigetstr(const_cast<char*>("cup"));
    if (cup != nullptr && cup != reinterpret_cast<char*>(-1)) {
      if (const char* s = tiparm(cup, d.terminalRows - 1, 0)) bottom = s;
    }
    fputs(bottom.c_str(), d.out);
    fflush(d.out);
  }
  d.cursorState = -1;
}

void DisplayResume(ConsoleDisplay& d) {
  if (d.term == nullptr) return;
  set_term(d.term);
  reset_prog_mode();
  refresh();
  clear();
  d.shownValid = false;
}

void DisplayBell(ConsoleDisplay& d) {
  if (d.term == nullptr) return;
  set_term(d.term);
  beep();
}
