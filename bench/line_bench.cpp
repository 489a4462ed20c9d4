// The caller's line end to end: the real binary started as a board starts
// it (a DOOR.SYS, the caller on a TCP line the door connects to on
// loopback), measured from the caller's side, each figure against a plain
// socket doing the same job in the same run:
//   - echo latency: a key typed at a prompt to its echo back (p50, p99),
//     against a socket echo;
//   - throughput door to caller: long displays (10 MB and 100 MB) read as
//     fast as they come, and the door's processor time per MB, against a
//     plain socket copy of the same bytes; each display's bytes are shown
//     as a hash, so two builds of the door can be compared byte for byte;
//   - a paste at a prompt, caller to door: a megabyte of keys sent as fast
//     as the socket takes them, each echoed: keys echoed of keys sent (the
//     goal is all), and the time against the line's own speed (38400 bit/s,
//     as the DOOR.SYS says) and against a plain socket copy;
//   - an idle line at a prompt: the door's processor time as a share of a
//     core.
//   bench_line_bench [ECHOES] [IDLE_SECONDS] [DISPLAY_MB,...]   (default 2000, 10, 10,100)
// ECHOES or IDLE_SECONDS 0 leaves that part out (for profiling one part);
// QUILLPOST_BENCH_BINARY runs another build of the door.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of every thread of a process, in seconds (schedstat: ns).
double ProcessCpu(pid_t pid) {
  double total = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += double(ns) * 1e-9;
  }
  return total;
}

double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int Listener(sockaddr_in& address) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  return listener;
}

// A connected loopback TCP pair: the baseline's two ends.
void TcpPair(int& a, int& b) {
  sockaddr_in address;
  int listener = Listener(address);
  b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(b, reinterpret_cast<sockaddr*>(&address), sizeof address);
  a = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  NoDelay(a);
  NoDelay(b);
}

void SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    data += n;
    size -= size_t(n);
  }
}

// The caller's end: reads into a buffer and finds text in it.
struct Caller {
  int fd = -1;
  std::string seen;
  size_t from = 0;

  // Reads until text has come; false after the time.
  bool Expect(const std::string& text, double seconds = 30) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      size_t at = seen.find(text, from);
      if (at != std::string::npos) {
        from = at + text.size();
        return true;
      }
      if (Clock::now() > until) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[65536];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, size_t(n));
    }
  }
  // Reads until nothing has come for this long.
  void Quiet(double seconds) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, int(seconds * 1000)) <= 0) break;
      char buffer[65536];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, size_t(n));
    }
    from = seen.size();
  }
  // Reads exactly count more bytes; false after the time.
  bool Take(size_t count, double seconds = 30) {
    size_t want = seen.size() + count;
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (seen.size() < want) {
      if (Clock::now() > until) return false;
      char buffer[65536];
      ssize_t n = read(fd, buffer, std::min(sizeof buffer, want - seen.size()));
      if (n <= 0) return false;
      seen.append(buffer, size_t(n));
    }
    from = seen.size();
    return true;
  }
};

struct Door {
  pid_t pid = -1;
  Caller caller;
};

bool StartDoor(const std::string& dir, Door& door) {
  sockaddr_in address;
  int listener = Listener(address);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QUILLPOST_", 10) != 0) env.push_back(*e);
  env.push_back("QUILLPOST_ATTACH=none");  // no control socket to meet another door's
  env.push_back("QUILLPOST_COM1=tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* other = std::getenv("QUILLPOST_BENCH_BINARY");
  std::string binary = other && *other ? other : QUILLPOST_BINARY, config = "door.cfg";
  char* argv[] = {binary.data(), config.data(), nullptr};
  door.pid = fork();
  if (door.pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execve(binary.c_str(), argv, envp.data());
    _exit(127);
  }
  pollfd p{listener, POLLIN, 0};
  door.caller.fd = poll(&p, 1, 20000) > 0 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  if (door.caller.fd < 0) return false;
  NoDelay(door.caller.fd);
  return door.caller.Expect("Command (A,V,M,P,Q)");
}

void EndDoor(Door& door) {
  if (door.caller.fd >= 0) close(door.caller.fd);
  door.caller.fd = -1;
  if (door.pid > 0) waitpid(door.pid, nullptr, 0);
  door.pid = -1;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// What one display cost the door, and the same bytes through a plain socket.
struct DisplayRun {
  double targetMegabytes = 0;
  size_t bytes = 0;
  uint64_t hash = 0;
  double doorSeconds = 0, doorCpu = 0, baseSeconds = 0, baseCpu = 0;
};

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bench_line_bench: %s\n", what);
  std::exit(2);
}

// Keys at the request prompt: a letter (echoed as itself) and a backspace
// (echoed as BS, blank, BS), so the answer never fills up.
constexpr char kKeys[2] = {'x', '\b'};
constexpr size_t kEchoSize[2] = {1, 3};
const char* const kEcho[2] = {"x", "\b \b"};

}  // namespace

int main(int argc, char** argv) {
  int echoes = argc > 1 ? std::atoi(argv[1]) : 2000;
  double idleSeconds = argc > 2 ? std::atof(argv[2]) : 10;
  std::vector<double> displayMegabytes;
  for (const char* p = argc > 3 ? argv[3] : "10,100"; *p;) {
    char* end;
    double megabytes = std::strtod(p, &end);
    if (end == p) Fail("display sizes are megabytes, separated by commas");
    displayMegabytes.push_back(megabytes);
    p = *end == ',' ? end + 1 : end;
  }
  signal(SIGPIPE, SIG_IGN);

  char pattern[] = "/tmp/quillpost-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;
  std::filesystem::copy_file(std::string(QUILLPOST_SOURCE_DIR) + "/examples/doorsys/DOOR.SYS", dir + "/DOOR.SYS");
  std::ofstream(dir + "/door.cfg") << "DOOR.SYS\nThe Quill Board\nSam\nSysop\n";
  const std::string dropFile = [&] {
    std::ifstream in(dir + "/DOOR.SYS", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto freshDropFile = [&] { std::ofstream(dir + "/DOOR.SYS", std::ios::binary) << dropFile; };

  // --- Echo latency and caller-to-door throughput, at the request prompt.
  std::vector<double> doorEcho, baseEcho;
  double doorInSeconds = 0, baseInSeconds = 0;
  const size_t typedPairs = 500000;  // a megabyte of keys, two of echo
  size_t keysEchoed = 0;
  if (echoes > 0) {
    {
      Door door;
      if (!StartDoor(dir, door)) Fail("the door did not reach its main menu");
      Caller& c = door.caller;
      SendAll(c.fd, "m\r", 2);
      if (!c.Expect("Filename/Description (") || !c.Expect(": ")) Fail("no request prompt");
      c.Quiet(0.3);  // the rest of the prompt, so that what comes next is the echo
      for (int i = 0; i < echoes; ++i) {
        int k = i % 2;
        auto t0 = Clock::now();
        SendAll(c.fd, &kKeys[k], 1);
        if (!c.Take(kEchoSize[k])) Fail("no echo");
        doorEcho.push_back(Seconds(Clock::now() - t0));
        if (c.seen.compare(c.seen.size() - kEchoSize[k], kEchoSize[k], kEcho[k]) != 0) Fail("a wrong echo");
      }
      // The paste: as fast as the socket takes it, the echoes read alongside
      // by a terminal that stops to draw for 20 ms after every 64 KB, over a
      // connection that holds 64 KB on the caller's side as a long-distance
      // one does (loopback would hold megabytes), until all have come or none
      // has for five seconds (keys lost). While the caller draws, the door's
      // echoes wait and the keys pile up.
      int window = 64 * 1024;
      setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
      std::string keys;
      for (size_t i = 0; i < typedPairs; ++i) keys += "x\b";
      size_t echoedBefore = c.seen.size();
      auto t0 = Clock::now();
      std::thread paster([&] {
        for (size_t at = 0; at < keys.size();) {
          ssize_t n = send(c.fd, keys.data() + at, keys.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;  // shut down below: the door stopped taking keys
          at += size_t(n);
        }
      });
      auto lastEcho = Clock::now();
      while (c.seen.size() - echoedBefore < typedPairs * 4 && Clock::now() - lastEcho < std::chrono::seconds(5)) {
        pollfd p{c.fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[65536];
        ssize_t got = read(c.fd, buffer, sizeof buffer);
        if (got <= 0) break;
        c.seen.append(buffer, size_t(got));
        lastEcho = Clock::now();
        if ((c.seen.size() - echoedBefore) / 65536 != (c.seen.size() - echoedBefore - size_t(got)) / 65536)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      doorInSeconds = Seconds(lastEcho - t0);
      for (size_t at = echoedBefore; at < c.seen.size();) {
        if (c.seen[at] == 'x') {
          ++keysEchoed;
          ++at;
        } else if (c.seen.compare(at, 3, "\b \b") == 0) {
          ++keysEchoed;
          at += 3;
        } else {
          ++at;  // a bell for a key the full answer refused
        }
      }
      shutdown(c.fd, SHUT_WR);  // a writer still blocked on a door that stopped reading ends
      paster.join();
      kill(door.pid, SIGTERM);
      EndDoor(door);
    }
    {
      int a, b;
      TcpPair(a, b);
      std::thread echo([a] {
        char key;
        while (recv(a, &key, 1, 0) == 1) SendAll(a, key == '\b' ? kEcho[1] : &key, key == '\b' ? 3 : 1);
      });
      Caller c;
      c.fd = b;
      for (int i = 0; i < echoes; ++i) {
        int k = i % 2;
        auto t0 = Clock::now();
        SendAll(b, &kKeys[k], 1);
        c.Take(kEchoSize[k]);
        baseEcho.push_back(Seconds(Clock::now() - t0));
        if (c.seen.compare(c.seen.size() - kEchoSize[k], kEchoSize[k], kEcho[k]) != 0) Fail("a wrong echo");
      }
      shutdown(b, SHUT_WR);
      echo.join();
      close(a);
      close(b);
    }
    {
      // Baseline: the same keys copied through a socket and read at the far end.
      int a, b;
      TcpPair(a, b);
      std::string keys(typedPairs * 2, 'x');
      auto t0 = Clock::now();
      std::thread writer([&] {
        SendAll(a, keys.data(), keys.size());
        close(a);
      });
      Caller c;
      c.fd = b;
      c.Take(keys.size(), 300);
      baseInSeconds = Seconds(Clock::now() - t0);
      writer.join();
      close(b);
    }
  }

  // --- Door to caller: long displays, read as fast as they come.
  std::vector<DisplayRun> displays;
  for (double megabytes : displayMegabytes) {
    DisplayRun run;
    run.targetMegabytes = megabytes;
    {
      // About 66 bytes reach the caller for each line: the colour sequence,
      // the text and the line end.
      std::ofstream file(dir + "/request.txt", std::ios::binary);
      long lines = std::max(1L, long(megabytes * 1e6 / 66));
      for (long i = 0; i < lines; ++i) file << "@X01Requested file number " << i << ", with a description of it\r\n";
      file << "@X0ALAST OF THE REQUESTS\r\n";
    }
    freshDropFile();
    std::string display;
    {
      Door door;
      if (!StartDoor(dir, door)) Fail("the door did not reach its main menu");
      Caller& c = door.caller;
      SendAll(c.fd, "v\r", 2);
      if (!c.Expect("More [")) Fail("no More prompt");
      if (!c.Expect("? ")) Fail("no More prompt");
      size_t before = c.seen.size();
      double cpu0 = ProcessCpu(door.pid);
      auto t0 = Clock::now();
      SendAll(c.fd, "C", 1);
      if (!c.Expect("LAST OF THE REQUESTS", 900)) Fail("the display did not end");
      run.doorSeconds = Seconds(Clock::now() - t0);
      run.doorCpu = ProcessCpu(door.pid) - cpu0;
      // Up to the end of the last line's text: what follows it (the line
      // end, the prompt) may or may not have come with the same read.
      display = c.seen.substr(before, c.from - before);
      c.seen.clear();
      c.from = 0;
      kill(door.pid, SIGTERM);
      EndDoor(door);
    }
    run.bytes = display.size();
    run.hash = Fnv1a(display);
    {
      // Baseline: the same bytes copied through a socket in 4 KiB writes.
      int a, b;
      TcpPair(a, b);
      double cpu = 0;
      auto t0 = Clock::now();
      std::thread writer([&] {
        double c0 = ThreadCpu();
        for (size_t at = 0; at < display.size(); at += 4096)
          SendAll(a, display.data() + at, std::min<size_t>(4096, display.size() - at));
        cpu = ThreadCpu() - c0;
        close(a);
      });
      Caller c;
      c.fd = b;
      c.Take(display.size(), 300);
      run.baseSeconds = Seconds(Clock::now() - t0);
      writer.join();
      run.baseCpu = cpu;
      close(b);
    }
    displays.push_back(run);
  }
  std::filesystem::remove(dir + "/request.txt");

  // --- An idle line at the main menu.
  double idleShare = 0, busyShare = 1;
  if (idleSeconds > 0) {
    freshDropFile();
    {
      Door door;
      if (!StartDoor(dir, door)) Fail("the door did not reach its main menu");
      std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up settles
      double cpu0 = ProcessCpu(door.pid);
      auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
      idleShare = (ProcessCpu(door.pid) - cpu0) / Seconds(Clock::now() - t0);
      kill(door.pid, SIGTERM);
      EndDoor(door);
    }
    {
      // Baseline: a core kept busy, measured the same way.
      double c0 = ThreadCpu();
      auto t0 = Clock::now();
      volatile unsigned long spin = 0;
      while (Clock::now() - t0 < std::chrono::milliseconds(500)) spin = spin + 1;
      busyShare = (ThreadCpu() - c0) / Seconds(Clock::now() - t0);
    }
  }
  std::filesystem::remove_all(dir);

  const double mb = 1e6;
  double inBytes = double(typedPairs * 2);
  if (echoes > 0) {
    std::printf("echo latency, key to echo (%d keys):\n", echoes);
    std::printf("  door on a TCP line:     p50 %7.1f us   p99 %7.1f us   (goal p99 under 1000 us)\n",
                Percentile(doorEcho, 0.5) * 1e6, Percentile(doorEcho, 0.99) * 1e6);
    std::printf("  socket echo (baseline): p50 %7.1f us   p99 %7.1f us   door/baseline p50 %.1fx, p99 %.1fx\n",
                Percentile(baseEcho, 0.5) * 1e6, Percentile(baseEcho, 0.99) * 1e6,
                Percentile(doorEcho, 0.5) / Percentile(baseEcho, 0.5),
                Percentile(doorEcho, 0.99) / Percentile(baseEcho, 0.99));
  }
  for (const DisplayRun& run : displays) {
    double megabytes = double(run.bytes) / mb;
    std::printf("door to caller, a display of %.1f MB (bytes %016llx):\n", megabytes,
                (unsigned long long)run.hash);
    std::printf("  door:                   %8.2f MB/s, %6.2f ms of processor time per MB   (goal 40 MB/s, 25 ms)\n",
                megabytes / run.doorSeconds, run.doorCpu * 1e3 / megabytes);
    std::printf("  socket copy (baseline): %8.2f MB/s, %6.2f ms per MB (the writer)   door/baseline %.3fx speed, %.0fx time per MB\n",
                megabytes / run.baseSeconds, run.baseCpu * 1e3 / megabytes, run.baseSeconds / run.doorSeconds,
                run.doorCpu / std::max(run.baseCpu, 1e-9));
  }
  if (echoes > 0) {
    const double lineSeconds = inBytes * 10 / 38400;  // start, 8 data bits, stop
    std::printf("a paste at a prompt, caller to door, %.1f MB of keys, each echoed, read by a terminal\n"
                "that draws for 20 ms every 64 KB:\n", inBytes / mb);
    std::printf("  keys echoed:            %zu of %zu   (goal all)\n", keysEchoed, size_t(inBytes));
    std::printf("  door:                   %8.2f MB/s, %.2f s; the line's 38400 bit/s takes %.0f s: %.0fx the line\n",
                inBytes / mb / doorInSeconds, doorInSeconds, lineSeconds, lineSeconds / doorInSeconds);
    std::printf("  socket copy (baseline): %8.2f MB/s   door/baseline %.3fx speed\n", inBytes / mb / baseInSeconds,
                baseInSeconds / doorInSeconds);
  }
  if (idleSeconds > 0) {
    std::printf("idle line at the main menu, %.0f s:\n", idleSeconds);
    std::printf("  door:                   %.4f%% of a core   (goal under 0.02%%)\n", idleShare * 100);
    std::printf("  busy core (baseline):   %.1f%% of a core   door/baseline %.6f\n", busyShare * 100,
                idleShare / busyShare);
  }
  return 0;
}
