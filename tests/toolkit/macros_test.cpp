// Macro tokens and the fixed-width fields they show.
#include <gtest/gtest.h>

#include "tests/support/door_fixture.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/macros.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/time_status.h"

namespace {

// Checks what macro tokens turn into and how the fixed-width fields behind them keep their size.
// Two tests fill the shared door state and set the manual clock, then compare what ExpandMacro
// returns; a third sends a whole text through OutputText and examines the bytes the fake port
// collected, the local screen and the key queue. The last test needs no fixture, because it works
// on a DoorState of its own.
class Macros : public DoorFixture {};

TEST_F(Macros, ValuesOfTheTable) {
  door.city = "Berne";
  door.dataPhone = "031-555-1234";
  door.homePhone = "031-555-9876";
  door.lastDateOn = "03-14-95";
  // Feeds @KBLEFT@ as well: 5000 / 1024 is 4.88, and the expected 4 shows that the fraction is
  // cut, not rounded.
  door.bytesLeft = 5000;
  door.byteLimit = 2048;
  door.downloadBytes = 123.5;
  door.uploadBytes = 0;
  door.downloads = 12;
  // A negative number has its minus sign where the others have a leading blank, so -3 is as wide
  // as a blank and one digit.
  door.uploads = -3;
  door.timesOn = 42;
  door.securityLevel = 10;
  door.nodeNumber = 7;
  door.callerFirstName = "o'brien";
  ManualClock().Set(14, 30, 15);
  const std::pair<const char*, std::string> cases[] = {
      {"@BYTESLEFT@", " 5000"},
      {"@BYTELIMIT@", " 2048"},
      {"@CITY@", "Berne" + std::string(19, ' ')},
      {"@DATAPHONE@", "031-555-1234 "},
      {"@DLBYTES@", " 123.5"},
      {"@DLFILES@", " 12"},
      {"@EXPDATE@", std::string(20, ' ')},  // never filled: blanks
      {"@FIRST@", "O'Brien"},
      {"@FIRSTU@", "o'brien"},
      {"@HOMEPHONE@", "031-555-9876 "},
      {"@KBLEFT@", " 4"},
      {"@LASTDATEON@", "03-14-95" + std::string(12, ' ')},
      {"@LASTTIMEON@", "     "},
      {"@NUMTIMESON@", " 42"},
      {"@SECURITY@", " 10"},
      {"@UPBYTES@", " 0"},
      {"@UPFILES@", "-3"},
      {"@USER@", "JOHN DOE"},
      {"@BOARDNAME@", "The Quill Board"},
      {"@NODE@", " 7"},
      {"@SYSDATE@", "03-15-1995"},
      {"@SYSTIME@", "14:30"},
      {"@user@", ""},  // compared exactly, case included
      {"@NAME@", ""},
  };
  for (const auto& [token, value] : cases) EXPECT_EQ(ExpandMacro(token), value) << token;
}

TEST_F(Macros, TimeLeftMacrosAgree) {
  EXPECT_EQ(ExpandMacro("@MINLEFT@"), ExpandMacro("@TIMELEFT@"));
  EXPECT_EQ(ExpandMacro("@MINLEFT@"), NumberText(MinutesLeft()));
  ManualClock().Set(12, 10, 30);  // 500 minutes from noon, ten of them gone
  EXPECT_EQ(ExpandMacro("@MINLEFT@"), " 490");
  EXPECT_EQ(ExpandMacro("@TIMELEFT@"), " 490");
}

TEST_F(Macros, ActionsLeaveNoText) {
  Remote(true);
  PrintLine("old", 1);
  // Queued before the output starts, because @MORE@ and @WAIT@ each hold for a key; the KeysLeft
  // check at the end shows that both were taken.
  Type("yq");
  // Drops the bytes of "old", so the searches below see this text alone.
  FakeCom().sent.clear();
  OutputText("a@BEEP@b@MORE@c@WAIT@d@CLS@e");
  const std::string& sent = FakeCom().sent;
  EXPECT_NE(sent.find("a\ab"), std::string::npos);
  EXPECT_NE(sent.find("More ["), std::string::npos);
  EXPECT_NE(sent.find("Press ["), std::string::npos);
  // The prompts are texts of their own, put out in the middle of this one:
  // what follows each rubbed-out prompt is this text's next letter alone.
  EXPECT_NE(sent.find(" \bc\x1b[1;33;40m "), std::string::npos);
  EXPECT_NE(sent.find(" \bd\f"), std::string::npos);
  EXPECT_EQ(sent.substr(sent.size() - 2), "\fe") << "the screen is cleared before the e";
  EXPECT_EQ(RowTextTrimmed(1), "e");
  EXPECT_FALSE(KeysLeft());
}

TEST(FixedText, CutOrPaddedOnEveryAssignment) {
  DoorState state;
  EXPECT_EQ(state.city.str(), std::string(24, ' ')) << "starts blank at full width";
  state.city = std::string(30, 'x');
  EXPECT_EQ(state.city.str(), std::string(24, 'x'));
  state.city = "abc";
  EXPECT_EQ(state.city.str(), "abc" + std::string(21, ' '));
  FixedText<5> moved = std::move(state.lastTimeOn);
  EXPECT_EQ(state.lastTimeOn.str().size(), 5u) << "a moved-from field keeps its width";
  // The target is 13 wide and the source 24, so "abc" keeps 10 of its 21 blanks.
  state.dataPhone = state.city;  // from a wider field: cut
  EXPECT_EQ(state.dataPhone.str(), "abc" + std::string(10, ' '));
  EXPECT_TRUE(state.expertMode == " ");
  EXPECT_EQ("[" + state.expertMode + "]", "[ ]");
}

}  // namespace
