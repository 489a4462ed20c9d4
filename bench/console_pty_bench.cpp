// The real binary with a pseudo-terminal as the sysop's console, this program
// playing the terminal, against a minimal ncurses prompt (this program run
// with --prompt) on the same kind of terminal in the same run:
//
//   exec    fork and exec to the login prompt drawn ("name?" has come out),
//           door and ncurses prompt, RUNS starts each: median and 95th percentile
//   echo    keys typed at the login prompt to their echo on the terminal:
//           keys 2 to 17 ms apart (random), keys 100 ms apart, and the ncurses
//           prompt's echo at 2 to 17 ms: median, 99th percentile and worst
//   idle    DOORS doors logged in and waiting at the main menu for SECONDS:
//           processor time of them all as a share of one core (the sum of every
//           thread's run time from /proc), wake-ups per second of each kind of
//           thread, and resident memory per door (all of it, and its private part)
//
//   bench_console_pty_bench [exec [RUNS]] [echo [KEYS]] [idle [DOORS [SECONDS]]]
//   (no arguments: exec 40, echo 400, idle 64 20)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <curses.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string gSelf;  // this program, for the ncurses prompt
std::string gDir;   // the door's directory: door.cfg

// One program on its own pseudo-terminal, which is its controlling terminal.
struct Pty {
  pid_t pid = -1;
  int master = -1;
  std::string out;  // everything the program has written

  bool Spawn(const std::vector<std::string>& argv) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    std::string slave = ptsname(master);
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    ioctl(master, TIOCSWINSZ, &ws);
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      setsid();
      int fd = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
      if (fd < 0) _exit(126);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      if (fd > 2) close(fd);
      if (chdir(gDir.c_str()) != 0) _exit(126);
      setenv("TERM", "xterm-256color", 1);
      setenv("LC_ALL", "C.UTF-8", 1);
      setenv("QUILLPOST_CONSOLE", "tty", 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return true;
  }

  // Reads what is there, waiting up to timeoutMs for the first byte.
  bool Read(int timeoutMs) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[65536];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) return false;
    out.append(buffer, size_t(n));
    return true;
  }

  bool WaitFor(const std::string& text, size_t from, double seconds = 10) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (out.find(text, from) == std::string::npos) {
      if (Clock::now() >= until) return false;
      Read(20);
    }
    return true;
  }

  // Until nothing has come for quietMs.
  void Settle(int quietMs) {
    while (Read(quietMs)) {
    }
  }

  void Type(const std::string& keys) {
    [[maybe_unused]] ssize_t n = write(master, keys.data(), keys.size());
  }

  void Kill() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (master >= 0) close(master);
    master = -1;
  }
  ~Pty() { Kill(); }
};

std::vector<std::string> DoorCommand() { return {QUILLPOST_BINARY, "door.cfg", "LOCAL"}; }
std::vector<std::string> PromptCommand() { return {gSelf, "--prompt"}; }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

// --- exec to prompt ---------------------------------------------------------

std::vector<double> ExecToPrompt(const std::vector<std::string>& command, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    Pty p;
    auto start = Clock::now();
    if (!p.Spawn(command)) break;
    if (!p.WaitFor("name?", 0)) {
      std::fprintf(stderr, "no prompt from %s\n", command[0].c_str());
      break;
    }
    times.push_back(Ms(Clock::now() - start));
  }
  return times;
}

// --- key to echo ------------------------------------------------------------

// Letters that no terminal control sequence of ours ends with, so each one
// that comes out after it was typed is its echo.
const char kLetters[] = "qweyuiopasfgjkzxv";

// Types keys at the prompt, gap milliseconds apart (a random gap between min
// and max), in rows of 40 rubbed out again between rows, and returns each
// key's time to its echo.
std::vector<double> Echo(Pty& p, int keys, double minGapMs, double maxGapMs, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> gap(minGapMs, maxGapMs);
  std::vector<double> latencies;
  constexpr int kRow = 40;
  int letter = 0;
  while (int(latencies.size()) < keys) {
    struct Pending {
      char key;
      Clock::time_point sent;
      size_t from;
    };
    std::deque<Pending> pending;
    int sent = 0;
    auto nextSend = Clock::now();
    size_t searchFrom = p.out.size();
    while (sent < kRow || !pending.empty()) {
      auto now = Clock::now();
      if (sent < kRow && now >= nextSend) {
        char key = kLetters[letter++ % (sizeof kLetters - 1)];
        pending.push_back({key, now, p.out.size()});
        p.Type(std::string(1, key));
        ++sent;
        nextSend = now + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double, std::milli>(gap(random)));
      }
      int timeout = sent < kRow ? std::max(0, int(std::ceil(Ms(nextSend - Clock::now())))) : 2000;
      bool got = p.Read(timeout);
      auto arrived = Clock::now();
      while (!pending.empty()) {
        size_t from = std::max(pending.front().from, searchFrom);
        size_t at = p.out.find(pending.front().key, from);
        if (at == std::string::npos) break;
        latencies.push_back(Ms(arrived - pending.front().sent));
        searchFrom = at + 1;
        pending.pop_front();
      }
      if (!got && sent >= kRow && !pending.empty() && Ms(Clock::now() - pending.front().sent) > 5000) {
        std::fprintf(stderr, "an echo never came\n");
        return latencies;
      }
    }
    for (int i = 0; i < kRow; ++i) {
      p.Type("\b");
      p.Read(3);
    }
    p.Settle(50);
  }
  latencies.resize(size_t(keys));
  return latencies;
}

bool StartAtLoginPrompt(Pty& p, const std::vector<std::string>& command) {
  if (!p.Spawn(command) || !p.WaitFor("name?", 0)) return false;
  p.Settle(100);
  return true;
}

void PrintEcho(const char* what, const std::vector<double>& v) {
  std::printf("  %-34s median %6.2f ms  p99 %6.2f ms  worst %6.2f ms  (%zu keys)\n", what,
              Percentile(v, 0.5), Percentile(v, 0.99), Percentile(v, 1.0), v.size());
}

// --- doors idle at the main menu -------------------------------------------

struct ThreadTimes {
  double runSeconds = 0;
  std::map<std::string, uint64_t> slicesByName;  // times scheduled in, by thread name
};

std::string ReadFile(const std::string& name) {
  std::ifstream in(name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ThreadTimes Threads(pid_t pid) {
  ThreadTimes t;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream stat(ReadFile(entry.path().string() + "/schedstat"));
    uint64_t runNs = 0, waitNs = 0, slices = 0;
    stat >> runNs >> waitNs >> slices;
    std::string name = ReadFile(entry.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (entry.path().filename() == std::to_string(pid)) name = "main";
    t.runSeconds += double(runNs) / 1e9;
    t.slicesByName[name] += slices;
  }
  return t;
}

long StatusKb(pid_t pid, const char* field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

long PrivateKb(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  long kb = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Private_Clean:", 0) == 0) kb += std::atol(line.c_str() + 14);
    if (line.rfind("Private_Dirty:", 0) == 0) kb += std::atol(line.c_str() + 14);
  }
  return kb;
}

void IdleDoors(int count, double seconds) {
  std::vector<Pty> doors(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Pty& p = doors[size_t(i)];
    if (!p.Spawn(DoorCommand()) || !p.WaitFor("name?", 0)) {
      std::fprintf(stderr, "door %d did not start\n", i);
      return;
    }
    p.Type("node " + std::to_string(i) + "\r");
    size_t from = p.out.size();
    if (!p.WaitFor("(Y/N)?", from)) return;
    p.Type("y\r");
    if (!p.WaitFor("Command (A,V,M,P,Q):", from)) {
      std::fprintf(stderr, "door %d never reached the menu\n", i);
      return;
    }
  }
  // Let every door settle into its wait, draining what the consoles draw.
  auto drain = [&](double forSeconds) {
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(forSeconds));
    std::vector<pollfd> fds;
    for (Pty& p : doors) fds.push_back({p.master, POLLIN, 0});
    while (Clock::now() < until) {
      int timeout = std::max(1, int(Ms(until - Clock::now())));
      if (poll(fds.data(), fds.size(), timeout) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) {
          char buffer[65536];
          [[maybe_unused]] ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        }
      }
    }
  };
  drain(2);
  std::vector<ThreadTimes> before;
  for (Pty& p : doors) before.push_back(Threads(p.pid));
  auto start = Clock::now();
  drain(seconds);
  double wall = Ms(Clock::now() - start) / 1000;
  double run = 0;
  std::map<std::string, double> slices;
  std::vector<double> rss, priv;
  for (size_t i = 0; i < doors.size(); ++i) {
    ThreadTimes after = Threads(doors[i].pid);
    run += after.runSeconds - before[i].runSeconds;
    for (const auto& [name, n] : after.slicesByName) slices[name] += double(n - before[i].slicesByName[name]);
    rss.push_back(double(StatusKb(doors[i].pid, "VmRSS:")));
    priv.push_back(double(PrivateKb(doors[i].pid)));
  }
  std::printf("idle: %d doors at the main menu for %.1f s\n", count, wall);
  std::printf("  processor time of them all: %.4f%% of a core (goal under 0.5%%); %.5f%% per door\n",
              run / wall * 100, run / wall * 100 / count);
  for (const auto& [name, n] : slices)
    std::printf("  thread %-12s %.2f wake-ups per second per door\n", name.c_str(), n / wall / count);
  std::printf("  resident memory per door: median %.0f kB (%.2f MiB), largest %.0f kB; private median %.0f kB "
              "(goal under 6 MiB = 6144 kB)\n",
              Percentile(rss, 0.5), Percentile(rss, 0.5) / 1024, Percentile(rss, 1.0), Percentile(priv, 0.5));
}

// --- the minimal ncurses prompt ----------------------------------------------

int Prompt() {
  setlocale(LC_ALL, "");
  initscr();
  raw();
  noecho();
  nonl();
  mvaddstr(0, 0, "Please enter your full complete name? ");
  refresh();
  for (;;) {
    int c = getch();
    if (c == ERR || c == 3) break;
    if (c == 8 || c == 127) {
      int y, x;
      getyx(stdscr, y, x);
      if (x > 38) mvaddch(y, x - 1, ' '), move(y, x - 1);
    } else {
      addch(chtype(c));
    }
    refresh();
  }
  endwin();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--prompt") == 0) return Prompt();
  gSelf = std::filesystem::canonical("/proc/self/exe").string();
  char pattern[] = "/tmp/quillpost-pty-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  gDir = pattern;
  std::filesystem::copy_file(std::string(QUILLPOST_SOURCE_DIR) + "/examples/door.cfg", gDir + "/door.cfg");

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) args = {"exec", "echo", "idle"};
  for (size_t i = 0; i < args.size(); ++i) {
    auto number = [&](double fallback) {
      if (i + 1 < args.size() && std::isdigit(static_cast<unsigned char>(args[i + 1][0])))
        return std::atof(args[++i].c_str());
      return fallback;
    };
    if (args[i] == "exec") {
      int runs = int(number(40));
      ExecToPrompt(PromptCommand(), 3);  // warm the page cache
      ExecToPrompt(DoorCommand(), 3);
      std::vector<double> door = ExecToPrompt(DoorCommand(), runs);
      std::vector<double> prompt = ExecToPrompt(PromptCommand(), runs);
      std::printf("exec to the login prompt drawn, %d starts each\n", runs);
      std::printf("  door:           median %6.2f ms  p95 %6.2f ms (goal under 12 ms)\n", Percentile(door, 0.5),
                  Percentile(door, 0.95));
      std::printf("  ncurses prompt: median %6.2f ms  p95 %6.2f ms\n", Percentile(prompt, 0.5),
                  Percentile(prompt, 0.95));
      std::printf("  ratio of medians %.2f\n", Percentile(door, 0.5) / Percentile(prompt, 0.5));
    } else if (args[i] == "echo") {
      int keys = int(number(400));
      std::printf("key to echo at the login prompt\n");
      Pty door;
      if (!StartAtLoginPrompt(door, DoorCommand())) return 1;
      std::vector<double> fast = Echo(door, keys, 2, 17, 1);
      std::vector<double> slow = Echo(door, std::max(40, keys / 4), 100, 100, 2);
      door.Kill();
      Pty prompt;
      if (!StartAtLoginPrompt(prompt, PromptCommand())) return 1;
      std::vector<double> baseline = Echo(prompt, keys, 2, 17, 1);
      PrintEcho("door, keys 2 to 17 ms apart:", fast);
      PrintEcho("door, keys 100 ms apart:", slow);
      PrintEcho("ncurses prompt, keys 2 to 17 ms:", baseline);
      std::printf("  goal: p99 under 2 ms at any speed; ratio of p99 (2-17 ms) to the ncurses prompt's %.2f\n",
                  Percentile(fast, 0.99) / Percentile(baseline, 0.99));
    } else if (args[i] == "idle") {
      int doors = int(number(64));
      double seconds = number(20);
      IdleDoors(doors, seconds);
    }
    std::fflush(stdout);
  }
  std::error_code ignored;
  std::filesystem::remove_all(gDir, ignored);
  return 0;
}
