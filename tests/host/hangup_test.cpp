// The process's signals: SIGHUP and SIGTERM become the hang-up request and a
// carrier drop the machine sees at once; SIGPIPE is harmless; SIGINT still
// ends the program but puts the caller's terminal back. Each case runs in a
// child process of its own, since it changes the process's signal handling.

#include "host/hangup.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "host/line.h"
#include "machine/machine.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class HangupSignals : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

template <typename Condition>
bool Within(std::chrono::milliseconds time, Condition condition) {
  auto until = Clock::now() + time;
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

// Exit codes of the children: 0 is a pass, each fault its own number.
// The board may have left both signals ignored and blocked.
TEST_F(HangupSignals, TermAndHupAskTheDoorToEnd) {
  EXPECT_EXIT(
      {
        sigset_t hangups;
        sigemptyset(&hangups);
        sigaddset(&hangups, SIGHUP);
        sigaddset(&hangups, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &hangups, nullptr);
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        InstallProcessSignals(false);
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        LineEndpoint line(fds[0], fds[0], {});
        HangupWatchStart({&line});
        kill(getpid(), SIGTERM);
        if (!Within(10s, [&] { return !line.CarrierUp() && HangupRequested(); })) _exit(2);
        // A second SIGTERM and a SIGHUP while the door closes change nothing.
        kill(getpid(), SIGTERM);
        kill(getpid(), SIGHUP);
        std::this_thread::sleep_for(50ms);
        // A write to a pipe nobody reads is an error, not the end.
        int p[2];
        if (pipe(p) != 0) _exit(3);
        close(p[0]);
        if (write(p[1], "x", 1) != -1 || errno != EPIPE) _exit(4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The kernel's SIGHUP for the controlling terminal, when that is the sysop's
// console and the caller is on a line, is the sysop leaving; a SIGHUP that a
// board sends is the caller's hang-up all the same.
TEST_F(HangupSignals, SysopsTerminalHangingUpIsNotTheCaller) {
  EXPECT_EXIT(
      {
        InstallProcessSignals(true);
        HangupWatchStart({});
        siginfo_t info{};
        info.si_signo = SIGHUP;
        info.si_code = SI_KERNEL;
        if (syscall(SYS_rt_sigqueueinfo, getpid(), SIGHUP, &info) != 0) _exit(5);
        std::this_thread::sleep_for(200ms);
        if (HangupRequested()) _exit(2);
        kill(getpid(), SIGHUP);
        if (!Within(10s, [] { return HangupRequested(); })) _exit(3);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Hundredths of the machine's time of day (DOS get time).
int Hundredths() {
  Registers regs;
  regs.ax = 0x2C00;
  Int86(0x21, regs);
  return regs.dl();
}

// The door idles until the next whole second of its clock, and the machine
// thread sleeps until a tick after that; a hang-up must not wait for them.
// The signal comes a fifth of a second after a whole second, and the UART
// shows DCD down well before the next.
TEST_F(HangupSignals, MachineSeesTheDropAtOnce) {
  EXPECT_EXIT(
      {
        InstallProcessSignals(false);
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        LineEndpoint line(fds[0], fds[0], {});
        MachineConfig config;
        config.mode = MachineMode::Host;
        config.com[0] = &line;
        MachineStart(config);
        HangupWatchStart({&line});
        constexpr uint16_t kMsr = 0x3FE;
        constexpr uint8_t kDcd = 0x80;
        std::this_thread::sleep_for(100ms);  // the machine thread is waiting on the line
        if (!(In(kMsr) & kDcd)) _exit(3);
        while (Hundredths() < 20 || Hundredths() > 30) std::this_thread::sleep_for(1ms);
        auto start = Clock::now();
        kill(getpid(), SIGTERM);
        while ((In(kMsr) & kDcd) && Clock::now() - start < 5s) Idle();
        auto took = Clock::now() - start;
        if (In(kMsr) & kDcd) _exit(4);
        if (took > 500ms) _exit(5);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A signal that ends the program puts the caller's terminal back first, and
// the program still ends by that signal.
TEST_F(HangupSignals, EndSignalsPutTheCallersTerminalBack) {
  for (int sig : {SIGINT, SIGUSR1}) {
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before;
    tcgetattr(slave, &before);
    ASSERT_TRUE(before.c_lflag & ECHO);
    pid_t child = fork();
    if (child == 0) {
      InstallProcessSignals(false);
      LineEndpoint line(slave, slave, {});
      termios raw;
      tcgetattr(slave, &raw);
      if (raw.c_lflag & ECHO) _exit(2);
      raise(sig);
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig << ", status " << status;
    termios after;
    tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "signal " << sig;
    EXPECT_EQ(after.c_iflag, before.c_iflag) << "signal " << sig;
    EXPECT_EQ(after.c_oflag, before.c_oflag) << "signal " << sig;
    close(master);
    close(slave);
  }
}

}  // namespace
