// Start-up of a door a board starts: from exec to the main menu reaching the
// caller, with a DOOR.SYS and the caller on a TCP line (the door calls a
// door server on loopback), against the same binary's --version as the
// baseline of an exec that does nothing; and the door's peak memory (VmHWM)
// once the menu has reached the caller. Then the same for each way boards
// hand a door its caller with no variable set (a pty, a descriptor named by
// COM<n>:, a socket named by DOOR32.SYS): median and 95th percentile.
//   bench_startup_bench [RUNS]   (default 30)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/door_process.h"

// Times the door binary from outside, as a child process, and prints medians. Each pass of the
// first loop in main spawns a --version run and then a full start-up that connects back to a
// loopback listener, so drifting machine load touches both sets of samples. Spawn starts those
// children, while HandoffStartup drives the remaining cases through DoorProcess with its own
// temporary node directory. Every clock starts just before the child is launched and stops once
// the expected text has been read or the child reaped, so writing drop files and quitting the door
// stay outside the figures.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Starts the binary in dir with stdin and stdout on /dev/null and stderr on errFd, or on /dev/null
// too when errFd is negative. The caller must reap the returned pid with waitpid.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            const std::string& dir, int errFd) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    // Inherited QUILLPOST_ variables are dropped, so settings in the shell running the benchmark
    // cannot alter the door; only those in extraEnv reach it.
    if (std::string(*e).rfind("QUILLPOST_", 0) != 0) envText.push_back(*e);
  }
  envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> argv{const_cast<char*>(QUILLPOST_BINARY)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // envp points into the strings of envText, so envText must be complete before this loop: a later
  // push_back could move the strings and leave dangling pointers.
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit on failure, which skips the parent's exit handlers and does
    // not flush its copied stdio buffers a second time. 126 means the directory change failed, 127
    // the exec.
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // The copy dup2 makes lacks close-on-exec, so stderr survives execve although the pipe behind
    // errFd was opened with O_CLOEXEC.
    dup2(errFd >= 0 ? errFd : null, 2);
    execve(QUILLPOST_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Peak resident memory of a running process, in KiB.
long PeakRssKib(pid_t pid) {
  // The process must still be running: once it has exited, even unreaped, its status has no VmHWM
  // line and the result is -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this takes the upper of the two middle values: 30 samples give index 15,
  // the sixteenth smallest.
  return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // The index is truncated: 30 samples give 30 * 95 / 100 = 28, the second largest; 20 samples
  // give 19, the largest.
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

// Builds the drop file with LF line ends; line1, the port line, is all that differs between the
// hand-offs using it.
std::string DoorSys(const std::string& line1) {
  std::string bytes;
  for (const char* l : {"38400", "8", "1", "38400", "Y", "N", "Y", "Y", "JOHN Q PUBLIC", "SPRINGFIELD, IL",
                        "217-555-0100", "217-555-0199", "", "30", "112", "03/14/95", "3600", "60", "GR",
                        "25", "N", "1", "1", "12/31/99", "17", "Z", "4", "9", "120", "2048"}) {
    bytes += std::string(l) + "\n";
  }
  return line1 + "\n" + bytes;
}

// PtyVersion runs no door session, only --version on a terminal; the other three each reach the
// main menu.
enum class Handoff { PtyVersion, Pty, Descriptor, Door32Socket };

// Exec to the main menu on the caller's side for one hand-off, in ms; -1
// when the menu did not come.
double HandoffStartup(Handoff kind) {
  TempDir node("bench");
  Pty pty;
  pty.Modes(ICRNL | ISTRIP, OPOST | ONLCR, ECHO | ICANON | ISIG);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  // Moves the board's end to the lowest free descriptor from 10 up. That number is then written
  // into the drop file, so it has to be settled before the file is built.
  int boardsEnd = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
  close(pair[1]);
  const std::string n = std::to_string(boardsEnd);
  DoorProcess::Start how;
  how.args = {"door.cfg"};
  how.directory = node.path;
  int caller = pair[0];
  std::string name = "door.sys";
  if (kind == Handoff::PtyVersion) {
    // The baseline of a pty: an exec that writes one line on it and ends.
    how.args = {"--version"};
    how.terminal = pty.slavePath;
    DoorProcess version;
    auto t0 = Clock::now();
    version.Begin(how, pty.master);
    bool shown = version.WaitFor("Quillpost", std::chrono::seconds(20));
    double ms = Millis(Clock::now() - t0);
    version.WaitForExit(std::chrono::seconds(5));
    close(boardsEnd);
    close(pair[0]);
    return shown ? ms : -1;
  }
  if (kind == Handoff::Pty) {
    node.Write(name, DoorSys("COM1"));
    how.terminal = pty.slavePath;
    // On a pty the caller's side is the master, so the socket pair goes unused here.
    caller = pty.master;
  } else if (kind == Handoff::Descriptor) {
    node.Write(name, DoorSys("COM" + n + ":"));
    how.inherited = {boardsEnd};
  } else {
    name = "door32.sys";
    node.Write(name, "2\n" + n + "\n38400\nThe Quill Board\n12\nJohn Q Public\nJQP\n20\n45\n1\n3\n");
    how.inherited = {boardsEnd};
  }
  node.Write("door.cfg", node.Path(name) + "\nThe Quill Board\nSam\nSysop\n");
  DoorProcess door;
  auto t0 = Clock::now();
  door.Begin(how, caller);
  // The parent drops its copy after the launch, so it does not itself hold the board's end of the
  // socket open.
  close(boardsEnd);
  bool menu = door.WaitFor("Command (A,V,M,P,Q)", std::chrono::seconds(20));
  double ms = Millis(Clock::now() - t0);
  door.Type("Q\r");
  door.WaitForExit(std::chrono::seconds(5));
  close(pair[0]);
  if (!menu) std::fprintf(stderr, "no menu: %s\n", door.log.c_str());
  return menu ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  char pattern[] = "/tmp/quillpost-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;
  {
    // The inner block closes the stream, which flushes DOOR.SYS before it is read back below.
    std::ofstream drop(dir + "/DOOR.SYS", std::ios::binary);
    const char* lines[] = {"COM1:", "38400", "8", "1", "38400", "Y", "N", "Y", "Y",
                           "JOHN Q PUBLIC", "SPRINGFIELD, IL", "217-555-0100", "217-555-0199",
                           "", "30", "112", "03/14/95", "3600", "60", "GR", "25", "N", "1", "1",
                           "12/31/99", "17", "Z", "4", "9", "120", "2048"};
    for (const char* l : lines) drop << l << "\r\n";
    std::ofstream(dir + "/door.cfg") << dir << "/DOOR.SYS\nThe Quill Board\nSam\nSysop\n";
  }
  const std::string original = [&] {
    std::ifstream in(dir + "/DOOR.SYS", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  std::vector<double> baseline, startup, peakMib;
  for (int run = 0; run < runs; ++run) {
    auto t0 = Clock::now();
    pid_t version = Spawn({"--version"}, {}, dir, -1);
    waitpid(version, nullptr, 0);
    baseline.push_back(Millis(Clock::now() - t0));

    // Each run starts from the same bytes, whatever the previous door did to the file.
    std::ofstream(dir + "/DOOR.SYS", std::ios::binary) << original;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the kernel picks a free one and getsockname reads it back. Listening
    // starts before the door is spawned, so its connection cannot arrive too early.
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return 1;
    std::string line = "QUILLPOST_COM1=tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    auto t1 = Clock::now();
    pid_t door = Spawn({"door.cfg"}, {line, "QUILLPOST_CONSOLE=none"}, dir, err[1]);
    // With the parent's write end closed, the pipe hangs up when the door exits, which wakes the
    // poll below instead of leaving it to its 20 second limit.
    close(err[1]);
    pollfd p[2] = {{listener, POLLIN, 0}, {err[0], POLLIN, 0}};
    int caller = -1;
    // If stderr output or a hang-up arrives before a connection, caller stays -1 and the run is
    // reported as failed.
    if (poll(p, 2, 20000) > 0 && (p[0].revents & POLLIN)) caller = accept(listener, nullptr, nullptr);
    close(listener);
    std::string seen;
    // Output is accumulated because the prompt may be split across reads.
    while (caller >= 0 && seen.find("Command (A,V,M,P,Q)") == std::string::npos) {
      pollfd c{caller, POLLIN, 0};
      if (poll(&c, 1, 20000) <= 0) break;
      char buffer[4096];
      ssize_t got = read(caller, buffer, sizeof buffer);
      if (got <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    double ms = Millis(Clock::now() - t1);
    if (seen.find("Command (A,V,M,P,Q)") == std::string::npos) {
      char why[512] = {0};
      ssize_t got = read(err[0], why, sizeof why - 1);
      std::fprintf(stderr, "the door did not reach its main menu: %s\n", got > 0 ? why : "");
      kill(door, SIGKILL);
      waitpid(door, nullptr, 0);
      return 2;
    }
    // Read after the time is taken and before Q is sent, while the door is still alive at its
    // menu.
    long peak = PeakRssKib(door);
    startup.push_back(ms);
    peakMib.push_back(peak / 1024.0);
    // If the quit command cannot be sent the door is killed, as the waitpid that follows has no
    // time limit.
    if (write(caller, "Q\r", 2) != 2) kill(door, SIGKILL);
    waitpid(door, nullptr, 0);
    close(caller);
    close(err[0]);
  }
  std::filesystem::remove_all(dir);

  double base = Median(baseline), start = Median(startup);
  std::printf("runs: %d\n", runs);
  std::printf("--version (baseline):            %8.2f ms median\n", base);
  std::printf("exec to main menu, DOOR.SYS+TCP: %8.2f ms median (%.1fx the baseline; goal 20 ms)\n",
              start, base > 0 ? start / base : 0);
  std::printf("peak RSS at the main menu:       %8.2f MiB median, %.2f MiB max (goal 6 MiB)\n",
              Median(peakMib), *std::max_element(peakMib.begin(), peakMib.end()));

  // The hand-offs, with no variable set.
  struct Kind {
    const char* name;
    Handoff kind;
  } kinds[] = {{"--version on a pty (its baseline)", Handoff::PtyVersion},
               {"cooked pty, lower-case door.sys", Handoff::Pty},
               {"COM<n>: naming a socket", Handoff::Descriptor},
               {"DOOR32.SYS naming a socket", Handoff::Door32Socket}};
  std::printf("exec to main menu, no variable set (goal p95 under 12 ms):\n");
  for (const Kind& k : kinds) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
      double ms = HandoffStartup(k.kind);
      if (ms < 0) return 2;
      times.push_back(ms);
    }
    // The ratio for every row, the pty's --version included, is over the --version median of the
    // first loop, which ran without a terminal.
    std::printf("  %-32s %8.2f ms median, %8.2f ms p95 (%.1fx the baseline)\n", k.name, Median(times),
                Percentile95(times), base > 0 ? Median(times) / base : 0);
  }
  return 0;
}
