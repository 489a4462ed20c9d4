// The drawing half of the console: an 80 x 25 text screen (character and
// attribute cells, the cursor) drawn on one ncursesw terminal. Knows nothing
// of the machine: console.cpp reads video memory into a TextScreen, the
// benchmark makes its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "machine/bios_data.h"

struct screen;  // ncurses' SCREEN

constexpr int kScreenCells = kTextColumns * kTextRows;

struct TextScreen {
  uint16_t cells[kScreenCells] = {};  // character (low byte), attribute (high byte), row by row
  int cursorRow = 0, cursorColumn = 0;
  bool cursorVisible = true;
};

// How an 80 x 25 screen fits a terminal of rows x columns. A terminal that is
// too short shows the bottom rows of the screen under a one-line note on its
// first line, so the sysop's status rows (24 and 25) and the caller's latest
// lines stay in view; one that is only too narrow shows the left part with the
// note below it.
struct ConsoleLayout {
  int textRows = kTextRows;        // text rows shown
  int textColumns = kTextColumns;  // text columns shown
  int firstRow = 0;                // screen row shown on the first text line
  int textTop = 0;                 // terminal row of the first text line
  int noteRow = -1;                // terminal row of the note; -1 when it all fits
};
ConsoleLayout LayoutFor(int terminalRows, int terminalColumns);

// The note's text for a terminal of that size.
std::string SmallTerminalNote(int terminalRows, int terminalColumns);

enum class ColourMode { None, Colours8, Colours16 };

struct ConsoleDisplay {
  screen* term = nullptr;
  FILE* out = nullptr;     // the terminal, as given to DisplayOpen
  ColourMode colours = ColourMode::None;
  int terminalRows = 0, terminalColumns = 0;
  ConsoleLayout layout;
  TextScreen shown;        // what the terminal shows now
  bool shownValid = false; // false: everything is drawn on the next frame
  int cursorState = -1;    // curs_set state last set; -1 unknown
  // The bytes that put the terminal back without ncurses (attributes off,
  // cursor shown, alternate screen left), for a signal handler.
  std::string restoreSequence;
  // The terminal has an alternate screen that ncurses draws on: what was
  // drawn there vanishes when the terminal is put back.
  bool alternateScreen = false;
};

// Starts ncursesw on the terminal written through out (read through in):
// no echo, raw keys, no flow control, no line translation; colours when the terminal has
// them. The terminal's size is read from fd. termName null: $TERM.
bool DisplayOpen(ConsoleDisplay& display, FILE* out, FILE* in, int fd, const char* termName,
                 std::string& error);

// The terminal is now rows x columns: everything is drawn again.
void DisplayResize(ConsoleDisplay& display, int rows, int columns);

// Draws the cells that differ from what the terminal shows, moves or hides
// the cursor and flushes. Returns the number of cells drawn.
int DisplayFrame(ConsoleDisplay& display, const TextScreen& text);

// The screen as plain terminal text: UTF-8 glyphs with ANSI colour
// sequences, each row up to its last visible cell, ending after the last row
// that shows anything. Printed after the console closes, so the door's last
// lines (a goodbye, a start-up failure) stay on the sysop's terminal.
std::string ScreenAsText(const TextScreen& text);

// The terminal handed back for a while (ncurses' shell mode, cursor shown),
// and taken again: the next frame draws everything.
void DisplaySuspend(ConsoleDisplay& display);
void DisplayResume(ConsoleDisplay& display);

// Rings the terminal's bell.
void DisplayBell(ConsoleDisplay& display);

// Ends ncurses on the terminal (the terminal's modes and screen put back) and
// frees it.
void DisplayClose(ConsoleDisplay& display);
