// File display throughput and memory: DisplayFile of a large request file in
// continuous mode on a local run (window 1 and the status rows drawn for every
// line), against reading the same file line by line with std::getline. Peak
// memory is taken before and after each display, for a 1 MB and a 10 MB file,
// to show that it does not grow with the file.
//   bench_display_bench [MEGABYTES]   (the large file; default 10)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "machine/machine.h"
#include "screen/windows.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/start_door.h"
#include "toolkit/terminal/file_display.h"

namespace {

long PeakKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Request records as the door writes them, up to the given size.
long WriteRequests(const std::string& name, long bytes) {
  std::ofstream out(name, std::ios::binary);
  const std::string separator = "@X01" + std::string(55, '\xC4');
  long written = 0, lines = 0;
  for (long k = 0; written < bytes; ++k) {
    std::string record = "\r\n@X01QEDIT " + std::to_string(k) +
                         ".ZIP the editor everyone asks for\r\n"
                         "@X09A description line of ordinary length for a request\r\n"
                         "@X01<Empty Line>\r\n"
                         "@X0ARequested by: @X09A Caller\r\n" +
                         separator + "\r\n";
    out << record;
    written += static_cast<long>(record.size());
    lines += 6;
  }
  return lines;
}

void StartDoorState() {
  MachineConfig config;
  config.mode = MachineMode::Manual;
  config.endThrows = true;
  MachineStart(config);
  ResetDoorState();
  WinResetAll();
  DefineLocalWindows();
  SetStartValues();
  door.baudRate = 1;
  door.ansiGraphics = 1;
  door.currentForeground = 7;
  door.inactivityTimeout = 300;
  door.logoffMinute = 500;
  door.callerName = "A Caller";
  door.programName = "Quillpost";
  door.programVersion = "1.3";
}

double GetlineLinesPerSecond(const std::string& name, long& lines) {
  double start = Now();
  std::ifstream in(name, std::ios::binary);
  std::string line;
  lines = 0;
  unsigned long checksum = 0;
  while (std::getline(in, line)) {
    checksum += line.size();
    ++lines;
  }
  double seconds = Now() - start;
  if (checksum == 0) std::puts("");
  return static_cast<double>(lines) / seconds;
}

struct Run {
  double linesPerSecond;
  long peakBeforeKb, peakAfterKb;
};

Run Display(const std::string& name, long lines) {
  Run run{};
  run.peakBeforeKb = PeakKb();
  double start = Now();
  DisplayFile(name, 0, 0, 0);
  double seconds = Now() - start;
  run.peakAfterKb = PeakKb();
  run.linesPerSecond = static_cast<double>(lines) / seconds;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  long megabytes = argc > 1 ? std::max(1L, std::atol(argv[1])) : 10;  // the large file's size
  char pattern[] = "/tmp/quillpost-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;
  std::string small = dir + "/request-1mb.txt";
  std::string large = dir + "/request-large.txt";
  long smallLines = WriteRequests(small, 1L << 20);
  long largeLines = WriteRequests(large, megabytes << 20);

  StartDoorState();
  Display(small, smallLines);  // warm-up: code and window pages touched once
  Run runSmall = Display(small, smallLines);
  Run runLarge = Display(large, largeLines);
  long baselineLines = 0;
  double baseline = GetlineLinesPerSecond(large, baselineLines);
  MachineStop();

  std::printf("display_bench: DisplayFile, continuous, local run with both windows\n");
  std::printf("  %ld MB file: %ld lines, %.0f lines/s; std::getline baseline %.0f lines/s; "
              "ratio %.4f\n",
              megabytes, largeLines, runLarge.linesPerSecond, baseline, runLarge.linesPerSecond / baseline);
  std::printf("  1 MB file:  %ld lines, %.0f lines/s\n", smallLines, runSmall.linesPerSecond);
  std::printf("  peak memory: 1 MB display %ld -> %ld kB (+%ld), %ld MB display %ld -> %ld kB "
              "(+%ld); peak growth from the 1 MB to the %ld MB file %ld kB\n",
              runSmall.peakBeforeKb, runSmall.peakAfterKb,
              runSmall.peakAfterKb - runSmall.peakBeforeKb, megabytes, runLarge.peakBeforeKb,
              runLarge.peakAfterKb, runLarge.peakAfterKb - runLarge.peakBeforeKb, megabytes,
              runLarge.peakAfterKb - runSmall.peakAfterKb);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
