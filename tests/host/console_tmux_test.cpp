// The console on a real terminal: a detached tmux pane of 80 x 25 whose own
// program sleeps, so the console has the pane's terminal to itself.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/console.h"
#include "machine/bios_data.h"
#include "machine/machine.h"
#include "tests/support/manual_machine.h"
#include "tests/support/command.h"

namespace {

std::string Shell(const std::string& command) { return RunCommand(command); }

bool WaitFor(const std::function<bool()>& done, double seconds = 5) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

void PutText(int row, int column, const std::string& text, uint8_t attr,
             uint16_t segment = kColorVideoSegment) {
  for (size_t i = 0; i < text.size(); ++i) {
    uint16_t offset = uint16_t((row * kTextColumns + column + int(i)) * 2);
    PokeByte(segment, offset, uint8_t(text[i]));
    PokeByte(segment, uint16_t(offset + 1), attr);
  }
}

void ClearScreen() {
  for (int i = 0; i < kTextColumns * kTextRows; ++i) PokeWord(kColorVideoSegment, uint16_t(i * 2), 0x0720);
}

std::vector<uint16_t> TakeKeys() {
  std::vector<uint16_t> keys;
  for (;;) {
    Registers r;
    r.setAh(0x01);
    Int86(0x16, r);
    if (r.zero) return keys;
    r = Registers{};
    r.setAh(0x00);
    Int86(0x16, r);
    keys.push_back(r.ax);
  }
}

class ConsoleThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    socket_ = "qp-console-" + std::to_string(getpid()) + "-" + std::to_string(++counter_);
    tmux_ = "tmux -L " + socket_ + " -f /dev/null ";
    ASSERT_EQ(std::system((tmux_ + "new-session -d -x 80 -y 25 'sleep 600'").c_str()), 0);
    tty_ = Shell(tmux_ + "display -p '#{pane_tty}'");
    while (!tty_.empty() && (tty_.back() == '\n' || tty_.back() == '\r')) tty_.pop_back();
    ASSERT_FALSE(tty_.empty());
    const char* term = std::getenv("TERM");
    savedTerm_ = term ? term : "";
    setenv("TERM", "xterm-256color", 1);
  }
  void TearDown() override {
    if (socket_.empty()) return;
    ConsoleStop();  // before the machine goes: the console reads its memory
    machine_.reset();
    std::system((tmux_ + "kill-server >/dev/null 2>&1").c_str());
    if (savedTerm_.empty()) unsetenv("TERM");
    else setenv("TERM", savedTerm_.c_str(), 1);
  }

  std::string Capture(bool escapes) { return Shell(tmux_ + "capture-pane -p" + (escapes ? " -e" : "")); }
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    std::string all = Capture(false), line;
    for (char ch : all) {
      if (ch == '\n') rows.push_back(line), line.clear();
      else line += ch;
    }
    if (!line.empty()) rows.push_back(line);
    return rows;
  }
  std::string Row(int n) {
    std::vector<std::string> rows = Rows();
    return n < int(rows.size()) ? rows[n] : "";
  }
  std::string Cursor() { return Shell(tmux_ + "display -p '#{cursor_x},#{cursor_y},#{cursor_flag}'"); }
  void Keys(const std::string& keys) { std::system((tmux_ + "send-keys " + keys).c_str()); }

  bool Start() {
    std::string error;
    bool ok = ConsoleStart({ConsoleChoice::Path, tty_, "test"}, error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  std::optional<ManualMachine> machine_;
  static inline int counter_ = 0;
  std::string socket_, tmux_, tty_, savedTerm_;
};

TEST_F(ConsoleThreaded, DrawsTextColoursAndCursor) {
  machine_.emplace();
  ClearScreen();
  PutText(0, 0, "Hello", 0x1E);                    // yellow on blue
  PutText(2, 5, "\x01\xC4\xDB\xE3", 0x0C);          // smiling face, line, block, pi in light red
  PutText(3, 0, "Blink", 0x87);                     // blinking light grey
  PutText(24, 75, "End", 0x02);                     // the last row, up to the corner
  PokeByte(kBiosSegment, kBdaCursorPos, 10);        // column
  PokeByte(kBiosSegment, kBdaCursorPos + 1, 5);     // row
  ASSERT_TRUE(Start());

  ASSERT_TRUE(WaitFor([&] { return Row(0).rfind("Hello", 0) == 0; })) << Capture(false);
  EXPECT_EQ(Row(2), "     \u263A\u2500\u2588\u03C0");
  EXPECT_EQ(Row(24), std::string(75, ' ') + "End");
  std::string colours = Capture(true);
  EXPECT_NE(colours.find("\x1b[93m\x1b[44mHello"), std::string::npos) << colours;
  EXPECT_NE(colours.find("\x1b[91m"), std::string::npos) << "light red" << colours;
  EXPECT_NE(colours.find("\x1b[5m\x1b[37mBlink"), std::string::npos) << "blink, explicit grey on black"
                                                                           << colours;
  EXPECT_NE(colours.find("\x1b[32mEnd"), std::string::npos) << "green" << colours;
  EXPECT_TRUE(WaitFor([&] { return Cursor() == "10,5,1\n"; })) << Cursor();

  // A later change shows too, once the burst of writes ends as a window
  // write ends it, by moving the cursor; the cursor follows the BIOS and
  // hides when the shape's bit 5 is set.
  PutText(0, 0, "World", 0x1E);
  Registers r;
  r.setAh(0x02);  // set cursor position: row DH, column DL
  r.setDh(7);
  r.setDl(3);
  Int86(0x10, r);
  EXPECT_TRUE(WaitFor([&] { return Row(0).rfind("World", 0) == 0; })) << Capture(false);
  EXPECT_TRUE(WaitFor([&] { return Cursor() == "3,7,1\n"; })) << Cursor();
  r = Registers{};
  r.setAh(0x01);  // cursor shape: CH bit 5 hides it
  r.cx = 0x2000;
  Int86(0x10, r);
  EXPECT_TRUE(WaitFor([&] { return Cursor() == "3,7,0\n"; })) << Cursor();
}

// A monochrome machine (equipment bits 4-5 = 11b) keeps its text at B000h;
// the colour adapter's memory at B800h is not what it shows.
TEST_F(ConsoleThreaded, MonochromeMachineShowsB000) {
  ManualMachineOptions options;
  options.adapter = VideoAdapter::Mda;
  machine_.emplace(options);
  ASSERT_EQ(PeekWord(kBiosSegment, kBdaEquipment) & kEquipVideoMask, kEquipVideoMono);
  PutText(0, 0, "Mono", 0x07, kMonoVideoSegment);
  PutText(1, 0, "Colour", 0x07, kColorVideoSegment);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitFor([&] { return Row(0).rfind("Mono", 0) == 0; })) << Capture(false);
  EXPECT_EQ(Row(1), "");
}

TEST_F(ConsoleThreaded, TerminalKeysReachTheKeyboardQueue) {
  machine_.emplace();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitFor([&] { return Cursor().rfind("0,0,1", 0) == 0; })) << "console drawing";
  Keys("F1 M-x M-n a Enter BSpace Up F10 F8");
  Keys("-l \"\u00e9\"");
  Keys("Escape");
  const std::vector<uint16_t> want = {0x3B00, 0x2D00, 0x3100, 0x1E61, 0x1C0D, 0x0E08,
                                      0x4800, 0x4400, 0x4200, 0x0082, 0x011B};
  std::vector<uint16_t> got;
  WaitFor([&] {
    for (uint16_t k : TakeKeys()) got.push_back(k);
    return got.size() >= want.size();
  });
  EXPECT_EQ(got, want);
}

TEST_F(ConsoleThreaded, SmallTerminalShowsWhatFitsAndSaysSo) {
  machine_.emplace();
  ClearScreen();
  PutText(0, 0, std::string(60, 'a') + std::string(20, 'b'), 0x07);
  PutText(18, 0, "row 19", 0x07);
  PutText(19, 0, "row 20", 0x07);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitFor([&] { return Row(19).rfind("row 20", 0) == 0; })) << Capture(false);

  // 20 rows: the note on the first line, then screen rows 7 to 25 (the
  // bottom of the screen, where the status rows are).
  std::system((tmux_ + "resize-window -x 60 -y 20").c_str());
  ASSERT_TRUE(WaitFor([&] { return Row(0).rfind("Terminal 60x20 is smaller than 80x25", 0) == 0; }))
      << Capture(false);
  EXPECT_EQ(Row(13), "row 19");
  EXPECT_EQ(Row(14), "row 20");

  std::system((tmux_ + "resize-window -x 80 -y 25").c_str());
  EXPECT_TRUE(WaitFor([&] { return Row(19).rfind("row 20", 0) == 0; })) << Capture(false);
  EXPECT_EQ(Row(0), std::string(60, 'a') + std::string(20, 'b'));
}

// Standard error on the console's terminal (a trace, a message): its line
// end still returns the carriage while the console runs the terminal raw.
TEST_F(ConsoleThreaded, ALineWrittenBesideTheConsoleStartsAtTheLeftEdge) {
  machine_.emplace();
  ClearScreen();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitFor([&] { return Cursor().rfind("0,0,1", 0) == 0; })) << "console drawing";
  int fd = open(tty_.c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "one\ntwo\n", 8), 8);
  close(fd);
  EXPECT_TRUE(WaitFor([&] { return Row(0) == "one" && Row(1) == "two"; })) << Capture(false);
}

// The terminal's modes that the console changes, as a comparable text.
std::string Modes(const std::string& tty) {
  int fd = open(tty.c_str(), O_RDWR | O_NOCTTY);
  termios t{};
  tcgetattr(fd, &t);
  close(fd);
  return "lflag " + std::to_string(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) + " iflag " +
         std::to_string(t.c_iflag & (IXON | ICRNL)) + " oflag " + std::to_string(t.c_oflag & OPOST);
}

TEST_F(ConsoleThreaded, StopPutsTheTerminalBack) {
  std::string before = Modes(tty_);
  machine_.emplace();
  PutText(0, 0, "Hello", 0x07);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitFor([&] { return Row(0).rfind("Hello", 0) == 0; }));
  EXPECT_NE(Modes(tty_), before) << "the console runs the terminal raw";
  ConsoleStop();
  EXPECT_EQ(Modes(tty_), before);
  // The alternate screen is left, and the last screen is printed on the
  // terminal's own screen so the door's last lines stay in view.
  EXPECT_TRUE(WaitFor([&] { return Row(0) == "Hello" && Row(1).empty(); }))
      << "the last screen stays: " << Capture(false);
  ConsoleRestoreTerminal();  // twice is harmless
  ConsoleStop();
  EXPECT_EQ(Modes(tty_), before);
}

// Ends of the process that bypass ConsoleStop: the terminal is put back
// all the same, and a signal still ends the process by that signal.
// (SIGHUP and SIGTERM do not end the program: they are the caller's
// hang-up, see hangup_test.cpp.)
TEST_F(ConsoleThreaded, EveryEndPutsTheTerminalBack) {
  const struct {
    const char* what;
    std::function<void()> end;
    int signal, exitCode;
  } ends[] = {
      {"SIGINT", [] { kill(getpid(), SIGINT); }, SIGINT, 0},
      {"SIGQUIT", [] { raise(SIGQUIT); }, SIGQUIT, 0},
      {"SIGABRT", [] { std::abort(); }, SIGABRT, 0},
      {"SIGUSR1", [] { raise(SIGUSR1); }, SIGUSR1, 0},
      {"SIGUSR2", [] { raise(SIGUSR2); }, SIGUSR2, 0},
      {"exit", [] { std::exit(3); }, 0, 3},
  };
  std::string before = Modes(tty_);
  for (const auto& e : ends) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT and SIGABRT would dump one
      ManualMachine machine;
      PutText(0, 0, "Hello", 0x07);
      std::string error;
      if (!ConsoleStart({ConsoleChoice::Path, tty_, "test"}, error)) _exit(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      e.end();
      _exit(101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (e.signal) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == e.signal) << e.what << " status " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == e.exitCode) << e.what << " status " << status;
    }
    EXPECT_EQ(Modes(tty_), before) << e.what;
    // A signal puts the terminal back only (no time to print); an exit that
    // runs the exit routines also leaves the last screen in view.
    std::string firstRow = e.signal ? "" : "Hello";
    EXPECT_TRUE(WaitFor([&] { return Row(0) == firstRow; }, 2)) << e.what << ": " << Capture(false);
  }
}

// The sysop's terminal goes away (its tmux pane is closed) under a console
// started in a child process, as the only way in or not. Returns the child's
// exit code: 10 when the hang-up was asked for, 11 when it was not within
// wait seconds; the console is stopped before the child ends.
int ExitAfterTerminalGone(const std::string& tmux, const std::string& tty, bool onlyWayIn, double wait) {
  int ready[2], gone[2];
  if (pipe(ready) != 0 || pipe(gone) != 0) return -1;
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    ManualMachine machine;
    PutText(0, 0, "Hello", 0x07);
    std::string error;
    ConsoleChoice choice{ConsoleChoice::Path, tty, "test"};
    choice.endsRunWhenGone = onlyWayIn;
    if (!ConsoleStart(choice, error)) _exit(100);
    char byte = 'r';
    if (write(ready[1], &byte, 1) != 1 || read(gone[0], &byte, 1) != 1) _exit(101);
    // The door goes on writing and idling meanwhile, and never waits on
    // the console.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    for (int i = 0; !HangupRequested() && std::chrono::steady_clock::now() < until; ++i) {
      PutText(1, 0, std::to_string(i), 0x07);
      Idle();
    }
    bool asked = HangupRequested();
    ConsoleStop();
    _exit(asked ? 10 : 11);
  }
  close(ready[1]);
  close(gone[0]);
  char byte;
  bool started = read(ready[0], &byte, 1) == 1;
  if (started) {
    std::system((tmux + "kill-server >/dev/null 2>&1").c_str());
    [[maybe_unused]] ssize_t n = write(gone[1], "g", 1);
  }
  close(ready[0]);
  close(gone[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -status;
}

// A LOCAL run's console is the only way in: its terminal gone, the run ends
// as a lost carrier does (the hang-up request), with no signal to tell of it.
TEST_F(ConsoleThreaded, TerminalGoneEndsARunItIsTheOnlyWayInto) {
  EXPECT_EQ(ExitAfterTerminalGone(tmux_, tty_, true, 10), 10);
}

// A door that serves a caller on a line goes on headless: nothing asks for
// the hang-up, the door is not held up, and the console still stops.
TEST_F(ConsoleThreaded, TerminalGoneLeavesALineServedDoorHeadless) {
  EXPECT_EQ(ExitAfterTerminalGone(tmux_, tty_, false, 1), 11);
}

}  // namespace
