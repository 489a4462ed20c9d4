// The control socket's settings, directory and server, without a machine:
// status answers, a crashed door's socket replaced, a live one left alone.
#include "host/attach.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
  struct Case {
    const char* value;
    bool ok;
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

class AttachSocketThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillpost-attach-unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) saved = old, hadSaved = true;
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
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
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(NodeSocketDirectory(false, error), made);

  ASSERT_EQ(chmod(made.c_str(), 0755), 0);
  EXPECT_EQ(NodeSocketDirectory(true, error), "");
  EXPECT_NE(error.find("only they may enter"), std::string::npos) << error;

  // A link in its place (someone else's doing) is not followed.
  std::filesystem::remove(made);
  std::filesystem::create_directory(dir + "/elsewhere");
  chmod((dir + "/elsewhere").c_str(), 0700);
  std::filesystem::create_directory_symlink(dir + "/elsewhere", made);
  EXPECT_EQ(NodeSocketDirectory(true, error), "");
}

int ConnectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  close(fd);
}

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
  return AttachServerPath() == path;
}

TEST_F(AttachSocketThreaded, AStaleSocketIsReplacedAndRemovedAtTheEnd) {
  std::string error;
  std::string sockets = NodeSocketDirectory(true, error);
  std::filesystem::create_directory(dir + "/board");
  std::string path = sockets + "/" + NodeSocketName(3, dir + "/board");
  LeaveStaleSocket(path);
  // The node is known only once the door has read its drop file.
  std::atomic<int> node{0};
  std::string dropFile = dir + "/board/../board/DOOR.SYS";
  AttachServerStart({AttachSetting::Auto, ""}, [&node, dropFile] {
    return AttachNodeStatus{node.load(), "Ann\tLee", "request entry", "Ann's \x1b[2JBBS", dropFile};
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(AttachServerPath(), "");
  node = 3;
  ASSERT_TRUE(WaitForPath(path));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Control bytes from the drop file or the configuration are shown, never sent.
  std::string answer = Ask(path, "status");
  EXPECT_EQ(answer.rfind("node=3\tcaller=Ann^ILee\tsince=", 0), 0u) << answer;
  EXPECT_NE(answer.find("\tactivity=request entry\tconsole=none\tboard=Ann's ^[[2JBBS\tplace=" + dir + "/board"),
            std::string::npos)
      << answer;
  std::string line = NodeListLine(answer, std::time(nullptr));
  EXPECT_EQ(line.rfind("node 3   Ann^ILee", 0), 0u) << line;
  EXPECT_NE(line.find("request entry  no console  on Ann's ^[[2JBBS (" + dir + "/board)"), std::string::npos) << line;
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
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  close(other);
  auto gone = Clock::now();
  ASSERT_TRUE(WaitForPath(path));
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
  std::string answer = "node=2\tcaller=\tsince=" + std::to_string(now - 3 * 86400) +
                       "\tactivity=paging\tconsole=sam (pid 7, /dev/pts/4)";
  std::string line = NodeListLine(answer, now);
  EXPECT_NE(line.find("(no caller yet)"), std::string::npos) << line;
  EXPECT_NE(line.find("since 20"), std::string::npos) << line;  // a year first
  EXPECT_NE(line.find("paging"), std::string::npos) << line;
  EXPECT_NE(line.find("console: sam (pid 7, /dev/pts/4)"), std::string::npos) << line;
  EXPECT_EQ(NodeListLine("refused: nobody may not attach", now), "");
}

}  // namespace
