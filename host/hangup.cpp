// SIGHUP and SIGTERM as the caller's hang-up; the other signals' way out.

#include "host/hangup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "host/console.h"
#include "host/line.h"
#include "machine/machine.h"

namespace {

int gHangupPipe[2] = {-1, -1};
volatile sig_atomic_t gSysopTerminal = 0;
volatile sig_atomic_t gFirstHangupSignal = 0;

void OnHangupSignal(int sig, siginfo_t* info, void*) {
  if (sig == SIGHUP && gSysopTerminal && info && info->si_code == SI_KERNEL) return;
  if (gFirstHangupSignal == 0) gFirstHangupSignal = sig;
  int savedErrno = errno;
  char b = 'h';
  [[maybe_unused]] ssize_t n = write(gHangupPipe[1], &b, 1);
  errno = savedErrno;
}

void OnEndSignal(int sig) {
  LinesRestoreFromSignal();
  ConsoleRestoreFromSignal();
  signal(sig, SIG_DFL);
  raise(sig);  // delivered with the default action once this handler returns
}

void Handle(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// The signals whose default action ends the program. One that is ignored, or
// already handled (a sanitizer's SIGSEGV), is left as it is.
constexpr int kEndSignals[] = {SIGINT,  SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                               SIGPROF, SIGXCPU, SIGXFSZ,   SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,
                               SIGSYS,  SIGTRAP, SIGSTKFLT, SIGPWR,  SIGIO};

void HandleEnd(int sig) {
  struct sigaction old {};
  sigaction(sig, nullptr, &old);
  if (old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO)) Handle(sig, OnEndSignal);
}

void Watch(std::vector<LineEndpoint*> lines) {
  for (;;) {
    pollfd p{gHangupPipe[0], POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    char drain[64];
    if (read(gHangupPipe[0], drain, sizeof drain) <= 0) continue;
    // Carrier first: the request wakes the machine thread, which then finds
    // DCD down on every line, and the door's Idle.
    for (LineEndpoint* line : lines) line->DropCarrier();
    RequestHangup();
  }
}

}  // namespace

void InstallProcessSignals(bool sysopTerminal) {
  gSysopTerminal = sysopTerminal;
  if (gHangupPipe[0] < 0 && pipe2(gHangupPipe, O_NONBLOCK | O_CLOEXEC) != 0) gHangupPipe[0] = gHangupPipe[1] = -1;
  signal(SIGPIPE, SIG_IGN);
  // A board may start its doors with the hang-up signals blocked (a mask
  // survives exec): the door must hear them all the same.
  sigset_t hangups;
  sigemptyset(&hangups);
  sigaddset(&hangups, SIGHUP);
  sigaddset(&hangups, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &hangups, nullptr);
  for (int sig : {SIGHUP, SIGTERM}) {
    struct sigaction sa {};
    sa.sa_sigaction = OnHangupSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  for (int sig : kEndSignals) HandleEnd(sig);
}

int HangupSignalDescriptor() { return gHangupPipe[0]; }

void HangupWatchStart(const std::vector<LineEndpoint*>& lines) {
  if (gHangupPipe[0] < 0) return;
  std::thread(Watch, lines).detach();
}

const char* HangupSignalName() {
  switch (gFirstHangupSignal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "";
  }
}
