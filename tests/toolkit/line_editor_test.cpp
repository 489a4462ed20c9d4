// The line editor: answers, echo, limits, the caller's line and the sysop's keys.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "tests/support/door_fixture.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/line_editor.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/time_status.h"

namespace {

const std::string E = "\x1b";
constexpr uint8_t kF1 = 59, kF3 = 61, kF4 = 62, kF7 = 65, kF8 = 66, kF10 = 68, kAltX = 45,
                  kAltN = 49;

class LineEditor : public DoorFixture {};

TEST_F(LineEditor, LengthLimitDropsKeysSilentlyAndBackspaceMakesRoom) {
  Remote(true);
  FakeComType("abcd\bef\r");
  InputLine("Q: ", 0, 3, 1);
  EXPECT_EQ(door.inputText, "abe");
  EXPECT_EQ(FakeCom().sent, E + "[0;34;40mQ: " + E + "[1;36;40m" + E + "[1;36;40m" +
                                "abc\b \be\r\n")
      << "prompt in blue, answer in the input colour; d and f neither stored nor echoed";
  EXPECT_EQ(RowTextTrimmed(1), "Q: abe");
}

// PuTTY, xterm and most telnet clients send DEL for the backspace key.
TEST_F(LineEditor, CallersDeleteRubsOutLikeBackspace) {
  Remote(true);
  FakeComType("abc\x7f" "d\r");
  InputLine("", 0, 0, 7);
  EXPECT_EQ(door.inputText, "abd");
  EXPECT_NE(FakeCom().sent.find("abc\b \bd"), std::string::npos);
}

TEST_F(LineEditor, HotKey) {
  Type("\r");
  InputLine("", 0, -1, 14);
  EXPECT_EQ(door.inputText, "") << "ENTER answers with nothing";
  Type("\bq");
  InputLine("", 0, -1, 14);
  EXPECT_EQ(door.inputText, "q") << "backspace is not a key here; q is echoed";
  EXPECT_EQ(RowTextTrimmed(2), "q");
}

TEST_F(LineEditor, EnterAloneAndTheSkippedLineEnd) {
  Remote(true);
  FakeComType("\b\r");
  InputLine("", 0, 0, 7);
  EXPECT_EQ(door.inputText, "");
  const std::string& sent = FakeCom().sent;
  EXPECT_EQ(sent.substr(sent.size() - 2), "\r\n");
  EXPECT_EQ(sent.find('\b'), std::string::npos) << "backspace on an empty answer sends nothing";

  FakeCom().sent.clear();
  door.skipInputNewline = 1;
  FakeComType("\r");
  InputLine("", 0, 0, 7);
  EXPECT_EQ(FakeCom().sent.find('\n'), std::string::npos);
  EXPECT_EQ(door.skipInputNewline, 0) << "skipped once only";
}

// A terminal that ends lines with CR LF must not start every next answer with
// an LF (every menu command after the first would be a wrong button); an LF
// that does not follow a CR is still an ordinary key.
TEST_F(LineEditor, CallersCrLfIsOneEnter) {
  Remote(true);
  FakeComType("ab\r\ncd\r\nx\ny\r");
  InputLine("", 0, 0, 7);
  EXPECT_EQ(door.inputText, "ab");
  InputLine("", 0, 0, 7);
  EXPECT_EQ(door.inputText, "cd");
  InputLine("", 0, 0, 7);
  EXPECT_EQ(door.inputText, "x\ny");
}

// Every reader of the caller's keys (prompts, the display's abort check, the
// page) goes through the same routine, so CR LF and telnet's CR NUL are one
// ENTER there, also when the second byte comes in on a later read.
TEST_F(LineEditor, TheCallersEnterIsOneKeyForEveryReader) {
  struct Case {
    std::vector<std::string> arrivals;  // bytes that come in; all keys are read after each
    std::vector<std::string> keys;      // the keys read, in order
    const char* why;
  };
  const std::string cr = "\r", lf = "\n", nul(1, '\0');
  const Case cases[] = {
      {{"a\r\nb\r\n"}, {"a", cr, "b", cr}, "CR LF"},
      {{"a\r" + nul + "b"}, {"a", cr, "b"}, "telnet's CR NUL"},
      {{"\r", "\n", "z"}, {cr, "z"}, "the LF on a later read"},
      {{"\r", nul + "z"}, {cr, "z"}, "the NUL on a later read"},
      {{"a\nb" + nul}, {"a", lf, "b", nul}, "a lone LF or NUL is a key"},
      {{"\r\n\n"}, {cr, lf}, "only the byte right after the CR"},
      {{"\r\r\n"}, {cr, cr}, "two ENTERs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    Remote(true);
    std::vector<std::string> keys;
    for (const std::string& bytes : c.arrivals) {
      FakeComType(bytes);
      for (std::string key = GetRemoteKey(); !key.empty(); key = GetRemoteKey()) {
        keys.push_back(key);
      }
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_TRUE(FakeCom().incoming.empty());
  }
}

TEST_F(LineEditor, LocalKeyComesBeforeTheCallersKey) {
  Remote(true);
  FakeComType("R");
  PushKey('L', 0);
  InputLine("", 0, -1, 7);
  EXPECT_EQ(door.inputText, "L");
  InputLine("", 0, -1, 7);
  EXPECT_EQ(door.inputText, "R");
}

TEST_F(LineEditor, NulIsRefusedAndLocalEscapeIsACharacter) {
  Remote(true);
  FakeComType(std::string("a\0b\r", 4));
  InputLine("", 0, 0, 7);
  EXPECT_EQ(door.inputText, "ab");
  Type("\x1b\r");
  InputLine("", 0, 0, 7);
  EXPECT_EQ(door.inputText, "\x1b") << "no chat runs, so ESC is entered";
}

// The moment the caller is told the keyboard time is up (the closing that
// follows takes its own seconds).
class ExpiryClock {
 public:
  ExpiryClock() {
    FakeCom().onTransmitCounts = [this] {
      if (at_ < 0 && FakeCom().sent.find("keyboard time has expired") != std::string::npos) {
        at_ = SecondsOfDay();
      }
    };
  }
  double at() const { return at_; }

 private:
  double at_ = -1;
};

TEST_F(LineEditor, InactivityLimitEndsTheVisit) {
  Remote(true);
  ExpiryClock expiry;
  double start = SecondsOfDay();
  EXPECT_TRUE(EndsProgram([] { InputLine("Q: ", 0, 3, 1); }));
  EXPECT_EQ(expiry.at() - start, 300);
  EXPECT_NE(FakeCom().sent.find("Sorry, but your keyboard time has expired!\a\r\n"),
            std::string::npos);
}

TEST_F(LineEditor, TypingMovesTheDeadlineBackspaceDoesNot) {
  Remote(true);
  Type("a");
  Wait(299);
  Type("b");
  Wait(299);
  Type("\r");
  EXPECT_FALSE(EndsProgram([] { InputLine("", 0, 0, 7); }));
  EXPECT_EQ(door.inputText, "ab");

  ExpiryClock expiry;
  double start = SecondsOfDay();
  Type("a");
  Wait(200);
  Type("\b");
  EXPECT_TRUE(EndsProgram([] { InputLine("", 0, 0, 7); }));
  EXPECT_EQ(expiry.at() - start, 300) << "the deadline set by the a still holds";
}

TEST_F(LineEditor, InactivityLimitHoldsAcrossMidnight) {
  Remote(true);
  ExpiryClock expiry;
  ManualClock().Set(23, 58, 0);
  EXPECT_TRUE(EndsProgram([] { InputLine("", 0, 0, 7); }));
  EXPECT_EQ(expiry.at(), 180) << "300 seconds after 23:58:00";
}

// Summer time ends: the local clock goes back an hour while a caller
// thinks. That is no midnight; the caller still has the rest of the limit.
TEST_F(LineEditor, ClockSetBackIsNoMidnight) {
  Remote(true);
  ExpiryClock expiry;
  ManualClock().Set(3, 0, 0);
  int passes = 0;
  SetIdleHook([&] {
    if (++passes == 10) {
      ManualClock().Set(2, 0, 10);
    } else {
      ManualAdvance(1);
    }
  });
  EXPECT_TRUE(EndsProgram([] { InputLine("", 0, 0, 7); }));
  EXPECT_EQ(expiry.at(), 2 * 3600 + 10 + 291) << "9 seconds waited before the change, 291 after";
}

struct ToggleCase {
  uint8_t scan;
  float DoorState::*flag;
  float start, after;
  float DoorState::*cleared;  // set to 0 as well, or nullptr
  const char* why;
};

TEST_F(LineEditor, SysopKeysToggleFlags) {
  const ToggleCase cases[] = {
      {kF3, &DoorState::printerOn, 0, -1, nullptr, "F3 printer"},
      {kF4, &DoorState::pageBell, -1, 0, nullptr, "F4 page bell"},
      {kF7, &DoorState::callerAlarm, 0, -1, nullptr, "F7 caller alarm"},
      {kAltX, &DoorState::exitAfterCall, 0, -1, &DoorState::sysopNext, "Alt-X clears sysop next"},
      {kAltN, &DoorState::sysopNext, 0, -1, &DoorState::exitAfterCall, "Alt-N clears exit after"},
      {kF3, &DoorState::printerOn, 1, 1, nullptr, "a flag that is neither -1 nor 0 stays"},
  };
  for (const auto& c : cases) {
    Fresh();
    door.*c.flag = c.start;
    if (c.cleared) door.*c.cleared = -1;
    TypeScan(c.scan);
    TypeScan(kF1);  // an unlisted extended key does nothing
    Type("x\r");
    InputLine("", 0, 0, 7);
    EXPECT_EQ(door.*c.flag, c.after) << c.why;
    if (c.cleared) {
      EXPECT_EQ(door.*c.cleared, 0) << c.why;
    }
    EXPECT_EQ(door.inputText, "x") << c.why << ": sysop keys never enter the answer";
  }
}

TEST_F(LineEditor, F8HangsUp) {
  Remote(true);
  TypeScan(kF8);
  EXPECT_TRUE(EndsProgram([] { InputLine("", 0, 0, 7); }));
  EXPECT_NE(FakeCom().sent.find("\r\n\r\n\r\n"), std::string::npos);
  EXPECT_NE(FakeCom().sent.find("Sysop requested you return to The Quill Board...\a\r\n"),
            std::string::npos);
}

TEST_F(LineEditor, ChatStateKeepsTheHalfTypedAnswer) {
  Type("ab");
  TypeScan(kF10);
  Type("\x1b");
  Type("c\r");
  InputLine("Q: ", 0, 3, 1);
  EXPECT_EQ(door.inputText, "abc");

  door.inputText = "kept";
  Type("\x1b");
  InputLine("", 5, 0, 7);
  EXPECT_EQ(door.inputText, "kept") << "a chat from the page returns with the answer as it was";
}

// After a chat the prompt and the half-typed answer are shown again; the
// caller's own ESC never ends the chat.
TEST_F(LineEditor, AfterAChatThePromptAndTheAnswerAreShownAgain) {
  Remote(true);
  Type("ab");
  TypeScan(kF10);
  Type("\x1b");
  Type("c\r");
  InputLine("Q: ", 0, 0, 1);
  const std::string& sent = FakeCom().sent;
  std::size_t again = sent.rfind("Q: ");
  ASSERT_NE(again, sent.find("Q: ")) << "the prompt came twice";
  EXPECT_EQ(sent.substr(again), "Q: " + E + "[1;36;40mab" + E + "[1;36;40mc\r\n");

  door.inputText = "kept";
  FakeComType("\x1b");  // the caller's ESC comes first, into the chat
  Type("\x1b");
  InputLine("", 5, 0, 7);
  EXPECT_FALSE(KeysLeft()) << "only the sysop's ESC ends the chat";
  EXPECT_EQ(door.inputText, "kept");
}

// The answer shown again goes through the output engine; a macro typed into
// it must not take the answer's place.
TEST_F(LineEditor, AnAnswerHoldingAPromptMacroSurvivesTheChat) {
  Type("@WAIT@");
  TypeScan(kF10);
  Type("\x1b");
  Type("k");   // answers the Press-any-key prompt of the shown answer
  Type("!\r");
  InputLine("Q: ", 0, 0, 1);
  EXPECT_EQ(door.inputText, "@WAIT@!");
}

TEST_F(LineEditor, RemoteKeysAreEmptyInLocalMode) {
  FakeComType("z");
  EXPECT_EQ(GetRemoteKey(), "");
  int count = 7;
  RemoteCharsWaiting(count);
  EXPECT_EQ(count, 0);
  std::string key = "k";
  ReadRemoteChar(key);
  EXPECT_EQ(key, "k");
}

}  // namespace
