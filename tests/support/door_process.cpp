/*
 * Runs the door's binary as a child process and plays the caller at the other end of its line.
 * Begin forks and executes it, keeping the read end of a pipe for its standard error. After that,
 * output is collected only while WaitFor or WaitForExit runs, since both call Pump, which appends
 * to seen and log. The directory, watch and terminal classes are separate helpers that release
 * what they hold in their destructors.
 */
#include "tests/support/door_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/door_env.h"
#include "tests/support/files.h"

namespace {
using Clock = std::chrono::steady_clock;
}

TempDir::TempDir(const std::string& label) {
  std::string pattern = "/tmp/quillpost-" + label + "-XXXXXX";
  // mkdtemp replaces the X's inside pattern itself, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
  // The temporary stream is closed at the end of the statement, so the bytes are written out
  // before a door can be started.
  std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << bytes;
}

std::string TempDir::Read(const std::string& name) const { return ReadFile(Path(name)); }

std::vector<std::string> TempDir::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

DirectoryWatch::DirectoryWatch(const std::string& directory) {
  notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // A file written under a temporary name and then renamed counts once as written under the first
  // name and once as renamed onto the second. IN_NONBLOCK lets Take stop when the queue is empty
  // instead of blocking.
  if (notify_ < 0 || inotify_add_watch(notify_, directory.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    throw std::runtime_error("inotify failed");
  }
}

DirectoryWatch::~DirectoryWatch() {
  if (notify_ >= 0) close(notify_);
}

void DirectoryWatch::Take() {
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    ssize_t got = read(notify_, buffer, sizeof buffer);
    if (got <= 0) break;
    for (char* p = buffer; p < buffer + got;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->len > 0) {
        if (event->mask & IN_MOVED_TO) ++renamedOnto_[event->name];
        if (event->mask & IN_CLOSE_WRITE) ++writtenInPlace_[event->name];
      }
      // Events vary in size: a header, then len bytes of padded name. With a 16-byte header and
      // len 16, p moves on by 32.
      p += sizeof(inotify_event) + event->len;
    }
  }
}

int DirectoryWatch::RenamedOnto(const std::string& name) const {
  auto it = renamedOnto_.find(name);
  return it == renamedOnto_.end() ? 0 : it->second;
}

int DirectoryWatch::WrittenInPlace(const std::string& name) const {
  auto it = writtenInPlace_.find(name);
  return it == writtenInPlace_.end() ? 0 : it->second;
}

Pty::Pty() {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pty");
  slavePath = ptsname(master);
}

Pty::~Pty() { Close(); }

void Pty::Close() {
  if (master >= 0) close(master);
  master = -1;
}

void Pty::Modes(tcflag_t iflagOn, tcflag_t oflagOn, tcflag_t lflagOn) {
  int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return;
  termios t;
  tcgetattr(slave, &t);
  // Bits are only added; modes that are already on stay on.
  t.c_iflag |= iflagOn;
  t.c_oflag |= oflagOn;
  t.c_lflag |= lflagOn;
  tcsetattr(slave, TCSANOW, &t);
  close(slave);
}

DoorProcess::~DoorProcess() {
  Kill();
  if (errors_ >= 0) close(errors_);
}

void DoorProcess::Begin(const Start& how, int callerFd) {
  caller = callerFd;
  int log[2];
  if (pipe2(log, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<std::string> settings;
  for (const auto& [name, value] : how.env) settings.push_back(name + "=" + value);
  std::vector<std::string> envText = DoorEnvironment(settings);
  std::vector<std::string> args = how.args;
  pid = fork();
  if (pid == 0) {
    int stdio = -1;
    if (!how.terminal.empty()) {
      // The session must be new before the open: on Linux a session leader without a controlling
      // terminal gets the first one it opens without O_NOCTTY.
      setsid();
      stdio = open(how.terminal.c_str(), O_RDWR);  // the new session's controlling terminal
    } else {
      stdio = how.stdioFd >= 0 ? how.stdioFd : open("/dev/null", O_RDWR);
    }
    if (stdio < 0) _exit(126);
    dup2(stdio, 0);
    dup2(stdio, 1);
    // Descriptors made by dup2 do not carry close-on-exec, so 0 to 2 survive execve while the
    // pipe's own ends close.
    dup2(log[1], 2);
    for (int fd : how.inherited) fcntl(fd, F_SETFD, 0);
    if (chdir(how.directory.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(QUILLPOST_BINARY)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(QUILLPOST_BINARY, argv.data(), envp.data());
    // _exit skips the test's exit handlers and buffered output, which the child has copies of.
    // WaitForExit reports 127 for a failed execve, 126 for failed setup.
    _exit(127);
  }
  // While the parent held this write end, the read end could never reach end of file.
  close(log[1]);
  errors_ = log[0];
}

void DoorProcess::Pump(int timeoutMs) {
  // poll ignores a negative descriptor, so a door without a caller needs no special case.
  pollfd p[2] = {{caller, POLLIN, 0}, {errors_, POLLIN, 0}};
  if (poll(p, 2, timeoutMs) <= 0) return;
  char buffer[4096];
  bool any = false;
  if (p[0].revents) {
    ssize_t got = read(caller, buffer, sizeof buffer);  // EIO: the pty's door side closed
    if (got > 0) seen.append(buffer, static_cast<std::size_t>(got)), any = true;
  }
  if (p[1].revents) {
    ssize_t got = read(errors_, buffer, sizeof buffer);
    if (got > 0) log.append(buffer, static_cast<std::size_t>(got)), any = true;
  }
  if (!any) usleep(1000);  // at an end (a pty nobody has opened yet reads EIO): look again soon
}

bool DoorProcess::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (seen.find(text, from_) == std::string::npos && Clock::now() < until) Pump(50);
  std::size_t at = seen.find(text, from_);
  if (at == std::string::npos) return false;
  // Later searches start behind this match. With "A> B> " in seen, waiting for "> " leaves from_
  // at 3, and the next wait finds the one at 4.
  from_ = at + text.size();
  return true;
}

void DoorProcess::Type(const std::string& keys) {
  for (char c : keys) {
    if (write(caller, &c, 1) != 1) return;
    usleep(2000);
  }
}

int DoorProcess::WaitForExit(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
      // The child is reaped, so its number may be reused; -1 keeps Kill from signalling another
      // process.
      pid = -1;
      // Output written just before the end may still be in the pty or pipe, so a few short reads
      // follow.
      for (int i = 0; i < 5; ++i) Pump(10);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    Pump(20);
  }
  return -1;
}

void DoorProcess::Kill() {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}
