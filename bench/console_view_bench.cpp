// Viewing a 10 MB request.txt in continuous mode at the sysop's console, on
// a real terminal (a tmux window of 80 x 25): from the "C" answer to the More
// prompt until "Press [ANY KEY]" shows, against `cat` of the same file in a
// window of the same size on the same tmux server, in the same run, timed the
// same way (the screen read back every 5 ms). Also the door's processor time
// during the view, and how often its console thread woke and drew a frame
// per second of the view (the console's own trace, QUILLPOST_TRACE=console;
// the keys before and after the view add a few).
//
//   bench_console_view_bench [RUNS] [MEGABYTES]   (default 3 runs of 10 MB)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string gTmux;

std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string Tmux(const std::string& arguments) { return Run(gTmux + arguments + " 2>/dev/null"); }

std::string Quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Screen(const std::string& window) { return Tmux("capture-pane -p -t " + window); }

// Seconds until the window shows the text, reading it back every 5 ms.
double WaitFor(const std::string& window, const std::string& text, Clock::time_point start,
               double timeout = 120) {
  for (;;) {
    if (Screen(window).find(text) != std::string::npos) {
      return std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (std::chrono::duration<double>(Clock::now() - start).count() > timeout) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Keys(const std::string& window, const std::string& keys) { Tmux("send-keys -t " + window + " " + keys); }

// Request records as the door writes them, up to the given size.
void WriteRequests(const std::string& name, long bytes) {
  std::ofstream out(name, std::ios::binary);
  const std::string separator = "@X01" + std::string(55, '\xC4');
  long written = 0;
  for (long k = 0; written < bytes; ++k) {
    std::string record = "\r\n@X01QEDIT " + std::to_string(k) +
                         ".ZIP the editor everyone asks for\r\n"
                         "@X09A description line of ordinary length for a request\r\n"
                         "@X01<Empty Line>\r\n"
                         "@X0ARequested by: @X09A Caller\r\n" +
                         separator + "\r\n";
    out << record;
    written += long(record.size());
  }
}

std::string ReadFile(const std::string& name) {
  std::ifstream in(name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Processor time of every thread of the process.
double RunSeconds(const std::string& pid) {
  double seconds = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::istringstream stat(ReadFile(entry.path().string() + "/schedstat"));
    unsigned long long runNs = 0;
    stat >> runNs;
    seconds += double(runNs) / 1e9;
  }
  return seconds;
}

// The console's trace lines from a position of its file on: wake-ups and
// frames in all.
void ConsoleCounts(const std::string& file, size_t from, double& wakeups, double& frames) {
  std::string text = ReadFile(file);
  std::istringstream lines(text.substr(std::min(from, text.size())));
  std::string line;
  wakeups = frames = 0;
  while (std::getline(lines, line)) {
    int w = 0, f = 0;
    double seconds = 0;
    if (std::sscanf(line.c_str(), "[console] %d wake-ups, %d frames in %lf s", &w, &f, &seconds) == 3) {
      wakeups += w;
      frames += f;
    }
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  long megabytes = argc > 2 ? std::atol(argv[2]) : 10;
  if (std::system("tmux -V >/dev/null 2>&1") != 0) {
    std::puts("console_view_bench: tmux is not installed");
    return 0;
  }
  char pattern[] = "/tmp/quillpost-view-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;
  std::filesystem::copy_file(std::string(QUILLPOST_SOURCE_DIR) + "/examples/door.cfg", dir + "/door.cfg");
  WriteRequests(dir + "/request.txt", megabytes << 20);
  std::ofstream(dir + "/tmux.conf") << "set -g default-terminal xterm-256color\nset -g history-limit 0\n"
                                       "set -g status off\n";
  gTmux = "LC_ALL=C.UTF-8 tmux -L qp-view-bench-" + std::to_string(getpid()) + " -f " + Quote(dir + "/tmux.conf") + " ";

  std::string env = "cd " + Quote(dir) + " && exec env LC_ALL=C.UTF-8 LANG=C.UTF-8 QUILLPOST_CONSOLE=tty ";
  std::string trace = dir + "/console-trace.txt";
  Tmux("new-session -d -s door -x 80 -y 25 " +
       Quote(env + "QUILLPOST_TRACE=console " + Quote(QUILLPOST_BINARY) + " door.cfg LOCAL 2>" + Quote(trace)));
  Tmux("new-session -d -s cat -x 80 -y 25 " +
       Quote(env + "sh -c 'i=0; while read x; do i=$((i+1)); clear; cat request.txt; printf \"\\ncat-done-$i\"; done'"));
  std::string pid = Tmux("display -p -t door '#{pane_pid}'");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();

  auto now = Clock::now();
  if (WaitFor("door", "name?", now, 10) < 0) {
    std::fprintf(stderr, "the door did not start:\n%s\n", Screen("door").c_str());
    return 1;
  }
  Keys("door", "-l 'A Sysop'");
  Keys("door", "Enter");
  WaitFor("door", "(Y/N)?", Clock::now(), 10);
  Keys("door", "y Enter");
  if (WaitFor("door", "Command (A,V,M,P,Q):", Clock::now(), 10) < 0) return 1;

  std::vector<double> door, cat, share, wakes, frames;
  for (int run = 0; run < runs; ++run) {
    Keys("door", "v Enter");
    if (WaitFor("door", "ontinous?", Clock::now(), 10) < 0) {
      std::fprintf(stderr, "no More prompt:\n%s\n", Screen("door").c_str());
      return 1;
    }
    double before = RunSeconds(pid);
    size_t traced = ReadFile(trace).size();
    auto start = Clock::now();
    Keys("door", "c Enter");
    double seconds = WaitFor("door", "Press [ANY KEY]", start);
    double after = RunSeconds(pid);
    if (seconds < 0) {
      std::fprintf(stderr, "the view never ended:\n%s\n", Screen("door").c_str());
      return 1;
    }
    door.push_back(seconds);
    share.push_back((after - before) / seconds);
    // A second later the key that ends the pause wakes the console, which
    // then writes the trace line of the view.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Keys("door", "Enter");
    WaitFor("door", "Command (A,V,M,P,Q):", Clock::now(), 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double w = 0, f = 0;
    ConsoleCounts(trace, traced, w, f);
    wakes.push_back(w / seconds);
    frames.push_back(f / seconds);

    start = Clock::now();
    Keys("cat", "Enter");
    cat.push_back(WaitFor("cat", "cat-done-" + std::to_string(run + 1), start));
  }
  Tmux("kill-server");

  std::printf("console_view_bench: %ld MB request.txt in continuous mode on an 80 x 25 tmux window, %d runs\n",
              megabytes, runs);
  std::printf("  door until \"Press [ANY KEY]\": median %.3f s; door's processor time %.0f%% of a core; "
              "console thread %.0f wake-ups and %.0f frames a second\n",
              Median(door), Median(share) * 100, Median(wakes), Median(frames));
  std::printf("  cat of the same file: median %.3f s\n", Median(cat));
  std::printf("  ratio door / cat %.2f (goal within 2)\n", Median(door) / Median(cat));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
