// The More and Press-any-key prompts, name capitalising and the paged display.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/door_fixture.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/file_display.h"

namespace {

// The prompt as it goes over the line, with the colour changes around the Y, so it is counted only
// where the caller is sent ANSI codes.
const char* const kMore = "More [\x1b[1;31;40mY\x1b[1;33;40m]es";
const char* const kPress = "Press [";

// Counts appearances in the whole text. The search goes on one character after each match, so
// overlapping matches would count too.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void WriteLines(const std::string& name, int lines) {
  std::ofstream out(name, std::ios::binary);
  for (int k = 1; k <= lines; ++k) out << "line " << k << "\r\n";
}

class FileDisplay : public DoorFixture {};

TEST_F(FileDisplay, ExactlyTwentyFourLinesStillAsksMore) {
  Remote(true);
  WriteLines("f.txt", 24);
  // Keys are queued before the call because DisplayFile returns only when the display is over. The
  // KeysLeft check at the end then shows that the prompt really took the key.
  Type("y");
  // The three numbers ask, in order, for the graphics variant of the file, for More prompts and
  // for the pause at the end.
  DisplayFile("f.txt", 0, 1, 0);
  EXPECT_EQ(Count(FakeCom().sent, kMore), 1);
  EXPECT_EQ(Count(FakeCom().sent, "line "), 24);
  EXPECT_FALSE(KeysLeft());
}

TEST_F(FileDisplay, AnswersAtTheMorePrompt) {
  struct Case {
    const char* keys;
    int linesShown, prompts, pressPrompts;
    const char* why;
  };
  const Case cases[] = {
      {"c", 60, 1, 0, "continuous: no further prompt"},
      {"yy", 60, 2, 0, "a prompt after every 24 lines"},
      {"\ry", 60, 2, 0, "ENTER counts as yes"},
      {"nx", 24, 1, 1, "no stops, and the end pause still follows"},
  };
  for (const auto& c : cases) {
    // Gives each case a new screen, line and key queue, so the counts do not add up across cases.
    Fresh();
    Remote(true);
    WriteLines("f.txt", 60);
    Type(c.keys);
    bool pause = c.pressPrompts > 0;
    DisplayFile("f.txt", 0, 1, pause ? 1 : 0);
    EXPECT_EQ(Count(FakeCom().sent, "line "), c.linesShown) << c.why;
    EXPECT_EQ(Count(FakeCom().sent, kMore), c.prompts) << c.why;
    EXPECT_EQ(Count(FakeCom().sent, kPress), c.pressPrompts) << c.why;
    EXPECT_FALSE(KeysLeft()) << c.why;
  }
}

// The sysop chats while the More prompt waits: the prompt's text is not shown
// again, and the next key still answers it.
TEST_F(FileDisplay, ChatAtTheMorePromptThenTheAnswer) {
  Remote(true);
  WriteLines("f.txt", 60);
  TypeScan(68);  // F10
  Type("\x1b");  // the sysop ends the chat
  Type("n");
  DisplayFile("f.txt", 0, 1, 0);
  EXPECT_EQ(Count(FakeCom().sent, "line "), 24);
  EXPECT_EQ(Count(FakeCom().sent, kMore), 1);
  EXPECT_FALSE(KeysLeft());
}

TEST_F(FileDisplay, MorePromptRubsItselfOut) {
  Remote(true);
  WriteLines("f.txt", 25);
  Type("y");
  DisplayFile("f.txt", 0, 1, 0);
  // The prompt and its echoed key are rubbed out; line 25 took their place.
  EXPECT_EQ(RowTextTrimmed(21), "line 24");
  EXPECT_EQ(RowTextTrimmed(22), "line 25");
  EXPECT_EQ(door.lineCount, 1);
}

TEST_F(FileDisplay, BlankFromTheCallerOnTheLastLineOfAPage) {
  Remote(true);
  WriteLines("f.txt", 60);
  bool typed = false;
  FakeCom().onTransmitCounts = [&] {
    if (!typed && Count(FakeCom().sent, "\r\n") == 23) {
      FakeComType(" ");
      typed = true;
    }
  };
  Type("y");
  DisplayFile("f.txt", 0, 1, 0);
  EXPECT_EQ(Count(FakeCom().sent, kMore), 1) << "the prompt still comes once";
  EXPECT_EQ(Count(FakeCom().sent, "line "), 24) << "then the display stops whatever the answer";
}

TEST_F(FileDisplay, AbortKeysStopTheDisplay) {
  for (char key : {' ', '\x0b', '\x18'}) {
    Fresh();
    WriteLines("f.txt", 10);
    PushKey(static_cast<uint8_t>(key), 0);
    DisplayFile("f.txt", 0, 0, 0);
    EXPECT_EQ(RowTextTrimmed(1), "line 1") << int(key);
    EXPECT_EQ(RowTextTrimmed(2), "") << int(key);
  }
}

// An ENTER the abort check takes leaves no LF behind to answer the next prompt.
TEST_F(FileDisplay, AnEnterTakenDuringTheDisplayAnswersNoPrompt) {
  Remote(true);
  WriteLines("f.txt", 1);
  FakeComType("\r\nq");
  DisplayFile("f.txt", 0, 1, 1);
  EXPECT_EQ(door.inputText, "q") << "the Press-any-key prompt waits for the next key";
  EXPECT_TRUE(FakeCom().incoming.empty());
}

TEST_F(FileDisplay, NoPromptsWithoutMorePrompts) {
  Remote(true);
  WriteLines("f.txt", 100);
  DisplayFile("f.txt", 0, 0, 0);
  EXPECT_EQ(Count(FakeCom().sent, "line "), 100);
  EXPECT_EQ(Count(FakeCom().sent, kMore), 0);
}

TEST_F(FileDisplay, MissingFileShowsTheMessageThenPauses) {
  Remote(true);
  door.notFoundMessage = "No Requests Available...";
  Type("x");
  DisplayFile("absent.txt", 0, 1, 1);
  const std::string& sent = FakeCom().sent;
  EXPECT_NE(sent.find("\x1b[1;31;40mNo Requests Available...\a\r\n"), std::string::npos)
      << "light red, the bell, one line end";
  EXPECT_EQ(Count(sent, kPress), 1);
  EXPECT_FALSE(KeysLeft());
}

TEST_F(FileDisplay, LineEndsOfEveryKindAndTheDosEndOfFile) {
  Remote(false);
  {
    std::ofstream out("f.txt", std::ios::binary);
    // Each kind of line end goes out as CR LF, and the empty line is kept. The 0x1A ends the file:
    // what follows is not shown, but the unfinished line still gets its line end. The h matters to
    // the compiler, since a letter from a to f there would be read as part of the escape.
    out << "a\r\nb\nc\rd\r\n\r\ne\x1ahidden\r\n";
  }
  DisplayFile("f.txt", 0, 0, 0);
  EXPECT_EQ(FakeCom().sent, "a\r\nb\r\nc\r\nd\r\n\r\ne\r\n");
}

// The file is read through a buffer of 16 KiB and scanned eight bytes at a
// time: lines of every length and end, bytes that differ from CR, LF and
// Ctrl-Z in one bit, a CR LF that the buffer's end splits and a line longer
// than the buffer.
TEST_F(FileDisplay, LinesOfEveryLengthAndEndAcrossTheReadBuffer) {
  Remote(false);
  const char* const ends[] = {"\r\n", "\n", "\r"};
  const std::string alphabet = "ab \x0b\x0c\x1b\x8d\x8a\x9a\xff~";
  std::string file, expected;
  for (int k = 0; k < 400; ++k) {
    std::string line;
    for (int j = 0; j < k % 37; ++j) line += alphabet[static_cast<size_t>(k + j) % alphabet.size()];
    file += line + ends[k % 3];
    expected += line + "\r\n";
  }
  ASSERT_LT(file.size(), 16383u);
  const std::string toTheEdge(16383 - file.size(), 'e');  // its CR is the buffer's last byte
  file += toTheEdge + "\r\n";
  expected += toTheEdge + "\r\n";
  const std::string longLine(20000, 'L');
  file += longLine + "\nend\r\n";
  expected += longLine + "\r\nend\r\n";
  std::ofstream("f.txt", std::ios::binary) << file;
  DisplayFile("f.txt", 0, 0, 0);
  EXPECT_EQ(FakeCom().sent, expected);
}

TEST_F(FileDisplay, ColourCodesInTheFileReachTheCallerAsAnsi) {
  Remote(true);
  {
    std::ofstream out("f.txt", std::ios::binary);
    // 0A after the @X is background 0 and foreground A, light green, which is sent as 1;32;40 and
    // kept on the local screen as attribute 0x0A.
    out << "@X0AHi\r\n";
  }
  DisplayFile("f.txt", 0, 0, 0);
  EXPECT_EQ(FakeCom().sent, "\x1b[1;32;40mHi\r\n");
  EXPECT_EQ(Attribute(1, 1), 0x0A);
}

TEST_F(FileDisplay, GraphicsVariantOnlyForAnsiCallers) {
  std::ofstream("menu") << "plain\r\n";
  std::ofstream("menuG") << "graphics\r\n";
  // With the variant asked for and an ANSI caller, a G is added to the name. The screen is not
  // cleared between the calls, so their texts land on rows 1, 2 and 3.
  DisplayFile("menu", 1, 0, 0);
  EXPECT_EQ(RowTextTrimmed(1), "graphics");
  door.ansiGraphics = 0;
  DisplayFile("menu", 1, 0, 0);
  EXPECT_EQ(RowTextTrimmed(2), "plain");
  door.ansiGraphics = 1;
  DisplayFile("menu", 0, 0, 0);
  EXPECT_EQ(RowTextTrimmed(3), "plain") << "only when the caller asks for the variant";
}

TEST_F(FileDisplay, CapitalisingNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"JOHN", "John"},
      {"mary ann", "Mary Ann"},
      {"o'NEIL", "O'Neil"},
      {"o'brien", "O'Brien"},
      {"JEAN-PAUL", "Jean-paul"},  // a hyphen is no separator
      {"j.r.", "J.R."},
      {"ann.", "Ann."},                // nothing after the last separator
      {"J.R. SMITH", "J.R. smith"},    // the blank after a full stop is skipped
      {"  bob  ", "Bob"},              // trimmed first
      {"", ""},
      {"   ", ""},
      {"\x8e\x42", "\x8e\x62"},        // characters above 127 pass unchanged
  };
  for (const auto& [name, result] : cases) {
    // Command, argument and result all pass through the shared door state.
    door.specialCommand = "name";
    door.specialArgument = name;
    SpecialFunction();
    EXPECT_EQ(door.specialResult, result) << '"' << name << '"';
  }
}

TEST_F(FileDisplay, SpecialCommandsCompareFourLetters) {
  Type("n");
  // Only the first four letters count, so this runs the More prompt. The answer comes back in
  // capitals, and the line count is set to 0.
  door.specialCommand = "moreover";
  SpecialFunction();
  EXPECT_EQ(door.specialResult, "N");
  EXPECT_EQ(door.lineCount, 0);
  Type("q");
  // Set beforehand to show that the pause, unlike the More prompt, puts its key in inputText and
  // not in the result.
  door.specialResult = "kept";
  door.specialCommand = "PRESS";
  SpecialFunction();
  EXPECT_EQ(door.specialResult, "kept") << "the pause leaves the result alone";
  EXPECT_EQ(door.inputText, "q");
}

}  // namespace
