// The real binary started as today's boards start a native door with a
// DOOR32.SYS: the caller's socket inherited and named in the file, or no
// handle (-1) with the caller on the pty that is the door's standard input
// and output. The caller views the requests and quits; the door ends with 0
// and leaves the file as the board wrote it. With no handle and nothing on
// standard input and output the start stops with one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/door_env.h"
#include "tests/support/files.h"


namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(30);  // generous: a loaded CI machine

std::string Door32Sys(int handle) {
  return "2\r\n" + std::to_string(handle) +
         "\r\n115200\r\nThe Quill Board v1\r\n12\r\nJohn Q Public\r\nJQP\r\n20\r\n45\r\n1\r\n3\r\n";
}

class Door32Door : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillpost-door32-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    std::ofstream(dir + "/door.cfg") << dir << "/door32.sys\nThe Quill Board\nSam\nSysop\n";
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {caller, errors}) {
      if (fd >= 0) close(fd);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Starts the door in dir on a handle-less environment but for env, with
  // stdio (or /dev/null) as its standard input and output and `inherited`
  // left open across the exec.
  void Spawn(int stdio, int inherited, const std::map<std::string, std::string>& env) {
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> settings{"QUILLPOST_CONSOLE=none"};
    for (const auto& [name, value] : env) settings.push_back(name + "=" + value);
    std::vector<std::string> envText = DoorEnvironment(settings);
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      int null = open("/dev/null", O_RDWR);
      dup2(stdio >= 0 ? stdio : null, 0);
      dup2(stdio >= 0 ? stdio : null, 1);
      dup2(err[1], 2);
      if (inherited >= 0) fcntl(inherited, F_SETFD, 0);
      std::vector<char*> argv{const_cast<char*>(QUILLPOST_BINARY), const_cast<char*>("door.cfg"),
                              nullptr};
      std::vector<char*> envp;
      for (std::string& e : envText) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(QUILLPOST_BINARY, argv.data(), envp.data());
      _exit(127);
    }
    close(err[1]);
    errors = err[0];
  }

  // Takes what the caller's side and standard error have, waiting up to
  // timeoutMs for something.
  void Pump(int timeoutMs) {
    pollfd p[2] = {{caller, POLLIN, 0}, {errors, POLLIN, 0}};
    if (poll(p, 2, timeoutMs) <= 0) return;
    char buffer[4096];
    bool any = false;
    if (p[0].revents) {
      ssize_t got = read(caller, buffer, sizeof buffer);  // EIO: the pty's door side closed
      if (got > 0) seen.append(buffer, static_cast<std::size_t>(got)), any = true;
    }
    if (p[1].revents) {
      ssize_t got = read(errors, buffer, sizeof buffer);
      if (got > 0) stderrText.append(buffer, static_cast<std::size_t>(got)), any = true;
    }
    if (!any) usleep(20000);  // both at their end: nothing more will come
  }

  bool WaitForText(const std::string& text) {
    auto until = Clock::now() + kPatience;
    while (Clock::now() < until && seen.find(text) == std::string::npos) Pump(100);
    return seen.find(text) != std::string::npos;
  }

  // The exit code once the door has ended (-1 when it did not in time).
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

  void Type(const std::string& keys) {
    ASSERT_EQ(write(caller, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // The caller's visit: the menu under the board's name, the requests viewed
  // (none yet), quit; the goodbye names the caller from the file.
  void PlayThroughToQuit() {
    ASSERT_TRUE(WaitForText("Command (A,V,M,P,Q)")) << "stderr: " << stderrText << "\nseen: " << seen;
    EXPECT_NE(seen.find("The Quill Board"), std::string::npos);
    opening = seen;
    Type("V\r");
    ASSERT_TRUE(WaitForText("No Requests Available")) << seen;
    ASSERT_TRUE(WaitForText("to continue:")) << seen;
    seen.clear();
    Type("\r");
    ASSERT_TRUE(WaitForText("Command (A,V,M,P,Q)")) << seen;
    Type("Q\r");
    ASSERT_TRUE(WaitForText("Talk to you later")) << seen;
    EXPECT_EQ(WaitForExit(), 0) << "stderr: " << stderrText;
    EXPECT_NE(seen.find("John"), std::string::npos) << "the caller's name from the file: " << seen;
  }

  std::string dir, seen, stderrText;
  std::string opening;  // what the caller saw up to the first menu
  pid_t pid = -1;
  int caller = -1, errors = -1;
};

TEST_F(Door32Door, TheCallersSocketNamedInTheFile) {
  for (const char* sysop : {"", ",telnet"}) {
    SCOPED_TRACE(std::string("QUILLPOST_COM1=") + sysop);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    caller = pair[0];
    std::string board = Door32Sys(pair[1]);
    std::ofstream(dir + "/door32.sys", std::ios::binary) << board;
    std::map<std::string, std::string> env;
    if (*sysop) env["QUILLPOST_COM1"] = sysop;
    Spawn(-1, pair[1], env);
    close(pair[1]);
    PlayThroughToQuit();
    if (HasFatalFailure()) return;
    EXPECT_EQ(stderrText.rfind("quillpost: visit ended: John Q Public on node 3, quit, ", 0), 0u) << stderrText;
    EXPECT_NE(stderrText.find(" used, DOOR32.SYS, nothing to write back\n"), std::string::npos) << stderrText;
    EXPECT_EQ(std::count(stderrText.begin(), stderrText.end(), '\n'), 1) << "only the visit's summary";
    EXPECT_EQ(opening.find('\xFF') != std::string::npos, *sysop != '\0')
        << "telnet (IAC) on the socket only when the sysop adds it";
    EXPECT_EQ(ReadFile(dir + "/door32.sys"), board) << "nothing is written back";
    close(caller);
    close(errors);
    caller = errors = -1;
    seen.clear();
    stderrText.clear();
  }
}

TEST_F(Door32Door, NoHandleAndTheCallerOnThePty) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  caller = master;
  std::ofstream(dir + "/door32.sys", std::ios::binary) << Door32Sys(-1);
  Spawn(slave, -1, {});
  close(slave);
  PlayThroughToQuit();
  EXPECT_EQ(stderrText.rfind("quillpost: " + dir +
                                 "/door32.sys line 2: handle -1 is no descriptor, not the connected "
                                 "socket comm type 2 asks for; the caller is taken on standard input "
                                 "and output\nquillpost: visit ended: ",
                             0),
            0u)
      << "the fallback's line, then the visit's summary: " << stderrText;
}

TEST_F(Door32Door, NoHandleAndNothingOnStandardInputAndOutputStopsTheStart) {
  std::ofstream(dir + "/door32.sys", std::ios::binary) << Door32Sys(-1);
  Spawn(-1, -1, {});
  EXPECT_EQ(WaitForExit(), 1);
  EXPECT_EQ(stderrText, "quillpost: " + dir +
                            "/door32.sys line 2: handle -1 is no descriptor, not the connected "
                            "socket comm type 2 asks for, and standard input and output are no "
                            "socket or terminal to serve the caller on instead\n");
}

}  // namespace
