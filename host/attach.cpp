// The node's control socket, its server thread, and the sysop's two commands.

#include "host/attach.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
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

#include "host/console.h"

namespace {

// A peer that connects and says nothing is given up on after this long.
constexpr int kRequestTimeoutMs = 3000;
// The node number is known once the door has read its drop file.
constexpr auto kNodePollInterval = std::chrono::milliseconds(100);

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

// Connected to the socket at path; -1 with errno set otherwise.
int Connect(const std::string& path) {
  sockaddr_un address;
  std::string error;
  if (!FillAddress(path, address, error)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno, and callers decide by it: BindSocket tells a stale socket from a
    // live one with it.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// A field's value kept to one line and one field.
std::string Clean(const std::string& text) {
  std::string out;
  // A tab would start a new field and a newline would end the answer, so control bytes become
  // spaces: "A\tB  " gives "A B". The cast keeps bytes from 0x80 up, which are negative where char
  // is signed, from being taken for control bytes.
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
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
  // Stays -1 until BindSocket succeeds. The thread opens it and AttachServerStop closes it after
  // the thread has ended.
  int listenFd = -1;
  std::string path;             // bound; removed at the end
  // Set in AttachServerStart, so "since" counts from the start of the server and not from the
  // caller's arrival.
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

// Binds the socket at path: a socket nobody answers on (a crashed door's) is
// replaced; a live one, or anything that is not a socket, is left alone.
int BindSocket(const std::string& path, std::string& error) {
  sockaddr_un address;
  if (!FillAddress(path, address, error)) return -1;
  struct stat st;
  // lstat does not follow a symbolic link, so a link at this path counts as "not a socket" and is
  // not removed.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      return -1;
    }
    // Only a connection attempt tells a running door from a leftover file, since the file outlives
    // the process that bound it.
    int probe = Connect(path);
    if (probe >= 0) {
      close(probe);
      error = "another door answers on " + path;
      return -1;
    }
    // ECONNREFUSED means that nobody listens behind the file, ENOENT that it vanished after lstat.
    // Other errors prove neither, so the file is kept and the bind given up.
    if (errno != ECONNREFUSED && errno != ENOENT) {
      error = "cannot tell whether " + path + " is in use: " + std::strerror(errno);
      return -1;
    }
    unlink(path.c_str());
  }
  // Non-blocking, so that accept4 returns at once if a connection poll announced is gone by the
  // time it is taken.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  // Owner only, also where the directory is not ours (a path setting).
  mode_t savedMask = umask(0177);
  // bind makes the file with mode 0777 less the mask: 0777 & ~0177 = 0600. The mask belongs to the
  // whole process, so it is put back right after.
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bindErrno = errno;
  umask(savedMask);
  if (bound != 0 || listen(fd, 8) != 0) {
    error = "cannot open the control socket " + path + ": " + std::strerror(bound != 0 ? bindErrno : errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Answers with one line, such as node=2, caller=Al, since=..., activity=menu and console=none with
// tabs between. The status callback runs before the lock is taken, so gHolderMutex is held just
// for copying the name.
std::string StatusAnswer(Server& s) {
  AttachNodeStatus now = s.status ? s.status() : AttachNodeStatus{};
  std::string holder;
  {
    std::lock_guard lock(gHolderMutex);
    holder = s.holder;
  }
  return "node=" + std::to_string(now.node) + "\tcaller=" + Clean(now.callerName) +
         "\tsince=" + std::to_string(static_cast<long long>(s.since)) + "\tactivity=" + Clean(now.activity) +
         "\tconsole=" + (holder.empty() ? "none" : Clean(holder));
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

// Returns the node number, waiting for the door to know it; 0 when stopped first.
int WaitForNode(Server& s) {
  for (;;) {
    AttachNodeStatus now = s.status ? s.status() : AttachNodeStatus{};
    if (now.node != 0) return now.node;
    // The stop pipe serves as an interruptible sleep: a timeout means asking for the node again,
    // while the byte from AttachServerStop ends the wait at once.
    pollfd p{s.stopPipe[0], POLLIN, 0};
    if (poll(&p, 1, int(kNodePollInterval.count())) > 0) return 0;
  }
}

// The server thread's life: wait for the node number, bind the socket, then serve until stopped. s
// must outlive it, which AttachServerStop ensures by joining before it deletes. holderFd is used
// on this thread only and needs no lock.
void Run(Server& s) {
  pthread_setname_np(pthread_self(), "qp-attach");
  int node = WaitForNode(s);
  if (node == 0) return;
  std::string error, path = s.setting.path;
  if (s.setting.kind == AttachSetting::Auto) {
    std::string dir = NodeSocketDirectory(true, error);
    if (!dir.empty()) path = dir + "/node" + std::to_string(node) + ".sock";
  }
  // In the Auto case a directory that cannot be used leaves path empty and error filled in, so the
  // message below covers both failures.
  if (!path.empty()) s.listenFd = BindSocket(path, error);
  if (s.listenFd < 0) {
    std::fprintf(stderr, "quillpost: no console can attach to node %d: %s\n", node, error.c_str());
    return;
  }
  {
    // Published only after a successful bind, so AttachServerStop removes just a socket that this
    // server made.
    std::lock_guard lock(gServerMutex);
    s.path = path;
    gPathForTests = path;
  }
  for (;;) {
    pollfd fds[4] = {{s.stopPipe[0], POLLIN, 0}, {s.listenFd, POLLIN, 0}, {s.endedPipe[0], POLLIN, 0},
                     {s.holderFd, POLLIN, 0}};
    // The holder's entry is left out while nobody is attached, and its revents must then not be
    // looked at.
    int count = s.holderFd >= 0 ? 4 : 3;
    if (poll(fds, nfds_t(count), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop comes before all else, so no new request is served once the door wants to end.
    if (fds[0].revents) break;
    // The console ended (detach key, terminal gone), or its holder went
    // away or said anything at all.
    if (fds[2].revents || (count == 4 && fds[3].revents)) Detach(s);
    // Looked at after the detach above, so an attach request arriving in the same round finds the
    // console free.
    if (fds[1].revents & POLLIN) {
      int connection = accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        Serve(s, connection);
        close(connection);
      }
    }
  }
  // The terminal is given back here, before the join in AttachServerStop returns.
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

// A second start while a server exists is ignored. Failure to make the pipes costs only the attach
// feature: the door itself goes on.
void AttachServerStart(const AttachSetting& setting, std::function<AttachNodeStatus()> status) {
  std::lock_guard lock(gServerMutex);
  if (gServer || setting.kind == AttachSetting::None) return;
  auto* s = new Server;
  s->setting = setting;
  s->status = std::move(status);
  s->since = std::time(nullptr);
  // Only the ended pipe is non-blocking: Detach reads it until it is empty, and the console's
  // thread must not get stuck writing to it.
  if (pipe2(s->stopPipe, O_CLOEXEC) != 0 || pipe2(s->endedPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "quillpost: no console can attach: %s\n", std::strerror(errno));
    delete s;
    return;
  }
  // The server's thread takes no signals: they stay the door's.
  sigset_t all, saved;
  sigfillset(&all);
  // A new thread inherits the mask of its creator. Blocking before the creation leaves no moment
  // in which the server's thread could take a signal; the caller's mask is restored afterwards.
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  s->thread = std::thread(Run, std::ref(*s));
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  gServer = s;
}

// Takes the server out of gServer under the lock, so a second call finds null and returns. The
// lock is then released before the join: Run may be waiting for it to publish its path, and the
// two would wait for each other.
void AttachServerStop() {
  Server* s;
  {
    std::lock_guard lock(gServerMutex);
    s = gServer;
    gServer = nullptr;
  }
  if (!s) return;
  char b = 's';
  // Nobody reads this byte, so the pipe stays readable and the stop is seen in WaitForNode as well
  // as in the main loop.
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
  if (!s->path.empty()) unlink(s->path.c_str());
  gPathForTests.clear();
  for (int fd : {s->stopPipe[0], s->stopPipe[1], s->endedPipe[0], s->endedPipe[1]}) close(fd);
  delete s;
}

std::string AttachServerPath() {
  std::lock_guard lock(gServerMutex);
  return gPathForTests;
}

// ---- the sysop's commands ----

namespace {

// The sockets of this user's running nodes, by node number.
std::map<int, std::string> NodeSockets(std::string& error) {
  std::map<int, std::string> found;
  // Passes false because listing must not make the directory. A missing one yields an empty map
  // with the reason in error.
  std::string dir = NodeSocketDirectory(false, error);
  if (dir.empty()) return found;
  DIR* d = opendir(dir.c_str());
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    int node = 0;
    char tail[8] = {};
    // "node12.sock" gives 12 and "sock". "node12.sock.old" gives the tail "sock.ol", cut at seven
    // characters, and is passed over, as are names whose number is not positive.
    if (std::sscanf(e->d_name, "node%d.%7s", &node, tail) == 2 && std::strcmp(tail, "sock") == 0 && node > 0)
      found[node] = dir + "/" + e->d_name;
  }
  closedir(d);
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
  std::fprintf(stderr, "quillpost: %s\n", line.c_str());
  return 1;
}

}  // namespace

std::string NodeListLine(const std::string& answer, std::time_t now) {
  auto f = Fields(answer);
  // A "refused: ..." line and an empty answer lack these fields, which is how NodesCommand skips
  // such sockets.
  if (!f.count("node") || !f.count("activity")) return "";
  std::time_t since = static_cast<std::time_t>(std::atoll(f["since"].c_str()));
  std::tm then{}, today{};
  localtime_r(&since, &then);
  localtime_r(&now, &today);
  char when[32];
  // The day of the year alone would match the same day in another year, so the year is compared
  // too.
  bool sameDay = then.tm_year == today.tm_year && then.tm_yday == today.tm_yday;
  std::strftime(when, sizeof when, sameDay ? "%H:%M" : "%Y-%m-%d %H:%M", &then);
  std::string caller = f["caller"].empty() ? "(no caller yet)" : f["caller"];
  std::string console = f["console"] == "none" || f["console"].empty() ? "no console" : "console: " + f["console"];
  char line[512];
  std::snprintf(line, sizeof line, "node %-3s %-24s since %-5s  %-13s  %s", f["node"].c_str(), caller.c_str(), when,
                f["activity"].c_str(), console.c_str());
  return line;
}

int NodesCommand() {
  std::string error;
  auto sockets = NodeSockets(error);
  int listed = 0;
  std::time_t now = std::time(nullptr);
  // The map is ordered by number, so the nodes are listed in ascending order.
  for (const auto& [node, path] : sockets) {
    std::string line = NodeListLine(Ask(path, "status"), now);
    if (line.empty()) continue;  // a crashed door's socket, or a refusal
    std::printf("%s\n", line.c_str());
    ++listed;
  }
  if (listed == 0) std::printf("No node is running.\n");
  return 0;
}

int AttachCommand(const std::vector<std::string>& arguments) {
  if (arguments.size() > 1) return Fail("--attach takes one node number or socket path");
  std::string path, error;
  std::string name = arguments.empty() ? "" : arguments[0];
  if (name.find('/') != std::string::npos) {
    path = name;
  } else {
    auto sockets = NodeSockets(error);
    if (name.empty()) {
      // Without an argument a node is chosen only when there is exactly one, so the terminal never
      // goes to a guessed door.
      if (sockets.size() != 1) {
        if (sockets.empty()) return Fail(error.empty() ? "no node is running" : error);
        return Fail("several nodes are running: name one (quillpost --nodes lists them)");
      }
      path = sockets.begin()->second;
    } else {
      char* end = nullptr;
      long node = std::strtol(name.c_str(), &end, 10);
      // The whole text must be a positive number: "12a" stops at the 'a' and is refused.
      if (name.empty() || *end != '\0' || node <= 0) return Fail("--attach " + name + ": not a node number or socket path");
      if (!sockets.count(int(node))) return Fail("node " + name + " is not running");
      path = sockets[int(node)];
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Fail(path + ": " + std::strerror(errno));
  // The file's owner is checked first for a clear message; root may attach to any user's door.
  if (st.st_uid != getuid() && getuid() != 0)
    return Fail("the door on " + path + " runs as " + UserName(st.st_uid) + ", not as " + UserName(getuid()));
  int terminal = STDIN_FILENO;
  if (!isatty(terminal)) return Fail("--attach needs a terminal on standard input");
  int fd = Connect(path);
  if (fd < 0) return Fail("cannot reach the door on " + path + ": " + std::strerror(errno));
  ucred door{};
  // The file's owner does not prove who is listening, so the kernel is asked about the process at
  // the other end before the terminal is handed over.
  if (!PeerCredentials(fd, door) || (door.uid != getuid() && getuid() != 0)) {
    close(fd);
    return Fail("the door on " + path + " runs as " + UserName(door.uid) + ", not as " + UserName(getuid()));
  }

  termios saved{};
  // Must happen before the descriptor is sent, since from then on the door may change the modes.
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
  // The door starts its console before it answers, so the wait is longer than for a status
  // request.
  if (!ReadLine(fd, answer, 30000, nullptr)) {
    close(fd);
    return Fail("the door on " + path + " did not answer");
  }
  if (answer != "attached") {
    close(fd);
    // 9 is the length of "refused: "; Fail puts its own prefix before the remaining reason.
    if (answer.rfind("refused: ", 0) == 0) answer = answer.substr(9);
    return Fail(answer);
  }
  // Until the console is given back; end of file: the door ended.
  bool detached = ReadLine(fd, answer, -1, nullptr) && answer == "detached";
  close(fd);
  // TCSADRAIN lets pending output reach the terminal before the modes change back.
  if (haveSaved) tcsetattr(terminal, TCSADRAIN, &saved);
  if (!detached) {
    // The door may have ended with the terminal in its modes.
    static const char kReset[] = "\033[0m\033[?25h\033[?1049l\r\n";
    // Turns attributes off, shows the cursor and leaves the alternate screen. After a proper
    // "detached" the door has done its own restoring. The size less one leaves out the closing
    // NUL.
    [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, kReset, sizeof kReset - 1);
    std::fprintf(stderr, "quillpost: the door has ended\n");
  }
  return 0;
}
