// Which terminal is the sysop's console, and how the screen fits it.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "host/console.h"
#include "host/console_display.h"

namespace {

// A local run at an interactive terminal: /dev/pts/1 is the controlling
// terminal and standard input and output.
ConsoleFacts AtTerminal() {
  ConsoleFacts f;
  f.localRun = true;
  f.stdinIsTty = f.stdoutIsTty = true;
  f.controllingTerminal = "/dev/pts/1";
  return f;
}

TEST(ChooseConsole, Table) {
  using K = ConsoleChoice::Kind;
  struct Case {
    const char* why;
    ConsoleFacts facts;
    K kind;
    const char* path;
  };
  auto with = [](auto change) {
    ConsoleFacts f = AtTerminal();
    change(f);
    return f;
  };
  const Case cases[] = {
      {"auto, local, at a terminal", AtTerminal(), K::ControllingTty, ""},
      {"unset is auto", with([](ConsoleFacts& f) { f.setting = "auto"; }), K::ControllingTty, ""},
      {"auto without LOCAL: a board's run", with([](ConsoleFacts& f) { f.localRun = false; }), K::None, ""},
      {"auto with stdin redirected", with([](ConsoleFacts& f) { f.stdinIsTty = false; }), K::None, ""},
      {"auto with stdout redirected", with([](ConsoleFacts& f) { f.stdoutIsTty = false; }), K::None, ""},
      {"auto without a controlling terminal", with([](ConsoleFacts& f) { f.controllingTerminal = ""; }),
       K::None, ""},
      {"auto, local, but the caller is on stdio at this terminal",
       with([](ConsoleFacts& f) {
         f.lines = {"stdio"};
         f.lineTerminals = {"/dev/pts/1"};
       }),
       K::None, ""},
      {"a stdio line on a terminal whose identity is unknown",
       with([](ConsoleFacts& f) { f.lines = {"stdio,telnet"}; }), K::None, ""},
      {"auto, local, the caller's pty passed as fd:5 is this terminal",
       with([](ConsoleFacts& f) {
         f.lines = {"fd:5"};
         f.lineTerminals = {"/dev/pts/1"};
       }),
       K::None, ""},
      {"auto, local, a caller on a socket leaves the terminal to the sysop",
       with([](ConsoleFacts& f) { f.lines = {"listen:2323"}; }), K::ControllingTty, ""},
      {"auto, local, a serial line on another device",
       with([](ConsoleFacts& f) {
         f.lines = {"/dev/ttyS0"};
         f.lineTerminals = {"/dev/ttyS0"};
       }),
       K::ControllingTty, ""},
      {"none", with([](ConsoleFacts& f) { f.setting = "none"; }), K::None, ""},
      {"tty on a board's run", with([](ConsoleFacts& f) {
         f.setting = "tty";
         f.localRun = false;
         f.stdinIsTty = false;
       }),
       K::ControllingTty, ""},
      {"tty that carries the caller's line", with([](ConsoleFacts& f) {
         f.setting = "tty";
         f.lines = {"fd:0"};
         f.lineTerminals = {"/dev/pts/1"};
       }),
       K::None, ""},
      {"tty without a controlling terminal", with([](ConsoleFacts& f) {
         f.setting = "tty";
         f.controllingTerminal = "";
       }),
       K::None, ""},
      {"a path", with([](ConsoleFacts& f) {
         f.setting = "/dev/pts/7";
         f.settingTerminal = "/dev/pts/7";
         f.localRun = false;
       }),
       K::Path, "/dev/pts/7"},
      {"a path that a line names", with([](ConsoleFacts& f) {
         f.setting = "/dev/pts/7";
         f.lines = {"/dev/pts/7,raw"};
       }),
       K::None, ""},
      {"a path to the terminal a line is on, by another name", with([](ConsoleFacts& f) {
         f.setting = "/dev/serial0";
         f.settingTerminal = "/dev/ttyS0";
         f.lines = {"/dev/ttyS0"};
         f.lineTerminals = {"/dev/ttyS0"};
       }),
       K::None, ""},
      {"a path whose terminal is not known (an indirect name not resolved, no terminal)",
       with([](ConsoleFacts& f) {
         f.setting = "/dev/tty";
         f.localRun = false;
       }),
       K::None, ""},
      {"a path that reaches the controlling terminal, which carries the stdio line",
       with([](ConsoleFacts& f) {
         f.setting = "/proc/self/fd/0";
         f.settingTerminal = "/dev/pts/1";
         f.localRun = false;
         f.lines = {"stdio"};
       }),
       K::None, ""},
      {"an unknown word runs headless", with([](ConsoleFacts& f) { f.setting = "yes"; }), K::None, ""},
  };
  for (const Case& c : cases) {
    ConsoleChoice got = ChooseConsole(c.facts);
    EXPECT_EQ(got.kind, c.kind) << c.why << ": " << got.why;
    EXPECT_EQ(got.path, c.path) << c.why;
    EXPECT_FALSE(got.why.empty()) << c.why;
    // The sysop who named a console and does not get it is told, in one line.
    bool named = c.facts.setting == "tty" || c.facts.setting.find('/') != std::string::npos;
    EXPECT_EQ(!got.notice.empty(), named && got.kind == K::None) << c.why << ": " << got.notice;
    EXPECT_EQ(got.notice.find('\n'), std::string::npos) << c.why;
  }
}

// Only a local run's console is the only way in, so only there does the
// terminal going away end the run.
TEST(ChooseConsole, TheTerminalGoingAwayEndsOnlyALocalRun) {
  EXPECT_TRUE(ChooseConsole(AtTerminal()).endsRunWhenGone);
  ConsoleFacts board = AtTerminal();
  board.localRun = false;
  board.setting = "/dev/pts/7";
  board.settingTerminal = "/dev/pts/7";
  ConsoleChoice choice = ChooseConsole(board);
  EXPECT_EQ(choice.kind, ConsoleChoice::Path);
  EXPECT_FALSE(choice.endsRunWhenGone) << "a board's run with a caller on a line goes on headless";
}

// The gathering ChooseConsole knows a terminal by its device, however it is
// named: a caller's pty passed as a descriptor, or reached through a link,
// is refused as the console.
TEST(ChooseConsole, FindsTheCallersTerminalBehindOtherNames) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string pts = ptsname(master);
  int slave = open(pts.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::string link = ::testing::TempDir() + "console_link_" + std::to_string(getpid());
  unlink(link.c_str());
  ASSERT_EQ(symlink(pts.c_str(), link.c_str()), 0);

  EXPECT_EQ(ChooseConsole(pts.c_str(), false, {"tcp:board:2323"}).kind, ConsoleChoice::Path);
  EXPECT_EQ(ChooseConsole(pts.c_str(), false, {"fd:" + std::to_string(slave)}).kind, ConsoleChoice::None);
  EXPECT_EQ(ChooseConsole(link.c_str(), false, {pts + ",raw"}).kind, ConsoleChoice::None);
  EXPECT_EQ(ChooseConsole(nullptr, false, {}).kind, ConsoleChoice::None) << "unset, not local";

  unlink(link.c_str());
  close(slave);
  close(master);
}

// A board starts the door in a new session on the caller's pty, which is then
// the door's controlling terminal and its stdio line. Every name that reaches
// that pty (/dev/tty above all, whose own device number is always 5:0) is
// refused as the console; the same names with the caller elsewhere are the
// sysop's terminal and stay usable.
TEST(ChooseConsole, NamesThatReachTheCallersPtyAreRefused) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string pts = ptsname(master);
  std::string link = ::testing::TempDir() + "console_tty_link_" + std::to_string(getpid());
  unlink(link.c_str());
  ASSERT_EQ(symlink("/dev/tty", link.c_str()), 0);

  const struct {
    const char* setting;
    std::vector<std::string> lines;
    ConsoleChoice::Kind kind;
  } cases[] = {
      {"/dev/tty", {"stdio"}, ConsoleChoice::None},
      {"/dev/tty", {"stdio,telnet"}, ConsoleChoice::None},
      {"/dev/stdin", {"stdio"}, ConsoleChoice::None},
      {"/proc/self/fd/1", {"stdio"}, ConsoleChoice::None},
      {"/dev/fd/0", {"stdio"}, ConsoleChoice::None},
      {link.c_str(), {"stdio"}, ConsoleChoice::None},
      {"tty", {"stdio"}, ConsoleChoice::None},
      // The caller's pty passed as an inherited descriptor opened by the
      // indirect name: its terminal is still known.
      {"/dev/tty", {"fd:7"}, ConsoleChoice::None},
      {pts.c_str(), {"fd:7"}, ConsoleChoice::None},
      {"tty", {"fd:7"}, ConsoleChoice::None},
      // A line given as /dev/tty is the controlling terminal too.
      {"tty", {"/dev/tty"}, ConsoleChoice::None},
      {pts.c_str(), {"/dev/tty,raw"}, ConsoleChoice::None},
      // The caller on a socket: the controlling terminal is the sysop's.
      {"/dev/tty", {"tcp:board:2323"}, ConsoleChoice::Path},
      {"tty", {"tcp:board:2323"}, ConsoleChoice::ControllingTty},
  };
  for (const auto& c : cases) {
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A session of its own whose controlling terminal is the pty, on
      // stdin and stdout; fd 7 is the pty again, through /dev/tty.
      setsid();
      int slave = open(pts.c_str(), O_RDWR);
      dup2(slave, 0);
      dup2(slave, 1);
      int again = open("/dev/tty", O_RDWR | O_NOCTTY);
      if (slave < 0 || again < 0 || dup2(again, 7) < 0) _exit(99);
      ConsoleChoice got = ChooseConsole(c.setting, false, c.lines);
      std::string answer = std::to_string(int(got.kind)) + " " + got.why + "|" + got.notice;
      _exit(write(result[1], answer.data(), answer.size()) < 0 ? 98 : 0);
    }
    close(result[1]);
    char buffer[512];
    ssize_t n = read(result[0], buffer, sizeof buffer);
    close(result[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.setting << " status " << status;
    std::string answer(buffer, n > 0 ? size_t(n) : 0);
    std::string context = std::string(c.setting) + " with line " + c.lines[0] + ": " + answer;
    EXPECT_EQ(answer.substr(0, answer.find(' ')), std::to_string(int(c.kind))) << context;
    if (c.kind == ConsoleChoice::None) {
      EXPECT_NE(answer.find('|') + 1, answer.size()) << "no notice: " << context;
    }
  }
  unlink(link.c_str());
  close(master);
}

TEST(ConsoleLayout, SmallTerminalsShowWhatFitsAndANote) {
  const struct {
    int rows, columns;
    int textRows, textColumns, firstRow, textTop, noteRow;
  } cases[] = {
      {25, 80, 25, 80, 0, 0, -1},  // exactly fits
      {50, 132, 25, 80, 0, 0, -1}, // larger
      // The common 80x24 terminal: the note on top, then screen rows 3 to 25,
      // so the status rows and the latest lines stay in view.
      {24, 80, 23, 80, 2, 1, 0},
      {40, 60, 25, 60, 0, 0, 25},  // narrow but tall: the note goes below the screen
      {1, 10, 0, 10, 25, 1, 0},    // a single line holds only the note
  };
  for (const auto& c : cases) {
    ConsoleLayout l = LayoutFor(c.rows, c.columns);
    std::string size = std::to_string(c.rows) + "x" + std::to_string(c.columns);
    EXPECT_EQ(l.textRows, c.textRows) << size;
    EXPECT_EQ(l.textColumns, c.textColumns) << size;
    EXPECT_EQ(l.firstRow, c.firstRow) << size;
    EXPECT_EQ(l.textTop, c.textTop) << size;
    EXPECT_EQ(l.noteRow, c.noteRow) << size;
  }
}

}  // namespace
