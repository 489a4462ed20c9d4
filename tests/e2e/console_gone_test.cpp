// The real binary whose console is a terminal that goes away (a tmux window
// closed while the door runs on it). The door is started from the test, in a
// session of its own, so that no hang-up signal tells it: the console alone
// sees its terminal gone. A LOCAL run, where the console is the only way in,
// then ends as after a lost carrier; a door serving a caller on a line goes
// on headless.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/door_process.h"
#include "tests/support/tmux_session.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(30);  // generous: a loaded CI machine

struct Door {
  pid_t pid = -1;
  int errors = -1;  // the door's standard error
  std::string stderrText;

  // The exit code once the door has ended, -1 if it did not in time.
  int WaitForExit(std::chrono::milliseconds patience = kPatience) {
    auto until = Clock::now() + patience;
    while (Clock::now() < until) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        Drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  bool Running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
  void Drain() {
    char buffer[4096];
    ssize_t n;
    while (errors >= 0 && (n = read(errors, buffer, sizeof buffer)) > 0) stderrText.append(buffer, size_t(n));
  }
  ~Door() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (errors >= 0) close(errors);
  }
};

// Starts the binary in dir, in a new session without a controlling terminal
// and with SIGHUP ignored (as under a parent that takes it), standard input
// and output on /dev/null.
void Spawn(Door& door, const std::string& dir, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env) {
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    signal(SIGHUP, SIG_IGN);
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    setenv("TERM", "xterm-256color", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    std::vector<char*> argv{const_cast<char*>(QUILLPOST_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QUILLPOST_BINARY, argv.data());
    _exit(127);
  }
  close(err[1]);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  door.pid = pid;
  door.errors = err[0];
}

class ConsoleGone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(tmux.Start("sleep 3600", dir, {}));
    console = tmux.PaneTerminal();
    ASSERT_FALSE(console.empty());
  }

  void CopyExample(const std::string& example, const std::vector<std::string>& files) {
    for (const std::string& f : files) {
      std::filesystem::copy_file(std::string(QUILLPOST_SOURCE_DIR) + "/examples/" + example + "/" + f,
                                 dir + "/" + f, std::filesystem::copy_options::overwrite_existing);
    }
  }

  TempDir scratch{"e2e"};
  std::string dir = scratch.path, console;
  TmuxSession tmux;
};

TEST_F(ConsoleGone, ALocalRunEndsAsOnALostCarrier) {
  std::filesystem::copy_file(std::string(QUILLPOST_SOURCE_DIR) + "/examples/door.cfg", dir + "/door.cfg");
  Door door;
  Spawn(door, dir, {"door.cfg", "LOCAL"}, {{"QUILLPOST_CONSOLE", console}});
  ASSERT_TRUE(tmux.WaitForText("Please enter your full complete name?")) << tmux.Screen();
  auto closed = Clock::now();
  tmux.Kill();
  EXPECT_EQ(door.WaitForExit(), 0) << "stderr: " << door.stderrText;
  // The carrier-loss path ends the program within a second; the bound here
  // only keeps a door that waits for ever from passing.
  EXPECT_LT(Clock::now() - closed, std::chrono::seconds(10));
}

// A caller on a TCP line: the door server is this test.
TEST_F(ConsoleGone, ADoorWithACallerGoesOnHeadless) {
  CopyExample("doorsys", {"door.cfg", "DOOR.SYS"});
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string line = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  Door door;
  Spawn(door, dir, {"door.cfg"}, {{"QUILLPOST_CONSOLE", console}, {"QUILLPOST_COM1", line}});
  pollfd p{listener, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())), 0) << door.stderrText;
  int caller = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(caller, 0);
  std::string seen;
  auto readCaller = [&](const std::string& text) {
    auto until = Clock::now() + kPatience;
    while (seen.find(text) == std::string::npos && Clock::now() < until) {
      pollfd c{caller, POLLIN, 0};
      if (poll(&c, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(caller, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, size_t(n));
    }
    return seen.find(text) != std::string::npos;
  };
  ASSERT_TRUE(readCaller("Command (A,V,M,P,Q)")) << door.stderrText;
  ASSERT_TRUE(tmux.WaitForText("Command (A,V,M,P,Q)")) << "the console draws: " << tmux.Screen();

  tmux.Kill();
  // The caller's visit goes on: the menu answers a command, and quitting
  // ends it as usual.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(door.Running()) << "the door ended with its console: " << door.stderrText;
  size_t before = seen.size();
  ASSERT_EQ(write(caller, "X\r", 2), 2);
  EXPECT_TRUE(readCaller("Wrong button my friend!")) << seen.substr(before);
  ASSERT_EQ(write(caller, "Q\r", 2), 2);
  EXPECT_EQ(door.WaitForExit(), 0) << "stderr: " << door.stderrText;
  close(caller);
}

}  // namespace
