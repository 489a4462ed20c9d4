// SIGHUP and SIGTERM as the caller's hang-up; the other signals' way out.

#include "host/hangup.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "host/console.h"
#include "host/line.h"
#include "machine/machine.h"

namespace {

int gHangupPipe[2] = {-1, -1};
volatile sig_atomic_t gSysopTerminal = 0;
volatile sig_atomic_t gFirstHangupSignal = 0;

// The machine thread is woken by this signal, whose handler does nothing:
// its wait on the line descriptors ends with EINTR and it looks at the lines.
int WakeSignal() { return SIGRTMIN + 3; }

// How long the watcher keeps waking the machine thread until every line's
// UART has seen its carrier drop (a wake that lands just before the thread
// starts to wait is lost, so it is sent again).
constexpr auto kWakeRetry = std::chrono::milliseconds(5);
constexpr auto kWakeFor = std::chrono::seconds(2);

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

void OnWake(int) {}

void Handle(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void Watch(std::vector<LineEndpoint*> lines) {
  for (;;) {
    pollfd p{gHangupPipe[0], POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    char drain[64];
    if (read(gHangupPipe[0], drain, sizeof drain) <= 0) continue;
    RequestHangup();
    for (LineEndpoint* line : lines) line->DropCarrier();
    auto until = std::chrono::steady_clock::now() + kWakeFor;
    while (std::chrono::steady_clock::now() < until) {
      bool seen = true;
      for (LineEndpoint* line : lines) seen = seen && line->DropSeen();
      pthread_t machine;
      if (seen || !LinesPollingThread(machine)) break;
      pthread_kill(machine, WakeSignal());
      std::this_thread::sleep_for(kWakeRetry);
    }
  }
}

}  // namespace

void InstallProcessSignals(bool sysopTerminal) {
  gSysopTerminal = sysopTerminal;
  if (gHangupPipe[0] < 0 && pipe2(gHangupPipe, O_NONBLOCK | O_CLOEXEC) != 0) gHangupPipe[0] = gHangupPipe[1] = -1;
  signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGHUP, SIGTERM}) {
    struct sigaction sa {};
    sa.sa_sigaction = OnHangupSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  Handle(SIGINT, OnEndSignal);
  Handle(SIGQUIT, OnEndSignal);
  Handle(WakeSignal(), OnWake);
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
