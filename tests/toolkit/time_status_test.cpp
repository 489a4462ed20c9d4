// The caller's minutes, the warnings on the way down, time up, and the
// sysop's two status rows.
#include <gtest/gtest.h>

#include <string>

#include "machine/machine.h"
#include "screen/windows.h"
#include "tests/support/door_fixture.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/line_editor.h"
#include "toolkit/terminal/time_status.h"

namespace {

// Fixture for the tests on the caller's minutes and the status rows. They move a manual clock, set
// door.logoffMinute or a time limit, then read back MinutesLeft() or the text and attributes on
// the 80 by 25 screen. Rows and columns passed to the helpers count from 1, while substr offsets
// into a row's text count from 0, so column 74 is offset 73.
class TimeStatus : public DoorFixture {
 protected:
  // Jumps to a time of day, forwards or back, whereas Minutes below lets time pass and so can
  // carry the clock over midnight into the next day.
  static void At(int hour, int minute, int second = 0) { ManualClock().Set(hour, minute, second); }
  // ManualAdvance takes seconds, hence the factor 60.
  static void Minutes(double m) { ManualAdvance(m * 60); }

  // Window 1 as text, one line per row, blank rows left out.
  static std::string CallerArea() {
    std::string text;
    // Stops at row 23 because rows 24 and 25 hold the status line, whose text would otherwise mix
    // with the messages searched for. Rows are joined top to bottom, so a smaller find() position
    // means a message higher on the screen.
    for (int row = 1; row <= 23; ++row) {
      std::string line = RowTextTrimmed(row);
      if (!line.empty()) text += line + "\n";
    }
    return text;
  }
  static int RowOf(const std::string& text) {
    for (int row = 1; row <= 25; ++row) {
      if (RowText(row).find(text) != std::string::npos) return row;
    }
    // Rows start at 1, so 0 can't be mistaken for a match. With several matches the topmost row is
    // returned.
    return 0;
  }
};

// One clock time and end minute with the minutes expected between them. logoffMinute is a minute
// of the day, 0 to 1439: 730 is 12:10.
struct LeftCase {
  int hour, minute;
  float logoffMinute;
  int expected;
  const char* why;
};

// With no earlier end known, the difference is taken modulo 1440. At 23:50 (minute 1430) an end of
// 10 gives 10 - 1430 = -1420, plus 1440 is 20. At 12:01 an end of 720 gives -1, which becomes
// 1439.
TEST_F(TimeStatus, MinutesLeftFromTheEndMinute) {
  const LeftCase cases[] = {
      {12, 0, 730, 10, "end later today"},
      {12, 0, 720, 0, "end is this minute"},
      {23, 50, 10, 20, "end after midnight"},
      {0, 0, 0, 0, "midnight itself"},
      {23, 59, 1439, 0, "last minute of the day"},
      {12, 1, 720, 1439, "an end minute never seen before is its next occurrence"},
      {0, 5, 1439, 1434, "end late today, seen just after midnight"},
  };
  for (const auto& c : cases) {
    // Without the reset, the end worked out for the previous case could carry over, and these
    // cases are about an end minute met for the first time.
    ResetDoorState();
    // The 30 seconds show that the count goes by whole clock minutes: 12:00:30 to minute 730 is
    // still 10, not 9.
    At(c.hour, c.minute, 30);
    door.logoffMinute = c.logoffMinute;
    EXPECT_EQ(MinutesLeft(), c.expected) << c.why;
  }
}

// The end stays fixed once it has been worked out: minute 10 is 20 minutes from 23:50, 5 from
// 00:05 and 0 from 00:10, although the clock's minute of the day fell from 1439 to 0 on the way.
TEST_F(TimeStatus, CountsDownAcrossMidnight) {
  At(23, 50);
  door.logoffMinute = 10;
  EXPECT_EQ(MinutesLeft(), 20);
  Minutes(15);  // 00:05 on the next day
  EXPECT_EQ(MinutesLeft(), 5);
  Minutes(5);
  EXPECT_EQ(MinutesLeft(), 0);
}

TEST_F(TimeStatus, AnEndPassedUncheckedIsTimeUpNotADayLeft) {
  // A shell longer than the time left: no check runs while the end minute passes.
  At(12, 0);
  SetTimeLimit(10);
  EXPECT_EQ(MinutesLeft(), 10);
  Minutes(30);
  // The end was 12:10 and it is now 12:30, so 20 minutes over. Going by the minute of the day
  // alone, 730 - 750 would wrap to 1420 and hand the caller most of another day.
  EXPECT_EQ(MinutesLeft(), -20);
}

// The minute of the day can't tell 60 minutes from 1500, so the full end has to be kept beside it.
// Here 720 + 1500 = 2220, which is 780 modulo 1440, and a day later 60 of the 1500 minutes remain.
TEST_F(TimeStatus, AllowancesOfADayOrMoreDoNotWrap) {
  At(12, 0);
  SetTimeLimit(1500);
  EXPECT_EQ(door.logoffMinute, 780) << "the minute of the day stays modulo 1440 for the drop files";
  EXPECT_EQ(MinutesLeft(), 1500);
  Minutes(24 * 60);
  EXPECT_EQ(MinutesLeft(), 60);

  // The end falls on the present minute of the day, which by itself would read as 0 minutes left.
  SetTimeLimit(1440);
  EXPECT_EQ(MinutesLeft(), 1440) << "a whole day is not zero";
}

TEST_F(TimeStatus, ExtendingAndMovingTheEnd) {
  At(23, 0);
  SetTimeLimit(30);
  // A whole day more leaves the minute of the day at 1380 + 30 = 1410 but raises the count from 30
  // to 1470. Checking both shows that an unchanged logoffMinute does not hide the extension.
  ExtendTimeLimit(1440);
  EXPECT_EQ(door.logoffMinute, 1410);
  EXPECT_EQ(MinutesLeft(), 1470);
  // A routine that moves logoffMinute itself: the end is its next occurrence.
  door.logoffMinute = 1385;
  // The new value drops the extra day as well: from 23:00, minute 1380, the next 1385 is 5 minutes
  // off, not 1445.
  EXPECT_EQ(MinutesLeft(), 5);
}

TEST_F(TimeStatus, LocalLoginAllowanceAcrossMidnight) {
  At(22, 0);
  SetTimeLimit(500);
  // 1320 + 500 = 1820, so the end is minute 380, 06:20 on the next day. After 499 minutes the
  // clock stands at 06:19.
  EXPECT_EQ(door.logoffMinute, (22 * 60 + 500) % 1440);
  Minutes(499);
  EXPECT_EQ(MinutesLeft(), 1);
}

// Waits at a prompt while the minutes run out; the editor checks the time on
// every pass once fewer than 7 are left.
void WaitAtPromptUntilTimeIsUp() {
  // Large enough that the inactivity limit doesn't end the program before the minutes run out.
  door.inactivityTimeout = 100000;
  door.closingMessage1 = "Bye";  // no closing sequence, whose pauses move the clock
  EXPECT_TRUE(EndsProgram([] { InputLine("Command? ", 0, 0, 14); }));
}

TEST_F(TimeStatus, WarningsAtFiveThreeOneThenTimeUp) {
  At(12, 0);
  // One minute above the first warning, so the count has to fall to 5 while the prompt waits.
  SetTimeLimit(6);
  WaitAtPromptUntilTimeIsUp();
  std::string screen = CallerArea();
  std::size_t five = screen.find("You have 5 minutes remaining.");
  std::size_t three = screen.find("You have 3 minutes remaining.");
  std::size_t one = screen.find("You have 1 minute remaining.");
  std::size_t up = screen.find("Sorry, but your time is up!");
  // ASSERT rather than EXPECT, because the order checks below would mean nothing with npos among
  // the positions.
  ASSERT_NE(five, std::string::npos) << screen;
  ASSERT_NE(three, std::string::npos) << screen;
  ASSERT_NE(one, std::string::npos) << screen;
  ASSERT_NE(up, std::string::npos) << screen;
  EXPECT_LT(five, three);
  EXPECT_LT(three, one);
  EXPECT_LT(one, up);
  EXPECT_EQ(screen.find("You have 4"), std::string::npos);
  // The search restarts one character past the first hit, so it finds a second five-minute warning
  // and not the same one again.
  EXPECT_EQ(screen.find("You have 5", five + 1), std::string::npos) << "each warning once";
  // 0x0C is light red on black.
  EXPECT_EQ(Attribute(RowOf("Sorry, but your time is up!"), 1), 0x0C);
  EXPECT_EQ(Attribute(RowOf("You have 3 minutes"), 1), 0x0C);
  EXPECT_EQ(door.lastTimeWarning, 99);
  // The clock must stop at 12:06:00, six minutes after the start. The small tolerance absorbs
  // rounding from many short advances of a floating-point clock.
  EXPECT_NEAR(ManualClock().Now().secondsOfDay, 12 * 3600 + 6 * 60, 1e-6) << "ends on the end minute";
}

TEST_F(TimeStatus, WarningsAndTimeUpAcrossMidnight) {
  At(23, 57);
  SetTimeLimit(6);  // ends at 00:03 on the next day
  WaitAtPromptUntilTimeIsUp();
  std::string screen = CallerArea();
  EXPECT_NE(screen.find("You have 5 minutes remaining."), std::string::npos) << screen;
  EXPECT_NE(screen.find("You have 1 minute remaining."), std::string::npos) << screen;
  EXPECT_NE(screen.find("Sorry, but your time is up!"), std::string::npos) << screen;
  // The date has moved on by one midnight, and secondsOfDay started again from 0, so 00:03 is 180
  // seconds.
  EXPECT_EQ(ManualClock().Now().day, 16);
  EXPECT_NEAR(ManualClock().Now().secondsOfDay, 3 * 60, 1e-6);
}

// A warning belongs to the minute it names, so one whose minute lies before the caller's arrival
// is skipped, not shown late. The next one due, at 3, still appears.
TEST_F(TimeStatus, ArrivingWithFourMinutesGivesNoFiveMinuteWarning) {
  At(12, 0);
  SetTimeLimit(4);
  WaitAtPromptUntilTimeIsUp();
  std::string screen = CallerArea();
  EXPECT_EQ(screen.find("5 minutes"), std::string::npos) << screen;
  EXPECT_NE(screen.find("You have 3 minutes remaining."), std::string::npos) << screen;
}

// Text placed at 1-based columns of an 80-column row of blanks.
struct Row {
  std::string text = std::string(80, ' ');
  Row& At(int column, const std::string& s) {
    // Replaces as many characters as it inserts, so the row stays 80 wide as long as the text ends
    // by column 80. Returning the row lets placements be chained, and a later one overwrites an
    // earlier one where they overlap.
    text.replace(column - 1, s.size(), s);
    return *this;
  }
};

TEST_F(TimeStatus, StatusRowsOfALocalCall) {
  door.programName = "Quillpost";
  door.programVersion = "1.3";
  door.pageBell = -1;
  door.callerAlarm = -1;
  // Shown as "Timeleft :  500" with two blanks: the second is the number's sign position, which a
  // minus fills in "Timeleft : -3".
  door.timeLeft = 500;
  DrawStatusLine();
  std::string row24 = Row()
                          .At(3, " (Local) JOHN DOE")
                          .At(40, "(BA)")
                          .At(46, "(GR)")
                          .At(62, "Timeleft :  500")
                          .text;
  // "Quillpost 1.3" is 13 characters: 17 blanks centre it in 48 after the toolkit's name.
  std::string row25 = Row().At(1, " Harbex 4.0B").At(30, "Quillpost 1.3").At(68, "12:00 12:00").text;
  // Compares 79 columns, since the status line leaves column 80 as it found it.
  EXPECT_EQ(RowText(24).substr(0, 79), row24.substr(0, 79));
  EXPECT_EQ(RowText(25).substr(0, 79), row25.substr(0, 79));
  EXPECT_EQ(Attribute(24, 1), 0x70);
  EXPECT_EQ(Attribute(24, 79), 0x70);
  EXPECT_EQ(Attribute(25, 2), 0x71) << "the toolkit's name in blue on light grey";
  EXPECT_EQ(Attribute(25, 30), 0x70);
  EXPECT_EQ(Attribute(25, 74), 0x70);
  EXPECT_EQ(door.activeWindow, 1);
}

TEST_F(TimeStatus, StatusRowVariants) {
  struct Case {
    const char* why;
    // A plain function pointer, so the lambdas can't capture; they change the global door state
    // instead.
    void (*set)();
    int row, column;
    std::string text;
    int attribute;  // -1: not checked
  };
  // Columns show how fields push each other. With "(Local)" the name starts in column 12, so 40
  // letters end in column 51 and the flags follow at once instead of waiting for columns 40 and
  // 46. In row 25, column 72 is the last digit of the logon time, 73 the X or N mark and 74 the
  // start of the clock. Attribute 0x87 is light grey on black with the blink bit set.
  const Case cases[] = {
      {"node 7 in network mode", [] { door.networkMode = 1; door.nodeNumber = 7; }, 24, 1, "7 ", 0x4E},
      {"node 12 fills both columns", [] { door.networkMode = 1; door.nodeNumber = 12; }, 24, 1, "12",
       0x4E},
      {"remote speed", [] { door.baudRate = 38400; }, 24, 3, " (38400) JOHN DOE", 0x70},
      {"no graphics", [] { door.ansiGraphics = 0; }, 24, 46, "(NGR)", 0x70},
      {"every flag", [] { door.printerOn = door.pageBell = door.callerAlarm = -1; }, 24, 40, "(PBA)",
       -1},
      {"no flags", [] { door.printerOn = door.pageBell = door.callerAlarm = 0; }, 24, 40, "()    (GR)", -1},
      {"a long name pushes the flags", [] { door.callerName = std::string(40, 'N'); }, 24, 46,
       "NNNNNN()(GR)", -1},
      {"negative time left", [] { door.timeLeft = -3; }, 24, 62, "Timeleft : -3 ", -1},
      {"exit after call blinks before the time", [] { door.exitAfterCall = -1; }, 25, 72, "0X12:00",
       -1},
      {"sysop next", [] { door.sysopNext = -1; }, 25, 73, "N12:00", 0x87},
  };
  for (const auto& c : cases) {
    ResetDoorState();
    door.callerName = "JOHN DOE";
    door.baudRate = 1;
    door.ansiGraphics = 1;
    door.logonTime = "12:00";
    door.activeWindow = 1;
    c.set();
    DrawStatusLine();
    EXPECT_EQ(RowText(c.row).substr(c.column - 1, c.text.size()), c.text) << c.why;
    if (c.attribute >= 0) {
      EXPECT_EQ(Attribute(c.row, c.column), c.attribute) << c.why;
    }
  }
}

// Everything a status line draw leaves behind: the two rows' cells, window
// 2's cursor and attribute, window 1's cursor, the BIOS cursor and its shape.
struct StatusScreen {
  // Two rows of 80 cells, each a character byte with its attribute byte above it.
  uint16_t cells[160];
  int row2, col2, attribute2, row1, col1;
  uint16_t biosCursor, cursorShape;
  bool operator==(const StatusScreen&) const = default;
};

StatusScreen CaptureStatus() {
  StatusScreen s{};
  // Row 24 starts after 23 rows of 160 bytes.
  PeekBlock(0xB800, 23 * 160, s.cells, sizeof s.cells);
  int status = 0;
  WinGetCursor(2, s.row2, s.col2, status);
  s.attribute2 = WinRecord(2).attribute;
  WinGetCursor(1, s.row1, s.col1, status);
  // The BIOS data area keeps the cursor position of page 0 at 0040:0050 and the cursor shape at
  // 0040:0060.
  s.biosCursor = PeekWord(0x40, 0x50);
  s.cursorShape = PeekWord(0x40, 0x60);
  return s;
}

// Rows 24 and 25 as something else left them: the column the status line
// never writes must keep its cell.
void Scribble() {
  // Yellow on blue letters, a look the status line doesn't use, so a cell left unwritten or
  // wrongly written stands out.
  for (uint16_t at = 23 * 160; at < 25 * 160; at += 2) PokeWord(0xB800, at, uint16_t(0x1E00 | ('a' + at % 26)));
  int status = 0;
  WinSetCursor(1, 7, 9, status);
}

// DrawStatusLineAsText is the reference and DrawStatusLine must leave the same screen and cursors.
// The cases sit on the borders: at 2400 a 70-letter name fills columns 11 to 80, 123456 ends in
// column 79 and 1234567 in column 80, where text output would wrap.
TEST_F(TimeStatus, StatusLineInCellsMatchesTheLineWrittenAsText) {
  struct Case {
    const char* why;
    void (*set)();
  };
  const Case cases[] = {
      {"a local call", [] {}},
      {"a node number wider than its two columns", [] { door.networkMode = 1; door.nodeNumber = 123; }},
      {"a name that reaches the last column wraps (written as text)", [] { door.callerName = std::string(70, 'N'); }},
      {"time left that ends in the next to last column", [] { door.timeLeft = 123456; }},
      {"time left that reaches the last column (written as text)", [] { door.timeLeft = 1234567; }},
      {"a carriage return in the name (written as text)", [] { door.callerName = "JOHN\rDOE"; }},
      {"a glyph below 32 is shown, not acted on", [] { door.callerName = "JOHN\x01DOE"; }},
      {"exit after call and sysop next", [] { door.exitAfterCall = door.sysopNext = -1; }},
      {"a long program name", [] { door.programName = std::string(60, 'P'); }},
  };
  for (const auto& c : cases) {
    ResetDoorState();
    door.callerName = "JOHN DOE";
    door.baudRate = 2400;
    door.ansiGraphics = 1;
    door.logonTime = "12:00";
    door.activeWindow = 1;
    c.set();
    Scribble();
    DrawStatusLineAsText();
    StatusScreen asText = CaptureStatus();
    // Scribbling again removes the first draw's cells; otherwise the second draw could match
    // without writing anything.
    Scribble();
    DrawStatusLine();
    EXPECT_TRUE(CaptureStatus() == asText) << c.why;
  }
}

TEST_F(TimeStatus, AStatusLineThatDidNotChangeWritesNoCell) {
  DrawStatusLine();
  // Clears the mark left by the first draw, so the check after the second one tells of that draw
  // alone.
  TakeVideoChanged();
  DrawStatusLine();
  EXPECT_FALSE(VideoChanged());
  door.timeLeft = 42;
  DrawStatusLine();
  EXPECT_TRUE(VideoChanged());
}

// The clock's hours and minutes are what the rows are kept for: a draw in
// the same minute writes no cell; a new minute, hour or day shows at once,
// and so does a clock set back.
TEST_F(TimeStatus, TheStatusClockShowsEveryNewMinute) {
  auto clock = [] { return RowText(25).substr(73, 5); };
  At(12, 58, 59);
  DrawStatusLine();
  EXPECT_EQ(clock(), "12:58");
  TakeVideoChanged();
  ManualAdvance(0.5);
  DrawStatusLine();
  EXPECT_FALSE(VideoChanged()) << "the same minute";
  ManualAdvance(0.5);
  DrawStatusLine();
  EXPECT_EQ(clock(), "12:59");
  EXPECT_TRUE(VideoChanged());
  // From 12:59 to 13:59 the minutes stay the same, so a comparison of minutes alone would miss the
  // change of hour.
  At(13, 59, 59);
  DrawStatusLine();
  EXPECT_EQ(clock(), "13:59");
  ManualAdvance(1);
  DrawStatusLine();
  EXPECT_EQ(clock(), "14:00") << "a new hour";
  At(23, 59, 59);
  DrawStatusLine();
  ManualAdvance(1);
  DrawStatusLine();
  EXPECT_EQ(clock(), "00:00") << "midnight";
  At(12, 30);
  DrawStatusLine();
  EXPECT_EQ(clock(), "12:30") << "the clock set back";
}

// Only a window 2 that holds the status rows whole gets them in cells; one
// elsewhere or narrower gets the fields as text, which leave the screen and
// the cursors as they always did.
TEST_F(TimeStatus, AWindowTwoThatIsNotTheStatusRowsGetsTheFieldsAsText) {
  // Takes in all 25 rows, because fields written through a window that lies elsewhere can land
  // outside rows 24 and 25.
  struct Screen {
    uint16_t cells[80 * 25];
    int row1, col1, row2, col2;
    uint16_t biosCursor;
    bool operator==(const Screen&) const = default;
  };
  auto capture = [] {
    Screen s{};
    PeekBlock(0xB800, 0, s.cells, sizeof s.cells);
    int status = 0;
    WinGetCursor(1, s.row1, s.col1, status);
    WinGetCursor(2, s.row2, s.col2, status);
    s.biosCursor = PeekWord(0x40, 0x50);
    return s;
  };
  const struct {
    int top, left, bottom, right;
    const char* why;
  } windows[] = {
      {24, 1, 25, 60, "the status rows, narrower"},
      {20, 1, 21, 80, "two rows above them"},
      {23, 1, 25, 80, "three rows that hold them"},
  };
  for (const auto& w : windows) {
    int status = 0;
    WinDefine(2, 0, w.top, w.left, w.bottom, w.right, status);
    ASSERT_EQ(status, kWinOk) << w.why;
    Scribble();
    DrawStatusLineAsText();
    const Screen asText = capture();
    Scribble();
    DrawStatusLine();
    EXPECT_TRUE(capture() == asText) << w.why;
  }
}

// The caller's cursor must survive a redraw, since the status line can be drawn while the caller
// is typing in window 1.
TEST_F(TimeStatus, StatusLineLeavesTheCallersCursorAlone) {
  int row = 0, col = 0, status = 0;
  WinSetCursor(1, 5, 17, status);
  DrawStatusLine();
  WinGetCursor(1, row, col, status);
  EXPECT_EQ(row, 5);
  EXPECT_EQ(col, 17);
  EXPECT_EQ(door.activeWindow, 1);
}

}  // namespace
