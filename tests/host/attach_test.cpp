// The control socket's settings, directory and server, without a machine:
// status answers, a crashed door's socket replaced, a live one left alone.
#include "host/attach.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

TEST(AttachSetting, Values) {
  // Spelling counts: none is accepted and NONE refused, and ./x.sock passes as a path while the
  // bare node1.sock does not. A null value stands for an unset variable and gives the same result
  // as an empty one.
  struct Case {
    const char* value;
    bool ok;
    // Compared in the accepted cases alone; the refused ones carry Auto just to fill the field.
    AttachSetting::Kind kind;
  } cases[] = {
      {nullptr, true, AttachSetting::Auto}, {"", true, AttachSetting::Auto},
      {"auto", true, AttachSetting::Auto},  {"none", true, AttachSetting::None},
      {"/run/x.sock", true, AttachSetting::Path}, {"./x.sock", true, AttachSetting::Path},
      {"NONE", false, AttachSetting::Auto}, {"node1.sock", false, AttachSetting::Auto},
  };
  for (const Case& c : cases) {
    AttachSetting setting;
    std::string error;
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(ParseAttachSetting(c.value, setting, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(setting.kind, c.kind);
    } else {
      EXPECT_NE(error.find("is not auto, none or a socket path"), std::string::npos) << error;
    }
  }
}

// Points XDG_RUNTIME_DIR at a fresh directory for the length of a test, so sockets of doors
// running on the machine are neither found nor touched, and puts the old value back afterwards.
class AttachSocketThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/quillpost-attach-unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied at once, since the setenv below may invalidate the pointer from getenv. hadSaved
    // tells a variable that was set but empty from one that was not set.
    if (old) saved = old, hadSaved = true;
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    // The server is stopped first, while its directory and the environment it was started with are
    // still in place.
    AttachServerStop();
    if (hadSaved) {
      setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string dir, saved;
  bool hadSaved = false;
};

TEST_F(AttachSocketThreaded, MadeOwnerOnlyAndRefusedWhenOthersMayEnter) {
  std::string error;
  std::string made = NodeSocketDirectory(true, error);
  ASSERT_EQ(made, dir + "/quillpost") << error;
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner may do everything,
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(NodeSocketDirectory(false, error), made);

  // 0755 lets others read and enter. The directory is the one just accepted, so the mode is the
  // sole reason for the refusal, which is an empty path and a message.
  ASSERT_EQ(chmod(made.c_str(), 0755), 0);
  EXPECT_EQ(NodeSocketDirectory(true, error), "");
  EXPECT_NE(error.find("only they may enter"), std::string::npos) << error;

  // A link in its place (someone else's doing) is not followed.
  std::filesystem::remove(made);
  std::filesystem::create_directory(dir + "/elsewhere");
  // The link's target has the mode that passed above, so the refusal must come from the link and
  // not from the permissions behind it.
  chmod((dir + "/elsewhere").c_str(), 0700);
  std::filesystem::create_directory_symlink(dir + "/elsewhere", made);
  EXPECT_EQ(NodeSocketDirectory(true, error), "");
}

int ConnectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and one byte is held back, so the path stays terminated; a longer
  // path would be cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Nobody listening, or no file at all, ends here with -1. On success the descriptor belongs to
  // the one who called.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket file at path with nobody listening: what a crashed door leaves.
void LeaveStaleSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing a Unix socket does not remove its file. The name stays in the directory, and
  // connecting to it is refused.
  close(fd);
}

// One request on a connection of its own. The answer is read up to the newline, which is dropped,
// or to the end of the connection; an empty result also means that no connection was made.
std::string Ask(const std::string& path, const std::string& request) {
  int fd = ConnectTo(path);
  if (fd < 0) return "";
  std::string line = request + "\n", answer;
  EXPECT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size()));
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
  close(fd);
  return answer;
}

bool WaitForPath(const std::string& path) {
  auto until = Clock::now() + std::chrono::seconds(20);
  while (AttachServerPath() != path && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Asked once more after the loop, so a path that appears just as the time runs out still counts.
  return AttachServerPath() == path;
}

TEST_F(AttachSocketThreaded, AStaleSocketIsReplacedAndRemovedAtTheEnd) {
  std::string error;
  std::string sockets = NodeSocketDirectory(true, error);
  std::filesystem::create_directory(dir + "/board");
  std::string path = sockets + "/" + NodeSocketName(3, dir + "/board");
  // Placed before the server starts, under the very name it will want, so it has to deal with the
  // dead file first.
  LeaveStaleSocket(path);
  // The node is known only once the door has read its drop file.
  std::atomic<int> node{0};
  // The detour through .. checks that the place in the status is shown as the plain directory.
  std::string dropFile = dir + "/board/../board/DOOR.SYS";
  // The server calls this while the test goes on, so node is atomic and captured by reference: the
  // later change to 3 reaches the running server.
  AttachServerStart({AttachSetting::Auto, ""}, [&node, dropFile] {
    return AttachNodeStatus{node.load(), "Ann\tLee", "request entry", "Ann's \x1b[2JBBS", dropFile};
  });
  // Time enough to open a socket if the server were willing to without a node number; with node 0
  // the path must stay empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(AttachServerPath(), "");
  node = 3;
  ASSERT_TRUE(WaitForPath(path));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The socket itself is for its owner alone, in addition to the closed directory around it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Control bytes from the drop file or the configuration are shown, never sent.
  std::string answer = Ask(path, "status");
  // Tabs separate the fields, so a raw tab inside the name would begin a new one. It comes out as
  // the two characters ^I, and ESC likewise as ^[.
  EXPECT_EQ(answer.rfind("node=3\tcaller=Ann^ILee\tsince=", 0), 0u) << answer;
  EXPECT_NE(answer.find("\tactivity=request entry\tconsole=none\tboard=Ann's ^[[2JBBS\tplace=" + dir + "/board"),
            std::string::npos)
      << answer;
  std::string line = NodeListLine(answer, std::time(nullptr));
  EXPECT_EQ(line.rfind("node 3   Ann^ILee", 0), 0u) << line;
  EXPECT_NE(line.find("request entry  no console  on Ann's ^[[2JBBS (" + dir + "/board)"), std::string::npos) << line;
  // The request arrives as plain text with no descriptor attached, so there is nothing to connect
  // to the node.
  EXPECT_EQ(Ask(path, "attach"), "refused: no terminal came with the request");
  EXPECT_EQ(Ask(path, "hello"), "refused: unknown request");

  AttachServerStop();
  EXPECT_NE(stat(path.c_str(), &st), 0) << "the socket is left behind";
}

// A door still answering on the node's socket (the previous caller's, still
// closing) keeps it; the new door takes it over once that one is gone.
TEST_F(AttachSocketThreaded, ALiveSocketIsTakenOverOnceItsHolderIsGone) {
  std::string path = dir + "/live.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // The test plays the other door. It does not accept, but as long as the socket is listening a
  // connection succeeds, which is what marks it as alive.
  int other = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(other, 4), 0);
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  AttachServerStart({AttachSetting::Path, path},
                    [] { return AttachNodeStatus{1, "", "menu", "", ""}; });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(AttachServerPath(), "");
  ASSERT_EQ(stat(path.c_str(), &after), 0) << "another door's socket was removed";
  // Unlinking and binding again would give the file a new change time, so the same nanoseconds
  // show that it was left untouched.
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  // The file remains, but connecting to it is now refused, and the waiting server has to notice
  // that by itself.
  close(other);
  auto gone = Clock::now();
  ASSERT_TRUE(WaitForPath(path));
  // The server must keep looking often enough for the next door to be reachable within two
  // seconds.
  EXPECT_LT(Clock::now() - gone, std::chrono::seconds(2));
  EXPECT_EQ(Ask(path, "status").rfind("node=1\t", 0), 0u);
  // The holder's end removes its socket only while it is its own.
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "still the holder's socket";
  AttachServerStop();
  EXPECT_NE(stat(path.c_str(), &after), 0) << "the socket is left behind";
}

TEST(NodeList, SinceShowsTheDateWhenNotToday) {
  std::time_t now = std::time(nullptr);
  // Three days back is another date at whatever hour the test runs, so the line has to show the
  // date.
  std::string answer = "node=2\tcaller=\tsince=" + std::to_string(now - 3 * 86400) +
                       "\tactivity=paging\tconsole=sam (pid 7, /dev/pts/4)";
  std::string line = NodeListLine(answer, now);
  EXPECT_NE(line.find("(no caller yet)"), std::string::npos) << line;
  EXPECT_NE(line.find("since 20"), std::string::npos) << line;  // a year first
  EXPECT_NE(line.find("paging"), std::string::npos) << line;
  EXPECT_NE(line.find("console: sam (pid 7, /dev/pts/4)"), std::string::npos) << line;
  // An answer that is a refusal gives no line, so such a node drops out of the list.
  EXPECT_EQ(NodeListLine("refused: nobody may not attach", now), "");
}

}  // namespace

// ---- root attaching: the socket is checked before a terminal is lent ----

namespace planted {

// Whatever listens at a socket root is asked to attach to, in a child
// process of its own: it binds path as user (or as root, uid 0), answers a
// status request as a door does when asked to, and writes 'T' on report
// when a terminal comes its way.
pid_t Listen(const std::string& path, uid_t user, gid_t group, bool answersAsDoor, int report, int ready) {
  pid_t pid = fork();
  // The parent goes back with the child's id and has to kill it later: the child loops over its
  // connections and does not return.
  if (pid != 0) return pid;
  // The group is changed first, because after setuid the process no longer has the right to change
  // it.
  if (user != 0 && (setgid(group) != 0 || setuid(user) != 0)) _exit(2);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  // The socket file gets full permissions, so a refusal cannot come from the file mode keeping the
  // client out.
  umask(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) _exit(3);
  // Sent after listen has succeeded, so whoever reads this byte can connect without a race.
  if (write(ready, "r", 1) != 1) _exit(4);
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::string request;
    for (;;) {
      char byte;
      iovec io{&byte, 1};
      // Room for one descriptor. The buffer is read as a cmsghdr, so it needs that type's
      // alignment.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      msghdr msg{};
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (recvmsg(c, &msg, 0) != 1) break;
      // The request is taken one byte at a time and looked at each time, so a descriptor is
      // noticed whichever byte it came with.
      if (CMSG_FIRSTHDR(&msg) && write(report, "T", 1) != 1) _exit(5);
      if (byte == '\n') break;
      request += byte;
    }
    std::string answer;
    if (answersAsDoor && request == "status") answer = "node=1\tcaller=Ann\tsince=0\tactivity=menu\tconsole=none\n";
    // Both lines go out together: the session is over as soon as it has begun, and the attach
    // command can end without anybody typing.
    if (answersAsDoor && request == "attach") answer = "attached\ndetached\n";
    if (!answer.empty() && write(c, answer.data(), answer.size()) < 0) _exit(6);
    close(c);
  }
}

// `quillpost --attach path` with a terminal on standard input; its exit
// code, and what it said in said.
int Attach(const std::string& path, std::string& said) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // The child's standard input is the slave side, a real terminal, while its output goes to the
    // pipe to be read as text.
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    dup2(slave, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // _exit leaves without the exit handlers and buffered output copied from the test process by
    // fork.
    _exit(AttachCommand({path}));
  }
  // The parent's copy of the write end must go, or the read loop below would not see the end of
  // the output.
  close(out[1]);
  char buffer[512];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) said.append(buffer, size_t(n));
  close(out[0]);
  // Waiting comes after the pipe is drained; the other way round, a child with more output than
  // the pipe holds would block and not end.
  int status = 0;
  waitpid(pid, &status, 0);
  // The master stays open until the child has ended, as closing it would hang up the child's
  // terminal.
  close(master);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace planted

TEST(AttachAsRoot, TheSocketAndItsListenerAreCheckedBeforeATerminalIsLent) {
  if (getuid() != 0) GTEST_SKIP() << "needs root, to act as root and as another user";
  passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  // Copied out at once, since getpwnam returns a record that later calls may overwrite.
  const uid_t other = nobody->pw_uid;
  const gid_t group = nobody->pw_gid;
  char pattern[] = "/tmp/quillpost-planted-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  // mkdtemp makes the directory 0700. The added x bits let the other user pass through to the
  // directories below without listing this one.
  ASSERT_EQ(chmod(base.c_str(), 0711), 0);

  // AsOther runs the listener as the other user. AsRootChowned has root bind the socket and then
  // gives the file away, so the owner of the file and the process behind it differ.
  enum Listener { AsOther, AsRootChowned };
  struct Case {
    const char* what;
    mode_t dirMode;
    bool dirIsOthers;
    Listener listener;
    bool answersAsDoor;
    const char* refusal;  // nullptr: the terminal is lent
  } cases[] = {
      // Anybody may put a socket in a directory anybody may write in.
      {"a directory others may write in", 01777, false, AsOther, true, "only they may write in"},
      // Root's directory holding a socket made over to another user.
      {"a socket of another user in root's directory", 0755, false, AsRootChowned, true, "only they may write in"},
      // The socket and directory given to the user, the listener root's.
      {"a listener that is not the socket's owner", 0700, true, AsRootChowned, true, "runs as root, not as nobody"},
      {"a listener that does not answer as a door", 0700, true, AsOther, false, "does not answer as a door"},
      // Root attaching to another user's door stays possible.
      {"another user's door", 0700, true, AsOther, true, nullptr},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = base + "/d" + std::to_string(index++);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // The mode given to mkdir is reduced by the umask; chmod sets it exactly, 01777 included.
    ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
    // Given away before the fork: a listener that is not root can bind in a 0700 directory only as
    // its owner.
    if (c.dirIsOthers && c.listener == AsOther) {
      ASSERT_EQ(chown(dir.c_str(), other, group), 0);
    }
    std::string path = dir + "/node1-00000000.sock";
    int report[2], ready[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t listener = planted::Listen(path, c.listener == AsOther ? other : 0, group, c.answersAsDoor, report[1], ready[1]);
    // With the parent's write ends closed, a listener that dies early gives end of file on ready,
    // and the read below fails instead of hanging.
    close(report[1]);
    close(ready[1]);
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    if (c.listener == AsRootChowned) {
      // Done once the socket is bound, so the file changes hands while the listening process
      // remains root's.
      ASSERT_EQ(chown(path.c_str(), other, group), 0);
      if (c.dirIsOthers) {
        ASSERT_EQ(chown(dir.c_str(), other, group), 0);
      }
    }

    std::string said;
    int code = planted::Attach(path, said);
    kill(listener, SIGKILL);
    waitpid(listener, nullptr, 0);
    // A T written before the listener was killed is still in the pipe. Without one, the read
    // returns at once and lent is false.
    fcntl(report[0], F_SETFL, O_NONBLOCK);
    bool lent = read(report[0], &r, 1) == 1;
    close(report[0]);
    if (c.refusal) {
      EXPECT_EQ(code, 1) << said;
      EXPECT_NE(said.find(c.refusal), std::string::npos) << said;
      EXPECT_FALSE(lent) << "the terminal went to the listener";
    } else {
      // This listener answers as a door and ends the session itself, so the command finishes with
      // 0 and the T shows that the terminal was handed over.
      EXPECT_EQ(code, 0) << said;
      EXPECT_TRUE(lent) << said;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
}
