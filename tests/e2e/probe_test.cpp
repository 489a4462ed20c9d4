// `quillpost --probe` started as boards start the door: each hand-off set up
// as a board leaves it, the report read where the probe sends it (the
// caller's pty or socket, or standard error when there is no caller), a key
// typed where there is a caller. Each report names what was set up; the drop
// file is byte for byte as the board wrote it, a pty is left in the mode it
// was found in, and the exit code is 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/files.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(30);  // generous: a loaded CI machine

// A DOOR.SYS of 52 lines as WWIV writes it on Linux (LF), port on line 1.
std::string DoorSys(const std::string& port) {
  std::string text = port + "\n38400\n8\n7\n38400\nY\nN\nY\nY\nJOHN Q PUBLIC\nSPRINGFIELD\n"
                     "555-0100\n555-0101\nSECRET\n20\n12\n01/01/27\n3600\n60\nGR\n24\nN\n1\n1\n"
                     "12/31/99\n12\nZ\n0\n0\n0\n9999\n";
  for (int n = 32; n <= 52; ++n) text += "\n";
  return text;
}

// "%d" is the inherited descriptor.
std::string Door32Sys() {
  return "2\r\n%d"
         "\r\n115200\r\nThe Quill Board v1\r\n12\r\nJane Caller\r\nJC\r\n20\r\n45\r\n1\r\n4\r\n";
}

enum class Handoff { CookedPty, SocketPair, NullStdin };

struct Case {
  const char* name;
  Handoff handoff;
  const char* dropName;
  std::string dropBytes;  // "%d" stands for the inherited descriptor
  std::vector<std::string> reported;  // in what the probe shows (caller or stderr)
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ProbeHandoff : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillpost-probe-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {caller, errors, slave}) {
      if (fd >= 0) close(fd);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Starts `quillpost --probe door.cfg` in dir with stdio as standard input
  // and output (-1: /dev/null) and `inherited` left open across the exec.
  void Spawn(int stdio, int inherited) {
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("QUILLPOST_", 0) != 0) envText.push_back(*e);
    }
    envText.push_back("QUILLPOST_ATTACH=none");
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      int null = open("/dev/null", O_RDWR);
      dup2(stdio >= 0 ? stdio : null, 0);
      dup2(stdio >= 0 ? stdio : null, 1);
      dup2(err[1], 2);
      if (inherited >= 0) fcntl(inherited, F_SETFD, 0);
      setsid();  // no controlling terminal but the board's pty, as a board's child has
      if (stdio >= 0 && isatty(stdio)) ioctl(0, TIOCSCTTY, 0);
      std::vector<char*> argv{const_cast<char*>(QUILLPOST_BINARY), const_cast<char*>("--probe"),
                              const_cast<char*>("door.cfg"), nullptr};
      std::vector<char*> envp;
      for (std::string& e : envText) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(QUILLPOST_BINARY, argv.data(), envp.data());
      _exit(127);
    }
    close(err[1]);
    errors = err[0];
  }

  void Pump(int timeoutMs) {
    pollfd p[2] = {{caller, POLLIN, 0}, {errors, POLLIN, 0}};
    if (poll(p, 2, timeoutMs) <= 0) return;
    char buffer[4096];
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      ssize_t got = read(p[i].fd, buffer, sizeof buffer);  // EIO: the pty's door side closed
      if (got > 0) (i == 0 ? seen : stderrText).append(buffer, static_cast<std::size_t>(got)), any = true;
    }
    if (!any) usleep(20000);
  }

  bool WaitForText(const std::string& text) {
    auto until = Clock::now() + kPatience;
    while (Clock::now() < until && seen.find(text) == std::string::npos) Pump(100);
    return seen.find(text) != std::string::npos;
  }

  int WaitForExit() {
    auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        for (int i = 0; i < 5; ++i) Pump(20);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      Pump(50);
    }
    return -1;
  }

  std::string dir;
  pid_t pid = -1;
  int caller = -1, errors = -1, slave = -1;
  std::string seen, stderrText;
};

TEST_P(ProbeHandoff, ReportsWhatWasSetUpChangesNothingAndEndsWithZero) {
  const Case& c = GetParam();
  int stdio = -1, inherited = -1;
  termios cooked{};
  if (c.handoff == Handoff::CookedPty) {
    // As Synchronet's forkpty leaves it: cooked, echo, ISTRIP, CR to LF.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(tcgetattr(slave, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO;
    cooked.c_iflag |= ISTRIP | ICRNL;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &cooked), 0);
    caller = master;
    stdio = slave;
  } else if (c.handoff == Handoff::SocketPair) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    caller = pair[0];
    inherited = pair[1];
  } else {
    int none[2];  // nobody on the caller's side: the report is on stderr alone
    ASSERT_EQ(pipe2(none, O_CLOEXEC), 0);
    close(none[1]);
    caller = none[0];
  }
  auto filled = [inherited](std::string text) {
    if (std::size_t at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(inherited));
    return text;
  };
  const std::string drop = filled(c.dropBytes);
  const std::string dropPath = dir + "/" + c.dropName;
  std::ofstream(dropPath, std::ios::binary) << drop;
  std::ofstream(dir + "/door.cfg") << dropPath << "\nThe Quill Board\nSam\nSysop\n";

  Spawn(stdio, inherited);
  if (inherited >= 0) close(inherited);
  if (c.handoff != Handoff::NullStdin) {
    ASSERT_TRUE(WaitForText("Press a key")) << "stderr: " << stderrText << "\nseen: " << seen;
    ASSERT_EQ(write(caller, "x", 1), 1);
  }
  EXPECT_EQ(WaitForExit(), 0) << stderrText;

  // The caller's screen with its folded rows joined again.
  std::string report = c.handoff == Handoff::NullStdin ? stderrText : seen;
  for (std::size_t at; (at = report.find("\r\n  ")) != std::string::npos;) report.replace(at, 4, " ");
  for (const std::string& expected : c.reported) {
    const std::string text = filled(expected);
    EXPECT_NE(report.find(text), std::string::npos) << "\"" << text << "\" in:\n" << report;
  }
  if (c.handoff != Handoff::NullStdin) {
    // The caller's screen: CR LF line ends, no row wider than 79 columns, one screen.
    std::size_t rows = 0, start = 0;
    for (std::size_t at; (at = seen.find("\r\n", start)) != std::string::npos; start = at + 2, ++rows) {
      EXPECT_LE(at - start, 79u) << seen.substr(start, at - start);
    }
    EXPECT_LE(rows, 25u) << seen;
    EXPECT_EQ(seen.find('\n'), seen.find("\r\n") + 1) << "a bare LF: " << seen;
  }
  // Standard error holds the same report, unless it is the caller's screen.
  EXPECT_NE(stderrText.find("quillpost: drop file: kind"), std::string::npos) << stderrText;
  EXPECT_EQ(ReadFile(dropPath), drop) << "the drop file is the board's, byte for byte";
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
  EXPECT_EQ(left.size(), 2u) << "no file made beside the board's";
  if (c.handoff == Handoff::CookedPty) {
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), cooked.c_lflag & (ICANON | ECHO)) << "the pty put back";
    EXPECT_EQ(after.c_iflag & (ISTRIP | ICRNL), cooked.c_iflag & (ISTRIP | ICRNL)) << "the pty put back";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, ProbeHandoff,
    ::testing::Values(
        // Synchronet's Standard I/O with "Lowercase Filename": the pty as forkpty
        // leaves it, the name in lower case.
        Case{"CookedPtyLowerCaseDoorSys", Handoff::CookedPty, "door.sys", DoorSys("COM1:"),
             {"stdin: pty /dev/pts/", "cooked, echo, ISTRIP, CR->LF in", "the controlling terminal",
              "stdout: the same terminal as stdin", "stderr: a pipe", "door.sys", "kind DOORSYS (from its name)",
              "52 lines, line ends LF", "caller \"JOHN Q PUBLIC\", speed 38400, port COM1, 60 minutes left",
              "node 7 (the drop file's)", "line: COM1 = stdio", "the door would start"}},
        // Synchronet's Socket I/O: the caller on an inherited socket that line 2 names.
        Case{"SocketPairNamedByDoor32Sys", Handoff::SocketPair, "door32.sys", Door32Sys(),
             {"stdin: /dev/null", "Unix socket, peer unnamed (a socket pair)", "kind DOOR32",
              "comm type 2, handle %d", "Jane Caller", "node 4 (the drop file's)", "45 minutes left",
              "line: COM1 = fd:%d", "the door would start"}},
        // A timed event or a bad set-up: nobody on standard input, a local mark.
        Case{"DevNullStdinLocalMark", Handoff::NullStdin, "DOOR.SYS", DoorSys("COM0:"),
             {"stdin: /dev/null", "port a local mark", "JOHN Q PUBLIC", "60 minutes left",
              "the local mark with no line: a local call"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
