#include "host/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "host/console.h"

namespace {

// While the shell runs, the keys that make signals reach only the shell's
// process group; the door ignores them meanwhile, as system(3) does, in
// case the shell shares its group. SIGTTOU: handing the terminal's
// foreground back from the background.
constexpr int kIgnoredMeanwhile[] = {SIGINT, SIGQUIT, SIGTTOU};

// The child: default signal handling, the terminal on 0, 1 and 2, the shell.
[[noreturn]] void StartShell(int terminal, bool controlling) {
  if (controlling) {
    // In the terminal's foreground before the shell first reads it (SIGTTOU
    // is still ignored here), so it is never stopped as a background job.
    setpgid(0, 0);
    tcsetpgrp(terminal, getpid());
  } else {
    // Another terminal than the door's own: the shell makes it its
    // controlling terminal in a session of its own, where it can.
    setsid();
    ioctl(terminal, TIOCSCTTY, 0);
  }
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  dup2(terminal, 0);
  dup2(terminal, 1);
  dup2(terminal, 2);
  close_range(3, ~0U, 0);  // nothing of the door's: its line, its files, the console's copies
  const char* shell = std::getenv("SHELL");
  if (!shell || !*shell) shell = "/bin/sh";
  execl(shell, shell, static_cast<char*>(nullptr));
  _exit(127);
}

}  // namespace

int RunSysopShell(const std::string&, const std::string&) {
  int terminal = ConsoleSuspend();
  if (terminal < 0) return -1;
  const bool controlling = tcgetsid(terminal) == getsid(0);

  struct sigaction ignore = {}, saved[3];
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(kIgnoredMeanwhile[i], &ignore, &saved[i]);

  int code = -1;
  pid_t child = fork();
  if (child == 0) StartShell(terminal, controlling);
  if (child > 0) {
    if (controlling) {
      setpgid(child, child);  // both sides, so neither waits for the other
      tcsetpgrp(terminal, child);
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done == child && WIFEXITED(status)) code = WEXITSTATUS(status);
    if (controlling) tcsetpgrp(terminal, getpgrp());
  }

  for (int i = 0; i < 3; ++i) sigaction(kIgnoredMeanwhile[i], &saved[i], nullptr);
  ConsoleResume();
  return code;
}
