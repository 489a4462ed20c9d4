// Start-up of a door a board starts: from exec to the main menu reaching the
// caller, with a DOOR.SYS and the caller on a TCP line (the door calls a
// door server on loopback), against the same binary's --version as the
// baseline of an exec that does nothing; and the door's peak memory (VmHWM)
// once the menu has reached the caller.
//   bench_startup_bench [RUNS]   (default 30)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Returns the child's pid, or -1 when fork fails; the caller must reap it with waitpid. All
// strings and pointer arrays are built before the fork, so the child only makes system calls.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            const std::string& dir, int errFd) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    // Inherited QUILLPOST_ settings are dropped, so a run sees just those passed in extraEnv.
    if (std::string(*e).rfind("QUILLPOST_", 0) != 0) envText.push_back(*e);
  }
  envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> argv{const_cast<char*>(QUILLPOST_BINARY)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Pointers are taken only once envText is complete; a later push_back could move the strings and
  // leave them dangling.
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // _exit skips the parent's exit handlers and its copied stdio buffers, which exit would flush
    // a second time.
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // dup2 clears close-on-exec on the copy, so the pipe survives the exec as stderr while its
    // original descriptor closes.
    dup2(errFd >= 0 ? errFd : null, 2);
    execve(QUILLPOST_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Peak resident memory of a running process, in KiB.
long PeakRssKib(pid_t pid) {
  // The process must still be running: a zombie has no Vm lines, and the result would be -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is six characters; atol skips the blanks and stops at the unit, so "VmHWM:   5120
    // kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: 30 runs give v[15], the 16th
  // smallest.
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  char pattern[] = "/tmp/quillpost-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;
  {
    // The block closes the stream, so the whole file is on disk before it is read back below.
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

    // Each run starts from the same bytes, whatever the previous door wrote to its drop file; this
    // stays outside the timed part.
    std::ofstream(dir + "/DOOR.SYS", std::ios::binary) << original;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one and getsockname below reads it back
    // for the door's setting.
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return 1;
    std::string line = "QUILLPOST_COM1=tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    auto t1 = Clock::now();
    pid_t door = Spawn({"door.cfg"}, {line, "QUILLPOST_CONSOLE=none"}, dir, err[1]);
    // With the parent's write end closed, the door's exit shows as a hang-up on err[0] instead of
    // leaving the wait to run its full 20 seconds.
    close(err[1]);
    pollfd p[2] = {{listener, POLLIN, 0}, {err[0], POLLIN, 0}};
    int caller = -1;
    // Output on stderr, or the door's exit, also ends this wait; if no connection is pending by
    // then, caller stays -1 and the run fails below.
    if (poll(p, 2, 20000) > 0 && (p[0].revents & POLLIN)) caller = accept(listener, nullptr, nullptr);
    close(listener);
    std::string seen;
    // The prompt may arrive split over several reads, so the search covers everything received so
    // far.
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
    // Taken while the door waits at its prompt, before Q lets it exit.
    long peak = PeakRssKib(door);
    startup.push_back(ms);
    peakMib.push_back(peak / 1024.0);
    // If the quit key cannot be sent, the door is killed so that waitpid does not wait on a menu
    // nobody answers.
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
  return 0;
}
