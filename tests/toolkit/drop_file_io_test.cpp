// What the drop-file readers and writers share: lines and numbers as boards
// write them, the stop line for a file that cannot be read, the caller's
// line for a local mark, and the atomic write-back (a kill before the rename,
// a read-only directory, owner and permissions).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine/bios_data.h"
#include "machine/machine.h"
#include "screen/windows.h"
#include "tests/support/door_fixture.h"
#include "tests/support/fake_com.h"
#include "toolkit/startup/close_door.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/drop_file_io.h"
#include "toolkit/startup/open_comm_port.h"
#include "toolkit/startup/start_door.h"

namespace {

// The trailing slash matters, since fixture names are appended directly. Fixtures are only read;
// the tests copy their bytes to relative names and work on those.
const std::string kFixtures = std::string(QUILLPOST_SOURCE_DIR) + "/tests/toolkit/dropfiles/";

// Binary mode keeps CR LF as it is, which the line-end checks need. A file that can't be opened
// gives an empty string, not an error, so a mistyped fixture name shows up only in a later check.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An existing file is emptied first. The temporary stream closes at the end of the statement, so
// the bytes are in the file before the next call reads it. Directories are not created, and a
// failed open goes unnoticed.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The owned texts replace the first lines and the rest comes from the file. With "a\nb" and three
// owned lines, B gets LF because a line now follows it, and C takes over the missing end of the
// old last line. With "a\r\nb\nc\n" and four, the first three keep their ends and D gets LF, which
// the file has twice against one CR LF.
TEST(DropFileLines, LineEndsAsBoardsWriteThem) {
  struct Case {
    std::string bytes;
    std::vector<std::string> owned;
    std::string rewritten;
    const char* why;
  };
  const Case cases[] = {
      {"a\nb\nc\n", {"A", "B"}, "A\nB\nc\n", "LF stays LF; later lines kept"},
      {"a\r\nb\r\nc\r\n", {"A"}, "A\r\nb\r\nc\r\n", "CR LF stays CR LF"},
      {"a\r\nb\nc\r\n", {"A", "B", "C"}, "A\r\nB\nC\r\n", "each line keeps its own end"},
      {"a\nb", {"A", "B"}, "A\nB", "no line end after the last line stays so"},
      {"a\nb", {"A", "B", "C"}, "A\nB\nC", "a line added after one without an end"},
      {"a", {"A", "B"}, "A\r\nB", "a file with no line end at all gets CR LF"},
      {"a\nb\n", {"A", "B", "C", "D"}, "A\nB\nC\nD\n", "lines added take the file's end"},
      {"a\r\nb\nc\n", {"A", "B", "C", "D"}, "A\r\nB\nC\nD\n", "the end the file used most"},
      {"a\n\n\nd\n", {"A"}, "A\n\n\nd\n", "empty lines are lines"},
      {"a\rb\n", {"X"}, "X\n", "a lone CR is text"},
      {"", {"A"}, "A\r\n", "an empty file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(JoinDropLines(SplitDropLines(c.bytes), c.owned), c.rewritten);
  }
  // A CR belongs to a line end only directly before LF. The one between y and z therefore stays in
  // the text, and the split gives two lines, not three.
  DropLines lines = SplitDropLines("x\r\ny\rz\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "y\rz");
}

// The number at the start of the text counts: leading blanks and whatever follows the number are
// ignored, and a text without a number reads as 0 and still fits. Only a value outside the field's
// range is refused. For Minutes the limit comes from the seconds: 35791394 * 60 = 2147483640 fits
// a signed 32-bit number, 35791395 * 60 = 2147483700 does not.
TEST(DropFileLines, NumbersAndTheFieldsTheyMustFit) {
  struct Case {
    const char* text;
    NumberField field;
    bool fits;
    double value;
  };
  const Case cases[] = {
      {"38400", NumberField::Int32, true, 38400},
      {"  42 minutes", NumberField::Single, true, 42},
      {"", NumberField::Int16, true, 0},
      {"GR", NumberField::Int16, true, 0},
      {"-1", NumberField::Int16, true, -1},
      {"+7", NumberField::Single, true, 7},
      {"3.5", NumberField::Double, true, 3.5},
      {"2.5", NumberField::Int16, true, 2},  // rounded as BASIC rounds, half to even
      {"1E3", NumberField::Single, true, 1000},
      {"1D3", NumberField::Double, true, 1000},
      {"12E", NumberField::Single, true, 12},  // an exponent without digits is not one
      {"8N1", NumberField::Single, true, 8},
      {"32767", NumberField::Int16, true, 32767},
      {"32768", NumberField::Int16, false, 0},
      {"-32769", NumberField::Int16, false, 0},
      {"40000", NumberField::Int16, false, 0},
      {"2147483647", NumberField::Int32, true, 2147483647},
      {"2147483648", NumberField::Int32, false, 0},
      {"1E39", NumberField::Single, false, 0},
      {"1E39", NumberField::Double, true, 1e39},
      {"1E999", NumberField::Double, false, 0},
      {"1E-999", NumberField::Double, true, 0},
      {"35791394", NumberField::Minutes, true, 35791394},  // its seconds fit 32 bits
      {"35791395", NumberField::Minutes, false, 0},
      {"99999999999999999999999", NumberField::Int32, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects -99, so a reader that reports success without storing a value fails the
    // comparison. It is set anew for each row, so no result carries over to the next.
    double value = -99;
    EXPECT_EQ(ReadNumberField(c.text, c.field, value), c.fits);
    // For a number that does not fit only the refusal is checked; what is left in value is not
    // part of the contract tested here.
    if (c.fits) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// ---------------------------------------------------------------------------
// The readers on a machine: the stop line, the caller's line, the clock.

class DropFileReaderTest : public DoorFixture {
 protected:
  // The door state is a global that outlives a test, so it is reset before each one. The names are
  // set last, on top of the start values, and are the same ones Start writes into its
  // configuration.
  void SetUp() override {
    DoorFixture::SetUp();
    ResetDoorState();
    SetStartValues();
    door.sysopFirstName = "Sam";
    door.sysopLastName = "Sysop";
    door.boardName = "The Quill Board";
  }
  // Called between a start and a close, so that what the close prints can be looked for from row 1
  // on.
  static void ClearScreen() {
    int status = 0;
    WinClear(1, status);
  }
  // The local screen's first rows as one text: a long line wraps.
  static std::string ScreenText() {
    std::string text;
    // Rows are joined untrimmed, so a blank that falls on the wrap between two rows is kept and
    // the text equals the unwrapped message. Only the blanks after the last character go. Text
    // beyond row 4 would not be seen.
    for (int row = 1; row <= 4; ++row) text += RowText(row);
    std::size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
  }
  // Runs StartDoor on a configuration naming the drop file; the exit code, or
  // -1 when it returned.
  static int Start(const std::string& dropPath, const std::string& words = "") {
    // The configuration holds four lines: the drop file's path, the board's name and the sysop's
    // first and last name. It goes into the working directory, so a case that changes directory
    // state must do so before this call.
    WriteBytes("door.cfg", dropPath + "\nThe Quill Board\nSam\nSysop\n");
    SetCommandTail("door.cfg " + words);
    // The end of the program arrives here as a ProgramEnded exception, so the test process
    // survives it and can look at the screen and the fake port afterwards.
    try {
      StartDoor();
    } catch (const ProgramEnded& end) {
      return end.exitCode;
    }
    return -1;
  }
  // The tests expect 0, not -1, from this: that proves the close ended the program by itself with
  // that code and did not just return.
  static int Close() {
    try {
      CloseDoor();
    } catch (const ProgramEnded& end) {
      return end.exitCode;
    }
    return -1;
  }
  // Puts a port's base address into the BIOS data area, where each port has one 16-bit word: COM1
  // at kBdaComBase, COM2 two bytes on, COM3 four. This is what makes a line count as wired for the
  // start. Call it after Fresh() and before Start(), as the tests here do.
  static void WireLine(int comPort, uint16_t base) {
    PokeWord(kBiosSegment, static_cast<uint16_t>(kBdaComBase + 2 * (comPort - 1)), base);
  }
  // Whether OpenCommPort of this build opens a port (through the fake
  // driver) rather than ending the program.
  static bool PortOpeningBuilt() {
    // The probe fills in the global door state and opens the fake port, so the whole state is
    // copied first and put back afterwards. Without that the test that asked would start with a
    // port already set.
    DoorState saved = door;
    door.comPort = 1;
    door.baudRate = 2400;
    door.dataBits = 8;
    bool opened = false;
    try {
      OpenCommPort("", "");
      // Read before FakeCom(true) below, which would lose the answer. If OpenCommPort ends the
      // program instead, the exception skips this line and opened stays false.
      opened = FakeCom().open;
    } catch (const ProgramEnded&) {
    }
    door = saved;
    FakeCom(true);
    return opened;
  }
  // The end is added after every line, the last one too, so 31 texts make a file of 31 complete
  // lines.
  static std::string Lines(const std::vector<std::string>& lines, const char* end = "\r\n") {
    std::string bytes;
    for (const std::string& line : lines) bytes += line + end;
    return bytes;
  }
};

// Each row stops the start with exit code 1 and exactly one line on the screen, before a port is
// opened. The messages count lines from 1, while the vectors below count from 0.
TEST_F(DropFileReaderTest, FilesThatCannotBeReadStopWithOneLine) {
  std::string wwiv = ReadBytes(kFixtures + "wwiv_door.sys");
  std::vector<std::string> doorSys(31, "0");
  doorSys[0] = "COM1:";
  std::vector<std::string> overflow = doorSys;
  overflow[15] = "40000";
  struct Case {
    std::string path, bytes, words, line;
  };
  const Case cases[] = {
      {"DOOR.SYS", Lines(std::vector<std::string>(doorSys.begin(), doorSys.end() - 1)), "",
       "Could not read ( DOOR.SYS ): it ends before line 31!"},
      {"DOOR.SYS", Lines(overflow), "",
       "Could not read ( DOOR.SYS ): line 16 holds 40000, a number too large for its field!"},
      {"node1/PCBOARD.SYS", std::string(100, ' '), "",
       "Could not read ( node1/PCBOARD.SYS ): it ends at offset 100, and the record needs 126 "
       "bytes!"},
      {"PCBOARD.SYS", "", "", "Could not read ( PCBOARD.SYS ): it is a directory!"},
      {"gone/DOOR.SYS", "", "", "Could not find ( gone/DOOR.SYS )!"},
      {"node1/door32.sys", ReadBytes(kFixtures + "short_door32.sys"), "",
       "Could not read ( node1/door32.sys ): it ends before line 11!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.words);
    Fresh();
    std::filesystem::create_directory("node1");
    // Made for every row, but only the row that configures plain PCBOARD.SYS meets it; the
    // 100-byte record lies in node1 and does not collide with it.
    std::filesystem::create_directory("PCBOARD.SYS");
    // Empty bytes mean that no file is written: one such row then finds the directory of that
    // name, the other finds nothing at all.
    if (!c.bytes.empty()) WriteBytes(c.path, c.bytes);
    EXPECT_EQ(Start(c.path, c.words), 1);
    EXPECT_EQ(ScreenText(), c.line);
    EXPECT_EQ(Attribute(1, 1), 0x0C) << "light red";
    EXPECT_FALSE(FakeCom().open);
  }
}

// DOS names have no case: the configured name finds the board's file in any
// case, and the write-back goes to the file that was found.
// A kind word that does not fit the file, or a file in UTF-16, stops with a
// line that says what the file looks like.
TEST_F(DropFileReaderTest, AFileThatIsNotWhatTheWordSaysStops) {
  // One real DOOR.SYS is offered under several kind words. The advice at the end of the message
  // depends on the file's name: door.sys already tells its kind, so no word is needed, while
  // info.txt tells nothing, so the message asks for the word DOORSYS.
  const std::string doorSys = ReadBytes(kFixtures + "wwiv_door.sys");
  std::string utf16;
  // Each ASCII character is followed by a zero byte, which is UTF-16 in little-endian order. One
  // row puts the byte-order mark FF FE in front and the other does not, so the encoding has to be
  // recognised without the mark as well.
  for (char c : std::string("COM1\r\n38400\r\n")) utf16 += std::string(1, c) + '\0';
  struct Case {
    std::string path, bytes, words, line;
  } cases[] = {
      {"node1/door.sys", doorSys, "WILDCAT",
       "( node1/door.sys ) looks like a DOOR.SYS (line 1 is COM1), not the CALLINFO.BBS the word "
       "WILDCAT asks for: give no kind word"},
      {"node1/door.sys", doorSys, "DOOR32",
       "( node1/door.sys ) looks like a DOOR.SYS (line 1 is COM1), not the DOOR32.SYS the word "
       "DOOR32 asks for: give no kind word"},
      {"node1/info.txt", doorSys, "RBBS",
       "( node1/info.txt ) looks like a DOOR.SYS (line 1 is COM1), not the DORINFO the word RBBS "
       "asks for: give the word DOORSYS"},
      {"node1/dorinfo1.def", ReadBytes(kFixtures + "wwiv_dorinfo1.def"), "DOORSYS",
       "( node1/dorinfo1.def ) looks like a DORINFO (line 4 is COM1 and line 5 38400 BAUD,N,8,1), "
       "not the DOOR.SYS the word DOORSYS asks for: give no kind word"},
      {"node1/door32.sys", ReadBytes(kFixtures + "mystic_door32.sys"), "DOORSYS",
       "( node1/door32.sys ) looks like a DOOR32.SYS (a comm type and handle, 2 and 5, on lines 1 "
       "and 2), not the DOOR.SYS the word DOORSYS asks for: give no kind word"},
      {"node1/DOOR.SYS", "\xFF\xFE" + utf16, "",
       "Could not read ( node1/DOOR.SYS ): it is written in UTF-16, and drop files are plain text: "
       "have it saved as UTF-8 or the board's code page!"},
      {"node1/DOOR.SYS", utf16, "",
       "Could not read ( node1/DOOR.SYS ): it is written in UTF-16, and drop files are plain text: "
       "have it saved as UTF-8 or the board's code page!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.words);
    Fresh();
    std::filesystem::create_directory("node1");
    WriteBytes(c.path, c.bytes);
    EXPECT_EQ(Start(c.path, c.words), 1);
    EXPECT_EQ(ScreenText(), c.line);
    EXPECT_EQ(Attribute(1, 1), 0x0C) << "light red";
  }
}

// The name is matched without regard to case, but only when that leaves one candidate. With
// door.sys and DOOR.SYS both present, a configured Door.Sys equals neither, and the start stops
// rather than pick one. The close must then write to the name on the disk, not the configured one,
// or a second file would appear beside it.
TEST_F(DropFileReaderTest, TheDropFileIsFoundAsDosFoundIt) {
  const std::string board = ReadBytes(kFixtures + "stdio_door52.sys");
  struct Case {
    const char* why;
    std::string configured;
    std::vector<std::string> present;  // names in node1/
    std::string found;                 // "" not found
  } cases[] = {
      {"the name as configured", "node1/DOOR.SYS", {"DOOR.SYS"}, "node1/DOOR.SYS"},
      {"lower case on the disk", "node1/DOOR.SYS", {"door.sys"}, "node1/door.sys"},
      {"Maximus's mixed case", "node1/door.sys", {"Door.Sys"}, "node1/Door.Sys"},
      {"an editor's byte-order mark and a blank after the name", "\xEF\xBB\xBFnode1/DOOR.SYS ",
       {"door.sys"}, "node1/door.sys"},
      {"two names in other cases: neither is chosen", "node1/Door.Sys", {"door.sys", "DOOR.SYS"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    std::filesystem::create_directory("node1");
    for (const std::string& name : c.present) WriteBytes("node1/" + name, board);
    int started = Start(c.configured);
    if (c.found.empty()) {
      EXPECT_EQ(started, 1);
      // The name is fixed in the text because only one row expects no file; another such row would
      // need its own configured name here.
      EXPECT_EQ(ScreenText(), "Could not find ( node1/Door.Sys )!");
      continue;
    }
    ASSERT_EQ(started, -1) << ScreenText();
    EXPECT_EQ(door.dropFilePath, c.found);
    EXPECT_EQ(door.dropFileType, "DOORSYS");
    EXPECT_FALSE(door.callerName.empty()) << "read from the file found";
    // Gives the close something visible to write. Without a change, the comparison with the
    // board's bytes below could not tell a write-back from none.
    door.pageBell = -1;
    EXPECT_EQ(Close(), 0);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("node1")) names.push_back(entry.path().filename());
    // Directory order is unspecified, but the rows that get this far have a single name, so the
    // lists can be compared directly. A copy left over from the write-back would show up here too.
    EXPECT_EQ(names, c.present) << "written back under the name found, no second file";
    EXPECT_NE(ReadBytes(c.found), board) << "the page bell's line changed";
  }
}

// A local call is marked by a baud rate of 1 together with port 0, whichever kind of file it came
// from. The last row has a comm type that asks for a line, and it still falls back to local
// because no port address is set.
TEST_F(DropFileReaderTest, ALocalCallWithNoLineWired) {
  const struct {
    const char* file;
    const char* path;
    float minutes;
  } cases[] = {
      {"stdio_door52.sys", "DOOR.SYS", 1440},
      {"synchronet_callinfo.bbs", "CALLINFO.BBS", 1440},
      {"synchronet_dorinfo1.def", "DORINFO1.DEF", 1440},
      {"wwiv_door32.sys", "door32.sys", 1440},        // type 0
      {"synchronet_door32.sys", "DOOR32.SYS", 30},  // type 2, but nothing wired to COM1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Fresh();
    WriteBytes(c.path, ReadBytes(kFixtures + c.file));
    ASSERT_EQ(Start(c.path), -1) << ScreenText();
    EXPECT_EQ(door.baudRate, 1);
    EXPECT_EQ(door.comPort, 0);
    EXPECT_FALSE(FakeCom().open) << "no port for a local call";
    EXPECT_EQ(door.timeLeft, c.minutes);
    // Logon is at 12:00, minute 720 of the day, and the sum wraps at midnight. 1440 minutes give
    // 2160, which wraps to 720 again; 30 minutes give 750, which is 12:30.
    EXPECT_EQ(door.logoffMinute, std::fmod(12 * 60 + c.minutes, 1440));
    EXPECT_EQ(door.logonTime, "12:00");
    EXPECT_EQ(door.nodeNumber, 1);
    EXPECT_EQ(door.currentForeground, 7);
    EXPECT_EQ(door.sysopName, "Sam Sysop");
    EXPECT_EQ(door.minutesCredited, 0);
  }
}

// The same kinds of file as in the test before, now with a port address set: the local mark gives
// way and the port is opened. The speed is the one from LOCKED: if given, else the file's own for
// a DOOR32.SYS of type 2, else 38400.
TEST_F(DropFileReaderTest, ALocalMarkWithALineWiredServesTheCallerThere) {
  if (!PortOpeningBuilt()) GTEST_SKIP() << "this build has no OpenCommPort yet";
  struct Case {
    const char* why;
    std::string path, bytes, words;
    int wired;
    int32_t baudRate;
    int comPort;
  };
  // A blank PCBOARD.SYS record with only the fields this test needs. Offset 125 is the last of the
  // 126 bytes the reader asks for and holds the port digit, here 2; the connect speed at offset 18
  // is the word Local instead of a number.
  std::string pcbLocal(144, ' ');
  pcbLocal.replace(0, 8, "-1 0-1 0");
  pcbLocal.replace(18, 5, "Local");
  pcbLocal[125] = '2';
  const Case cases[] = {
      {"COM0:STDIO on COM1", "DOOR.SYS", ReadBytes(kFixtures + "stdio_door52.sys"), "", 1, 38400,
       1},
      {"the LOCKED: speed", "DOOR.SYS", ReadBytes(kFixtures + "stdio_door52.sys"),
       "LOCKED:115200", 1, 115200, 1},
      {"LOCAL on line 28 names COM1", "CALLINFO.BBS",
       ReadBytes(kFixtures + "synchronet_callinfo.bbs"), "", 1, 38400, 1},
      {"COM0 with a speed", "DORINFO1.DEF", ReadBytes(kFixtures + "synchronet_dorinfo1.def"), "",
       1, 38400, 1},
      {"a Local connect speed on the port digit 2", "PCBOARD.SYS", pcbLocal, "", 2, 38400, 2},
      {"DOOR32.SYS type 0", "door32.sys", ReadBytes(kFixtures + "wwiv_door32.sys"), "", 1, 38400,
       1},
      {"DOOR32.SYS type 2: the line the host wired, at the file's speed", "door32.sys",
       ReadBytes(kFixtures + "mystic_door32.sys"), "", 1, 115200, 1},
      {"DOOR32.SYS type 2 with LOCKED:", "door32.sys", ReadBytes(kFixtures + "mystic_door32.sys"),
       "LOCKED:19200", 1, 19200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    // 0x3F8 and 0x2F8 are the usual base addresses of COM1 and COM2 on a PC.
    WireLine(c.wired, c.wired == 1 ? 0x3F8 : 0x2F8);
    WriteBytes(c.path, c.bytes);
    ASSERT_EQ(Start(c.path, c.words), -1) << ScreenText();
    EXPECT_EQ(door.baudRate, c.baudRate);
    EXPECT_EQ(door.comPort, c.comPort);
    EXPECT_TRUE(FakeCom().open);
    EXPECT_EQ(FakeCom().port, c.comPort);
  }
  // The port the file names is the one that counts: COM2 is not wired here.
  Fresh();
  // The record asks for port 2 and only COM1 is wired, so the call stays local with baud rate 1. A
  // local mark in this file does not move to COM1, unlike the DOOR.SYS ports in the next test.
  WireLine(1, 0x3F8);
  WriteBytes("PCBOARD.SYS", pcbLocal);
  ASSERT_EQ(Start("PCBOARD.SYS"), -1) << ScreenText();
  EXPECT_EQ(door.baudRate, 1);
  EXPECT_FALSE(FakeCom().open);
}

// The port a DOOR.SYS names: Maximus NG's COM<n> is a descriptor of its own
// (COM12:), and a port with no card while COM1 has the caller's line is COM1.
TEST_F(DropFileReaderTest, ADoorSysPortWithNoCardIsServedOnComOne) {
  if (!PortOpeningBuilt()) GTEST_SKIP() << "this build has no OpenCommPort yet";
  std::vector<std::string> lines;
  for (const DropLine& line : SplitDropLines(ReadBytes(kFixtures + "wwiv_door.sys"))) lines.push_back(line.text);
  struct Case {
    const char* line1;
    std::vector<int> wired;
    int opened;
  } cases[] = {
      {"COM12:", {1}, 1},
      {"COM5:", {1}, 1},
      {"COM2:", {1}, 1},
      {"COM2:", {1, 2}, 2},  // a card of its own: that card
      {"COM37:", {1, 3}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line1);
    Fresh();
    // 0x3E8 is the usual base address of COM3. Each row wires COM1, so a port without a card has
    // somewhere to go; the last two rows add the card that must win over it.
    for (int port : c.wired) WireLine(port, port == 1 ? 0x3F8 : port == 2 ? 0x2F8 : 0x3E8);
    lines[0] = c.line1;
    WriteBytes("DOOR.SYS", Lines(lines, "\n"));
    ASSERT_EQ(Start("DOOR.SYS"), -1) << ScreenText();
    EXPECT_EQ(FakeCom().port, c.opened);
  }
}

// With no console a local mark on no line is a visit nobody can reach: it
// stops at once, naming the way out.
TEST_F(DropFileReaderTest, ALocalCallWithNoLineAndNoConsoleStops) {
  Fresh();
  // Set after Fresh and before the start, which decides by it whether anybody could reach a local
  // call.
  door.consolePresent = false;
  WriteBytes("DOOR.SYS", ReadBytes(kFixtures + "stdio_door52.sys"));
  EXPECT_EQ(Start("DOOR.SYS"), 1);
  EXPECT_EQ(ScreenText(),
            "( DOOR.SYS ) marks the call local, and with no line wired and no console nobody can "
            "reach it: start the door on the caller's pty or socket, or set QUILLPOST_COM1 (stdio, "
            "fd:N, tcp:HOST:PORT, a device)");
  EXPECT_EQ(Attribute(1, 1), 0x0C) << "light red";
  // Returns instead of skipping, so the checks above still count as a pass in a build without port
  // opening.
  if (!PortOpeningBuilt()) return;
  Fresh();
  door.consolePresent = false;
  // The only difference from the first half: with a line wired the caller can be reached, so the
  // missing console no longer stops the start.
  WireLine(1, 0x3F8);
  WriteBytes("DOOR.SYS", ReadBytes(kFixtures + "stdio_door52.sys"));
  ASSERT_EQ(Start("DOOR.SYS"), -1) << "the caller on the wired line: " << ScreenText();
  EXPECT_TRUE(FakeCom().open);
}

// A UTF-8 board's name and city are shown in code page 437 and go back in
// the board's own bytes.
TEST_F(DropFileReaderTest, Utf8TextIsShownInCodePage437AndWrittenBackAsItWas) {
  std::vector<std::string> lines;
  for (const DropLine& line : SplitDropLines(ReadBytes(kFixtures + "stdio_door52.sys"))) lines.push_back(line.text);
  lines[9] = "Jos\xC3\xA9 Mu\xC3\xB1oz";
  lines[10] = "Z\xC3\xBCrich, a city whose name runs past the field";
  Fresh();
  WriteBytes("DOOR.SYS", Lines(lines, "\n"));
  ASSERT_EQ(Start("DOOR.SYS"), -1) << ScreenText();
  EXPECT_EQ(door.callerName, "Jos\x82 Mu\xA4oz");
  EXPECT_EQ(door.callerFirstName, "Jos\x82 ");
  // The text is converted first and cut second. In UTF-8 these 24 characters take 25 bytes,
  // because the u with its dots needs two, so cutting the bytes first would lose the final m.
  EXPECT_EQ(door.city.str(), "Z\x81rich, a city whose nam") << "24 characters, not 24 bytes";
  EXPECT_EQ(Close(), 0);
  std::vector<std::string> back;
  for (const DropLine& line : SplitDropLines(ReadBytes("DOOR.SYS"))) back.push_back(line.text);
  ASSERT_GE(back.size(), 11u);
  EXPECT_EQ(back[9], lines[9]);
  // The whole line comes back, including the part that never fitted the 24-character field,
  // because the door did not change the city.
  EXPECT_EQ(back[10], lines[10]);
}

TEST_F(DropFileReaderTest, ARemoteCallerGetsThePortWithTheTailsWords) {
  if (!PortOpeningBuilt()) GTEST_SKIP() << "this build has no OpenCommPort yet";
  WriteBytes("DORINFO2.DEF", ReadBytes(kFixtures + "seven_bit_dorinfo2.def"));
  // The words after the configuration's name reach the port: &H2F8 is BASIC's way of writing
  // hexadecimal 2F8. The speed, word length and parity come from the drop file.
  ASSERT_EQ(Start("DORINFO2.DEF", "IRQ=5 ADDR=&H2F8"), -1) << ScreenText();
  EXPECT_TRUE(FakeCom().open);
  EXPECT_EQ(FakeCom().port, 2);
  EXPECT_EQ(FakeCom().openWordLength, 7) << "7 data bits, even parity";
  EXPECT_EQ(FakeCom().openParity, 2);
  EXPECT_EQ(FakeCom().addressBase, 0x2F8);
  EXPECT_EQ(FakeCom().addressIrq, 5);
  EXPECT_EQ(door.baudRate, 19200);
}

// ---------------------------------------------------------------------------
// The write-back at the close.

TEST_F(DropFileReaderTest, TheCloseRewritesTheFileOnce) {
  WriteBytes("DOOR.SYS", ReadBytes(kFixtures + "stdio_door52.sys"));
  ASSERT_EQ(Start("DOOR.SYS"), -1) << ScreenText();
  door.closingMessage1 = "Bye";
  door.pageBell = -1;
  // Five minutes on the manual clock, given in seconds, so the time used is exact and does not
  // depend on how fast the test runs.
  ManualAdvance(5 * 60);
  EXPECT_EQ(Close(), 0);
  std::string back = ReadBytes("DOOR.SYS");
  EXPECT_NE(back.find("\nY\nN\n"), std::string::npos) << "line 8 turned on";
  // The file gave 86400 seconds and 1440 minutes. 300 seconds used leave 86100, and 5 minutes used
  // leave 1435.
  EXPECT_NE(back.find("\n 86100 \n 1435 \nNG\n"), std::string::npos) << "5 minutes used";
  EXPECT_TRUE(DropFileWriteBackFailure().empty());

  // A second close (the carrier lost during the goodbye) writes nothing.
  WriteBytes("DOOR.SYS", "changed by the board\n");
  // The board may already have taken its file back by now, so the second close must leave the new
  // contents alone and still end with 0.
  EXPECT_EQ(Close(), 0);
  EXPECT_EQ(ReadBytes("DOOR.SYS"), "changed by the board\n");
}

TEST_F(DropFileReaderTest, ADoor32SysIsLeftAsTheBoardWroteIt) {
  std::string board = ReadBytes(kFixtures + "mystic_door32.sys");
  WriteBytes("door32.sys", board);
  ASSERT_EQ(Start("door32.sys"), -1) << ScreenText();
  EXPECT_EQ(door.dropFileType, "DOOR32");
  // The bell, the message and the clock change just as in the test before, so there would be
  // something to write if this kind of file were written back.
  door.closingMessage1 = "Bye";
  door.pageBell = -1;
  ManualAdvance(5 * 60);
  EXPECT_EQ(Close(), 0);
  EXPECT_EQ(ReadBytes("door32.sys"), board);
  EXPECT_TRUE(DropFileWriteBackFailure().empty());
  EXPECT_FALSE(std::filesystem::exists(".door32.sys.new"));
}

TEST_F(DropFileReaderTest, AFileGoneShortAtTheCloseIsNotWrittenAndTheDoorEndsWithZero) {
  WriteBytes("DORINFO1.DEF", ReadBytes(kFixtures + "synchronet_dorinfo1.def"));
  ASSERT_EQ(Start("DORINFO1.DEF"), -1) << ScreenText();
  WriteBytes("DORINFO1.DEF", "THE QUILL BOARD\n");
  ClearScreen();
  door.closingMessage1 = "Bye";
  EXPECT_EQ(Close(), 0);
  EXPECT_EQ(ReadBytes("DORINFO1.DEF"), "THE QUILL BOARD\n");
  EXPECT_EQ(DropFileWriteBackFailure(),
            "Could not write back ( DORINFO1.DEF ): it ends before line 2!");
  EXPECT_EQ(RowTextTrimmed(1), "Bye");
  EXPECT_EQ(RowTextTrimmed(3), DropFileWriteBackFailure()) << "after the two goodbye lines";
  EXPECT_EQ(Attribute(3, 1), 0x0C);
}

// A child of the test that runs as an ordinary user when the test runs as
// root (root writes into any directory); its exit code is the body's.
template <typename Body>
int RunAsUser(Body body) {
  // The child gets a copy of the door state and the screen, and whatever it changes there is lost
  // when it ends. The body must therefore do its checks itself and hand back a code; a gtest
  // failure recorded in the child would not reach the parent.
  pid_t child = fork();
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // 99 tells a failed switch apart from the body's own codes.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    // _exit leaves without running exit handlers or flushing buffers inherited from the parent,
    // which would otherwise print test output twice.
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A signal is reported as 100 plus its number, so a child ended by signal 9 gives 109 and can't
  // pass for the expected 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(DropFileReaderTest, AReadOnlyDirectoryLeavesTheOldFileAndOneClearLine) {
  std::filesystem::create_directory("node1");
  std::string old = ReadBytes(kFixtures + "stdio_door52.sys");
  WriteBytes("node1/DOOR.SYS", old);
  // The file is the door's to write; the directory is not.
  ASSERT_EQ(chown("node1/DOOR.SYS", geteuid() == 0 ? 65534 : geteuid(), -1), 0);
  ASSERT_EQ(Start(dir + "/node1/DOOR.SYS"), -1) << ScreenText();
  // The drop file is configured by its full path, so the ordinary user must be able to pass
  // through the test's directory to reach it.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  // 0555 allows listing and entering but not creating a name. The new contents are first written
  // to a copy in the same directory, so the write-back fails there, before the old file is
  // touched.
  ASSERT_EQ(chmod("node1", 0555), 0);
  door.closingMessage1 = "Bye";
  ClearScreen();
  int code = RunAsUser([] {
    int exitCode = Close();
    // Built and compared inside the child, since the failure text and the screen exist only in its
    // memory.
    std::string expected = "Could not write back ( " + door.dropFilePath +
                           " ): Permission denied!";
    bool told = DropFileWriteBackFailure() == expected &&
                ScreenText().find(expected) != std::string::npos;
    return exitCode == 0 && told ? 0 : 1;
  });
  // Given back so that entries in the directory can be removed again after the test.
  chmod("node1", 0755);
  EXPECT_EQ(code, 0) << "exit code 0 and the one line on the screen";
  EXPECT_EQ(ReadBytes("node1/DOOR.SYS"), old);
  EXPECT_FALSE(std::filesystem::exists("node1/.DOOR.SYS.new"));
}

TEST_F(DropFileReaderTest, AProcessKilledBeforeTheRenameLeavesTheOldFileWhole) {
  const std::string old = ReadBytes(kFixtures + "wwiv_door.sys");
  const std::string fresh = old + "one more line\n";
  WriteBytes("DOOR.SYS", old);
  pid_t child = fork();
  if (child == 0) {
    // Set in the child only, so the parent's own replacement further down runs to its end. SIGKILL
    // can't be caught, so the child has no chance to tidy up, just as in a real kill.
    SetBeforeReplaceHook([] { raise(SIGKILL); });
    std::string why;
    ReplaceFileAtomically("DOOR.SYS", fresh, why);
    // Reached only if the hook did not run. The child then ends normally, and the check for
    // SIGKILL below fails.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(ReadBytes("DOOR.SYS"), old) << "the board still finds its file, whole";
  // The next write-back removes the half-done one's copy once it has had
  // time to finish.
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator("."))
    if (entry.path().filename().string().rfind(".DOOR.SYS.", 0) == 0) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u) << "the killed write-back's copy";
  // The copy is made to look two minutes old. A recent one might belong to a write-back still at
  // work, so age is what marks it as left behind.
  std::filesystem::last_write_time(left[0], std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
  std::string why;
  ASSERT_TRUE(ReplaceFileAtomically("DOOR.SYS", fresh, why)) << why;
  EXPECT_EQ(ReadBytes("DOOR.SYS"), fresh);
  EXPECT_FALSE(std::filesystem::exists(left[0]));
}

TEST_F(DropFileReaderTest, TheNewFileKeepsOwnerPermissionsAndTheLink) {
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::filesystem::create_directory("real");
  WriteBytes("real/DOOR.SYS", "old\n");
  ASSERT_EQ(chmod("real/DOOR.SYS", 0640), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown("real/DOOR.SYS", 65534, 65534), 0);
  }
  std::filesystem::create_symlink("real/DOOR.SYS", "DOOR.SYS");
  std::string why;
  // The call gets the link's name. A rename onto that name would replace the link itself and leave
  // the real file old, so the link has to be followed first.
  ASSERT_TRUE(ReplaceFileAtomically("DOOR.SYS", "new\n", why)) << why;
  EXPECT_TRUE(std::filesystem::is_symlink("DOOR.SYS")) << "the link stays a link";
  EXPECT_EQ(ReadBytes("real/DOOR.SYS"), "new\n");
  struct stat st {};
  ASSERT_EQ(stat("real/DOOR.SYS", &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions, which must survive
  // although the file is a new one.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Only root can give a file to another user, so the owner and group are checked only in that
  // case.
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }

  // A file the board made read-only is not replaced behind its back.
  ASSERT_EQ(chmod("real/DOOR.SYS", 0444), 0);
  // Run as an ordinary user because root passes over permission bits. A rename asks for rights on
  // the directory, not on the file it replaces, so the file's own read-only mode has to be
  // respected separately.
  int code = RunAsUser([] {
    std::string reason;
    return !ReplaceFileAtomically("DOOR.SYS", "newer\n", reason) &&
                   reason == "Permission denied"
               ? 0
               : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadBytes("real/DOOR.SYS"), "new\n");
}

// Another user of a shared node directory plants things where the write-back
// writes: at the name the door once used for its copy, and in the board's
// file's place after the start read it. Nothing planted is opened, written,
// waited on or consumed; what is in the board's file's place is left as it
// is, with one line.
TEST_F(DropFileReaderTest, WhatAnotherUserPlantsIsLeftAlone) {
  const bool root = geteuid() == 0;
  const std::string board = ReadBytes(kFixtures + "stdio_door52.sys");
  // Gives the file to user 65534, which needs root; rows that use this are marked needsRoot. Mode
  // 0666 leaves it writable, so a write to it would succeed and be noticed.
  auto foreign = [](const std::string& name, const std::string& bytes) {
    WriteBytes(name, bytes);
    chmod(name.c_str(), 0666);
    return chown(name.c_str(), 65534, 65534) == 0;
  };
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<bool()> plant;  // after the start
    const char* failure;          // the write-back's line; "" when the board's file is written back
    std::function<bool()> untouched;
  };
  // The first three rows occupy the old copy's name, and the board's file must still be written
  // back. The others swap the board's file itself, and the close must refuse with the given
  // reason. FIFOs are there because opening one can block until the other end is opened.
  const Case cases[] = {
      {"a FIFO at the old copy's name", false, [] { return mkfifo(".DOOR.SYS.new", 0666) == 0; }, "",
       [] {
         struct stat st {};
         return lstat(".DOOR.SYS.new", &st) == 0 && S_ISFIFO(st.st_mode);
       }},
      {"another user's file at the old copy's name", true,
       [&] { return foreign(".DOOR.SYS.new", "planted\n"); }, "",
       [] { return ReadBytes(".DOOR.SYS.new") == "planted\n"; }},
      {"a link at the old copy's name", false,
       [] {
         WriteBytes("victim", "mine\n");
         return symlink("victim", ".DOOR.SYS.new") == 0;
       },
       "", [] { return ReadBytes("victim") == "mine\n"; }},
      {"a FIFO in the board's file's place", false,
       [] { return unlink("DOOR.SYS") == 0 && mkfifo("DOOR.SYS", 0666) == 0; },
       "it is not a plain file",
       [] {
         struct stat st {};
         return lstat("DOOR.SYS", &st) == 0 && S_ISFIFO(st.st_mode);
       }},
      {"a directory in the board's file's place", false,
       [] { return unlink("DOOR.SYS") == 0 && mkdir("DOOR.SYS", 0777) == 0; }, "it is a directory",
       [] { return std::filesystem::is_directory("DOOR.SYS"); }},
      {"a link in the board's file's place", false,
       [] {
         WriteBytes("victim", "mine\n");
         return unlink("DOOR.SYS") == 0 && symlink("victim", "DOOR.SYS") == 0;
       },
       "it is now a symbolic link", [] { return ReadBytes("victim") == "mine\n"; }},
      {"another user's file in the board's file's place", true,
       [&] { return unlink("DOOR.SYS") == 0 && foreign("DOOR.SYS", board); },
       "it now belongs to another user", [&] { return ReadBytes("DOOR.SYS") == board; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;
    Fresh();
    WriteBytes("DOOR.SYS", board);
    ASSERT_EQ(Start("DOOR.SYS"), -1) << ScreenText();
    // Planted after the start, so the door has already read the board's real file and the close
    // meets something different from what it knew.
    ASSERT_TRUE(c.plant());
    door.closingMessage1 = "Bye";
    door.pageBell = -1;
    // In a child that a hang cannot keep: the write-back must not wait.
    int result[2];
    // The failure text is set in the child's memory, so it comes back to the parent through this
    // pipe.
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    if (child == 0) {
      // If the close blocks, SIGALRM ends the child after five seconds. The parent then sees a
      // signal instead of exit code 0 and reports it, and the test itself does not hang.
      alarm(5);
      int code = Close();
      std::string line = DropFileWriteBackFailure();
      // An empty failure text writes zero bytes and returns 0, which counts as success; only a
      // real write error gives -1.
      _exit(code == 0 && write(result[1], line.data(), line.size()) >= 0 ? 0 : 1);
    }
    // The parent must close its own writing end. Otherwise the read below would never see the end
    // of the pipe when the child writes nothing.
    close(result[1]);
    char buffer[512];
    ssize_t n = read(result[0], buffer, sizeof buffer);
    close(result[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      ADD_FAILURE() << "the close hung or failed: " << status;
      continue;
    }
    // A read of 0 bytes, the case of a successful write-back, gives an empty line, and so does an
    // error of -1, which must not become a length.
    std::string line(buffer, n > 0 ? size_t(n) : 0);
    if (*c.failure) {
      EXPECT_EQ(line, std::string("Could not write back ( DOOR.SYS ): ") + c.failure + "!");
    } else {
      EXPECT_EQ(line, "");
      EXPECT_NE(ReadBytes("DOOR.SYS"), board) << "the board's file is written back";
      EXPECT_NE(ReadBytes("DOOR.SYS").find("\nY\nN\n"), std::string::npos) << "line 8 turned on";
    }
    EXPECT_TRUE(c.untouched()) << "what was planted is left as it was";
  }
}

}  // namespace
