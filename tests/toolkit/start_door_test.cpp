// Start-up: the command tail, the configuration file, the drop-file kind, the
// start values and every way start-up refuses to go on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "tests/support/door_fixture.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/start_door.h"

namespace {

// Tests start-up from the typed command tail to a logged-in local caller. ParseCommandTail splits
// the tail into a configuration name, a kind, port words and switches; the file's first line then
// names the drop file, whose name gives the kind if the tail has none. The first tests check these
// steps on plain strings. The StartDoorTest cases write real files, run StartDoor, and read the
// exit code, the screen and the shared door state, which has to be reset between two starts in one
// test.
struct TailCase {
  const char* tail;
  // Keeps the blank that ended the name in the tail, so it is "door.cfg " when another word
  // follows and "door.cfg" when none does.
  std::string configName;
  std::string kind;
  std::string irqWord, addrWord;
  // 0 when no locked speed was given, or when LOCKED: has no digits after it.
  int32_t lockedBaud;
  // localAlone is set when the tail holds nothing but LOCAL. With a word after it, LOCAL is taken
  // as the configuration name and the flag stays false.
  bool localAlone, ps2, network;
  const char* why;
};

// The name ends at the first blank, and only what follows is searched. A later find replaces an
// earlier one, so for "LOCAL DOORSYS" the kind is first LOCAL and then DOORSYS. The port words
// have to be cut out before the kinds are looked for, or IRQ=LOCAL would also select the kind
// LOCAL.
TEST(CommandTail, WordsOfTheTail) {
  const TailCase cases[] = {
      {"", "", "", "", "", 0, false, false, false, "nothing typed"},
      {"   ", "", "", "", "", 0, false, false, false, "blanks only: leading blanks go"},
      {"LOCAL", "LOCAL", "", "", "", 0, true, false, false, "LOCAL alone"},
      {"local", "local", "", "", "", 0, true, false, false, "upper-cased before the test"},
      {"LOCAL DOOR.CFG", "LOCAL ", "", "", "", 0, false, false, false,
       "LOCAL first is the file name, with its ending blank"},
      {"door.cfg", "door.cfg", "", "", "", 0, false, false, false, "the name keeps its case"},
      {"  door.cfg local", "door.cfg ", "LOCAL", "", "", 0, false, false, false,
       "words are searched upper-cased"},
      {"DOORCONF.CFG LOCAL DOORSYS", "DOORCONF.CFG ", "DOORSYS", "", "", 0, false, false, false,
       "DOORSYS is searched after LOCAL and wins"},
      {"DOORCONF.CFG WILDCAT LOCAL", "DOORCONF.CFG ", "WILDCAT", "", "", 0, false, false, false,
       "search order, not typing order, decides"},
      {"DOORCONF.CFG PCB122 PCB121", "DOORCONF.CFG ", "PCB122", "", "", 0, false, false, false,
       "PCB122 after PCB121"},
      {"DOORCONF.CFG door32 DOORSYS LOCAL", "DOORCONF.CFG ", "DOOR32", "", "", 0, false, false,
       false, "DOOR32 is searched last"},
      {"DOORCONF.CFG IRQ=5 ADDR=&H2E8", "DOORCONF.CFG ", "", "IRQ=5", "ADDR=&H2E8", 0, false, false,
       false, "port words up to the next blank"},
      {"DOORCONF.CFG addr=&h3e8 irq=4", "DOORCONF.CFG ", "", "IRQ=4", "ADDR=&H3E8", 0, false, false,
       false, "port words upper-cased, any order"},
      {"DOORCONF.CFG LOCKED:38400", "DOORCONF.CFG ", "", "", "", 38400, false, false, false,
       "locked speed"},
      {"DOORCONF.CFG LOCKED:", "DOORCONF.CFG ", "", "", "", 0, false, false, false,
       "LOCKED: without digits"},
      {"DOORCONF.CFG LOCKED:99999999999", "DOORCONF.CFG ", "", "", "", 2147483647, false, false,
       false, "a speed too large for 32 bits is held at the largest"},
      {"DOORCONF.CFG PS2 NETWORK", "DOORCONF.CFG ", "", "", "", 0, false, true, true, "switches"},
      {"DOORCONF.CFG XLOCALX", "DOORCONF.CFG ", "LOCAL", "", "", 0, false, false, false,
       "found inside a longer word"},
      {"LOCAL.CFG", "LOCAL.CFG", "", "", "", 0, false, false, false,
       "the file name is not searched for words"},
      {"DOORCONF.CFG IRQ=LOCAL", "DOORCONF.CFG ", "", "IRQ=LOCAL", "", 0, false, false, false,
       "a word taken out with the IRQ word is gone"},
  };
  for (const auto& c : cases) {
    CommandTailWords w = ParseCommandTail(c.tail);
    // The brackets make leading and trailing blanks visible in a failure message.
    SCOPED_TRACE(std::string(c.why) + " [" + c.tail + "]");
    EXPECT_EQ(w.configName, c.configName);
    EXPECT_EQ(w.kind, c.kind);
    EXPECT_EQ(w.irqWord, c.irqWord);
    EXPECT_EQ(w.addrWord, c.addrWord);
    EXPECT_EQ(w.lockedBaud, c.lockedBaud);
    EXPECT_EQ(w.localAlone, c.localAlone);
    EXPECT_EQ(w.ps2, c.ps2);
    EXPECT_EQ(w.network, c.network);
  }
}

// PCB14 is also the answer for a name that matches nothing, as chain.txt and door32.sys.old show.
// The file's own name is matched in any case, while a folder counts only when it holds DORINFO in
// capitals: C:\DORINFO\DOOR.SYS gives RBBS, but /home/dorinfo/PCBOARD.SYS stays PCB14.
TEST(CommandTail, DropFileKindFromTheFirstLine) {
  const struct {
    const char* path;
    const char* kind;
  } cases[] = {
      {"C:\\PCB\\PCBOARD.SYS", "PCB14"},
      {"/bbs/node1/DOOR.SYS", "DOORSYS"},
      {"/bbs/node1/door.sys", "DOORSYS"},  // DOS names have no case
      {"/bbs/node1/Door.Sys", "DOORSYS"},  // Maximus NG
      {"/bbs/node1/callinfo.bbs", "WILDCAT"},
      {"/bbs/node1/dorinfo1.def", "RBBS"},
      {"/bbs/node1/pcboard.sys", "PCB14"},
      {"/bbs/node1/DOOR.SYS  ", "DOORSYS"},  // DOS drops the blanks after a name
      {"/home/dorinfo/PCBOARD.SYS", "PCB14"},  // a folder's name in lower case is no DORINFO
      {"C:\\WC\\CALLINFO.BBS", "WILDCAT"},
      {"C:\\RBBS\\DORINFO1.DEF", "RBBS"},
      {"C:\\DORINFO\\DOOR.SYS", "RBBS"},  // "contains DORINFO" is tested last
      {"/bbs/chain.txt", "PCB14"},
      {"/bbs/node1/door32.sys", "DOOR32"},  // any case: boards write it in lower case
      {"C:\\MYSTIC\\TEMP1\\DOOR32.SYS", "DOOR32"},
      {"/bbs/DORINFO/Door32.Sys", "DOOR32"},  // the file's own name wins over its folder's
      {"/bbs/door32.sys.old", "PCB14"},
  };
  for (const auto& c : cases) EXPECT_EQ(DropFileKind(c.path), c.kind) << c.path;
}

// Fixture for whole starts: it writes configuration files under relative names and turns the end
// of the program into a return value, so one test can start the door several times.
class StartDoorTest : public DoorFixture {
 protected:
  void SetUp() override {
    DoorFixture::SetUp();
    // Comes after the base set-up, so that no value put into the state there can pass for one that
    // StartDoor filled in.
    ResetDoorState();
  }
  // Blanks over the whole screen, so each case shows only its own lines.
  static void WinClearBoth() {
    // Each cell is a word, hence cell * 2: the 2000 cells take offsets 0 to 3998. 0x0720 is a
    // blank (20h) with attribute 07h, light grey on black.
    for (uint16_t cell = 0; cell < 80 * 25; ++cell) PokeWord(0xB800, cell * 2, 0x0720);
  }
  static void WriteFile(const std::string& name, const std::string& text) {
    // Binary mode writes the line ends just as the test spells them, since both \r\n and a bare \n
    // have to be read correctly.
    std::ofstream(name, std::ios::binary) << text;
  }
  // Runs StartDoor with the tail; the exit code, or -1 when it returned.
  static int Start(const std::string& tail) {
    // The tail must be in place before StartDoor runs, because StartDoor takes no arguments.
    SetCommandTail(tail);
    try {
      StartDoor();
    } catch (const ProgramEnded& end) {
      return end.exitCode;
    }
    return -1;
  }
};

// The two usage lines follow the error when no configuration file was named, whether the tail is
// empty or just LOCAL; the other failures show their own line alone.
const char* kUsage1 = "Example: DOOR DOORCONF.CFG        (for local or remote use)";
const char* kUsage2 = "         DOOR DOORCONF.CFG LOCAL  (for local mode use)";

TEST_F(StartDoorTest, EveryFailureWithItsTextAndColour) {
  struct Line {
    std::string text;
    // Compared at column 1 only, as a sample of the row's colour.
    uint8_t attribute;
  };
  struct Case {
    const char* tail;
    std::vector<Line> lines;
    const char* why;
  };
  WriteFile("short.cfg", "/bbs/PCBOARD.SYS\r\nBoard\r\n");
  WriteFile("empty.cfg", "");
  // A complete configuration file whose drop file is absent: the start gets past reading the four
  // lines and stops at the next step.
  WriteFile("remote.cfg", "/bbs/node1/DOOR.SYS\nBoard\nSam\nSysop\n");
  std::filesystem::create_directory("cfgdir");
  // Opening a FIFO for reading normally blocks until a writer comes, so a start that opened it
  // before checking its type would hang here instead of failing.
  ASSERT_EQ(mkfifo("fifo.cfg", 0600), 0);
  // The first four lines are complete, so nothing but the size can cause the refusal: 2 << 20 is
  // 2,097,152 bytes of padding.
  WriteFile("huge.cfg", "a\nb\nc\nd\n" + std::string(2 << 20, 'x'));
  const Case cases[] = {
      {"", {{"No configuration file given!", 0x0C}, {kUsage1, 0x0E}, {kUsage2, 0x0E}}, "empty"},
      {"LOCAL",
       {{"Must still include a configuration file for local mode use!", 0x0C},
        {kUsage1, 0x0E},
        {kUsage2, 0x0E}},
       "LOCAL alone"},
      {"DOORCONF.CFG", {{"Configuration file ( DOORCONF.CFG ) not found!", 0x0C}}, "missing"},
      {"DOORCONF.CFG LOCAL",
       {{"Configuration file ( DOORCONF.CFG  ) not found!", 0x0C}},
       "the ending blank shows"},
      {"LOCAL DOORCONF.CFG", {{"Configuration file ( LOCAL  ) not found!", 0x0C}}, "LOCAL first"},
      {"short.cfg LOCAL",
       {{"Configuration file ( short.cfg  ) has only 2 of its 4 lines!", 0x0C}},
       "too few lines"},
      {"empty.cfg", {{"Configuration file ( empty.cfg ) has only 0 of its 4 lines!", 0x0C}}, "empty"},
      {"cfgdir LOCAL",
       {{"Configuration file ( cfgdir  ) cannot be opened: it is a directory!", 0x0C}},
       "a directory"},
      {"remote.cfg",
       {{"Could not find ( /bbs/node1/DOOR.SYS )!", 0x0C}},
       "a board's drop file that is not there"},
      // Neither waits for a writer nor reads without end.
      {"fifo.cfg", {{"Configuration file ( fifo.cfg ) cannot be opened: it is not a plain file!", 0x0C}},
       "a FIFO"},
      {"/dev/zero", {{"Configuration file ( /dev/zero ) cannot be opened: it is not a plain file!", 0x0C}},
       "a device"},
      {"huge.cfg",  // the line goes on in the next row
       {{"Configuration file ( huge.cfg ) cannot be opened: it is larger than a configurat", 0x0C},
        {"ion file can be!", 0x0C}},
       "a file far larger than four lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Without this, a row left by a longer message would still be there and break the check for a
    // blank row after the last line.
    WinClearBoth();
    EXPECT_EQ(Start(c.tail), 1);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      int row = static_cast<int>(i) + 1;
      EXPECT_EQ(RowTextTrimmed(row), c.lines[i].text);
      EXPECT_EQ(Attribute(row, 1), c.lines[i].attribute);
    }
    EXPECT_EQ(RowTextTrimmed(static_cast<int>(c.lines.size()) + 1), "") << "nothing else is shown";
  }
}

TEST_F(StartDoorTest, UnreadableConfigurationFile) {
  WriteFile("locked.cfg", "a\nb\nc\nd\n");
  std::filesystem::permissions("locked.cfg", std::filesystem::perms::none);
  // Clearing the permission bits does not stop a privileged user such as root, so the test tries
  // the file first and skips if it opens.
  if (std::ifstream("locked.cfg").good()) GTEST_SKIP() << "running with rights that read any file";
  EXPECT_EQ(Start("locked.cfg"), 1);
  EXPECT_EQ(RowTextTrimmed(1), "Configuration file ( locked.cfg ) cannot be opened: Permission denied!");
}

TEST_F(StartDoorTest, LocalStartReadsTheLinesWholeAndLogsIn) {
  // Mixes what the reader has to cope with: \r\n line ends, blanks around a name, a comma inside
  // it and a fifth line that has no use.
  WriteFile("Door.Cfg", "/bbs/node1/PCBOARD.SYS\r\n  The Quill, Board  \r\nSam\r\nSysop\r\nignored\r\n");
  // Queued ahead because the local login reads the keyboard during StartDoor: first the name,
  // which is stored in capitals, then the answer to a question.
  Type("john q public\ry\r");
  EXPECT_EQ(Start("Door.Cfg local"), -1);
  EXPECT_EQ(door.dropFilePath, "/bbs/node1/PCBOARD.SYS");
  EXPECT_EQ(door.boardName, "  The Quill, Board  ") << "commas and blanks stay";
  EXPECT_EQ(door.sysopFirstName, "Sam");
  EXPECT_EQ(door.sysopLastName, "Sysop");
  EXPECT_EQ(door.dropFileType, "LOCAL");
  EXPECT_EQ(door.callerName, "JOHN Q PUBLIC");
  EXPECT_EQ(door.baudRate, 1);
  EXPECT_EQ(door.networkMode, 0) << "no SHARE on this machine";
  EXPECT_EQ(door.lockedBaud, 0);
  // The field is a signed 16-bit value, so B800h is held as -18432; compared with the plain
  // constant 47104 it would never match.
  EXPECT_EQ(door.videoSegment, static_cast<int16_t>(0xB800));
  EXPECT_EQ(door.activeWindow, 1);
  EXPECT_EQ(door.inputColor, 11);
  EXPECT_EQ(door.inactivityTimeout, 300);
  EXPECT_EQ(door.pagePrompt, "Paging Sysop (SPACE aborts)");
  EXPECT_EQ(door.pageTone1, 800);
  EXPECT_EQ(door.pageTone2, 900);
  EXPECT_EQ(door.pageTone3, 700);
  // Size, first and last byte together describe the expected set: the byte values 1 to 255,
  // without NUL.
  ASSERT_EQ(door.allowedChars.size(), 255u);
  EXPECT_EQ(door.allowedChars.front(), '\x01');
  EXPECT_EQ(door.allowedChars.back(), '\xff');
  EXPECT_EQ(door.notFoundMessage, "File not found - Please report to sysop!");
  EXPECT_EQ(door.sysopAwayMessage, "Sorry, the sysop isn't around right now!");
  EXPECT_EQ(door.startTimeText, "12:00");
  EXPECT_EQ(door.minutesCredited, 0);
}

TEST_F(StartDoorTest, OptionWordsReachTheState) {
  WriteFile("door.cfg", "/bbs/DOOR.SYS\nBoard\nSam\nSysop");  // no line end after the last line
  // These keys serve the LOCAL start further down; the DOORSYS start ends before any login.
  Type("x\rn\r");
  // The exit code is 1 because /bbs/DOOR.SYS is not there. The option words are in the state by
  // then, so they can still be checked after the failed start.
  EXPECT_EQ(Start("door.cfg DOORSYS LOCKED:19200 NETWORK LOCAL"), 1) << "DOORSYS beats LOCAL";
  EXPECT_EQ(door.dropFileType, "DOORSYS");
  EXPECT_EQ(door.lockedBaud, 19200);
  EXPECT_EQ(door.networkMode, 1);

  // Clears networkMode again; otherwise the 1 left by the first start would satisfy the last check
  // even if the second start ignored NETWORK.
  ResetDoorState();
  EXPECT_EQ(Start("door.cfg LOCAL NETWORK"), -1);
  EXPECT_EQ(door.sysopLastName, "Sysop") << "a last line without a line end";
  EXPECT_EQ(door.networkMode, 1);
}

TEST_F(StartDoorTest, ANameWithABlankIsOpenedWhole) {
  WriteFile("my door.cfg", "/bbs/DOOR.SYS\nBoard\nSam\nSysop\n");
  Type("x\rn\r");
  // The second argument hands over the first word as one piece, blank included. Without it the
  // name would end at the first blank and "my " would be looked for.
  SetCommandTail("my door.cfg LOCAL", "my door.cfg");
  EXPECT_TRUE(!EndsProgram([] { StartDoor(); }));
  EXPECT_EQ(door.boardName, "Board");
}

// SettledDropFileKind gives the kind without running the start: a kind word in the tail decides,
// otherwise the drop file named in the configuration file's first line. If that file is missing or
// too short, kind and path both come back empty. The drop files named here need not exist.
TEST_F(StartDoorTest, TheKindTheHostSideSeesBeforeTheStart) {
  WriteFile("door.cfg", "/bbs/node1/door32.sys\r\nBoard\r\nSam\r\nSysop\r\n");
  WriteFile("dos.cfg", "/bbs/node1/DOOR.SYS\nBoard\nSam\nSysop\n");
  WriteFile("short.cfg", "/bbs/node1/door32.sys\nBoard\n");
  const struct {
    const char* tail;
    const char* kind;
    const char* path;
  } cases[] = {
      {"door.cfg", "DOOR32", "/bbs/node1/door32.sys"},
      {"door.cfg LOCAL", "LOCAL", "/bbs/node1/door32.sys"},  // the kind word wins
      {"dos.cfg DOOR32", "DOOR32", "/bbs/node1/DOOR.SYS"},
      {"dos.cfg", "DOORSYS", "/bbs/node1/DOOR.SYS"},
      {"short.cfg", "", ""},  // the start stops on it with its own line
      {"gone.cfg", "", ""},
      {"LOCAL", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    // Filled with a marker so that the empty paths expected below prove the function cleared it,
    // rather than left it untouched.
    std::string path = "before";
    EXPECT_EQ(SettledDropFileKind(ParseCommandTail(c.tail), path), c.kind);
    EXPECT_EQ(path, c.path);
  }
}

// Any existing entry counts, a directory included, so a true answer does not mean that the name
// can be read as a file. An empty name, a missing folder and a plain file used as a folder all
// answer false without an error.
TEST_F(StartDoorTest, FileExistsAsDosFindFirstAnswers) {
  WriteFile("here.txt", "x");
  std::filesystem::create_directory("sub");
  EXPECT_TRUE(FileExists("here.txt"));
  EXPECT_TRUE(FileExists("here.txt ")) << "a trailing blank is not part of the name";
  EXPECT_TRUE(FileExists("sub")) << "directories are found too";
  EXPECT_FALSE(FileExists("gone.txt"));
  EXPECT_FALSE(FileExists(""));
  EXPECT_FALSE(FileExists("nodir/here.txt")) << "a missing directory is not a present file";
  EXPECT_FALSE(FileExists("here.txt/x"));
}

}  // namespace

namespace {

// The first argument tells the parser where the name ends, and the search for words starts after
// it: "my local.cfg DOORSYS" gives DOORSYS, and the "local" in the name is never seen. With an
// empty first argument the name is cut at the first blank, so "my door.cfg LOCAL" leaves "my " as
// the name and "door.cfg LOCAL" to be searched.
TEST(CommandTail, AConfigurationNameWithABlankGivenAsOneArgument) {
  const struct {
    const char* tail;
    const char* firstArgument;
    const char* configName;
    const char* kind;
  } cases[] = {
      {"my door.cfg LOCAL", "my door.cfg", "my door.cfg ", "LOCAL"},
      {"my door.cfg", "my door.cfg", "my door.cfg", ""},
      {"my local.cfg DOORSYS", "my local.cfg", "my local.cfg ", "DOORSYS"},  // not searched
      {"door.cfg LOCAL", "door.cfg", "door.cfg ", "LOCAL"},
      {"my door.cfg LOCAL", "", "my ", "LOCAL"},  // DOS: the name ends at the blank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    CommandTailWords w = ParseCommandTail(c.tail, c.firstArgument);
    EXPECT_EQ(w.configName, c.configName);
    EXPECT_EQ(w.kind, c.kind);
  }
}

}  // namespace
