// The output engine: what the caller receives and what the local window shows.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>

#include "machine/machine.h"
#include "screen/windows.h"
#include "serial/com.h"
#include "tests/support/door_fixture.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/time_status.h"

namespace {

const std::string E = "\x1b";

class Output : public DoorFixture {};

struct ColourCase {
  const char* text;
  std::string sent;   // caller side, ANSI on
  uint8_t attribute;  // local attribute of the text after the code
  const char* why;
};

TEST_F(Output, ColourCodesToAnsiAndAttributes) {
  const ColourCase cases[] = {
      {"@X0AHi", E + "[1;32;40mHi", 0x0A, "bright foreground: intensity 1"},
      {"@X01Hi", E + "[0;34;40mHi", 0x01, "PC blue is ANSI 34"},
      {"@X1EHi", E + "[1;33;44mHi", 0x1E, "yellow on blue"},
      {"@X4fHi", E + "[1;37;41mHi", 0x4F, "small hex digits count"},
      {"@X9FHi", E + "[1;37;44;5mHi", 0x9F, "background 9: blue with blink, blink bit locally"},
      {"@XzqHi", E + "[0;30;40mHi", 0x00, "non-hex digits count as 0"},
  };
  for (const auto& c : cases) {
    Fresh();
    Remote(true);
    OutputText(c.text);
    EXPECT_EQ(FakeCom().sent, c.sent) << c.why;
    EXPECT_EQ(RowText(1).substr(0, 2), "Hi") << c.why;
    EXPECT_EQ(Attribute(1, 1), c.attribute) << c.why;
  }
}

TEST_F(Output, NoColourGraphicsSendsTextOnlyButColoursLocally) {
  Remote(false);
  OutputText("@X0AHello@Xb!");
  EXPECT_EQ(FakeCom().sent, "Hello!");
  EXPECT_EQ(RowTextTrimmed(1), "Hello!");
  EXPECT_EQ(Attribute(1, 1), 0x0A);
  EXPECT_EQ(Attribute(1, 6), 0x8A);
}

TEST_F(Output, ColourCodeAtTheEndOfTheText) {
  Remote(true);
  OutputText("ab@X0");
  EXPECT_EQ(FakeCom().sent, "ab" + E + "[0;30;40m");
  EXPECT_EQ(door.currentForeground, 0);
  EXPECT_EQ(door.currentBackground, 0);
}

TEST_F(Output, BlinkInverseAndNormal) {
  Remote(true);
  OutputText("@X0Ea@Xbb@Xnc@Xid@Xne");
  EXPECT_EQ(FakeCom().sent, E + "[1;33;40ma" + E + "[5mb" + E + "[0m" + E + "[1;33;40mc" + E +
                                "[7md" + E + "[0m" + E + "[1;33;40me");
  EXPECT_EQ(RowTextTrimmed(1), "abcde");
  EXPECT_EQ(Attribute(1, 1), 0x0E);
  EXPECT_EQ(Attribute(1, 2), 0x8E) << "blink bit on the current colours";
  EXPECT_EQ(Attribute(1, 3), 0x0E);
  EXPECT_EQ(Attribute(1, 4), 0xE0) << "foreground and background swapped";
  EXPECT_EQ(Attribute(1, 5), 0x0E);
  EXPECT_EQ(door.currentForeground, 14) << "attribute codes leave the current colours";
}

TEST_F(Output, BrightColourAfterBlinkSwitchesBlinkOffForTheCaller) {
  Remote(true);
  OutputText("@X0E@Xbx@X0Cy@X0Cz");
  EXPECT_EQ(FakeCom().sent, E + "[1;33;40m" + E + "[5mx" + E + "[0m" + E + "[1;31;40my" + E +
                                "[1;31;40mz");
  EXPECT_EQ(Attribute(1, 2), 0x0C);
}

TEST_F(Output, AtSignRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"a@@b", "ab"},        // "@@" shows nothing
      {"me@home", "meome"},  // a lone "@" goes with the character after it
      {"x@foo@y", "xy"},     // a token that names no macro is empty
      {"end@", "end"},       // a text ending in "@" loses it
      {"@x0Aq", "0Aq"},      // small x is no colour code
  };
  for (const auto& [text, shown] : cases) {
    Fresh();
    Remote(true);
    OutputText(text);
    EXPECT_EQ(FakeCom().sent, shown) << text;
    EXPECT_EQ(RowTextTrimmed(1), shown) << text;
  }
}

// A file drawn with an ANSI editor: its sequences reach the caller as they
// stand, and the local window draws them.
TEST_F(Output, RawAnsiSequencesPassThrough) {
  Remote(true);
  const std::string art = E + "[2;5H" + E + "[1;31mX";
  OutputText(art);
  EXPECT_EQ(FakeCom().sent, art);
  EXPECT_EQ(RowTextTrimmed(2), "    X");
  EXPECT_EQ(Attribute(2, 5), 0x0C);
}

TEST_F(Output, MacroValuesAndLineEndsShowEvenWithLocalEchoOff) {
  Remote(true);
  door.localEchoOff = 1;
  PrintLine("ab@BOARDNAME@cd", 1);
  EXPECT_EQ(FakeCom().sent, "abThe Quill Boardcd\r\n");
  EXPECT_EQ(RowTextTrimmed(1), "The Quill Board");
  int row = 0, col = 0, status = 0;
  WinGetCursor(1, row, col, status);
  EXPECT_EQ(row, 2);
}

TEST_F(Output, NewLinesResetsThePassedCounterFirst) {
  Remote(true);
  door.lineCount = 24;
  NewLines(2);
  EXPECT_EQ(door.lineCount, 2);
  EXPECT_EQ(FakeCom().sent, "\r\n\r\n");
  NewLines(3);
  EXPECT_EQ(door.lineCount, 5);
}

TEST_F(Output, LocalModeMakesNoDriverCall) {
  PrintLine("@X0CHello @USER@", 1);
  ColorPrint("more", 1, 2, 14);
  ClearScreen();
  Beep();
  EraseLine();
  EXPECT_EQ(FakeCom().sendCalls, 0);
  EXPECT_TRUE(FakeCom().sent.empty());
}

TEST_F(Output, WaitsForRoomInsteadOfLosingCharacters) {
  Remote(true);
  FakeComState& com = FakeCom();
  com.drainOnSend = false;
  com.queued = kRingSize - 3;
  int polls = 0;
  // The line drains 500 bytes on every fourth look at the counts.
  com.onTransmitCounts = [&] {
    if (++polls % 4 == 0) com.queued = std::max(0, com.queued - 500);
  };
  std::string big(20000, 'x');
  uint64_t idleBefore = IdleCount();
  OutputText("Hello" + big);
  SendRemote(big);
  EXPECT_EQ(com.sent, "Hello" + big + big);
  EXPECT_EQ(com.refused, 0);
  EXPECT_GT(IdleCount(), idleBefore) << "the wait gives up its time slice";
}

TEST_F(Output, LostCarrierEndsTheVisitAfterTheText) {
  Remote(true);
  FakeCom().carrier = false;
  EXPECT_TRUE(EndsProgram([] { OutputText("abc"); }));
  EXPECT_EQ(FakeCom().sent.substr(0, 3), "abc") << "ordinary characters go out untested";
  EXPECT_EQ(door.baudRate, 1);
  int row = 1;
  while (row < 23 && RowTextTrimmed(row) != "Carrier Dropped...") ++row;
  EXPECT_EQ(RowTextTrimmed(row), "Carrier Dropped...") << "on the local screen only";
  EXPECT_EQ(Attribute(row, 1), 0x0C);
  EXPECT_EQ(FakeCom().sent.find("Carrier"), std::string::npos);
}

// A line's bytes are gathered to reach the driver in one piece; with the
// carrier gone, what came before the failing test still goes out, and
// nothing after it: the same bytes as one send per piece would hand over.
TEST_F(Output, LostCarrierHandsOverWhatCameBeforeTheTest) {
  struct Case {
    std::function<void()> print;
    std::string sent;
  } cases[] = {
      {[] { OutputText("abc@X0Fdef"); }, "abc"},
      {[] { PrintLine("abc", 1); }, "abc"},
      {[] { PrintLine("@X0Fabc", 2); }, ""},
      {[] { PrintLine("ab@X0F", 1); }, "ab"},
  };
  for (const Case& c : cases) {
    Remote(true);
    FakeCom().sent.clear();
    FakeCom().carrier = false;
    EXPECT_TRUE(EndsProgram(c.print));
    EXPECT_EQ(FakeCom().sent, c.sent);
  }
}

// The carrier is watched while waiting, so the wait ends at once, not by
// the five minutes' stall rule that ends it on a line that is still up.
TEST_F(Output, AFullRingOnADeadLineEndsInsteadOfWaitingForever) {
  Remote(true);
  FakeCom().drainOnSend = false;
  FakeCom().queued = kRingSize;
  FakeCom().onTransmitCounts = [] { FakeCom().carrier = false; };
  door.closingMessage1 = "Bye";  // no closing sequence, whose pauses move the clock
  double start = SecondsOfDay();
  EXPECT_TRUE(EndsProgram([] { OutputText("x"); }));
  EXPECT_EQ(door.baudRate, 1);
  EXPECT_LE(SecondsOfDay() - start, 2) << "seconds, not the stall rule's five minutes";
}

// A caller whose line takes nothing any more (a client that stopped reading)
// but keeps the carrier up must not hold the node for ever: after five
// minutes without a byte taken the visit ends as for a lost carrier.
TEST_F(Output, ALineThatTakesNothingForFiveMinutesEndsTheVisit) {
  Remote(true);
  FakeCom().drainOnSend = false;
  FakeCom().queued = kRingSize;
  int polls = 0;
  FakeCom().onTransmitCounts = [&] {
    if (++polls > 2000) FakeCom().carrier = false;  // a bound for the test itself
  };
  door.closingMessage1 = "Bye";  // no closing sequence, whose pauses move the clock
  double start = SecondsOfDay();
  EXPECT_TRUE(EndsProgram([] { OutputText("x"); }));
  EXPECT_GE(SecondsOfDay() - start, 300);
  EXPECT_LE(SecondsOfDay() - start, 301);
  EXPECT_EQ(door.baudRate, 1);
}

// A caller who takes a byte every couple of minutes never stalls the line
// for five minutes, but the wait for room still ends when the time is up.
TEST_F(Output, AWaitForRoomEndsWhenTheCallersTimeIsUp) {
  Remote(true);
  SetTimeLimit(2);
  door.closingMessage1 = "Bye";
  FakeComState& com = FakeCom();
  com.drainOnSend = false;
  com.queued = kRingSize;
  double lastTaken = SecondsOfDay();
  int polls = 0;
  com.onTransmitCounts = [&] {
    if (++polls > 200000) com.carrier = false;  // a bound for the test itself
    if (SecondsOfDay() - lastTaken >= 100 && com.queued > 0) {
      --com.queued;
      lastTaken = SecondsOfDay();
    }
  };
  double start = SecondsOfDay();
  EXPECT_TRUE(EndsProgram([] { OutputText(std::string(100, 'x')); }));
  EXPECT_EQ(door.lastTimeWarning, 99) << "the time limit ended the visit";
  EXPECT_LE(SecondsOfDay() - start, 2 * 60 + 10) << "at the end of the caller's time";
  int row = 1;
  while (row < 23 && RowTextTrimmed(row).find("Sorry, but your time is up!") == std::string::npos) {
    ++row;
  }
  EXPECT_EQ(RowTextTrimmed(row), "Sorry, but your time is up!");
  EXPECT_FALSE(com.open) << "the close went on; the port is closed";
}

TEST_F(Output, ClearScreenAndEraseLine) {
  Remote(true);
  PrintLine("old", 1);
  ClearScreen();
  EXPECT_EQ(RowTextTrimmed(1), "");
  EXPECT_EQ(door.lineCount, 0);
  EXPECT_EQ(FakeCom().sent.back(), '\f');
  FakeCom().sent.clear();
  OutputText("abc");
  FakeCom().sent.clear();
  EraseLine();
  EXPECT_EQ(FakeCom().sent, "\b \b\b \b\b \b");
  EXPECT_EQ(RowTextTrimmed(1), "");
}

TEST_F(Output, BeepRingsTheCallersBell) {
  Remote(true);
  Beep();
  EXPECT_EQ(FakeCom().sent, "\a");
}

TEST_F(Output, LocalKeyReadsExtendedKeysAsZeroAndScanCode) {
  int hit = 1;
  std::string key = "x";
  LocalKey(hit, key);
  EXPECT_EQ(hit, 0);
  EXPECT_EQ(key, "");
  PushKey('q', 16);
  PushKey(0, 68);
  LocalKey(hit, key);
  EXPECT_EQ(key, "q");
  LocalKey(hit, key);
  EXPECT_EQ(hit, 1);
  EXPECT_EQ(key, std::string("\0D", 2));
}

// The sequence for a foreground and background as the local attribute reads
// them: blink from a foreground of 16 or more or a background above 7,
// intensity from a foreground above 7, colours taken modulo 8.
TEST(OutputHelpers, AnsiColorSequences) {
  const struct {
    float foreground, background;
    const char* sequence;
  } cases[] = {
      {7, 0, "[0;37;40m"},       {15, 1, "[1;37;44m"},   {20, 1, "[0;31;44;5m"},
      {31, 7, "[1;37;47;5m"},    {14, 9, "[1;33;44;5m"}, {3, 15, "[0;36;47;5m"},
      {40, 0, "[1;30;40;5m"},    {-1, 0, "[0;37;40m"},   {2.4f, 0.6f, "[0;32;44m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnsiColor(c.foreground, c.background), "\x1b" + std::string(c.sequence))
        << c.foreground << "," << c.background;
  }
}

TEST(OutputHelpers, TrimAndAnsiColorNumbers) {
  EXPECT_EQ(Trim("  a b  "), "a b");
  EXPECT_EQ(Trim("   "), "");
  const int ansi[8] = {30, 34, 32, 36, 31, 35, 33, 37};
  for (int c = 0; c < 8; ++c) EXPECT_EQ(AnsiColorNumber(c), ansi[c]) << c;
}

}  // namespace
