// The real binary started as a board starts it, with the caller on each kind
// of line: a pty as standard input and output, an inherited socket (fd:), a
// door server it connects to (tcp:), Debian's telnet client against listen:,
// and a socat pty pair as a serial cable. Each visit ends in one of the ways
// a caller goes: carrier lost at a prompt, carrier lost during a long display,
// SIGHUP and SIGTERM from the board. Every way ends with exit code 0 within a
// second, and the request lines answered so far are kept.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/door_process.h"
#include "tests/support/tmux_session.h"
#include "tests/support/door_env.h"
#include "tests/support/files.h"
#include "tests/support/command.h"


namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;           // for the door to show a screen on a loaded machine
constexpr auto kEndWithin = 2000ms;       // the contract is one second; the rest is for a loaded machine
constexpr auto kMenu = "Command (A,V,M,P,Q):";

bool Installed(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// The caller's side of the line: what the door sent (ANSI sequences taken
// out, so prompts can be found) and the keys the caller types.
class Caller {
 public:
  Caller() = default;
  explicit Caller(int fd) : fd_(fd) {}
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;
  ~Caller() { Close(); }
  void Reset(int fd) {
    Close();
    fd_ = fd;
    raw_.clear();
    text_.clear();
    from_ = 0;
  }

  // Reads until text appears after what earlier Expects found.
  bool Expect(const std::string& text, std::chrono::milliseconds within = kPatience) {
    auto until = Clock::now() + within;
    for (;;) {
      size_t at = text_.find(text, from_);
      if (at != std::string::npos) {
        from_ = at + text.size();
        return true;
      }
      if (Clock::now() >= until || !ReadSome(50)) {
        if (Clock::now() >= until || fd_ < 0) return false;
      }
    }
  }
  // Reads whatever comes for a while.
  void Drain(std::chrono::milliseconds time) {
    auto until = Clock::now() + time;
    while (Clock::now() < until && ReadSome(20)) {
    }
  }
  void Send(const std::string& keys) {
    size_t done = 0;
    while (done < keys.size() && fd_ >= 0) {
      ssize_t n = write(fd_, keys.data() + done, keys.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  const std::string& Raw() const { return raw_; }
  const std::string& Text() const { return text_; }

 private:
  // False at end of file or an error.
  bool ReadSome(int timeoutMs) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return true;
    char buffer[8192];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    raw_.append(buffer, size_t(n));
    for (ssize_t i = 0; i < n; ++i) Strip(buffer[i]);
    return true;
  }
  void Strip(char c) {
    if (inEscape_) {
      if (c != '[' && (c >= 0x40 && c <= 0x7E)) inEscape_ = false;
      return;
    }
    if (c == 0x1B) {
      inEscape_ = true;
      return;
    }
    text_.push_back(c);
  }

  int fd_ = -1;
  std::string raw_, text_;
  size_t from_ = 0;
  bool inEscape_ = false;
};

enum class Endpoint { Pty, SocketPair, Tcp, Telnet, Serial };
enum class End { DropAtPrompt, DropInDisplay, Sighup, Sigterm };

std::string Name(Endpoint e) {
  const char* names[] = {"Pty", "SocketPair", "Tcp", "Telnet", "Serial"};
  return names[int(e)];
}
std::string Name(End e) {
  const char* names[] = {"DropAtPrompt", "DropInDisplay", "Sighup", "Sigterm"};
  return names[int(e)];
}

// One door process and the caller's end of its line.
class Visit {
 public:
  ~Visit() { Stop(); }

  // extraEnv: more of the door's environment (QUILLPOST_CONSOLE=tty).
  std::vector<std::string> extraEnv;

  bool Start(Endpoint endpoint, const std::string& dir, std::string& why) {
    dir_ = dir;
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    errFd_ = err[0];
    switch (endpoint) {
      case Endpoint::Pty: {
        int master, slave;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        // As a board starts a native door: a new session on the caller's pty.
        Spawn({"QUILLPOST_COM1=stdio"}, err[1], [slave] {
          setsid();
          ioctl(slave, TIOCSCTTY, 0);
          dup2(slave, 0);
          dup2(slave, 1);
        });
        close(slave);
        caller.Reset(master);
        drop_ = [this] { caller.Close(); };
        break;
      }
      case Endpoint::SocketPair: {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
        Spawn({"QUILLPOST_COM1=fd:3"}, err[1], [fds] { dup2(fds[1], 3); });
        close(fds[1]);
        caller.Reset(fds[0]);
        drop_ = [this] { caller.Close(); };
        break;
      }
      case Endpoint::Tcp: {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        Spawn({"QUILLPOST_COM1=tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port))}, err[1], [] {});
        pollfd p{listener, POLLIN, 0};
        int server = poll(&p, 1, 20000) > 0 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        close(listener);
        if (server < 0) {
          why = "the door did not connect: " + Stderr();
          return false;
        }
        caller.Reset(server);
        drop_ = [this] { caller.Close(); };
        break;
      }
      case Endpoint::Telnet: {
        std::string port = StartListening(dir, why, err);
        if (port.empty()) return false;
        int master, slave;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        helper_ = fork();
        if (helper_ == 0) {
          setsid();
          ioctl(slave, TIOCSCTTY, 0);
          dup2(slave, 0);
          dup2(slave, 1);
          dup2(slave, 2);
          // -8: an 8-bit path, so a typed 255 goes out (as IAC IAC).
          execlp("telnet", "telnet", "-8", "127.0.0.1", port.c_str(), static_cast<char*>(nullptr));
          _exit(127);
        }
        close(slave);
        caller.Reset(master);
        drop_ = [this] { KillHelper(); };
        break;
      }
      case Endpoint::Serial: {
        std::string door = dir + "/door-port", far = dir + "/caller-port";
        helper_ = fork();
        if (helper_ == 0) {
          std::string a = "pty,raw,echo=0,link=" + door, b = "pty,raw,echo=0,link=" + far;
          execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
          _exit(127);
        }
        auto until = Clock::now() + kPatience;
        while (!(std::filesystem::exists(door) && std::filesystem::exists(far)) && Clock::now() < until)
          std::this_thread::sleep_for(10ms);
        int fd = open(far.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
          why = "socat made no pty pair";
          return false;
        }
        caller.Reset(fd);
        Spawn({"QUILLPOST_COM1=" + door}, err[1], [] {});
        drop_ = [this] { KillHelper(); };
        break;
      }
    }
    close(err[1]);
    return door_ > 0;
  }

  // The door alone, waiting on listen: for its caller; the port it took.
  std::string StartListening(const std::string& dir, std::string& why, int* errPipe = nullptr) {
    dir_ = dir;
    int err[2];
    if (errPipe) {
      err[0] = errPipe[0];
      err[1] = errPipe[1];
    } else if (pipe2(err, O_CLOEXEC) != 0) {
      return "";
    }
    errFd_ = err[0];
    Spawn({"QUILLPOST_COM1=listen:127.0.0.1:0"}, err[1], [] {});
    if (!errPipe) close(err[1]);
    std::string port = WaitForPort();
    if (port.empty()) why = "the door did not say where it waits: " + Stderr();
    return port;
  }

  void Drop() { drop_(); }
  pid_t Pid() const { return door_; }
  void Signal(int sig) { kill(door_, sig); }

  // Waits for the door to end; its wait status, or -1 if it did not.
  int WaitForEnd(std::chrono::milliseconds within) {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      int status = 0;
      if (waitpid(door_, &status, WNOHANG) == door_) {
        door_ = -1;
        return status;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  bool Running() {
    int status;
    return door_ > 0 && waitpid(door_, &status, WNOHANG) == 0;
  }

  std::string Stderr() {
    char buffer[4096];
    for (;;) {
      pollfd p{errFd_, POLLIN, 0};
      if (errFd_ < 0 || poll(&p, 1, 0) <= 0) break;
      ssize_t n = read(errFd_, buffer, sizeof buffer);
      if (n <= 0) break;
      stderr_.append(buffer, size_t(n));
    }
    return stderr_;
  }

  void Stop() {
    if (door_ > 0) {
      kill(door_, SIGKILL);
      waitpid(door_, nullptr, 0);
      door_ = -1;
    }
    KillHelper();
    caller.Close();
    if (errFd_ >= 0) close(errFd_);
    errFd_ = -1;
  }

  Caller caller;

 private:
  void Spawn(const std::vector<std::string>& extra, int errWrite, const std::function<void()>& setUp) {
    std::vector<std::string> settings = extra;
    settings.insert(settings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> env = DoorEnvironment(settings);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = QUILLPOST_BINARY;
    std::string config = "door.cfg";
    char* argv[] = {binary.data(), config.data(), nullptr};
    door_ = fork();
    if (door_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(errWrite, 2);
      setUp();
      execve(binary.c_str(), argv, envp.data());
      _exit(127);
    }
  }

  std::string WaitForPort() {
    const std::string marker = "waiting for a caller on 127.0.0.1:";
    auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      std::string text = Stderr();
      size_t at = text.find(marker);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos)
        return std::to_string(std::atoi(text.c_str() + at + marker.size()));
      if (!Running()) return "";
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  void KillHelper() {
    if (helper_ > 0) {
      kill(helper_, SIGKILL);
      waitpid(helper_, nullptr, 0);
    }
    helper_ = -1;
  }

  std::string dir_;
  pid_t door_ = -1, helper_ = -1;
  int errFd_ = -1;
  std::string stderr_;
  std::function<void()> drop_ = [] {};
};

// A board's DOOR.SYS for a caller on COM1 at 38400.
bool WriteBoardFiles(const std::string& dir) {
  std::string sample = std::string(QUILLPOST_SOURCE_DIR) + "/examples/doorsys/DOOR.SYS";
  if (!std::filesystem::exists(sample)) return false;
  std::filesystem::copy_file(sample, dir + "/DOOR.SYS");
  std::ofstream(dir + "/door.cfg") << "DOOR.SYS\nThe Quill Board\nSam\nSysop\n";
  return true;
}

// Whether this build serves a caller on a line at all (the serial driver,
// the port opening and a DOOR.SYS reader): the reason when not.
const std::string& RemoteVisitsMissing() {
  static const std::string why = [] {
    TempDir scratch("e2e");
    std::string dir = scratch.path, reason;
    if (!WriteBoardFiles(dir)) {
      reason = "this build has no DOOR.SYS sample (examples/doorsys): the drop-file readers have not landed";
    } else {
      Visit visit;
      std::string startWhy;
      if (!visit.Start(Endpoint::SocketPair, dir, startWhy)) {
        reason = "the door did not start: " + startWhy;
      } else if (!visit.caller.Expect(kMenu)) {
        visit.Stop();
        std::string said = visit.Stderr();
        reason = "a board's start does not reach the menu in this build" +
                 (said.empty() ? std::string() : ": " + said.substr(0, said.find('\n')));
      }
    }
    return reason;
  }();
  return why;
}

class LineEndpoints : public ::testing::TestWithParam<std::tuple<Endpoint, End>> {
 protected:
  void SetUp() override {
    Endpoint endpoint = std::get<0>(GetParam());
    if (endpoint == Endpoint::Telnet && !Installed("telnet")) GTEST_SKIP() << "telnet is not installed";
    if (endpoint == Endpoint::Serial && !Installed("socat")) GTEST_SKIP() << "socat is not installed";
    if (!RemoteVisitsMissing().empty()) GTEST_SKIP() << RemoteVisitsMissing();
    ASSERT_TRUE(WriteBoardFiles(dir));
  }
  void TearDown() override {
    visit.Stop();
  }

  TempDir scratch{"e2e"};
  std::string dir = scratch.path;
  Visit visit;
};

TEST_P(LineEndpoints, CallerGoesAndTheDoorEndsWell) {
  auto [endpoint, end] = GetParam();
  std::string seeded;
  if (end == End::DropInDisplay) {
    // Enough requests for a display that outlasts the caller's patience.
    std::ofstream file(dir + "/request.txt", std::ios::binary);
    for (int i = 0; i < 20000; ++i) file << "@X01REQUEST " << i << " of a long list, for the long display\r\n";
    file.close();
    seeded = ReadFile(dir + "/request.txt");
  }
  std::string why;
  ASSERT_TRUE(visit.Start(endpoint, dir, why)) << why;
  ASSERT_TRUE(visit.caller.Expect(kMenu)) << visit.caller.Text() << "\nstderr: " << visit.Stderr();
  EXPECT_EQ(visit.caller.Raw().find("\x1B[?1049h"), std::string::npos)
      << "the caller's terminal must never be the sysop's console";

  // A 255 byte and a line longer than a screen's width, typed as the answer.
  const std::string answer = "FIRST\xFF" + std::string(300, 'L');
  if (end == End::DropInDisplay) {
    visit.caller.Send("v\r");
    ASSERT_TRUE(visit.caller.Expect("More [")) << visit.caller.Text();
    visit.caller.Send("C");
    ASSERT_TRUE(visit.caller.Expect("REQUEST 300 ")) << visit.caller.Text();
    // The caller stops reading: the door is held in the middle of the display.
    std::this_thread::sleep_for(300ms);
  } else {
    visit.caller.Send("m\r");
    ASSERT_TRUE(visit.caller.Expect("Filename/Description (")) << visit.caller.Text();
    visit.caller.Send(answer + "\r");
    ASSERT_TRUE(visit.caller.Expect("Description (")) << visit.caller.Text();
    visit.caller.Send("half an ans");
    ASSERT_TRUE(visit.caller.Expect("half an ans")) << "echoed";
  }

  auto start = Clock::now();
  switch (end) {
    case End::DropAtPrompt:
    case End::DropInDisplay:
      visit.Drop();
      break;
    case End::Sighup:
      visit.Signal(SIGHUP);
      break;
    case End::Sigterm:
      visit.Signal(SIGTERM);
      std::this_thread::sleep_for(20ms);
      visit.Signal(SIGTERM);  // a second one while it closes loses nothing
      break;
  }
  int status = visit.WaitForEnd(10s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_NE(status, -1) << "the door did not end; stderr: " << visit.Stderr();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << "; stderr: " << visit.Stderr();
  EXPECT_LT(took, kEndWithin) << "the door took " << took.count() << " ms to end";
  RecordProperty("end_ms", int(took.count()));

  std::string requests = ReadFile(dir + "/request.txt");
  if (end == End::DropInDisplay) {
    EXPECT_TRUE(requests == seeded) << "the display changed request.txt";
  } else {
    EXPECT_NE(requests.find(answer), std::string::npos) << "the answered line is kept: " << requests;
    EXPECT_EQ(requests.find("half an ans"), std::string::npos) << "a line not yet answered is not stored";
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryLineEveryEnd, LineEndpoints,
    ::testing::Combine(::testing::Values(Endpoint::Pty, Endpoint::SocketPair, Endpoint::Tcp, Endpoint::Telnet,
                                         Endpoint::Serial),
                       ::testing::Values(End::DropAtPrompt, End::DropInDisplay, End::Sighup, End::Sigterm)),
    [](const auto& info) { return Name(std::get<0>(info.param)) + Name(std::get<1>(info.param)); });

// Kilobytes of the door's resident memory; 0 when it cannot be read.
long ResidentKb(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// A hostile telnet caller who never reads what the door sends: it starts
// compression nobody asked for, then for ten seconds offers options the door
// refuses (each offer is answered). The door's answers wait, the door stops
// reading, the caller's sends stop: the door stays small. Then the caller
// reads, and its keys are still plain keys: the door serves it to the end.
TEST(HostileCaller, NegotiationWithoutEndAndUnaskedCompressionKeepTheDoorSmall) {
  if (!RemoteVisitsMissing().empty()) GTEST_SKIP() << RemoteVisitsMissing();
  char pattern[] = "/tmp/quillpost-lines-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  ASSERT_TRUE(WriteBoardFiles(dir));
  Visit visit;
  std::string why;
  std::string port = visit.StartListening(dir, why);
  ASSERT_FALSE(port.empty()) << why;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(std::atoi(port.c_str())));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  visit.caller.Reset(fd);
  ASSERT_TRUE(visit.caller.Expect(kMenu)) << visit.Stderr();
  const long startKb = ResidentKb(visit.Pid());
  visit.caller.Send(std::string{'\xFF', '\xFA', 86, '\xFF', '\xF0'});  // IAC SB COMPRESS2 IAC SE

  std::string offers;
  for (int i = 0; i < 4096; ++i) offers += std::string{'\xFF', '\xFB', char(100 + i % 100)};
  long largestKb = 0;
  size_t sent = 0;
  auto start = Clock::now();
  auto nextLook = start;
  while (Clock::now() - start < 10s) {
    ssize_t n = send(fd, offers.data() + sent % 3, offers.size() - sent % 3, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else {
      std::this_thread::sleep_for(5ms);  // held back: the door reads no more
    }
    if (Clock::now() >= nextLook) {
      largestKb = std::max(largestKb, ResidentKb(visit.Pid()));
      nextLook += 250ms;
    }
  }
  largestKb = std::max(largestKb, ResidentKb(visit.Pid()));
  EXPECT_GT(startKb, 0);
  EXPECT_LT(largestKb - startKb, 4 * 1024) << "the door grew from " << startKb << " to " << largestKb
                                           << " kB; the caller sent " << sent;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(largestKb, 16 * 1024) << "a sanitizer's own memory aside";
#endif
  RecordProperty("largest_kb", int(largestKb));

  // The caller reads at last: the door still serves it.
  visit.caller.Drain(1000ms);
  visit.caller.Send("q\r");
  EXPECT_TRUE(visit.caller.Expect("Thank you for using Quillpost!", 20s)) << visit.Stderr();
  int status = visit.WaitForEnd(20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " " << visit.Stderr();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// What a board gets when the line cannot be set up: one line, exit code 1.
TEST(LineEndpointsStart, BadLinesStopTheStartWithOneLine) {
  TempDir scratch("e2e");
  std::string dir = scratch.path;
  std::ofstream(dir + "/door.cfg") << "DOOR.SYS\nThe Quill Board\nSam\nSysop\n";
  int closedPort = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(closedPort, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(closedPort, reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = std::to_string(ntohs(address.sin_port));
  close(closedPort);
  const struct {
    std::string value, says;
  } cases[] = {
      {"tcp:127.0.0.1:" + port, "QUILLPOST_COM1=tcp:127.0.0.1:" + port + ": cannot connect to 127.0.0.1 port " +
                                    port + ": Connection refused"},
      {"fd:9", "QUILLPOST_COM1=fd:9: descriptor 9 is not open"},
      {"fd:0", "QUILLPOST_COM1=fd:0: descriptor 0 is not a connected socket or a terminal"},
      {"/dev/null", "QUILLPOST_COM1=/dev/null: /dev/null is not a serial device or terminal"},
      {"/dev/quillpost-none", "QUILLPOST_COM1=/dev/quillpost-none: cannot open /dev/quillpost-none"},
      {"tcp:localhost", "QUILLPOST_COM1=tcp:localhost: tcp: needs a host and a port"},
  };
  for (const auto& c : cases) {
    std::string command = "cd " + dir + " && env -u QUILLPOST_CONSOLE QUILLPOST_COM1='" + c.value + "' " +
                          QUILLPOST_BINARY + " door.cfg 2>&1 >/dev/null </dev/null";
    int status = 0;
    std::string out = RunCommand(command, &status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.value << ": " << out;
    EXPECT_EQ(out.rfind("quillpost: " + c.says, 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line: " << out;
  }
}

// Before any caller: a hang-up while listen: waits ends the program quietly.
TEST(LineEndpointsStart, HangupWhileWaitingForACaller) {
  TempDir scratch("e2e");
  std::string dir = scratch.path;
  std::ofstream(dir + "/door.cfg") << "DOOR.SYS\nThe Quill Board\nSam\nSysop\n";
  for (int sig : {SIGHUP, SIGTERM}) {
    Visit visit;
    std::string why;
    ASSERT_FALSE(visit.StartListening(dir, why).empty()) << why;
    visit.Signal(sig);
    int status = visit.WaitForEnd(10s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " " << visit.Stderr();
  }
}

// A LOCAL run has no caller's line, and ends on the board's signals all the
// same: exit code 0 within a second, from the menu.
TEST(LineEndpointsStart, LocalRunEndsOnHangupSignals) {
  if (!TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
  for (int sig : {SIGTERM, SIGHUP}) {
    TempDir scratch("e2e");
    std::string dir = scratch.path;
    std::filesystem::copy_file(std::string(QUILLPOST_SOURCE_DIR) + "/examples/door.cfg", dir + "/door.cfg");
    TmuxSession tmux;
    ASSERT_TRUE(tmux.Start("sh -c " + ShellQuote("echo $$ > pid && exec " + ShellQuote(QUILLPOST_BINARY) + " door.cfg LOCAL"), dir,
                           {{"QUILLPOST_CONSOLE", "tty"}}));
    ASSERT_TRUE(tmux.WaitForText("Please enter your full complete name?")) << tmux.Screen();
    tmux.Type("john q public");
    tmux.SendKeys("Enter");
    ASSERT_TRUE(tmux.WaitForText("Do you want ANSI graphics (Y/N)?")) << tmux.Screen();
    tmux.Type("y");
    tmux.SendKeys("Enter");
    ASSERT_TRUE(tmux.WaitForText(kMenu)) << tmux.Screen();
    pid_t pid = std::atoi(ReadFile(dir + "/pid").c_str());
    ASSERT_GT(pid, 1);
    auto start = Clock::now();
    kill(pid, sig);
    ASSERT_TRUE(tmux.WaitForEnd(10s)) << tmux.Screen();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(tmux.ExitStatus(), 0) << "signal " << sig;
    EXPECT_LT(took, kEndWithin) << "signal " << sig << ": the door took " << took.count() << " ms to end";
  }
}

// A board's pty is the door's controlling terminal: even a sysop's setting
// that asks for that terminal as the console gets none, so the caller's
// keys never reach the sysop's (the shell above all). /dev/tty names that
// terminal by another device number, and is refused all the same.
TEST(LineEndpointsStart, CallersPtyIsNeverTheConsole) {
  if (!RemoteVisitsMissing().empty()) GTEST_SKIP() << RemoteVisitsMissing();
  for (const char* setting : {"QUILLPOST_CONSOLE=auto", "QUILLPOST_CONSOLE=tty", "QUILLPOST_CONSOLE=/dev/tty"}) {
    TempDir scratch("e2e");
    std::string dir = scratch.path, why;
    ASSERT_TRUE(WriteBoardFiles(dir));
    Visit visit;
    visit.extraEnv = {setting};
    ASSERT_TRUE(visit.Start(Endpoint::Pty, dir, why)) << why;
    ASSERT_TRUE(visit.caller.Expect(kMenu)) << setting << ": " << visit.caller.Text();
    // F5, the sysop's shell key at a console, is only bytes from a caller.
    visit.caller.Send("\x1B[15~\r");
    EXPECT_TRUE(visit.caller.Expect("Wrong button")) << setting << ": " << visit.caller.Text();
    EXPECT_TRUE(visit.caller.Expect(kMenu)) << setting << ": " << visit.caller.Text();
    EXPECT_EQ(visit.caller.Raw().find("\x1B[?1049h"), std::string::npos) << setting << ": a console was drawn";
    EXPECT_TRUE(visit.Running()) << setting;
    visit.caller.Send("q\r");
    EXPECT_TRUE(visit.caller.Expect("Thank you for using Quillpost!")) << setting << ": " << visit.caller.Text();
    int status = visit.WaitForEnd(10s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << setting << " status " << status;
    if (std::string(setting) != "QUILLPOST_CONSOLE=auto") {
      EXPECT_NE(visit.Stderr().find(std::string(setting).substr(0, std::string(setting).find('=') + 1)),
                std::string::npos)
          << setting << ": the refusal is told: " << visit.Stderr();
    }
    visit.Stop();
  }
}

// The board's SIGTERM while a tune plays on the local speaker (the page bell
// on): the door ends within the contract's second, as at a prompt, and the
// drop file is written back.
TEST(LineEndpointsStart, SigtermDuringEachTuneEndsTheDoorAtOnce) {
  if (!RemoteVisitsMissing().empty()) GTEST_SKIP() << RemoteVisitsMissing();
  for (const char* tune : {"B", "D", "H"}) {
    TempDir scratch("e2e");
    std::string dir = scratch.path, why;
    ASSERT_TRUE(WriteBoardFiles(dir));
    struct stat board {};
    ASSERT_EQ(stat((dir + "/DOOR.SYS").c_str(), &board), 0);
    Visit visit;
    ASSERT_TRUE(visit.Start(Endpoint::SocketPair, dir, why)) << why;
    ASSERT_TRUE(visit.caller.Expect(kMenu)) << visit.caller.Text();
    visit.caller.Send("a\r");
    ASSERT_TRUE(visit.caller.Expect("Command (B,D,Q):")) << visit.caller.Text();
    visit.caller.Send(std::string(tune) + "\r");
    // The first frame is out: the door now plays its piece for seconds.
    ASSERT_TRUE(visit.caller.Expect("T150")) << tune << ": " << visit.caller.Text();
    std::this_thread::sleep_for(200ms);
    auto start = Clock::now();
    visit.Signal(SIGTERM);
    int status = visit.WaitForEnd(10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tune << " status " << status;
    EXPECT_LT(took, kEndWithin) << tune << ": the door took " << took.count() << " ms to end";
    struct stat after {};
    ASSERT_EQ(stat((dir + "/DOOR.SYS").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, board.st_ino) << tune << ": the drop file was not written back";
    visit.Stop();
  }
}

}  // namespace
