// The sysop's console on demand, with the real binary: a headless door
// serves a caller on a TCP line (the test is the board's door server), and
// `quillpost --attach` in a tmux terminal becomes its console for a while.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/door_process.h"
#include "tests/support/tmux_session.h"
#include "tests/support/command.h"

namespace {

using Clock = std::chrono::steady_clock;
// The waiting loops here leave as soon as their condition holds, so a large value costs time only
// when something fails.
constexpr auto kPatience = std::chrono::seconds(30);  // generous: a loaded CI machine

// Runs a command to its end; its standard output and error together.
std::string Capture(const std::string& command, int* status = nullptr) {
  // RunCommand hands back a wait status, which is decoded here: status gets the exit code, or -1
  // when the command was ended by a signal. The redirection is appended to the text, so in a list
  // such as "a; b" it would cover only b.
  int code = -1;
  std::string text = RunCommand(command + " 2>&1", &code);
  if (status) *status = code != -1 && WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return text;
}

// One door serving one caller on a TCP line, headless, started in a session
// of its own with nothing on standard input and output.
class ServedDoor {
 public:
  // Kills and reaps a door that a failed assertion left running. WaitForExit sets pid_ to -1 after
  // reaping, which keeps this from signalling a process number that may have been given to another
  // process.
  ~ServedDoor() {
    if (caller_ >= 0) close(caller_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (errors_ >= 0) close(errors_);
  }

  // Listens first, then forks, so the line is there when the door connects to it. The assertions
  // return from this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test
  // as well.
  void Start(const std::string& dir, const std::map<std::string, std::string>& env) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one, which getsockname reads back for the
    // door's setting. Several doors can so be served at once.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string line = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    int err[2];
    // Both ends close at exec, but the copy that dup2 makes on descriptor 2 does not carry the
    // flag, so the door keeps the pipe as its standard error and nothing else of it.
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A new session has no controlling terminal, so the door cannot reach the one the tests were
      // started from.
      setsid();
      if (chdir(dir.c_str()) != 0) _exit(126);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err[1], 2);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      // Set after the caller's map, so an entry of the same name there cannot replace this door's
      // own line.
      setenv("QUILLPOST_COM1", line.c_str(), 1);
      setenv("LC_ALL", "C.UTF-8", 1);
      execl(QUILLPOST_BINARY, QUILLPOST_BINARY, "door.cfg", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err[1]);
    // Lets Errors() be called while the door still runs: with nothing to read it returns at once
    // instead of waiting.
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    pid_ = pid;
    errors_ = err[0];
    pollfd p{listener, POLLIN, 0};
    // Bounded wait, since accept4 alone would block for good if the door never connected. pid_ and
    // errors_ are stored before it, so a failure here still shows the door's messages and the
    // destructor still cleans up.
    ASSERT_GT(poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())), 0) << Errors();
    caller_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(caller_, 0);
  }

  // Reads the caller's side until text has come since the mark (colour
  // sequences left out: the door colours each character of a chat).
  bool CallerSees(const std::string& text) {
    auto until = Clock::now() + kPatience;
    while (seen_.find(text, mark_) == std::string::npos && Clock::now() < until) {
      pollfd c{caller_, POLLIN, 0};
      // Short polls bring the loop back to its deadline even when the door sends nothing.
      if (poll(&c, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(caller_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        char b = buffer[i];
        if (inSequence_) {
          // A sequence ends at a byte from 0x40 to 0x7E, except the [ that opens it, which lies in
          // that range too: ESC [1;36m ends at the m. The state is a member because a sequence may
          // be split between two reads.
          inSequence_ = !(b >= 0x40 && b <= 0x7E && b != '[');
        } else if (b == 0x1B) {
          inSequence_ = true;
        } else {
          seen_ += b;
        }
      }
    }
    return seen_.find(text, mark_) != std::string::npos;
  }
  // Marks the end of what has been read so far, not of what the door has sent: bytes still waiting
  // in the socket count as coming after the mark.
  void Mark() { mark_ = seen_.size(); }
  void CallerTypes(const std::string& text) {
    // Marked before writing, so that an answer the door gives at once still lies behind the mark.
    Mark();
    ASSERT_EQ(write(caller_, text.data(), text.size()), ssize_t(text.size()));
  }
  std::string SeenSinceMark() const { return seen_.substr(mark_); }

  // waitpid gives 0 while the door runs. If the door has ended, this call reaps it and its exit
  // code is gone for WaitForExit, so a test uses one or the other on a door.
  bool Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  int WaitForExit() {
    auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A death by signal is reported as a shell does it: SIGKILL, signal 9, gives 137. The -1
        // below means that the door was still running when the time was up.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // Gathers the text over repeated calls, so a later failure message still holds what an earlier
  // one has read.
  std::string Errors() {
    char buffer[4096];
    ssize_t n;
    while (errors_ >= 0 && (n = read(errors_, buffer, sizeof buffer)) > 0) errors_text_.append(buffer, size_t(n));
    return errors_text_;
  }

 private:
  pid_t pid_ = -1;
  int errors_ = -1;
  int caller_ = -1;
  std::string seen_;
  size_t mark_ = 0;
  bool inSequence_ = false;
  std::string errors_text_;
};

class Attach : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
    runtime = dir + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    // Given to the doors and to the sysop's terminal alike, so that both look for sockets under
    // the same runtime directory.
    env = {{"XDG_RUNTIME_DIR", runtime}, {"QUILLPOST_ATTACH", "auto"}};
  }

  // A door directory for the node: the example DOOR.SYS with its node line;
  // board: a folder of its own for a second board's nodes.
  std::string NodeDirectory(int node, const std::string& board = "") {
    // board is put in as it stands and brings its own slash: "second/" and node 1 give
    // second/node1.
    std::string nodeDir = dir + "/" + board + "node" + std::to_string(node);
    std::filesystem::create_directories(nodeDir);
    std::string examples = std::string(QUILLPOST_SOURCE_DIR) + "/examples/doorsys/";
    std::filesystem::copy_file(examples + "door.cfg", nodeDir + "/door.cfg");
    std::ifstream in(examples + "DOOR.SYS", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t fourth = 0;
    // Each pass moves to the start of the next line, so three passes reach the fourth, the node
    // line. Its text up to the CR is replaced, which leaves the line end in place.
    for (int i = 0; i < 3; ++i) fourth = text.find('\n', fourth) + 1;
    text.replace(fourth, text.find('\r', fourth) - fourth, std::to_string(node));
    std::ofstream(nodeDir + "/DOOR.SYS", std::ios::binary) << text;
    return nodeDir;
  }

  // The node's socket, named for the node and its board's directory.
  std::vector<std::string> Sockets(int node) {
    // The closing dash keeps node 1 from matching the sockets of node 10.
    std::string prefix = "node" + std::to_string(node) + "-";
    std::vector<std::string> found;
    std::error_code ignored;
    // With the error code, a directory that does not exist yet gives an empty list instead of an
    // exception, so the waiting loops can start before the door has made it.
    for (const auto& entry : std::filesystem::directory_iterator(runtime + "/quillpost", ignored)) {
      std::string name = entry.path().filename();
      if (name.rfind(prefix, 0) == 0) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string Socket(int node) {
    auto found = Sockets(node);
    // With no socket found, the name returned is one that stat is expected to fail on. Waiting for
    // a socket and checking that it has gone can then use the same call.
    return found.empty() ? runtime + "/quillpost/node" + std::to_string(node) + "-none.sock" : found[0];
  }

  bool WaitForSocket(int node) {
    auto until = Clock::now() + kPatience;
    struct stat st;
    // The name is looked up again on each pass, because it is not known until the socket appears.
    while (stat(Socket(node).c_str(), &st) != 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return stat(Socket(node).c_str(), &st) == 0;
  }

  std::string Nodes() {
    return Capture("XDG_RUNTIME_DIR=" + ShellQuote(runtime) + " " + QUILLPOST_BINARY + " --nodes");
  }

  // A sysop's terminal: a shell in its own tmux server.
  std::unique_ptr<TmuxSession> SysopTerminal() {
    auto t = std::make_unique<TmuxSession>();
    // A prompt set here gives WaitForText a known text to wait for, whatever the user's own prompt
    // is.
    EXPECT_TRUE(t->Start("PS1='sysop$ ' sh", dir, env));
    EXPECT_TRUE(t->WaitForText("sysop$"));
    return t;
  }
  void RunAttach(TmuxSession& t, const std::string& target = "1") {
    // The exit code is saved in s before the echo commands overwrite $?. The typed line shows
    // attach-ended-$s, so waiting for attach-ended-0 matches the result and not the command
    // itself.
    t.Type(std::string(QUILLPOST_BINARY) + " --attach " + target + "; s=$?; echo; echo attach-ended-$s");
    t.SendKeys("Enter");
  }

  // Must stay ahead of dir, which is initialised from its path; members are set up in the order
  // they are declared.
  TempDir scratch{"e2e"};
  std::string dir = scratch.path, runtime;
  std::map<std::string, std::string> env;
};

// One door is followed through its whole visit: watched, chatted through, left, attached again and
// ended. Each step is checked from the caller's line, the sysop's screen or the node list, so the
// order of the steps matters.
TEST_F(Attach, TheSysopWatchesChatsDetachesAndAttachesAgain) {
  ServedDoor door;
  ASSERT_NO_FATAL_FAILURE(door.Start(NodeDirectory(1), env));
  ASSERT_TRUE(door.CallerSees("Command (A,V,M,P,Q)")) << door.Errors();
  ASSERT_TRUE(WaitForSocket(1)) << door.Errors();
  struct stat st;
  ASSERT_EQ(stat((runtime + "/quillpost").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto sysop = SysopTerminal();
  RunAttach(*sysop);
  // The caller's screen and the status rows.
  ASSERT_TRUE(sysop->WaitForText("Command (A,V,M,P,Q)")) << sysop->Screen();
  ASSERT_TRUE(sysop->WaitForText("Timeleft")) << sysop->Screen();
  EXPECT_NE(sysop->Screen().find("JOHN Q PUBLIC"), std::string::npos) << sysop->Screen();
  EXPECT_NE(Nodes().find("console: "), std::string::npos) << Nodes();

  // A second attach is refused, naming who holds the console.
  auto second = SysopTerminal();
  RunAttach(*second);
  EXPECT_TRUE(second->WaitForText("attach-ended-1")) << second->Screen();
  EXPECT_NE(second->Screen().find("held by"), std::string::npos) << second->Screen();

  // A chat the caller receives, with what the sysop types.
  door.Mark();
  sysop->SendKeys("F10");
  ASSERT_TRUE(door.CallerSees("Sysop started chat")) << door.SeenSinceMark();
  EXPECT_TRUE(sysop->WaitForText("Sysop started chat")) << sysop->Screen();
  EXPECT_NE(Nodes().find("chat"), std::string::npos) << Nodes();
  sysop->Type("hello caller");
  EXPECT_TRUE(door.CallerSees("hello caller")) << door.SeenSinceMark();
  sysop->SendKeys("Escape");
  // The mark was set before F10, so the prompt found here is the one shown again after the chat
  // and not the one from the start.
  EXPECT_TRUE(door.CallerSees("Command (A,V,M,P,Q)")) << door.SeenSinceMark();

  // Ctrl-]: the shell has its terminal back, and the caller goes on at the prompt.
  door.Mark();
  sysop->SendKeys("C-]");
  ASSERT_TRUE(sysop->WaitForText("attach-ended-0")) << sysop->Screen();
  // The terminal is the shell's again, in its own modes: what is typed echoes.
  sysop->Type("echo back-$((40+2))");
  sysop->SendKeys("Enter");
  // The typed text holds the sum and not its result, so only the shell's output can show back-42.
  EXPECT_TRUE(sysop->WaitForText("back-42")) << sysop->Screen();
  EXPECT_NE(Nodes().find("no console"), std::string::npos) << Nodes();
  // X is no menu command, so the refusal shows that the door still reads and answers its caller
  // with no console attached.
  door.CallerTypes("X\r");
  EXPECT_TRUE(door.CallerSees("Wrong button my friend!")) << door.SeenSinceMark();

  // Attached again, on a cleared terminal: the screen as it is now.
  sysop->Type("clear");
  sysop->SendKeys("Enter");
  // The earlier attach-ended-0 must be off the screen first, otherwise the next wait for it would
  // succeed at once.
  ASSERT_TRUE(sysop->WaitFor([](const std::string& s) { return s.find("attach-ended") == std::string::npos; }));
  RunAttach(*sysop);
  // This text was sent while no console was attached, so the new console must have been given the
  // present screen and not just what comes afterwards.
  EXPECT_TRUE(sysop->WaitForText("Wrong button my friend!")) << sysop->Screen();
  sysop->SendKeys("C-]");
  EXPECT_TRUE(sysop->WaitForText("attach-ended-0")) << sysop->Screen();

  // The visit ends as usual, and the socket with it.
  door.CallerTypes("Q\r");
  EXPECT_EQ(door.WaitForExit(), 0) << door.Errors();
  EXPECT_NE(stat(Socket(1).c_str(), &st), 0) << "the socket is left after the door ended";
  EXPECT_NE(Nodes().find("No node is running."), std::string::npos) << Nodes();
}

TEST_F(Attach, APageOnAHeadlessNodeIsAnsweredFromAnAttachedConsole) {
  ServedDoor door;
  ASSERT_NO_FATAL_FAILURE(door.Start(NodeDirectory(1), env));
  ASSERT_TRUE(door.CallerSees("Command (A,V,M,P,Q)")) << door.Errors();
  ASSERT_TRUE(WaitForSocket(1)) << door.Errors();
  door.CallerTypes("P\r");
  ASSERT_TRUE(door.CallerSees("PAGING")) << door.SeenSinceMark();
  std::string nodes = Nodes();
  EXPECT_NE(nodes.find("paging"), std::string::npos) << nodes;

  auto sysop = SysopTerminal();
  RunAttach(*sysop);
  ASSERT_TRUE(sysop->WaitForText("PAGING")) << sysop->Screen();
  // Marked before the key is typed, so the chat's first line is looked for among new text only. As
  // in the paging tests, a key other than the space bar answers.
  door.Mark();
  sysop->Type("y");
  ASSERT_TRUE(door.CallerSees("Sysop started chat")) << door.SeenSinceMark();
  EXPECT_NE(Nodes().find("chat"), std::string::npos) << Nodes();
  sysop->SendKeys("Escape");
  sysop->SendKeys("C-]");
  EXPECT_TRUE(sysop->WaitForText("attach-ended-0")) << sysop->Screen();
  EXPECT_TRUE(door.Running()) << door.Errors();
}

// Another user reaches neither the door through the command nor, on a
// socket that others may connect to, through a connection of its own; the
// caller is served throughout.
TEST_F(Attach, AnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "running a client as nobody needs root";
  passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  // A socket where nobody can reach it, so that the door's own check is
  // what refuses.
  std::string open = dir + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  // nobody needs search permission on each directory along the path, so the scratch directory is
  // opened up as well as the new one inside it.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::string socketPath = open + "/node.sock";
  auto withPath = env;
  withPath["QUILLPOST_ATTACH"] = socketPath;
  ServedDoor door;
  ASSERT_NO_FATAL_FAILURE(door.Start(NodeDirectory(1), withPath));
  ASSERT_TRUE(door.CallerSees("Command (A,V,M,P,Q)")) << door.Errors();
  auto until = Clock::now() + kPatience;
  struct stat st;
  // A loop of its own, because WaitForSocket looks only in the runtime directory and this socket
  // lies elsewhere.
  while (stat(socketPath.c_str(), &st) != 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(stat(socketPath.c_str(), &st), 0) << door.Errors();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The door makes the socket for its owner alone. Opening it here lets nobody connect, so the
  // refusal has to come from the door and not from the file's mode.
  ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);

  const std::string asNobody = "setpriv --reuid=nobody --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups ";
  int status = -1;
  // First the command itself, which refuses with its own message; the connection made by hand
  // below then tests the door's answer without that client.
  std::string said = Capture(asNobody + QUILLPOST_BINARY + " --attach " + socketPath, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(said.find("runs as root, not as nobody"), std::string::npos) << said;
  // A connection of nobody's own: one line, and the connection closed.
  int answer[2];
  ASSERT_EQ(pipe(answer), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(answer[0]);
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. The exit codes 2, 3 and 4 tell which step of the child failed.
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    char buffer[512];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      if (write(answer[1], buffer, size_t(n)) != n) _exit(4);
    }
    _exit(0);
  }
  // The parent's write end must be closed, or the read loop below would never see the end of the
  // pipe after the child exits.
  close(answer[1]);
  said.clear();
  char buffer[512];
  ssize_t n;
  while ((n = read(answer[0], buffer, sizeof buffer)) > 0) said.append(buffer, size_t(n));
  close(answer[0]);
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Compared whole, so the one line is everything the door sent before closing.
  EXPECT_EQ(said, "refused: nobody may not attach to a door of root\n");

  EXPECT_TRUE(door.Running()) << door.Errors();
  door.CallerTypes("X\r");
  EXPECT_TRUE(door.CallerSees("Wrong button my friend!")) << door.SeenSinceMark();
}

// Node 1 of two boards run by one user: a socket each, both listed with
// their board, each attachable by its socket; --attach 1 says which there
// are, and picks the one left once the other has ended.
TEST_F(Attach, TheSameNodeOfTwoBoardsIsAttachableOnEach) {
  ServedDoor first, second;
  std::string firstDir = NodeDirectory(1), secondDir = NodeDirectory(1, "second/");
  ASSERT_NO_FATAL_FAILURE(first.Start(firstDir, env));
  ASSERT_NO_FATAL_FAILURE(second.Start(secondDir, env));
  ASSERT_TRUE(first.CallerSees("Command (A,V,M,P,Q)")) << first.Errors();
  ASSERT_TRUE(second.CallerSees("Command (A,V,M,P,Q)")) << second.Errors();
  auto until = Clock::now() + kPatience;
  while (Sockets(1).size() < 2 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(Sockets(1).size(), 2u) << first.Errors() << second.Errors();
  // Takes the second door into request entry while the first stays at its menu, so their list
  // lines and screens can be told apart.
  second.CallerTypes("M\r");
  ASSERT_TRUE(second.CallerSees("Filename/Description")) << second.SeenSinceMark();

  std::string nodes = Nodes();
  EXPECT_NE(nodes.find(" menu "), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("(" + firstDir + ")"), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("request entry"), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("(" + secondDir + ")"), std::string::npos) << nodes;

  int status = -1;
  std::string said =
      Capture("XDG_RUNTIME_DIR=" + ShellQuote(runtime) + " " + QUILLPOST_BINARY + " --attach 1 </dev/null", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(said.find("node 1 runs on 2 boards"), std::string::npos) << said;
  for (const std::string& path : Sockets(1)) EXPECT_NE(said.find("--attach " + path), std::string::npos) << said;

  auto sysop = SysopTerminal();
  // Attaches by path to each socket in turn; a clear between the rounds removes the last round's
  // end text before it is waited for again.
  for (const std::string& path : Sockets(1)) {
    sysop->Type("clear");
    sysop->SendKeys("Enter");
    ASSERT_TRUE(sysop->WaitFor([](const std::string& s) { return s.find("attach-ended") == std::string::npos; }));
    RunAttach(*sysop, path);
    EXPECT_TRUE(sysop->WaitForText("JOHN Q PUBLIC")) << sysop->Screen();
    sysop->SendKeys("C-]");
    EXPECT_TRUE(sysop->WaitForText("attach-ended-0")) << sysop->Screen();
  }

  first.CallerTypes("Q\r");
  // The first door must have ended before --attach 1 is tried again, as the number is accepted
  // only when one board is left.
  EXPECT_EQ(first.WaitForExit(), 0) << first.Errors();
  sysop->Type("clear");
  sysop->SendKeys("Enter");
  ASSERT_TRUE(sysop->WaitFor([](const std::string& s) { return s.find("attach-ended") == std::string::npos; }));
  RunAttach(*sysop, "1");
  // Only the second door shows this text, so it proves which of the two the number has picked.
  EXPECT_TRUE(sysop->WaitForText("Filename/Description")) << sysop->Screen();
  sysop->SendKeys("C-]");
  EXPECT_TRUE(sysop->WaitForText("attach-ended-0")) << sysop->Screen();
  EXPECT_TRUE(second.Running()) << second.Errors();
}

// The next caller's door on a node whose last door is still running waits
// for the node's socket, and takes it over as soon as that door has ended.
TEST_F(Attach, ANewDoorTakesTheNodesSocketOverOnceTheOldOneHasEnded) {
  // Both doors run in the same directory with the same node number, so they want the same socket.
  // The new one is taken to request entry, which makes the state in the list tell which door is
  // answering.
  ServedDoor old, next;
  std::string nodeDir = NodeDirectory(1);
  ASSERT_NO_FATAL_FAILURE(old.Start(nodeDir, env));
  ASSERT_TRUE(old.CallerSees("Command (A,V,M,P,Q)")) << old.Errors();
  ASSERT_TRUE(WaitForSocket(1)) << old.Errors();
  ASSERT_NO_FATAL_FAILURE(next.Start(nodeDir, env));
  ASSERT_TRUE(next.CallerSees("Command (A,V,M,P,Q)")) << next.Errors();
  next.CallerTypes("M\r");
  ASSERT_TRUE(next.CallerSees("Filename/Description")) << next.SeenSinceMark();
  std::string nodes = Nodes();
  EXPECT_NE(nodes.find(" menu "), std::string::npos) << "the old door answers: " << nodes;
  EXPECT_EQ(nodes.find("request entry"), std::string::npos) << nodes;

  old.CallerTypes("Q\r");
  EXPECT_EQ(old.WaitForExit(), 0) << old.Errors();
  auto until = Clock::now() + kPatience;
  // The takeover comes some time after the old door's exit, so the list is asked again until the
  // new door's state appears.
  while (Nodes().find("request entry") == std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(Nodes().find("request entry"), std::string::npos) << Nodes() << next.Errors();
  EXPECT_EQ(Sockets(1).size(), 1u);
  // The new door must have waited quietly; this message would mean it gave up on having a console.
  EXPECT_EQ(next.Errors().find("no console can attach"), std::string::npos) << next.Errors();
}

TEST_F(Attach, TheListShowsEveryRunningNode) {
  ServedDoor first, second;
  ASSERT_NO_FATAL_FAILURE(first.Start(NodeDirectory(1), env));
  ASSERT_NO_FATAL_FAILURE(second.Start(NodeDirectory(2), env));
  ASSERT_TRUE(first.CallerSees("Command (A,V,M,P,Q)")) << first.Errors();
  ASSERT_TRUE(second.CallerSees("Command (A,V,M,P,Q)")) << second.Errors();
  ASSERT_TRUE(WaitForSocket(1)) << first.Errors();
  ASSERT_TRUE(WaitForSocket(2)) << second.Errors();
  second.CallerTypes("M\r");
  ASSERT_TRUE(second.CallerSees("Filename/Description")) << second.SeenSinceMark();

  std::string nodes = Nodes();
  std::vector<std::string> lines;
  // Collects the lines that end in a newline, so the count of 2 below also shows that the list has
  // nothing but the two nodes.
  for (size_t start = 0, end; (end = nodes.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(nodes.substr(start, end - start));
  ASSERT_EQ(lines.size(), 2u) << nodes;
  // rfind at position 0 tests how the line begins. Together with the check for node 2 it fixes the
  // order of the list by node.
  EXPECT_EQ(lines[0].rfind("node 1 ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("JOHN Q PUBLIC"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" menu "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("no console"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("node 2 ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("request entry"), std::string::npos) << lines[1];
  EXPECT_NE(lines[0].find("since "), std::string::npos) << lines[0];
}

}  // namespace
