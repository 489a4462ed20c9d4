// The node's control socket, its server thread, and the sysop's two commands.

#include "host/attach.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "host/console.h"
#include "machine/sysop_log.h"

namespace {

// A peer that connects and says nothing is given up on after this long.
constexpr int kRequestTimeoutMs = 3000;
// The node number is known once the door has read its drop file.
constexpr auto kNodePollInterval = std::chrono::milliseconds(100);
// How often a door waiting for its socket looks whether the holder is gone.
constexpr int kTakeOverPollMs = 200;

// Uses the reentrant lookup, as the server's thread may ask while the door's other threads run. An
// account without an entry, or with one too big for the buffer, comes out as its number, such as
// "uid 1000".
std::string UserName(uid_t uid) {
  passwd pw{}, *found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

// The kernel supplies these credentials, so they do not depend on anything the peer says about
// itself.
bool PeerCredentials(int fd, ucred& cred) {
  socklen_t length = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0;
}

// Repeats after a short write until the whole line is out. MSG_NOSIGNAL turns a closed peer into
// an error instead of a SIGPIPE that could end the process. The error is dropped here: callers
// learn of a lost peer from their next read or poll.
void WriteLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = send(fd, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= size_t(n);
  }
}

// Reads one line (without its end) within the time, taking a descriptor
// passed along with it. False on end of file, an error or the time running out.
bool ReadLine(int fd, std::string& line, int timeoutMs, int* passedFd) {
  line.clear();
  // The deadline is fixed once for the whole line, so a peer sending a byte now and then cannot
  // stretch the wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A negative timeoutMs waits without limit. For the others, time already run out is raised to
    // 0, since a negative value here would make poll wait for ever.
    int ready = poll(&p, 1, timeoutMs < 0 ? -1 : int(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c;
    // One byte at a time, so nothing after the newline is taken: "attached" and a "detached" close
    // behind it are left for two separate calls.
    iovec io{&c, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A descriptor arrives with the byte it was sent with and is open in this process from then
    // on. The first goes to the caller, who must have set *passedFd to -1 and owns it even when
    // this returns false; further ones are closed so that they do not pile up.
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      int received;
      std::memcpy(&received, CMSG_DATA(cm), sizeof received);
      if (passedFd && *passedFd < 0) {
        *passedFd = received;
      } else {
        close(received);
      }
    }
    if (c == '\n') return true;
    // What exceeds 4096 bytes is read and dropped, so memory stays bounded while the end of the
    // line is still found.
    if (line.size() < 4096) line += c;
  }
}

bool FillAddress(const std::string& path, sockaddr_un& address, std::string& error) {
  address = {};
  address.sun_family = AF_UNIX;
  // The closing NUL must fit too: with the 108 bytes Linux gives sun_path, the longest path
  // accepted has 107.
  if (path.size() >= sizeof address.sun_path) {
    error = "the socket path " + path + " is too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Connected to the socket at path; -1 with errno set otherwise. A
// non-blocking connection does not wait for room in a busy listener's queue
// (errno EAGAIN).
int Connect(const std::string& path, bool nonBlocking = false) {
  sockaddr_un address;
  std::string error;
  if (!FillAddress(path, address, error)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// A field's value kept to one line and one field, its control bytes shown
// as they are on the sysop's log (a tab as "^I").
std::string Clean(const std::string& text) {
  std::string out = VisibleText(text);
  size_t end = out.find_last_not_of(' ');
  return end == std::string::npos ? "" : out.substr(0, end + 1);
}

// Takes apart what StatusAnswer builds: "node=2\tcaller=Al" gives node and caller. The split is at
// the first '=', so a value may hold more of them; a piece without one is skipped, and a repeated
// name keeps its last value.
std::map<std::string, std::string> Fields(const std::string& answer) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start <= answer.size()) {
    size_t end = answer.find('\t', start);
    if (end == std::string::npos) end = answer.size();
    std::string field = answer.substr(start, end - start);
    size_t equals = field.find('=');
    if (equals != std::string::npos) fields[field.substr(0, equals)] = field.substr(equals + 1);
    start = end + 1;
  }
  return fields;
}

// ---- the server ----

struct Server {
  AttachSetting setting;
  std::function<AttachNodeStatus()> status;
  std::thread thread;
  int stopPipe[2] = {-1, -1};   // AttachServerStop wakes the thread
  int endedPipe[2] = {-1, -1};  // the console ended on its own (detach key, terminal gone)
  int listenFd = -1;
  std::string path;             // bound; removed at the end if it is still ours
  // The socket file bound, as the inode and change time tell it (a file made
  // after ours was removed can have our inode's number).
  ino_t boundInode = 0;
  timespec boundChange{};
  std::string place;            // BoardPlace of the drop file
  std::time_t since = 0;
  // The attached console's holder: its connection and who it is.
  int holderFd = -1;
  std::string holder;           // "alice (pid 1234, /dev/pts/5)"
};

// Guards gServer, gPathForTests and the publishing of Server::path. It must not be held while
// joining the thread, because Run takes it.
std::mutex gServerMutex;
Server* gServer = nullptr;
std::mutex gHolderMutex;        // holder, for status answers
std::string gPathForTests;

// Asks the kernel what the descriptor refers to, such as /dev/pts/5. readlink writes no closing
// NUL, hence the byte kept free for it.
std::string TerminalName(int fd) {
  char link[64], target[256];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return "a terminal";
  target[n] = '\0';
  return target;
}

// The directory of a socket, locked while a door looks at the socket and
// binds or removes it: doors of one node take turns there.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& socketPath) {
    std::string dir = socketPath.substr(0, socketPath.find_last_of('/') + 1);
    fd_ = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

enum class Holder { None, Live, Unknown };

// Whether a door answers on the socket at path. A connection that is taken
// is closed at once: the holder reads end of file and goes on.
Holder SocketHolder(const std::string& path) {
  int probe = Connect(path, true);
  if (probe >= 0) {
    close(probe);
    return Holder::Live;
  }
  if (errno == EAGAIN || errno == EINPROGRESS) return Holder::Live;  // a full queue: busy, not gone
  return errno == ECONNREFUSED || errno == ENOENT ? Holder::None : Holder::Unknown;
}

// Binds the socket at path: a socket nobody answers on (a crashed door's) is
// replaced; anything that is not a socket is left alone. A live one is
// waited for: live is set, and the caller tries again later. Doors waiting
// for the same socket take turns under a lock on its directory, so that one
// of them binds it and the others find that one live.
int BindSocket(const std::string& path, std::string& error, bool& live) {
  live = false;
  sockaddr_un address;
  if (!FillAddress(path, address, error)) return -1;
  DirectoryLock turn(path);
  struct stat st;
  auto fail = [&](const std::string& why) {
    error = why;
    return -1;
  };
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(path + " exists and is not a socket");
    switch (SocketHolder(path)) {
      case Holder::Live:
        live = true;
        return fail("another door answers on " + path);
      case Holder::Unknown:
        return fail("cannot tell whether " + path + " is in use: " + std::strerror(errno));
      case Holder::None:
        unlink(path.c_str());
    }
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("cannot make a socket: ") + std::strerror(errno));
  // Owner only, also where the directory is not ours (a path setting).
  mode_t savedMask = umask(0177);
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bindErrno = errno;
  umask(savedMask);
  if (bound != 0 || listen(fd, 8) != 0) {
    close(fd);
    return fail("cannot open the control socket " + path + ": " + std::strerror(bound != 0 ? bindErrno : errno));
  }
  return fd;
}

std::string StatusAnswer(Server& s) {
  AttachNodeStatus now = s.status ? s.status() : AttachNodeStatus{};
  std::string holder;
  {
    std::lock_guard lock(gHolderMutex);
    holder = s.holder;
  }
  return "node=" + std::to_string(now.node) + "\tcaller=" + Clean(now.callerName) +
         "\tsince=" + std::to_string(static_cast<long long>(s.since)) + "\tactivity=" + Clean(now.activity) +
         "\tconsole=" + (holder.empty() ? "none" : Clean(holder)) + "\tboard=" + Clean(now.boardName) +
         "\tplace=" + Clean(s.place);
}

// Gives the console back; does nothing when nobody holds it, so Run can call it on every way out
// of its loop. ConsoleStop comes first because the sysop's command puts its own saved modes back
// as soon as it reads "detached", and the console must be done with the terminal by then.
void Detach(Server& s) {
  if (s.holderFd < 0) return;
  ConsoleStop();
  char drain[64];
  // The console's thread has been joined, so no new byte can come. One left in the pipe would make
  // Run detach the next console right after it starts. The pipe is non-blocking, which ends the
  // loop once it is empty.
  while (read(s.endedPipe[0], drain, sizeof drain) > 0) {
  }
  WriteLine(s.holderFd, "detached");
  close(s.holderFd);
  s.holderFd = -1;
  std::lock_guard lock(gHolderMutex);
  s.holder.clear();
}

// Starts the console on the passed terminal and records who holds it. Each refusal returns before
// any state changes, so the present holder, if there is one, is undisturbed. The caller keeps
// ownership of both connection and terminal.
void Attach(Server& s, int connection, const ucred& cred, int terminal) {
  std::string who;
  {
    std::lock_guard lock(gHolderMutex);
    who = s.holder;
  }
  if (!who.empty()) {
    WriteLine(connection, "refused: the console of this node is held by " + who);
    return;
  }
  if (terminal < 0 || !isatty(terminal)) {
    WriteLine(connection, "refused: no terminal came with the request");
    return;
  }
  ConsoleChoice choice;
  choice.kind = ConsoleChoice::Descriptor;
  choice.fd = terminal;
  choice.detachable = true;
  int wake = s.endedPipe[1];
  // Runs on the console's own thread, which cannot stop and join itself. It therefore just writes
  // a byte that wakes Run, and Run calls Detach. The pipe end is captured by value.
  choice.ended = [wake] {
    char b = 'e';
    [[maybe_unused]] ssize_t n = write(wake, &b, 1);
  };
  std::string error;
  // ConsoleStart works on its own duplicate of the descriptor, so Serve can close the one that was
  // received. It also fails when a console is already running in this process.
  if (!ConsoleStart(choice, error)) {
    WriteLine(connection, "refused: " + error);
    return;
  }
  {
    std::lock_guard lock(gHolderMutex);
    s.holder = UserName(cred.uid) + " (pid " + std::to_string(cred.pid) + ", " + TerminalName(terminal) + ")";
  }
  // Sent only once the console runs: the command takes any other answer as a failure.
  WriteLine(connection, "attached");
  // Run closes connection after Serve returns. The duplicate keeps the link open for the
  // "detached" line and lets poll notice when the sysop's command goes away.
  s.holderFd = dup(connection);
}

// Handles one request, after which Run closes the connection. The peer's user is checked before a
// byte is read. Requests are served in turn on the server's thread, so a silent peer holds up the
// others until the request timeout.
void Serve(Server& s, int connection) {
  ucred cred{};
  if (!PeerCredentials(connection, cred) || (cred.uid != getuid() && cred.uid != 0)) {
    WriteLine(connection, "refused: " + UserName(cred.uid) + " may not attach to a door of " + UserName(getuid()));
    return;
  }
  std::string request;
  int terminal = -1;
  if (!ReadLine(connection, request, kRequestTimeoutMs, &terminal)) {
    // The descriptor comes with the first byte, so it can be here although the line was never
    // finished.
    if (terminal >= 0) close(terminal);
    return;
  }
  if (request == "status") {
    WriteLine(connection, StatusAnswer(s));
  } else if (request == "attach") {
    Attach(s, connection, cred, terminal);
  } else {
    WriteLine(connection, "refused: unknown request");
  }
  if (terminal >= 0) close(terminal);
}

// Waits the time, or until AttachServerStop; false when stopped.
bool WaitUnlessStopped(Server& s, int ms) {
  pollfd p{s.stopPipe[0], POLLIN, 0};
  return poll(&p, 1, ms) <= 0;
}

// Returns what the door says of itself once the node number is known; node
// 0 when stopped first.
AttachNodeStatus WaitForNode(Server& s) {
  for (;;) {
    AttachNodeStatus now = s.status ? s.status() : AttachNodeStatus{};
    if (now.node != 0) return now;
    if (!WaitUnlessStopped(s, int(kNodePollInterval.count()))) return {};
  }
}

void Run(Server& s) {
  pthread_setname_np(pthread_self(), "qp-attach");
  AttachNodeStatus known = WaitForNode(s);
  int node = known.node;
  if (node == 0) return;
  s.place = BoardPlace(known.dropFilePath);
  std::string error, path = s.setting.path;
  if (s.setting.kind == AttachSetting::Auto) {
    std::string dir = NodeSocketDirectory(true, error);
    if (!dir.empty()) path = dir + "/" + NodeSocketName(node, s.place);
  }
  bool live = false;
  if (!path.empty()) {
    while ((s.listenFd = BindSocket(path, error, live)) < 0 && live) {
      if (!WaitUnlessStopped(s, kTakeOverPollMs)) return;
    }
  }
  if (s.listenFd < 0) {
    SysopLog("node " + std::to_string(node) + ": no console can attach: " + error);
    return;
  }
  struct stat st;
  {
    std::lock_guard lock(gServerMutex);
    s.path = path;
    if (stat(path.c_str(), &st) == 0) {
      s.boundInode = st.st_ino;
      s.boundChange = st.st_ctim;
    }
    gPathForTests = path;
  }
  for (;;) {
    pollfd fds[4] = {{s.stopPipe[0], POLLIN, 0}, {s.listenFd, POLLIN, 0}, {s.endedPipe[0], POLLIN, 0},
                     {s.holderFd, POLLIN, 0}};
    int count = s.holderFd >= 0 ? 4 : 3;
    if (poll(fds, nfds_t(count), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    // The console ended (detach key, terminal gone), or its holder went
    // away or said anything at all.
    if (fds[2].revents || (count == 4 && fds[3].revents)) Detach(s);
    if (fds[1].revents & POLLIN) {
      int connection = accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        Serve(s, connection);
        close(connection);
      }
    }
  }
  Detach(s);
}

}  // namespace

// A value counts as a path only if it holds a '/': "./my.sock" is accepted, "my.sock" is an error.
// A null value is treated like an empty one.
bool ParseAttachSetting(const char* value, AttachSetting& setting, std::string& error) {
  std::string text = value ? value : "";
  setting = {};
  if (text.empty() || text == "auto") return true;
  if (text == "none") {
    setting.kind = AttachSetting::None;
    return true;
  }
  if (text.find('/') != std::string::npos) {
    setting.kind = AttachSetting::Path;
    setting.path = text;
    return true;
  }
  error = "QUILLPOST_ATTACH=" + text + " is not auto, none or a socket path";
  return false;
}

std::string NodeSocketDirectory(bool create, std::string& error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  std::string dir;
  // The runtime directory is used only if it is an absolute path to an existing directory of this
  // user; otherwise the name under /tmp carries the user's number to keep users apart.
  if (runtime && runtime[0] == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) {
    dir = std::string(runtime) + "/quillpost";
  } else {
    dir = "/tmp/quillpost-" + std::to_string(getuid());
  }
  // A directory that exists already is no failure, but mkdir says nothing about its owner or mode,
  // so the checks below apply to it as well.
  if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot make " + dir + ": " + std::strerror(errno);
    return "";
  }
  if (lstat(dir.c_str(), &st) != 0) {
    error = create ? "cannot use " + dir + ": " + std::strerror(errno) : "no node is running";
    return "";
  }
  // Somebody else's directory (made in /tmp before us), a link, or one that
  // others may enter would let them reach or replace the sockets.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    error = dir + " is not a directory of " + UserName(getuid()) + "'s own that only they may enter";
    return "";
  }
  return dir;
}

void AttachServerStart(const AttachSetting& setting, std::function<AttachNodeStatus()> status) {
  std::lock_guard lock(gServerMutex);
  if (gServer || setting.kind == AttachSetting::None) return;
  auto* s = new Server;
  s->setting = setting;
  s->status = std::move(status);
  s->since = std::time(nullptr);
  if (pipe2(s->stopPipe, O_CLOEXEC) != 0 || pipe2(s->endedPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    SysopLog(std::string("no console can attach: ") + std::strerror(errno));
    delete s;
    return;
  }
  // The server's thread takes no signals: they stay the door's.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  s->thread = std::thread(Run, std::ref(*s));
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  gServer = s;
}

void AttachServerStop() {
  Server* s;
  {
    std::lock_guard lock(gServerMutex);
    s = gServer;
    gServer = nullptr;
  }
  if (!s) return;
  char b = 's';
  [[maybe_unused]] ssize_t n = write(s->stopPipe[1], &b, 1);
  if (s->thread.joinable()) {
    if (s->thread.get_id() == std::this_thread::get_id()) {
      s->thread.detach();
    } else {
      s->thread.join();
    }
  }
  std::lock_guard lock(gServerMutex);
  if (s->listenFd >= 0) close(s->listenFd);
  // Removed only while it is the socket this door made: a door that took
  // the name over meanwhile keeps its own.
  if (!s->path.empty()) {
    DirectoryLock turn(s->path);
    struct stat st;
    if (lstat(s->path.c_str(), &st) == 0 && st.st_ino == s->boundInode &&
        st.st_ctim.tv_sec == s->boundChange.tv_sec && st.st_ctim.tv_nsec == s->boundChange.tv_nsec) {
      unlink(s->path.c_str());
    }
  }
  gPathForTests.clear();
  for (int fd : {s->stopPipe[0], s->stopPipe[1], s->endedPipe[0], s->endedPipe[1]}) close(fd);
  delete s;
}

std::string AttachServerPath() {
  std::lock_guard lock(gServerMutex);
  return gPathForTests;
}

// ---- the sysop's commands ----

std::string BoardPlace(const std::string& dropFilePath) {
  std::string dir = dropFilePath.substr(0, dropFilePath.find_last_of('/') + 1);
  if (dir.empty()) dir = ".";
  char* real = realpath(dir.c_str(), nullptr);
  if (!real) {
    if (dir[0] == '/') return dir;
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + dir : dir;
  }
  std::string place = real;
  std::free(real);
  return place;
}

std::string NodeSocketName(int node, const std::string& place) {
  // FNV-1a: short, and the same in every build.
  uint32_t hash = 2166136261u;
  for (unsigned char c : place) hash = (hash ^ c) * 16777619u;
  char name[40];
  std::snprintf(name, sizeof name, "node%d-%08x.sock", node, hash);
  return name;
}

namespace {

struct NodeSocket {
  int node;
  std::string path;
};

// The sockets of this user's running nodes, by node number: nodeN-hash.sock
// (and nodeN.sock, as earlier versions named them).
std::vector<NodeSocket> NodeSockets(std::string& error) {
  std::vector<NodeSocket> found;
  std::string dir = NodeSocketDirectory(false, error);
  if (dir.empty()) return found;
  DIR* d = opendir(dir.c_str());
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("node", 0) != 0 || name.size() < 10 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
    std::string middle = name.substr(4, name.size() - 9);
    std::string number = middle.substr(0, middle.find('-'));
    std::string hash = middle.size() > number.size() ? middle.substr(number.size() + 1) : "";
    bool hashOk = middle.size() == number.size() ||
                  (hash.size() == 8 && hash.find_first_not_of("0123456789abcdef") == std::string::npos);
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos || !hashOk)
      continue;
    int node = std::atoi(number.c_str());
    if (node > 0) found.push_back({node, dir + "/" + name});
  }
  closedir(d);
  std::sort(found.begin(), found.end(),
            [](const NodeSocket& a, const NodeSocket& b) { return std::tie(a.node, a.path) < std::tie(b.node, b.path); });
  return found;
}

// Returns an empty text when nobody answers at path. A line cut short by the timeout is returned
// as far as it came, and NodeListLine rejects it if the fields it requires are missing.
std::string Ask(const std::string& path, const std::string& request) {
  int fd = Connect(path);
  if (fd < 0) return "";
  WriteLine(fd, request);
  std::string answer;
  ReadLine(fd, answer, kRequestTimeoutMs, nullptr);
  close(fd);
  return answer;
}

// Sends the line with the descriptor attached; the receiver gets its own descriptor for the same
// terminal, and passed stays open here. A partly sent line counts as failure, because the door
// would wait for the rest.
bool SendWithDescriptor(int socketFd, const std::string& line, int passed) {
  std::string text = line + "\n";
  iovec io{text.data(), text.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &passed, sizeof passed);
  ssize_t n;
  while ((n = sendmsg(socketFd, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == ssize_t(text.size());
}

int Fail(const std::string& line) {
  std::fprintf(stderr, "quillpost: %s\n", VisibleText(line).c_str());
  return 1;
}

// "My BBS (/srv/bbs/node1)" from a status answer; empty when it names none.
std::string BoardOf(std::map<std::string, std::string>& f) {
  if (f["board"].empty() && f["place"].empty()) return "";
  if (f["place"].empty()) return f["board"];
  return f["board"].empty() ? f["place"] : f["board"] + " (" + f["place"] + ")";
}

// A connection to the socket whose listener runs as user; -1 with error set.
int ConnectAs(const std::string& path, uid_t user, std::string& error) {
  int fd = Connect(path);
  if (fd < 0) {
    error = "cannot reach the door on " + path + ": " + std::strerror(errno);
    return -1;
  }
  ucred peer{};
  if (!PeerCredentials(fd, peer) || peer.uid != user) {
    close(fd);
    error = "the listener on " + path + " runs as " + UserName(peer.uid) + ", not as " + UserName(user) +
            ", who owns the socket";
    return -1;
  }
  return fd;
}

}  // namespace

int ConnectToDoor(const std::string& path, std::string& status, std::string& error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return -1;
  }
  if (!S_ISSOCK(st.st_mode)) {
    error = path + " is not a socket";
    return -1;
  }
  const uid_t user = st.st_uid;
  if (user != getuid() && getuid() != 0) {
    error = "the door on " + path + " runs as " + UserName(user) + ", not as " + UserName(getuid());
    return -1;
  }
  // A socket in a directory that somebody else may write in (or that is
  // not the door's user's own) may have been put there by anyone.
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  struct stat dirSt;
  if (stat(dir.empty() ? "." : dir.c_str(), &dirSt) != 0 || dirSt.st_uid != user || (dirSt.st_mode & 022) != 0) {
    error = path + " is not in a directory of " + UserName(user) + "'s own that only they may write in";
    return -1;
  }
  int fd = ConnectAs(path, user, error);
  if (fd < 0) return -1;
  // The door answers as a door does before it is lent a terminal.
  WriteLine(fd, "status");
  bool answered = ReadLine(fd, status, kRequestTimeoutMs, nullptr);
  close(fd);
  if (!answered || NodeListLine(status, std::time(nullptr)).empty()) {
    error = "what listens on " + path + " does not answer as a door";
    return -1;
  }
  return ConnectAs(path, user, error);
}

std::string NodeListLine(const std::string& answer, std::time_t now) {
  auto f = Fields(answer);
  if (!f.count("node") || !f.count("activity")) return "";
  std::time_t since = static_cast<std::time_t>(std::atoll(f["since"].c_str()));
  std::tm then{}, today{};
  localtime_r(&since, &then);
  localtime_r(&now, &today);
  char when[32];
  bool sameDay = then.tm_year == today.tm_year && then.tm_yday == today.tm_yday;
  std::strftime(when, sizeof when, sameDay ? "%H:%M" : "%Y-%m-%d %H:%M", &then);
  std::string caller = f["caller"].empty() ? "(no caller yet)" : f["caller"];
  std::string console = f["console"] == "none" || f["console"].empty() ? "no console" : "console: " + f["console"];
  std::string board = BoardOf(f);
  char line[1024];
  std::snprintf(line, sizeof line, "node %-3s %-24s since %-5s  %-13s  %s%s%s", f["node"].c_str(), caller.c_str(),
                when, f["activity"].c_str(), console.c_str(), board.empty() ? "" : "  on ", board.c_str());
  return VisibleText(line);
}

int NodesCommand() {
  std::string error;
  auto sockets = NodeSockets(error);
  int listed = 0;
  std::time_t now = std::time(nullptr);
  for (const NodeSocket& socket : sockets) {
    std::string line = NodeListLine(Ask(socket.path, "status"), now);
    if (line.empty()) continue;  // a crashed door's socket, or a refusal
    std::printf("%s\n", line.c_str());
    ++listed;
  }
  if (listed == 0) std::printf("No node is running.\n");
  return 0;
}

namespace {

// The socket of the node named (all of them when name is empty) that a door
// answers on; when several do, none, and error names each with its board.
std::string ChooseNodeSocket(const std::string& name, std::string& error) {
  int node = 0;
  if (!name.empty()) {
    char* end = nullptr;
    long value = std::strtol(name.c_str(), &end, 10);
    if (*end != '\0' || value <= 0 || value > 65535) {
      error = "--attach " + name + ": not a node number or socket path";
      return "";
    }
    node = int(value);
  }
  std::string dirError;
  std::vector<std::pair<std::string, std::string>> running;  // path, status
  for (const NodeSocket& socket : NodeSockets(dirError)) {
    if (node != 0 && socket.node != node) continue;
    std::string answer = Ask(socket.path, "status");
    if (!NodeListLine(answer, 0).empty()) running.emplace_back(socket.path, answer);
  }
  if (running.size() == 1) return running[0].first;
  if (running.empty()) {
    error = node != 0 ? "node " + name + " is not running" : dirError.empty() ? "no node is running" : dirError;
    return "";
  }
  error = (node != 0 ? "node " + name + " runs on " + std::to_string(running.size()) + " boards"
                     : std::to_string(running.size()) + " nodes are running") +
          ": name one by its socket:";
  for (auto& [path, answer] : running) {
    auto f = Fields(answer);
    std::string board = BoardOf(f);
    error += "\n  quillpost --attach " + path + "   (node " + f["node"] + (board.empty() ? "" : " on " + board) + ")";
  }
  return "";
}

}  // namespace

int AttachCommand(const std::vector<std::string>& arguments) {
  if (arguments.size() > 1) return Fail("--attach takes one node number or socket path");
  std::string path, error;
  std::string name = arguments.empty() ? "" : arguments[0];
  if (name.find('/') != std::string::npos) {
    path = name;
  } else {
    path = ChooseNodeSocket(name, error);
    if (path.empty()) {
      // The first line, then one line for each socket to choose from.
      for (size_t start = 0, end = 0; start < error.size(); start = end + 1) {
        end = std::min(error.find('\n', start), error.size());
        std::string line = VisibleText(error.substr(start, end - start));
        std::fprintf(stderr, start == 0 ? "quillpost: %s\n" : "%s\n", line.c_str());
      }
      return 1;
    }
  }
  std::string status;
  int fd = ConnectToDoor(path, status, error);
  if (fd < 0) return Fail(error);
  int terminal = STDIN_FILENO;
  if (!isatty(terminal)) {
    close(fd);
    return Fail("--attach needs a terminal on standard input");
  }

  termios saved{};
  bool haveSaved = tcgetattr(terminal, &saved) == 0;
  // The terminal is the door's meanwhile: the keys that make signals reach
  // this command only if the door's console lets them through, and then
  // they must not leave the terminal in the door's modes.
  for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) signal(sig, SIG_IGN);
  if (!SendWithDescriptor(fd, "attach", terminal)) {
    close(fd);
    return Fail("cannot pass the terminal to the door on " + path);
  }
  std::string answer;
  if (!ReadLine(fd, answer, 30000, nullptr)) {
    close(fd);
    return Fail("the door on " + path + " did not answer");
  }
  if (answer != "attached") {
    close(fd);
    if (answer.rfind("refused: ", 0) == 0) answer = answer.substr(9);
    return Fail(answer);
  }
  // Until the console is given back; end of file: the door ended.
  bool detached = ReadLine(fd, answer, -1, nullptr) && answer == "detached";
  close(fd);
  if (haveSaved) tcsetattr(terminal, TCSADRAIN, &saved);
  if (!detached) {
    // The door may have ended with the terminal in its modes.
    static const char kReset[] = "\033[0m\033[?25h\033[?1049l\r\n";
    [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, kReset, sizeof kReset - 1);
    std::fprintf(stderr, "quillpost: the door has ended\n");
  }
  return 0;
}
