// The shell to DOS: the screen saved and put back, the port left alone, the
// command interpreter run through DOS 4Bh, and no caller's key starting it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "tests/support/door_fixture.h"
#include "tests/support/files.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/line_editor.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/sysop_session.h"
#include "toolkit/terminal/time_status.h"

namespace {

const std::string E = "\x1b";
constexpr uint8_t kF5 = 63;

std::string VideoMemory() {
  std::string bytes;
  for (uint16_t i = 0; i < 4000; ++i) bytes += static_cast<char>(PeekByte(0xB800, i));
  return bytes;
}

void Scribble() {
  for (uint16_t i = 0; i < 4000; ++i) PokeByte(0xB800, i, static_cast<uint8_t>(i * 31));
}

// What the command interpreter saw of the door while it ran.
struct ShellVisit {
  int runs = 0;
  std::string program, tail;
  std::string file;    // HBX4.BSV as it was
  std::string screen;  // video memory as the shell found it
  bool portSuspended = false;
  bool interruptsEnabled = false;
  int queuedForCaller = -1;  // bytes still in the transmit ring
};

class Shell : public DoorFixture {
 protected:
  Shell() {
    exec = [this](const std::string& program, const std::string& tail) {
      ++visit.runs;
      visit.program = program;
      visit.tail = tail;
      visit.file = ReadFile("HBX4.BSV");
      visit.screen = VideoMemory();
      visit.portSuspended = FakeCom().suspended;
      visit.queuedForCaller = FakeCom().queued;
      visit.interruptsEnabled = InterruptsEnabled();
      Scribble();  // the shell's own output
      if (during) during();
      return 0;
    };
  }
  ShellVisit visit;
  std::function<void()> during;
};

TEST_F(Shell, F5SavesTheScreenRunsTheInterpreterAndPutsEverythingBack) {
  Remote(true);
  door.inactivityTimeout = 300;
  PrintLine("@X1Ea line in yellow on blue", 1);
  during = [] {
    ManualAdvance(400);  // the sysop takes his time
    FakeComType("late\r");  // the caller types meanwhile
  };
  Type("ab");
  TypeScan(kF5);
  InputLine("Q: ", 0, 0, 1);
  EXPECT_EQ(door.inputText, "ablate") << "the caller's bytes are read after the shell";
  EXPECT_EQ(visit.runs, 1);
  EXPECT_EQ(visit.program, "C:\\COMMAND.COM");
  EXPECT_EQ(visit.tail, "");
  EXPECT_TRUE(visit.portSuspended);
  EXPECT_FALSE(FakeCom().suspended) << "resumed";
  EXPECT_TRUE(visit.interruptsEnabled);

  // The file: FDh, segment B800h, offset 0, length 4000, then the screen as it was.
  ASSERT_EQ(visit.file.size(), 4007u);
  EXPECT_EQ(visit.file.substr(0, 7), std::string("\xFD\x00\xB8\x00\x00\xA0\x0F", 7));
  EXPECT_EQ(visit.file.substr(7), visit.screen);
  std::string characters;
  for (std::size_t i = 0; i < visit.screen.size(); i += 2) characters += visit.screen[i];
  EXPECT_NE(characters.find("Sysop has exited to DOS, please wait..."), std::string::npos)
      << "the waiting line is on the saved screen";
  EXPECT_FALSE(std::filesystem::exists("HBX4.BSV")) << "the file is gone";

  const std::string& sent = FakeCom().sent;
  const std::string cyan = E + "[1;36;44m";  // on the blue left by the first line
  EXPECT_NE(sent.find("ab\r\n\r\n" + cyan + "Sysop has exited to DOS, please wait...\r\n\r\n\r\n" +
                      cyan + "Thank you for waiting!\r\n"),
            std::string::npos)
      << sent;
  EXPECT_EQ(RowTextTrimmed(1), "a line in yellow on blue") << "the screen is back";
  EXPECT_EQ(Attribute(1, 1), 0x1E);
  EXPECT_EQ(RowTextTrimmed(2), "Q: ab");
  EXPECT_EQ(RowTextTrimmed(4), "Sysop has exited to DOS, please wait...");
  EXPECT_EQ(RowTextTrimmed(7), "Thank you for waiting!");
  EXPECT_EQ(RowTextTrimmed(8), "late");
}

// The driver sends nothing while suspended: the waiting line reaches the
// caller whole before the shell starts.
TEST_F(Shell, TheCallerHasTheWholeWaitingLineBeforeThePortIsLeftAlone) {
  Remote(true);
  FakeCom().drainOnSend = false;
  FakeCom().onTransmitCounts = [] { FakeCom().queued = std::max(0, FakeCom().queued - 7); };
  TypeScan(kF5);
  Type("\r");
  InputLine("", 0, 0, 7);
  EXPECT_EQ(visit.runs, 1);
  EXPECT_EQ(visit.queuedForCaller, 0);
}

TEST_F(Shell, TheInactivityLimitStartsAfreshAfterTheShell) {
  Remote(true);
  during = [] { ManualAdvance(400); };
  TypeScan(kF5);
  Wait(299);
  Type("x\r");
  EXPECT_FALSE(EndsProgram([] { InputLine("", 0, 0, 7); }));
  EXPECT_EQ(door.inputText, "x");
}

TEST_F(Shell, TheScreenComesBackExactlyWhateverHappensToTheFile) {
  struct Case {
    const char* why;
    std::function<void()> before;  // before the save
    std::function<void()> during;  // while the shell runs
    bool fileLeft;                 // a file of that name is there afterwards
  } cases[] = {
      {"the file is written and read back", [] {}, [] {}, false},
      {"the file cannot be written (a directory of that name)",
       [] { std::filesystem::create_directory("HBX4.BSV"); }, [] {}, true},
      {"the file is cut short in the shell", [] {},
       [] { std::filesystem::resize_file("HBX4.BSV", 100); }, false},
      {"the file is deleted in the shell", [] {},
       [] { std::filesystem::remove("HBX4.BSV"); }, false},
      {"the sysop puts another file in its place", [] {},
       [] {
         std::filesystem::remove("HBX4.BSV");
         std::ofstream("HBX4.BSV") << "someone else's";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    PrintLine("@X1Ethe screen before", 1);
    c.before();
    const std::string before = VideoMemory();
    SaveScreen();
    Scribble();
    c.during();
    RestoreScreen();
    EXPECT_EQ(VideoMemory(), before);
    EXPECT_EQ(std::filesystem::exists("HBX4.BSV"), c.fileLeft);
  }
}

// Two nodes in one directory shell at the same moment: each gets its own
// screen back, and neither deletes the other's file.
TEST_F(Shell, TwoNodesShellingAtOnceNeverRestoreEachOthersScreen) {
  int saved[2], release[2];
  ASSERT_EQ(pipe(saved), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {  // node 1, first into its shell
    PrintLine("node one's screen", 1);
    const std::string mine = VideoMemory();
    SaveScreen();
    char c = 'x';
    (void)!write(saved[1], &c, 1);
    (void)!read(release[0], &c, 1);
    Scribble();
    RestoreScreen();
    _exit(VideoMemory() == mine && !std::filesystem::exists("HBX4.BSV") ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(saved[0], &c, 1), 1);
  const std::string theirs = ReadFile("HBX4.BSV");
  PrintLine("node two's screen", 1);
  const std::string mine = VideoMemory();
  SaveScreen();
  EXPECT_EQ(ReadFile("HBX4.BSV"), theirs) << "node one's file is left alone";
  Scribble();
  RestoreScreen();
  EXPECT_EQ(VideoMemory(), mine);
  EXPECT_EQ(ReadFile("HBX4.BSV"), theirs) << "and not deleted";
  ASSERT_EQ(write(release[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node one got its own screen back";
}

// Only the sysop's keyboard has F5: no byte sequence from the caller's line
// starts the shell, whatever terminal sent it.
TEST_F(Shell, NoCallersBytesStartTheShell) {
  const std::string encodings[] = {
      E + "[15~",             // xterm, VT220
      E + "OT",               // VT100 keypad PF-style
      E + "[[E",              // Linux console
      E + "Ot",               // VT52-style application keypad
      E + "[17~",             // the next key along
      std::string("\0?", 2),  // NUL then scan code 63, as the local keyboard reports F5
      std::string("\0", 1) + static_cast<char>(63),
  };
  Remote(true);
  for (const std::string& bytes : encodings) FakeComType(bytes);
  FakeComType("\r");
  InputLine("", 0, 0, 7);
  EXPECT_EQ(visit.runs, 0);
  EXPECT_FALSE(std::filesystem::exists("HBX4.BSV"));
}

}  // namespace
