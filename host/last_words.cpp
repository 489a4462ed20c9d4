#include "host/last_words.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

// The Unix 98 pty slaves, /dev/pts/N (devices.txt: majors 136 to 143).
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

}  // namespace

bool IsPtySlave(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned m = major(st.st_rdev);
  return m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast;
}

void LetTheBoardRead(const std::vector<int>& ptyFds, int stopFd, int quietMs) {
  if (ptyFds.empty()) return;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(quietMs);
  std::vector<pollfd> watched;
  if (stopFd >= 0) watched.push_back({stopFd, POLLIN, 0});
  // Only the hang-up is asked for: POLLHUP comes without being asked, and
  // the caller's keys must not end the wait.
  for (int fd : ptyFds) watched.push_back({fd, 0, 0});
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    int ready = poll(watched.data(), watched.size(), int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) return;
  }
}
