// The window operations against the real video memory and BIOS of a manual
// machine: status codes, finding the video memory, the interpreter's tables,
// split writes, the CGA retrace wait and the bell.
#include <gmock/gmock.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "tests/screen/screen_support.h"

namespace {

using ::testing::Pair;

// --------------------------------------------------------------------------
// Status codes.

using WindowStatus = WindowTest;

// Window 1 is defined first so there is a good record that a bad number could damage. The numbers
// cover both sides of the valid 1 and 2, and 256, whose low byte is 0, so a check made after
// narrowing to a byte would still have to refuse it.
TEST_F(WindowStatus, BadWindowNumbersChangeNothing) {
  Define(1, 1, 1, 23, 80);
  for (int window : {0, 3, -1, 256}) {
    SCOPED_TRACE(window);
    int status = 99, row = 0, col = 0;
    WinDefine(window, 0, 5, 5, 6, 6, status);
    EXPECT_EQ(status, kWinBadWindow);
    // The assignment is itself the argument: it yields status as an lvalue, so the variable is
    // reset to 99 and then passed by reference. Without the reset, a call that never set its
    // status would pass on the kWinBadWindow left by the call before.
    WinAnsiOn(window, status = 99);
    EXPECT_EQ(status, kWinBadWindow);
    WinWrite(window, "x", status = 99);
    EXPECT_EQ(status, kWinBadWindow);
    WinGetCursor(window, row, col, status = 99);
    EXPECT_EQ(status, kWinBadWindow);
    WinSetCursor(window, 2, 2, status = 99);
    EXPECT_EQ(status, kWinBadWindow);
    WinClear(window, status = 99);
    EXPECT_EQ(status, kWinBadWindow);
    WinSetAttribute(window, 0x1F, status = 99);
    EXPECT_EQ(status, kWinBadWindow);
  }
  // Window 1 keeps its default attribute although 0x1F was offered under bad numbers. The record
  // counts rows from 0, so the top row 1 given to Define reads back as 0.
  EXPECT_EQ(WinRecord(1).attribute, 0x07);
  EXPECT_EQ(WinRecord(1).top, 0);
  EXPECT_EQ(CellAt(1, 1) & 0xFF, ' ');
}

// The window sits on page 1 with its top at row 2, stored as 1. A refused definition that had
// already copied its arguments would show up as another page or as a top of 9.
TEST_F(WindowStatus, PageAboveThreeIsRefusedAndTheWindowKept) {
  Define(1, 2, 3, 4, 5, 1);
  for (int page : {4, 255, -1}) {
    SCOPED_TRACE(page);
    int status = 99;
    WinDefine(1, page, 10, 10, 12, 12, status);
    EXPECT_EQ(status, kWinBadPage);
    EXPECT_EQ(WinRecord(1).page, 1);
    EXPECT_EQ(WinRecord(1).top, 1);
  }
}

TEST_F(WindowStatus, UndefinedWindowIsReportedAndUntouched) {
  int status = 99, row = 0, col = 0;
  // The text "x" and the empty text must give the same status, so the check for a defined window
  // has to come before any shortcut for empty text.
  WinWrite(2, "x", status);
  EXPECT_EQ(status, kWinUndefined);
  WinWrite(2, "", status = 99);
  EXPECT_EQ(status, kWinUndefined);
  WinClear(2, status = 99);
  EXPECT_EQ(status, kWinUndefined);
  WinSetCursor(2, 5, 5, status = 99);
  EXPECT_EQ(status, kWinUndefined);
  WinGetCursor(2, row, col, status = 99);
  EXPECT_EQ(status, kWinUndefined);
  // 0xFF in the top row marks a window without a rectangle; it must survive the refused calls
  // above.
  EXPECT_EQ(WinRecord(2).top, 0xFF);
  // Attribute and interpreter can be set up before the rectangle.
  WinSetAttribute(2, 0x11E, status = 99);
  EXPECT_EQ(status, kWinOk);
  // Only the low byte of the attribute is kept: 0x11E becomes 0x1E.
  EXPECT_EQ(WinRecord(2).attribute, 0x1E);
  WinAnsiOn(2, status = 99);
  EXPECT_EQ(status, kWinOk);
}

// On a defined window an empty text is accepted, and both the window's cursor and the BIOS cursor
// stay at the top left corner, 3,3.
TEST_F(WindowStatus, EmptyWriteDoesNothing) {
  Define(1, 3, 3, 5, 10);
  Write(1, "");
  EXPECT_THAT(Cursor(1), Pair(3, 3));
  EXPECT_THAT(BiosCursor(), Pair(3, 3));
}

// --------------------------------------------------------------------------
// Finding the video memory and the cursor.

struct AdapterCase {
  VideoAdapter adapter;
  uint16_t segment;
  // 0 means that no status port is watched, so cells are written without waiting for a retrace.
  uint16_t retracePort;
  int pageAfterDefine2;  // a monochrome adapter has only page 0
};

// This does not derive from WindowTest because the adapter comes from the parameter, which means
// each test has to build its own machine and reset the window records itself.
class VideoDiscovery : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(VideoDiscovery, SegmentRetraceAndPage) {
  const AdapterCase& c = GetParam();
  ManualMachineOptions options;
  options.adapter = c.adapter;
  ManualMachine machine(options);
  // The records are not part of the machine object, so they are reset here to force a fresh search
  // for the video memory, and again at the end so that the next test does not inherit this
  // adapter's segment.
  WinResetAll();
  int status = 99;
  // The arguments after the window are page, top, left, bottom, right: page 2, row 2, columns 3 to
  // 10. On the monochrome adapter the page is not refused; the status is still good and the record
  // says page 0.
  WinDefine(1, 2, 2, 3, 2, 10, status);
  ASSERT_EQ(status, kWinOk);
  EXPECT_EQ(WinRecord(1).screenSegment, c.segment);
  EXPECT_EQ(WinRecord(1).retracePort, c.retracePort);
  EXPECT_EQ(WinRecord(1).page, c.pageAfterDefine2);
  WinWrite(1, "Hi", status);
  // The character is the low byte of a cell and the attribute the high byte, so a plain 'H' in the
  // default attribute is 0x0700 | 'H'.
  EXPECT_EQ(CellAt(2, 3, c.pageAfterDefine2, c.segment), 0x0700 | 'H');
  EXPECT_EQ(CellAt(2, 4, c.pageAfterDefine2, c.segment), 0x0700 | 'i');
  WinResetAll();
}

INSTANTIATE_TEST_SUITE_P(Windows, VideoDiscovery,
                         ::testing::Values(AdapterCase{VideoAdapter::Vga, 0xB800, 0, 2},
                                           AdapterCase{VideoAdapter::Cga, 0xB800, 0x3DA, 2},
                                           AdapterCase{VideoAdapter::Mda, 0xB000, 0, 0}));

using WindowLayout = WindowTest;

TEST_F(WindowLayout, ScreenWidthComesFromTheBios) {
  // Word 40:4A of the BIOS data area holds the number of columns. It is changed before Define so
  // that the window is set up for a 40-column screen.
  PokeWord(0x40, 0x4A, 40);
  Define(1, 3, 1, 4, 40);
  Write(1, "A");
  // Row 3 is row 2 counted from 0: 2 rows of 40 cells at 2 bytes each put the 'A' at offset 160. A
  // width fixed at 80 would put it at 320.
  EXPECT_EQ(PeekWord(kTestColorSegment, (2 * 40) * 2), 0x0700 | 'A');
}

TEST_F(WindowLayout, BiosCursorFollowsTheWindowLastUsed) {
  Define(1, 1, 1, 23, 80);
  Define(2, 24, 1, 25, 80);
  Write(2, "status");
  // Six characters from column 1 leave the cursor in column 7. The next write goes to window 1,
  // and the one BIOS cursor of the page has to jump there with it.
  EXPECT_THAT(BiosCursor(), Pair(24, 7));
  Write(1, "ab\r\nc");
  EXPECT_THAT(BiosCursor(), Pair(2, 2));
  int status = 99;
  WinSetCursor(2, 1, 99, status);  // clamped into rows 24-25, columns 1-80
  EXPECT_EQ(status, kWinOk);
  EXPECT_THAT(BiosCursor(), Pair(24, 80));
  EXPECT_THAT(Cursor(2), Pair(24, 80));
  WinClear(2, status);
  EXPECT_THAT(BiosCursor(), Pair(24, 1));
}

TEST_F(WindowLayout, EightyCharactersOnTheStatusRowScrollAtOnce) {
  Define(2, 24, 1, 25, 80);
  // The line feed moves to row 25, then 79 x's and the y fill columns 1 to 80. The scroll comes
  // with the 80th character, not with the one after it, so the y is already on row 24 and row 25
  // is blank.
  Write(2, "\n" + std::string(79, 'x') + "y");
  EXPECT_THAT(Cursor(2), Pair(25, 1));
  EXPECT_EQ(CellAt(24, 80) & 0xFF, 'y');
  EXPECT_EQ(CellAt(25, 1) & 0xFF, ' ');
}

// A line feed on the bottom row scrolls the window and keeps the column: the
// next character lands below the last one, on a blank line in the window's
// attribute.
TEST_F(WindowLayout, LineFeedOnTheBottomRowScrollsAndKeepsTheColumn) {
  Define(1, 2, 3, 3, 12);
  int status = 99;
  WinSetAttribute(1, 0x1E, status);
  // In rows 2-3 and columns 3-12, "cd" starts at 3,3 and leaves the cursor in column 5. The line
  // feed scrolls "cd" up to row 2, X lands at 3,5 and the cursor ends at 3,6.
  Write(1, "ab\r\ncd\nX");
  EXPECT_THAT(Cursor(1), Pair(3, 6));
  EXPECT_EQ(CellAt(2, 3) & 0xFF, 'c');
  EXPECT_EQ(CellAt(3, 5), 0x1E00 | 'X');
  EXPECT_EQ(CellAt(3, 3), 0x1E00 | ' ');
  EXPECT_EQ(CellAt(3, 12), 0x1E00 | ' ');
}

// The BIOS scrolls the page on display only; a window on another page must
// scroll its own page and leave the displayed one alone.
TEST_F(WindowLayout, HiddenPageScrollsItsOwnCells) {
  // The dots are put on page 0, the page on display, over the same rows and columns that the
  // window uses on page 1. A scroll of the wrong page would move or blank them.
  Fill({1, 1, 3, 10}, '.', 0x07);
  Define(1, 1, 1, 2, 10, 1);
  Write(1, "one\r\ntwo\r\nthree");
  EXPECT_EQ(CellAt(1, 1, 1) & 0xFF, 't');
  // Both remaining words begin with 't', so the second letter is needed to tell "two" on row 1
  // from "three" on row 2.
  EXPECT_EQ(CellAt(1, 2, 1) & 0xFF, 'w');
  EXPECT_EQ(CellAt(2, 1, 1) & 0xFF, 't');
  EXPECT_EQ(CellAt(2, 2, 1) & 0xFF, 'h');
  for (int row = 1; row <= 3; ++row) EXPECT_EQ(CellAt(row, 1, 0) & 0xFF, '.') << row;
}

// --------------------------------------------------------------------------
// The interpreter's tables.

struct SgrCase {
  const char* why;
  // The attribute in force before the text is written, so that a case can show which bits a
  // sequence leaves alone.
  uint8_t start;
  const char* text;
  uint8_t expected;
};

// In an attribute, bits 0-2 are the foreground, bit 3 intensity, bits 4-6 the background and bit 7
// blink. First case: 0x07 becomes 0x0F with 1, 0x0C with 31 and 0x1C with 44. Reverse swaps only
// the two colours: 0x1F has foreground 7 and background 1, which gives 0x79 with intensity still
// set.
const SgrCase kSgrCases[] = {
    {"intensity, red, blue background", 0x07, "\x1b[1;31;44m", 0x1C},
    {"reverse keeps intensity", 0x1F, "\x1b[7m", 0x79},
    {"reverse keeps blink", 0x9E, "\x1b[7m", 0xE9},
    {"no parameter resets", 0x1F, "\x1b[m", 0x07},
    {"an empty parameter is 0 and resets in order", 0x07, "\x1b[1;;31m", 0x04},
    {"order matters", 0x07, "\x1b[31;0m", 0x07},
    {"2 clears intensity", 0x1F, "\x1b[2m", 0x17},
    {"4 is blue foreground", 0x7E, "\x1b[4m", 0x79},
    {"5 blinks", 0x07, "\x1b[5m", 0x87},
    {"8 hides", 0x1F, "\x1b[8m", 0x00},
    {"ANSI yellow is PC brown, cyan is 3", 0x07, "\x1b[33;46m", 0x36},
    {"unknown values ignored", 0x1F, "\x1b[3;9;38;39;48;49;99m", 0x1F},
    {"\"=\" is ignored", 0x07, "\x1b[=1m", 0x0F},
    // 65567 wraps to 31 (red) in 16 bits; saturating keeps it unknown.
    {"long digit runs saturate", 0x07, "\x1b[65567m", 0x07},
    {"saturated far past 16 bits", 0x07, "\x1b[99999999999999999999;1m", 0x0F},
    // The tenth parameter collects "3", then the folded "1": 31, red.
    {"extra parameters fold into the tenth", 0x07, "\x1b[0;0;0;0;0;0;0;0;0;3;1m", 0x04},
    {"split across a control character", 0x07, "\x1b[3\r1m", 0x04},
};

using Interpreter = WindowTest;

TEST_F(Interpreter, SelectGraphicRendition) {
  Define(1, 1, 1, 5, 40);
  int status = 99;
  WinAnsiOn(1, status);
  for (const SgrCase& c : kSgrCases) {
    // Each case sets its own start value, so the result of the one before does not matter.
    WinSetAttribute(1, c.start, status);
    Write(1, c.text);
    EXPECT_EQ(WinRecord(1).attribute, c.expected) << c.why;
    // Every sequence in the table is complete, so the interpreter must be back in its normal
    // state. A state left open would also swallow the beginning of the next case's text.
    EXPECT_EQ(WinRecord(1).ansiState, AnsiState::Normal) << c.why;
  }
}

// The expected row and column are screen positions, not positions relative to the window. The
// sequences use screen positions too: "9;20H" in the window that starts at 5,11 goes to 9,20.
struct CursorCase {
  const char* why;
  const char* text;  // written after the cursor is put at row 7, column 15
  int row, col;
};

// The window is rows 5-10, columns 11-30.
const CursorCase kCursorCases[] = {
    // First, before anything is saved.
    {"restore before any save: the screen's top left, clamped", "\x1b[u", 5, 11},
    {"up", "\x1b[2A", 5, 15},
    {"up stops at the top", "\x1b[9A", 5, 15},
    {"0 counts as 1", "\x1b[0A", 6, 15},
    {"no count is 1", "\x1b[B", 8, 15},
    {"down stops at the bottom", "\x1b[65535B", 10, 15},
    {"right stops at the right edge", "\x1b[99C", 7, 30},
    {"left stops at the left edge", "\x1b[99999999D", 7, 11},
    {"the last parameter counts", "\x1b[5;2C", 7, 17},
    {"position", "\x1b[9;20H", 9, 20},
    {"f positions too", "\x1b[9;20f", 9, 20},
    {"position clamped to the top left", "\x1b[1;1H", 5, 11},
    {"position clamped to the bottom right", "\x1b[99;99H", 10, 30},
    {"missing column is 1, clamped", "\x1b[8H", 8, 11},
    {"save and restore", "\x1b[s\x1b[H\x1b[u", 7, 15},
    {"the next character is written at the new cursor", "\x1b[9;20HZ", 9, 21},
    {"erase to end of line keeps the cursor", "\x1b[K", 7, 15},
    {"word-wrap switches do not move", "\x1b[7h\x1b[3l\x1b[h", 7, 15},
};

TEST_F(Interpreter, CursorMovesStayInTheWindow) {
  Define(1, 5, 11, 10, 30);
  int status = 99;
  WinAnsiOn(1, status);
  for (const CursorCase& c : kCursorCases) {
    // Relative moves are counted from 7,15: "9A" would reach row -2 and stops at 5, "99C" would
    // reach column 114 and stops at 30. Only the saved position carries over from case to case,
    // which is why the restore without a save has to run first.
    WinSetCursor(1, 7, 15, status);
    Write(1, c.text);
    EXPECT_THAT(Cursor(1), Pair(c.row, c.col)) << c.why;
    EXPECT_THAT(BiosCursor(), Pair(c.row, c.col)) << c.why;
  }
  // The Z comes from the case that writes after positioning. The cases that follow it do not touch
  // row 9; the erase runs on row 7.
  EXPECT_EQ(CellAt(9, 20) & 0xFF, 'Z');
}

TEST_F(Interpreter, HomeInTheStatusWindowIsItsTopRow) {
  Define(2, 24, 1, 25, 80);
  int status = 99;
  WinAnsiOn(2, status);
  // The line feed first moves the cursor to row 25, so that ending at 24,1 proves a move. Row 1 of
  // the screen lies above this window and is clamped to its top row.
  Write(2, "\n\x1b[1;1H");
  EXPECT_THAT(Cursor(2), Pair(24, 1));
}

TEST_F(Interpreter, WordWrapSwitches) {
  Define(1, 1, 1, 3, 10);
  int status = 99;
  WinAnsiOn(1, status);
  Write(1, "\x1b[7h");
  EXPECT_EQ(WinRecord(1).wordWrap, 1);
  // Switching off works here with parameter 5, although the wrap was switched on with 7. Switching
  // on is stricter: the 6 below leaves it off.
  Write(1, "\x1b[5l");
  EXPECT_EQ(WinRecord(1).wordWrap, 0);
  Write(1, "\x1b[6h");
  EXPECT_EQ(WinRecord(1).wordWrap, 0);
}

// A sequence split across two writes acts exactly as if written whole, at
// every split point.
TEST_F(Interpreter, SplitWritesMatchWholeWrites) {
  // The text begins by switching word wrap off because it switches it on near its end, and the
  // next run would otherwise start with it on. It also holds an unknown final letter, an escape
  // without a bracket and more than ten parameters, so that splits fall inside those as well.
  const std::string text =
      "\x1b[l\x1b[1;33;44mAB\x1b[2;5HC\x1b[s\x1b[3D\x1b[Kd\x1b[u\x1b[7me\x1b[0m\x1b[zf\x1bg"
      "\x1b[7hword wrapping here\x1b[2Jh\x1b[10;10;10;10;10;10;10;10;10;3;1mi";
  const Region region{1, 1, 4, 12};
  int status = 99;
  Define(1, region.top, region.left, region.bottom, region.right);
  WinAnsiOn(1, status);
  // Returns everything that is compared: the cells with their attributes, the current attribute
  // and the cursor. The attribute is reset before the clear because blanks are made in the
  // window's current attribute.
  auto run = [&](size_t split) {
    WinSetAttribute(1, 0x07, status);
    WinClear(1, status);
    Write(1, text.substr(0, split));
    Write(1, text.substr(split));
    return DumpRegion(region) + "attribute " + std::to_string(WinRecord(1).attribute) + " cursor " +
           std::to_string(WinRecord(1).cursorRow) + "," + std::to_string(WinRecord(1).cursorCol);
  };
  // Splitting at the full length writes the whole text at once, followed by an empty write. That
  // run is the reference for all the others.
  const std::string whole = run(text.size());
  for (size_t split = 0; split < text.size(); ++split) {
    ASSERT_EQ(run(split), whole) << "split before byte " << split;
  }
}

TEST_F(Interpreter, EscapeAtTheEndOfOneWriteResetsAtTheStartOfTheNext) {
  Define(1, 1, 1, 5, 40);
  int status = 99;
  WinAnsiOn(1, status);
  WinSetAttribute(1, 0x1F, status);
  Write(1, "a\x1b");
  EXPECT_EQ(WinRecord(1).ansiState, AnsiState::Escape);
  Write(1, "[0mb");
  EXPECT_EQ(WinRecord(1).attribute, 0x07);
  // The 'a' keeps the attribute it was written with. Only the 'b', which follows the finished
  // sequence, gets the reset one.
  EXPECT_EQ(CellAt(1, 1), 0x1F00 | 'a');
  EXPECT_EQ(CellAt(1, 2), 0x0700 | 'b');
}

// Each window keeps its own interpreter: a sequence left open in one is not
// finished by the other.
TEST_F(Interpreter, WindowsKeepSeparateState) {
  Define(1, 1, 1, 5, 40);
  Define(2, 24, 1, 25, 80);
  int status = 99;
  WinAnsiOn(1, status);
  WinAnsiOn(2, status);
  // Window 1 ends up with parameter 34, blue, which gives 0x01. Window 2 sees "1mx" as plain text
  // and puts the x in column 3. A shared interpreter would have taken "1m" as the end of 31 and
  // set red in window 2.
  Write(1, "\x1b[3");
  Write(2, "1mx");
  Write(1, "4m");
  EXPECT_EQ(WinRecord(1).attribute, 0x01);
  EXPECT_EQ(WinRecord(2).attribute, 0x07);
  EXPECT_EQ(CellAt(24, 3) & 0xFF, 'x');
}

// Random bytes, rich in escape-sequence material, never leave a window's
// rectangle: the cells around the two windows and the cursors stay put.
TEST_F(Interpreter, RandomInputStaysInsideItsWindow) {
  Fill({1, 1, 25, 80}, '#', 0x4E);
  Define(1, 3, 5, 8, 20);
  Define(2, 12, 30, 13, 60);
  int status = 99;
  WinAnsiOn(1, status);
  // Escape, bracket and semicolon are repeated to make them more likely, so that many random texts
  // contain real sequences.
  const char alphabet[] = "\x1b\x1b\x1b[[[;;0123456789=?ABCDHfsuJKhlmz \r\n\b\t\x0c";
  // A fixed seed gives the same texts on every run, so the round number in a failure message is
  // enough to reproduce it.
  std::mt19937 random(20240611);
  for (int round = 0; round < 400; ++round) {
    const int window = 1 + round % 2;
    std::string text;
    const int length = random() % 40;
    for (int i = 0; i < length; ++i) {
      // About one byte in eight is any value at all, the rest come from the alphabet. The -1
      // leaves out the array's terminating zero.
      text += random() % 8 == 0 ? static_cast<char>(random() % 256)
                                : alphabet[random() % (sizeof alphabet - 1)];
    }
    // With a single argument, erase removes everything from that position to the end. The text is
    // cut at its first BEL, so none is left to ring.
    if (text.find('\a') != std::string::npos) text.erase(text.find('\a'));
    Write(window, text);
    const TextWindow& w = WinRecord(window);
    ASSERT_GE(w.cursorRow, w.top) << round;
    ASSERT_LE(w.cursorRow, w.bottom) << round;
    ASSERT_GE(w.cursorCol, w.left) << round;
    ASSERT_LE(w.cursorCol, w.right) << round;
    // Window 2 gets the odd rounds and starts with its interpreter off, so rounds 1 to 199 also
    // test plain output. From round 201 on both windows interpret.
    if (round == 200) WinAnsiOn(2, status);
  }
  for (int row = 1; row <= 25; ++row) {
    for (int col = 1; col <= 80; ++col) {
      const bool inside1 = row >= 3 && row <= 8 && col >= 5 && col <= 20;
      const bool inside2 = row >= 12 && row <= 13 && col >= 30 && col <= 60;
      if (!inside1 && !inside2) {
        // Both character and attribute are compared, so even a blank or a recolouring outside the
        // two rectangles is caught.
        ASSERT_EQ(CellAt(row, col), 0x4E00 | '#') << row << "," << col;
      }
    }
  }
}

// --------------------------------------------------------------------------
// Colour attribute.

TEST(ColorAttribute, ForegroundBackgroundAndBlink) {
  struct Case {
    int fg, bg, expected;
  };
  // Foregrounds from 16 up mean blink plus the colour less 16: 20 on 1 is 0x80 for blink, 0x10 for
  // the background and 4, together 0x94.
  const Case cases[] = {{7, 0, 0x07}, {15, 1, 0x1F}, {0, 7, 0x70},
                        {16 + 4, 1, 0x94}, {31, 7, 0xFF}, {16, 0, 0x80}};
  for (const Case& c : cases) {
    EXPECT_EQ(ColorAttribute(c.fg, c.bg), c.expected) << c.fg << "," << c.bg;
  }
}

// --------------------------------------------------------------------------
// CGA: the writer waits for the horizontal retrace around every cell.

struct CgaTest : WindowTest {
  CgaTest() : WindowTest(Cga()) {}
  // Static because it is called to build the argument of the base constructor, before the object
  // itself is complete.
  static ManualMachineOptions Cga() {
    ManualMachineOptions options;
    options.adapter = VideoAdapter::Cga;
    return options;
  }
};

const char kBusyText[] =
    "\x1b[1;32mgreen \x1b[7hwords that wrap around the edge\x1b[K\r\n\x1b[2;3H\x1b[44mblue\a"
    "\x1b[s\tTab\x1b[uX\nmore lines\nto scroll\nthe window up";

std::string RunText(const Region& region, const std::string& text, bool ansi = true) {
  int status = 99;
  WinDefine(1, 0, region.top, region.left, region.bottom, region.right, status);
  if (ansi) WinAnsiOn(1, status);
  WinWrite(1, text, status);
  EXPECT_EQ(status, kWinOk);
  return DumpRegion({1, 1, region.bottom + 1, region.right + 1});
}
std::string RunBusyText(const Region& region) { return RunText(region, kBusyText); }

TEST_F(CgaTest, SameCellsAsWithoutTheWait) {
  const Region region{2, 2, 5, 16};
  const std::string cga = RunBusyText(region);
  EXPECT_EQ(WinRecord(1).retracePort, 0x3DA);
  EXPECT_TRUE(InterruptsEnabled());

  // The old machine has to be destroyed before the new one is built; assigning the new one
  // directly would construct it while the first still existed. The reset of the records makes the
  // next definition look for the adapter again instead of keeping port 0x3DA.
  machine.reset();
  WinResetAll();
  machine = std::make_unique<ManualMachine>();
  const std::string vga = RunBusyText(region);
  EXPECT_EQ(WinRecord(1).retracePort, 0);
  EXPECT_EQ(cga, vga);
}

// The CGA writer stores a cell at a time; elsewhere ordinary text goes in as
// runs, eight characters at a time where none is below a blank. Every byte,
// in runs long and short, around the control characters and ESC that end a
// run and past the right edge: the same cells either way, with the
// interpreter off (ESC and the other bytes below a blank shown) and on.
TEST_F(CgaTest, RunsOfEveryByteShowAsTheCellWriterShowsThem) {
  std::string text;
  for (int ch = 0; ch < 256; ++ch) {
    if (ch == '\a' || ch == '\f') continue;  // a bell takes time; a form feed clears all before it
    text += static_cast<char>(ch);
    if (ch % 5 == 0) text += "run of ordinary text " + std::string(static_cast<size_t>(ch % 13), 'x');
  }
  text += std::string(100, '\xB0');
  const Region region{2, 2, 12, 41};
  for (bool ansi : {false, true}) {
    SCOPED_TRACE(ansi ? "interpreter on" : "interpreter off");
    machine.reset();
    WinResetAll();
    machine = std::make_unique<ManualMachine>(Cga());
    const std::string cga = RunText(region, text, ansi);
    ASSERT_EQ(WinRecord(1).retracePort, 0x3DA);
    const TextWindow cgaWindow = WinRecord(1);
    machine.reset();
    WinResetAll();
    machine = std::make_unique<ManualMachine>();
    EXPECT_EQ(RunText(region, text, ansi), cga);
    EXPECT_EQ(WinRecord(1).cursorRow, cgaWindow.cursorRow);
    EXPECT_EQ(WinRecord(1).cursorCol, cgaWindow.cursorCol);
  }
}

TEST_F(CgaTest, LeavesInterruptsAsItFoundThem) {
  Define(1, 1, 1, 2, 10);
  // The interrupt flag has to be put back to what it was, not simply switched on. That is why the
  // write is tried once with interrupts off and once with them on.
  DisableInterrupts();
  Write(1, "abc");
  EXPECT_FALSE(InterruptsEnabled());
  EnableInterrupts();
  Write(1, "def");
  EXPECT_TRUE(InterruptsEnabled());
  EXPECT_EQ(CellAt(1, 6), 0x0700 | 'f');
}

// A status port whose retrace bit never changes (here a CRT controller word
// that points at nothing, which reads FFh) must not hang the writer.
TEST_F(CgaTest, StuckStatusBitDoesNotHang) {
  // Word 40:63 holds the base port of the CRT controller, and the status port lies 6 above it:
  // 0x2D4 gives 0x2DA. It has to be changed before Define, which stores the port in the record.
  PokeWord(0x40, 0x63, 0x2D4);
  Define(1, 1, 1, 2, 10);
  EXPECT_EQ(WinRecord(1).retracePort, 0x2DA);
  // "still written" has 13 characters for 10 columns. With word wrap the whole word moves down, so
  // row 2 starts with 'w'; a plain wrap would put a 't' there.
  Write(1, "\x1b[7hstill written");
  EXPECT_EQ(CellAt(2, 1) & 0xFF, 'w');
}

// --------------------------------------------------------------------------
// The bell: two tones through timer 2 and port 61h, played in the background.

struct ToneEvent {
  bool start;
  // The frequency is 0 in a stop event, and the time is in seconds on the machine's clock.
  double hz, at;
};

class RecordingSpeaker : public ToneSink {
 public:
  void ToneStart(double hz, double at) override { events.push_back({true, hz, at}); }
  void ToneStop(double at) override { events.push_back({false, 0, at}); }
  std::vector<ToneEvent> events;
};

struct BellTest : WindowTest {
  BellTest() : WindowTest(WithSpeaker()) {}
  static ManualMachineOptions WithSpeaker() {
    ManualMachineOptions options;
    options.speaker = &speaker;
    return options;
  }
  // Static because its address is handed to the base constructor, when no ordinary member of this
  // struct exists yet, and because it must still exist while the base destroys the machine.
  static inline RecordingSpeaker speaker;
  // The recorder is shared by all bell tests, so events from an earlier one have to be dropped.
  void SetUp() override { speaker.events.clear(); }
};

TEST_F(BellTest, TwoTonesOfATenthOfASecond) {
  Define(1, 1, 1, 5, 40);
  Write(1, "ab\a");
  const auto& e = speaker.events;
  // Two starts and two stops are there as soon as the write returns, without advancing the clock:
  // the whole bell is worked out ahead and the events carry their future times.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_TRUE(e[0].start);
  EXPECT_NEAR(e[0].hz, 311, 1);
  EXPECT_FALSE(e[1].start);
  EXPECT_TRUE(e[2].start);
  EXPECT_NEAR(e[2].hz, 117, 1);
  EXPECT_FALSE(e[3].start);
  EXPECT_NEAR(e[1].at - e[0].at, 0.1, 0.005);
  EXPECT_NEAR(e[3].at - e[2].at, 0.1, 0.005);
  // The bounds only require a gap that can be heard as one and is not longer than the two tones
  // together.
  const double pause = e[2].at - e[1].at;
  EXPECT_GT(pause, 0.01);
  EXPECT_LT(pause, 0.2);
  EXPECT_EQ(In(0x61) & 0x03, 0);     // speaker off again
  EXPECT_THAT(Cursor(1), Pair(1, 3));  // the bell does not move the cursor
}

// A caller can type BELs into a request: a text full of them shows at text
// speed and rings once; a bell after the last one has ended rings again.
TEST_F(BellTest, BellsInABurstRingOnceWithoutHoldingTheText) {
  Define(1, 1, 1, 5, 40);
  const double start = ManualClock().MonotonicSeconds();
  // There are 42 BELs in this text, before and after the x, yet only one bell may come of them.
  Write(1, std::string(40, '\a') + "x\a\a");
  EXPECT_EQ(ManualClock().MonotonicSeconds(), start) << "the text did not wait for the bell";
  EXPECT_EQ(speaker.events.size(), 4u) << "one bell of two tones";
  ManualAdvance(0.2);
  Write(1, "\a");
  EXPECT_EQ(speaker.events.size(), 4u) << "still sounding at 0.2 s";
  // This brings the clock to 0.3 s after the first bell. Two tones of a tenth and the pause
  // between them are over by then, while at 0.2 s they were not.
  ManualAdvance(0.1);
  Write(1, "\a");
  ASSERT_EQ(speaker.events.size(), 8u) << "over: the next bell rings";
  EXPECT_NEAR(speaker.events[4].at - start, 0.3, 1e-9);
}

}  // namespace
