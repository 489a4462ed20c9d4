// The sysop chat inside the line editor: its start and end lines, the
// colours of each side, the word wrap at column 79 and the minutes given back.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>

#include "machine/machine.h"
#include "tests/support/door_fixture.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/line_editor.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/time_status.h"

namespace {

const std::string E = "\x1b";
constexpr uint8_t kF10 = 68;
// The closing blank counts: the greeting fills columns 1 to 36, and the first chat letter lands in
// column 37.
const std::string kGreeting = "Hello, JOHN DOE. This is Sam Sysop. ";  // 36 characters

// Both sides type: each step runs when the door gives up its time slice.
class Chat : public DoorFixture {
 protected:
  void SetUp() override {
    // The base SetUp installs its own idle hook, so it must run first for Next to replace it.
    // Fresh comes through here too and so gets the chat hook again.
    DoorFixture::SetUp();
    SetIdleHook([this] { Next(); });
  }
  void Local(const std::string& keys) {
    for (char c : keys) steps_.push_back({Step::Key, std::string(1, c), 0});
  }
  // Character 0 marks an extended key, known by its scan code alone.
  void LocalScan(uint8_t scan) { steps_.push_back({Step::Key, std::string(1, '\0'), scan}); }
  void Caller(const std::string& text) { steps_.push_back({Step::Caller, text, 0}); }
  void Pass(double seconds) { steps_.push_back({Step::Wait, "", 0, seconds}); }
  bool Done() const { return steps_.empty(); }

 private:
  struct Step {
    enum Kind { Key, Caller, Wait } kind;
    std::string text;
    uint8_t scan;
    double seconds = 0;
  };
  // Plays one step per idle pass, which keeps the sysop's keys and the caller's text in the order
  // the test lists them. With no steps left it moves the clock to the next whole second, so code
  // waiting on time still gets on.
  void Next() {
    if (steps_.empty()) {
      double now = ManualClock().Now().secondsOfDay;
      ManualAdvance(std::floor(now) + 1 - now);
      return;
    }
    Step step = steps_.front();
    steps_.pop_front();
    if (step.kind == Step::Key) PushKey(static_cast<uint8_t>(step.text[0]), step.scan);
    if (step.kind == Step::Caller) FakeComType(step.text);
    if (step.kind == Step::Wait) ManualAdvance(step.seconds);
  }
  std::deque<Step> steps_;
};

// Breaks into a half-typed answer with a chat: "ab" is typed, F10 starts the chat, ESC ends it,
// and "c" with Enter completes the answer as "abc".
TEST_F(Chat, StartAndEndLinesEachSidesColourAndTheCredit) {
  Remote(true);
  Local("ab");
  LocalScan(kF10);
  // The hex escape stops at "i", which is no hex digit, so three characters are sent.
  Caller("h\x1bi");  // the caller's ESC is a character of the chat
  Local("yo");
  // 179 seconds after noon is 12:02:59, which gives the end line its 12:02 and the credit its 2
  // whole minutes.
  Pass(179);
  Local("\x1b");
  Local("c\r");
  InputLine("Q: ", 0, 0, 1);
  EXPECT_TRUE(Done());
  EXPECT_EQ(door.inputText, "abc");

  const std::string white = E + "[1;37;40m", green = E + "[1;32;40m", cyan = E + "[1;36;40m";
  // Each letter in the chat carries its own colour sequence even when the colour stays the same,
  // as with "y" and "o". After the end line the prompt and "ab" are shown again, so the answer
  // goes on where it stopped.
  const std::string expected =
      E + "[0;34;40mQ: " + cyan + cyan + "ab" +
      "\r\n\r\n\r\n" + white + "Sysop started chat at 12:00\r\n" + "\r\n" +
      green + kGreeting +
      cyan + "h" + cyan + E + cyan + "i" + green + "y" + green + "o" +
      "\r\n\r\n\r\n" + white + "Sysop ended chat at 12:02\r\n" + "\r\n\r\n" +
      E + "[0;34;40mQ: " + cyan + "ab" + cyan + "c\r\n";
  EXPECT_EQ(FakeCom().sent, expected);
  EXPECT_EQ(door.minutesCredited, 2) << "2 minutes 59 seconds credit 2 minutes";
  EXPECT_EQ(door.logoffMinute, 12 * 60 + 500 + 2);
  // The logoff minute is now 1222 and the clock stands in minute 722, which leaves 500.
  EXPECT_EQ(MinutesLeft(), 500) << "two minutes used, two given back";

  EXPECT_EQ(RowTextTrimmed(4), "Sysop started chat at 12:00");
  EXPECT_EQ(Attribute(4, 1), 0x0F);
  // Only the first 35 characters are compared, as the chat's own letters follow the greeting on
  // the same row.
  EXPECT_EQ(RowTextTrimmed(6).substr(0, kGreeting.size() - 1), kGreeting.substr(0, 35));
  EXPECT_EQ(Attribute(6, 1), 0x0A) << "the sysop's side in light green";
  EXPECT_EQ(Attribute(6, 37), 0x0B) << "the caller's letters in the input colour";
}

TEST_F(Chat, WordWrapAtColumn79WithAndWithoutABlank) {
  Remote(true);
  LocalScan(kF10);
  // The greeting ends in column 36: 33 letters to column 69, a blank at 70,
  // 8 letters to column 78; the cursor stands in column 79.
  Local(std::string(33, 'a') + " " + std::string(8, 'b'));
  // This letter lands in column 79 and sets off the wrap; coming from the caller, it also shows
  // that the carried word keeps the sysop's letters before it.
  Caller("c");
  Local("\r");  // a fresh line, then 78 letters without a blank
  Local(std::string(78, 'x') + "y");
  Local("\x1b");
  door.inputText = "kept";
  InputLine("", 5, 0, 14);
  EXPECT_TRUE(Done());
  EXPECT_EQ(door.inputText, "kept") << "a chat from the page returns with the answer as it was";

  EXPECT_EQ(RowTextTrimmed(6), kGreeting + std::string(33, 'a')) << "the blank and the word rubbed out";
  EXPECT_EQ(RowTextTrimmed(7), "bbbbbbbbc") << "the word carried over, typing goes on after it";
  EXPECT_EQ(RowTextTrimmed(8), std::string(78, 'x'));
  EXPECT_EQ(RowTextTrimmed(9), "y") << "no blank: broken where it is, nothing carried";

  const std::string& sent = FakeCom().sent;
  std::string rubOut;
  // Nine rub-outs: the eight letters and the blank before them.
  for (int k = 0; k < 9; ++k) rubOut += "\b \b";
  const std::string green = E + "[1;32;40m";
  EXPECT_NE(sent.find(green + "b" + rubOut + "\r\nbbbbbbbb" + E + "[1;36;40mc"), std::string::npos)
      << "columns 70 to 78 rubbed out on the caller's side; the word shown again in the colour in use";
  EXPECT_NE(sent.find(green + "x\r\n" + green + "y"), std::string::npos);
}

// The clock is set to the end of the chat, and the start is handed over as seconds since midnight.
// From 23:59:30 to 00:01:40 is 30 + 100 = 130 seconds, or 2 whole minutes, and a logoff minute of
// 1439 + 2 = 1441 wraps to 1. The cases of 59 seconds and of 1 second across midnight credit
// nothing.
TEST_F(Chat, CreditCountsWholeMinutesAcrossMidnight) {
  struct Case {
    int startH, startM, startS, endH, endM, endS;
    float credit;
    float logoffBefore, logoffAfter;
  } cases[] = {
      {12, 0, 0, 12, 2, 59, 2, 1220, 1222},
      {23, 59, 30, 0, 1, 40, 2, 1439, 1},  // past midnight, and the end minute wraps too
      {12, 0, 0, 12, 0, 59, 0, 1220, 1220},
      {23, 59, 59, 0, 0, 0, 0, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.startH) + ":" + std::to_string(c.startM) + ":" +
                 std::to_string(c.startS));
    // A new machine and door state for each case, so no credit carries over from the one before.
    Fresh();
    door.logoffMinute = c.logoffBefore;
    ManualClock().Set(c.endH, c.endM, c.endS);
    CreditElapsedMinutes(c.startH * 3600 + c.startM * 60 + c.startS);
    EXPECT_EQ(door.minutesCredited, c.credit);
    EXPECT_EQ(door.logoffMinute, c.logoffAfter);
  }
}

TEST_F(Chat, EraseToColumnRubsOutOnBothScreens) {
  // Without ANSI no colour sequences are expected, so the sent text can be compared as bare
  // rub-outs.
  Remote(false);
  PrintLocal("abcdef", 0);  // the cursor in column 7
  // From column 7 back to column 4 is three characters, hence three groups of backspace, blank,
  // backspace.
  EraseToColumn(4);
  EXPECT_EQ(FakeCom().sent, "\b \b\b \b\b \b");
  EXPECT_EQ(RowTextTrimmed(1), "abc");
  // The cursor now stands in column 4, so the next two calls aim at it and past it; clearing the
  // record first shows that neither sends anything.
  FakeCom().sent.clear();
  EraseToColumn(4);
  EraseToColumn(9);
  EXPECT_EQ(FakeCom().sent, "") << "nothing to rub out at or past the cursor";
}

}  // namespace
