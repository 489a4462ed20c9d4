// The real binary started by a board: each kind of drop file, with the
// caller on a TCP line (a remote call) and on standard input and output (a
// native door whose board marks the call local). Each visit ends once by
// quitting, by a lost carrier and by its time running out; each must end
// with exit code 0 and rewrite the drop file exactly once, keeping what the
// board wrote beyond the door's fields.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/door_env.h"
#include "tests/support/door_process.h"
#include "tests/support/files.h"
#include "toolkit/startup/callinfo_bbs.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/door_sys.h"
#include "toolkit/startup/dorinfo.h"
#include "toolkit/startup/pcboard_sys.h"


namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(30);  // generous: a loaded CI machine

std::string Lines(const std::vector<std::string>& lines, const char* end) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + end;
  return bytes;
}

// What the board adds after the door's part of the file.
const std::vector<std::string> kBoardLines = {"9999", "0", "/bbs/", "Likes chess", "end"};
const std::string kBoardBytes = std::string("TAIL-OF-THE-BOARD\0\x01\x02", 20);

struct Kind {
  const char* name;
  const char* file;
  const char* words;
  // The board's file for a caller with these minutes, remote or marked local.
  std::function<std::string(int minutes, bool local)> make;
  bool (*load)(const std::string&, std::string&);
  bool writesMinutes;  // the layout carries the minutes left back
};

std::string Pcb14(int minutes, bool local) {
  std::string r(128, ' ');
  r.replace(0, 8, "-1 0-1 0");
  r[11] = 'Y';
  r.replace(13, 5, local ? "     " : "38400");
  r.replace(18, 5, local ? "Local" : "38400");
  std::string name = "JOHN Q PUBLIC";
  r.replace(84, name.size(), name);
  r[109] = static_cast<char>(minutes & 0xFF);
  r[110] = static_cast<char>(minutes >> 8);
  r[111] = 1;
  r[121] = r[122] = r[123] = r[124] = 0;
  r[125] = '1';
  return r + kBoardBytes;
}

std::string Pcb12(int minutes, bool local) {
  std::string r(128, ' ');
  r.replace(0, 8, "-1 0-1 0");
  r.replace(10, 4, local ? "LOCL" : "9600");
  r.replace(14, 16, "MARY JANE WATSON");
  r.replace(56, 2, "-1");
  float seconds = minutes * 60.0f;
  std::memcpy(&r[76], &seconds, 4);
  return r + kBoardBytes;
}

std::string DoorSys(int minutes, bool local) {
  std::vector<std::string> l = {
      local ? "COM0:STDIO" : "COM1:", "38400", "8", "1", "38400", "Y", "N", "Y", "Y",
      "JOHN Q PUBLIC", "SPRINGFIELD, IL", "217-555-0100", "217-555-0199", "", "30", "112",
      "03/14/95", std::to_string(minutes * 60), std::to_string(minutes), "GR", "25", "N", "1",
      "1", "12/31/99", "17", "Z", "4", "9", "120", "2048"};
  l.insert(l.end(), kBoardLines.begin(), kBoardLines.end());
  return Lines(l, local ? "\n" : "\r\n");
}

std::string Callinfo(int minutes, bool local) {
  std::vector<std::string> l = {
      "JOHN Q PUBLIC", "5", "SPRINGFIELD, IL", "30", std::to_string(minutes), "COLOR", "SECRET",
      "17", "0", "10:00", "10:05", "1", "0", "0", "2048", "120", "217-555-0100", "03/14/95",
      "EXPERT", "Z", "0000000000", "112", "25", "0", "4", "9", "8", local ? "LOCAL" : "REMOTE",
      "COM1"};
  l.insert(l.end(), kBoardLines.begin(), kBoardLines.end());
  return Lines(l, "\n");
}

std::string Dorinfo(int minutes, bool local) {
  std::vector<std::string> l = {
      "THE QUILL BOARD", "SAM", "SYSOP", "COM1", local ? "0 BAUD,N,8,1" : "38400 BAUD,N,8,1",
      "0", "JOHN", "PUBLIC", "SPRINGFIELD, IL", "1", "30", std::to_string(minutes)};
  l.insert(l.end(), kBoardLines.begin(), kBoardLines.end());
  return Lines(l, "\r\n");
}

bool LoadPcb12(const std::string& bytes, std::string& why) {
  door.dropFileType = "PCB121";
  return LoadPcboardSys12(bytes, why);
}

const Kind kKinds[] = {
    {"PCB14", "PCBOARD.SYS", "", Pcb14, LoadPcboardSys14, false},
    {"PCB12", "PCBOARD.SYS", "PCB121", Pcb12, LoadPcb12, true},
    {"DOORSYS", "DOOR.SYS", "", DoorSys, LoadDoorSys, true},
    {"WILDCAT", "CALLINFO.BBS", "", Callinfo, LoadCallinfoBbs, true},
    {"RBBS", "DORINFO1.DEF", "", Dorinfo, LoadDorinfo, true},
};

enum class Line { Tcp, Stdio };
enum class Ending { Quit, CarrierLoss, TimeUp };

// One run of the door: the process, the caller's end of the line, what the
// caller has seen.
struct DoorRun {
  pid_t pid = -1;
  int caller = -1;   // socket or the door's standard input
  int output = -1;   // socket or the door's standard output
  int errors = -1;   // the door's standard error
  std::string seen, stderrText;
};

bool Drain(int fd, std::string& into, int timeoutMs) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char buffer[4096];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(got));
  return true;
}

// Waits up to timeoutMs for the caller's side or standard error to have
// something, and takes it.
void Pump(DoorRun& run, int timeoutMs) {
  pollfd p[2] = {{run.output, POLLIN, 0}, {run.errors, POLLIN, 0}};
  if (poll(p, 2, timeoutMs) <= 0) return;
  bool any = false;
  if (p[0].revents) any |= Drain(run.output, run.seen, 0);
  if (p[1].revents) any |= Drain(run.errors, run.stderrText, 0);
  if (!any) usleep(20000);  // both at their end: nothing more will come
}

bool WaitForText(DoorRun& run, const std::string& text) {
  auto until = Clock::now() + kPatience;
  while (Clock::now() < until) {
    if (run.seen.find(text) != std::string::npos) return true;
    Pump(run, 100);
  }
  return run.seen.find(text) != std::string::npos;
}

// The exit status once the door has ended (-1 if it did not in time); the
// caller's side is drained meanwhile so the door never waits on it.
int WaitForExit(DoorRun& run) {
  auto until = Clock::now() + kPatience;
  while (Clock::now() < until) {
    int status = 0;
    if (waitpid(run.pid, &status, WNOHANG) == run.pid) {
      while (Drain(run.errors, run.stderrText, 0)) {
      }
      run.pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    Pump(run, 50);
  }
  return -1;
}

// Ends what is left of a run; what it saw stays.
void Stop(DoorRun& run) {
  if (run.pid > 0) {
    kill(run.pid, SIGKILL);
    waitpid(run.pid, nullptr, 0);
    run.pid = -1;
  }
  if (run.output >= 0 && run.output != run.caller) close(run.output);
  if (run.caller >= 0) close(run.caller);
  if (run.errors >= 0) close(run.errors);
  run.caller = run.output = run.errors = -1;
}

// Starts the binary in dir with the tail, the environment added, and its
// standard input and output either pipes (returned in run) or /dev/null.
DoorRun Spawn(const std::string& dir, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, bool stdioPipes) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
  if (stdioPipes) {
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  }
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  std::vector<std::string> settings;
  for (const auto& [name, value] : env) settings.push_back(name + "=" + value);
  std::vector<std::string> envText = DoorEnvironment(settings);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    dup2(stdioPipes ? in[0] : null, 0);
    dup2(stdioPipes ? out[1] : null, 1);
    dup2(err[1], 2);
    std::vector<char*> argv{const_cast<char*>(QUILLPOST_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(QUILLPOST_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  DoorRun run;
  run.pid = pid;
  run.errors = err[0];
  close(err[1]);
  if (stdioPipes) {
    close(in[0]);
    close(out[1]);
    run.caller = in[1];
    run.output = out[0];
  }
  return run;
}

// A door server for tcp: lines: listens on a free loopback port.
int Listen(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(fd, 1);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int Accept(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

class DropFileDoor : public ::testing::TestWithParam<std::tuple<int, Line>> {
 protected:
  void SetUp() override {
    const std::string& dir = scratch.path;
    // A build without the line endpoints refuses QUILLPOST_COMn.
    DoorRun probe = Spawn(dir, {"none.cfg"}, {{"QUILLPOST_COM1", "stdio"}}, true);
    WaitForExit(probe);
    bool refused = probe.stderrText.find("no line endpoints") != std::string::npos;
    Stop(probe);
    if (refused) GTEST_SKIP() << "this build has no line endpoints yet (QUILLPOST_COMn)";
  }
  // One visit of a kind on a line, ended one way; checks the exit code, the
  // one rewrite and the file that comes back.
  void Visit(const Kind& kind, Line line, Ending ending) {
    SCOPED_TRACE(std::string(kind.name) + (line == Line::Tcp ? " over TCP" : " over stdio") +
                 (ending == Ending::Quit          ? ", quit"
                  : ending == Ending::CarrierLoss ? ", carrier lost"
                                                  : ", time up"));
    std::string node = scratch.path + "/node-" + kind.name + std::to_string(static_cast<int>(line)) +
                       std::to_string(static_cast<int>(ending));
    std::filesystem::create_directory(node);
    bool local = line == Line::Stdio;  // native doors on stdio get a local mark
    int minutes = ending == Ending::TimeUp ? 1 : 60;
    std::string board = kind.make(minutes, local);
    std::ofstream(node + "/" + kind.file, std::ios::binary) << board;
    std::ofstream(node + "/door.cfg") << node << "/" << kind.file
                                      << "\nThe Quill Board\nSam\nSysop\n";

    std::map<std::string, std::string> env = {{"QUILLPOST_CONSOLE", "none"}};
    // A fast clock runs the one minute out in a second or two.
    if (ending == Ending::TimeUp) env["QUILLPOST_CLOCK"] = "12:00:00x60";
    int listener = -1, port = 0;
    if (line == Line::Tcp) {
      listener = Listen(port);
      env["QUILLPOST_COM1"] = "tcp:127.0.0.1:" + std::to_string(port);
    } else {
      env["QUILLPOST_COM1"] = "stdio";
    }
    std::vector<std::string> args = {"door.cfg"};
    if (*kind.words) args.push_back(kind.words);

    // How often the door replaced the file: renames onto its name, and
    // writes straight into it.
    DirectoryWatch watch(node);

    DoorRun run = Spawn(node, args, env, line == Line::Stdio);
    if (line == Line::Tcp) {
      run.caller = run.output = Accept(listener);
      close(listener);
      ASSERT_GE(run.caller, 0) << "the door never called the door server: " << run.stderrText;
    }
    ASSERT_TRUE(WaitForText(run, "Command (A,V,M,P,Q)"))
        << "no main menu; stderr: " << run.stderrText << "\nseen: " << run.seen;
    if (ending == Ending::Quit) {
      ASSERT_EQ(write(run.caller, "Q\r", 2), 2);
    } else if (ending == Ending::CarrierLoss) {
      if (line == Line::Tcp) shutdown(run.caller, SHUT_RDWR);
      close(run.caller);
      if (run.output == run.caller) run.output = -1;
      run.caller = -1;
    }
    int code = WaitForExit(run);
    Stop(run);
    EXPECT_EQ(code, 0) << "stderr: " << run.stderrText;
    const char* how = ending == Ending::Quit          ? ", quit, "
                      : ending == Ending::CarrierLoss ? ", carrier lost, "
                                                      : ", time up, ";
    EXPECT_NE(run.stderrText.find("quillpost: visit ended: "), std::string::npos) << run.stderrText;
    EXPECT_NE(run.stderrText.find(how), std::string::npos) << "the summary line: " << run.stderrText;
    EXPECT_NE(run.stderrText.find(" used, drop file written back\n"), std::string::npos) << run.stderrText;

    watch.Take();
    EXPECT_EQ(watch.RenamedOnto(kind.file), 1) << "replaced exactly once";
    EXPECT_EQ(watch.WrittenInPlace(kind.file), 0) << "never written in place";

    std::string back = ReadFile(node + "/" + kind.file);
    ResetDoorState();
    std::string why;
    ASSERT_TRUE(kind.load(back, why)) << why;
    EXPECT_EQ(door.baudRate == 1, local) << "the board's port and speed fields as it wrote them";
    if (kind.writesMinutes) {
      if (ending == Ending::TimeUp) {
        EXPECT_EQ(door.minutesAllowed, 0) << "no time left";
      } else {
        EXPECT_GE(door.minutesAllowed, 55);
        EXPECT_LE(door.minutesAllowed, 60);
      }
    }
    std::string tail = std::string(kind.name).rfind("PCB", 0) == 0
                           ? kBoardBytes
                           : Lines(kBoardLines, std::string(kind.file) == "DORINFO1.DEF"
                                                    ? "\r\n"
                                                    : (local || std::string(kind.file) !=
                                                                    "DOOR.SYS"
                                                           ? "\n"
                                                           : "\r\n"));
    ASSERT_GE(back.size(), tail.size());
    EXPECT_EQ(back.substr(back.size() - tail.size()), tail) << "the board's own lines kept";
  }

  TempDir scratch;
};

TEST_P(DropFileDoor, QuitCarrierLossAndTimeUpEachRewriteTheFileOnce) {
  const Kind& kind = kKinds[std::get<0>(GetParam())];
  Line line = std::get<1>(GetParam());
  for (Ending ending : {Ending::Quit, Ending::CarrierLoss, Ending::TimeUp}) {
    Visit(kind, line, ending);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, DropFileDoor,
    ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kKinds))),
                       ::testing::Values(Line::Tcp, Line::Stdio)),
    [](const ::testing::TestParamInfo<std::tuple<int, Line>>& info) {
      return std::string(kKinds[std::get<0>(info.param)].name) +
             (std::get<1>(info.param) == Line::Tcp ? "OverTcp" : "OverStdio");
    });

}  // namespace
