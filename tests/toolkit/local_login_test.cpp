// The local login: the sysop types the caller's name and graphics choice at
// the console, and the rest of a local caller is fixed.
#include <gtest/gtest.h>

#include <string>

#include "machine/machine.h"
#include "tests/support/door_fixture.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/local_login.h"
#include "toolkit/terminal/time_status.h"

namespace {

class LocalLoginTest : public DoorFixture {
 protected:
  void SetUp() override {
    DoorFixture::SetUp();
    ResetDoorState();
    door.sysopFirstName = "Sam";
    door.sysopLastName = "Sysop";
    door.activeWindow = 1;
  }
};

TEST_F(LocalLoginTest, NamesAndGraphicsAnswers) {
  const struct {
    const char* keys;
    const char* name;
    const char* first;
    const char* last;
    float graphics;
    const char* why;
  } cases[] = {
      {"john q public\ryes\r", "JOHN Q PUBLIC", "JOHN", "Q PUBLIC", 1, "split at the first blank"},
      {"Cher\ry\r", "CHER", "CHER", "", 1, "one word: no last name"},
      {"\rno\r", "", "", "", 0, "empty name accepted"},
      {"ann\rx\r", "ANN", "ANN", "", 0, "x is no"},
      {"bob\r\r", "BOB", "BOB", "", 0, "bare ENTER is no"},
      {"jimm\by\bbo\rY\r", "JIMBO", "JIMBO", "", 1, "backspace rubs out"},
      {"\b\bal\r\by\r", "AL", "AL", "", 1, "backspace on an empty line does nothing"},
      {"\x1b\tzed\r n\r", "ZED", "ZED", "", 0, "control keys are not typed; a leading blank is no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ResetDoorState();
    door.sysopFirstName = "Sam";
    door.sysopLastName = "Sysop";
    TypeScan(59);  // F1: an extended key is not part of a line
    Type(c.keys);
    LocalLogin();
    EXPECT_EQ(door.callerName, c.name);
    EXPECT_EQ(door.callerFirstName, c.first);
    EXPECT_EQ(door.callerLastName, c.last);
    EXPECT_EQ(door.ansiGraphics, c.graphics);
    EXPECT_FALSE(KeysLeft());
  }
}

TEST_F(LocalLoginTest, PromptsEchoAndColours) {
  Type("jo\bane\rn\r");
  LocalLogin();
  EXPECT_EQ(RowTextTrimmed(1), "Please enter your full complete name? jane");
  EXPECT_EQ(RowTextTrimmed(2), "Do you want ANSI graphics (Y/N)? n");
  EXPECT_EQ(Attribute(1, 1), 0x0E);
  EXPECT_EQ(Attribute(1, 40), 0x0E) << "the echo in the prompt's colour";
  EXPECT_EQ(Attribute(2, 1), 0x0A);
}

TEST_F(LocalLoginTest, TheRestOfALocalCaller) {
  ManualClock().Set(23, 0, 40);
  Type("a b\ry\r");
  LocalLogin();
  EXPECT_EQ(door.sysopName, "Sam Sysop");
  EXPECT_EQ(door.baudRate, 1);
  EXPECT_EQ(door.minutesAllowed, 500);
  EXPECT_EQ(door.comPort, 0);
  EXPECT_EQ(door.logoffMinute, (23 * 60 + 500) % 1440);
  EXPECT_EQ(door.timeLeft, 500);
  EXPECT_EQ(door.logonTime, "23:00");
  EXPECT_EQ(door.pageBell, -1);
  EXPECT_EQ(door.callerAlarm, -1);
  EXPECT_EQ(door.printerOn, 0);
  EXPECT_EQ(door.nodeNumber, 1);
  EXPECT_EQ(door.localEchoOff, 0);
  EXPECT_EQ(door.currentForeground, 7);
  // 500 minutes from the login, across midnight.
  ManualAdvance(499 * 60);
  EXPECT_EQ(MinutesLeft(), 1);
}

TEST_F(LocalLoginTest, CtrlCAtEitherQuestionEndsTheProgram) {
  // The sysop changes their mind at the console: there is no visit yet, so
  // the program ends there as at any start that does not go on.
  const struct {
    const char* keys;
    int row;
    const char* shown;
  } cases[] = {
      {"jo\x03\ry\r", 1, "Please enter your full complete name? jo^C"},
      {"jo\r\x03y\r", 2, "Do you want ANSI graphics (Y/N)? ^C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Fresh();
    Type(c.keys);
    int code = -1;
    try {
      LocalLogin();
    } catch (const ProgramEnded& end) {
      code = end.exitCode;
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(RowTextTrimmed(c.row), c.shown);
    EXPECT_TRUE(KeysLeft()) << "nothing after Ctrl-C is read";
  }
}

}  // namespace
