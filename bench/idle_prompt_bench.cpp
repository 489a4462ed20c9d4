// Processor time of a door waiting at a prompt: InputLine on a host-mode
// machine (the machine thread runs the 18.2 Hz timer) with the local windows
// and nobody typing, until the inactivity limit ends the visit. The figure is
// the whole process's user + system time as a share of one core, against the
// same process spinning for a second as the baseline of a busy core.
//   bench_idle_prompt_bench [SECONDS]   (default 30)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "machine/machine.h"
#include "machine/machine_state.h"
#include "screen/windows.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/start_door.h"
#include "toolkit/terminal/line_editor.h"

namespace {

// The scheduler's exact count for the whole process; getrusage's is sampled
// at the kernel's tick and too coarse for a few milliseconds a minute.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The host's time of day for the machine's clock.
class WallClock : public ClockSource {
 public:
  DateTime Now() override {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    double fraction =
        std::chrono::duration<double>(now - std::chrono::system_clock::from_time_t(t)).count();
    DateTime d;
    d.year = local.tm_year + 1900;
    d.month = local.tm_mon + 1;
    d.day = local.tm_mday;
    d.secondsOfDay = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + fraction;
    return d;
  }
  double MonotonicSeconds() override { return WallSeconds(); }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 30;

  // Baseline: a core kept busy for one second.
  double busyStart = WallSeconds(), busyCpu = CpuSeconds();
  std::atomic<unsigned long> spin{0};
  while (WallSeconds() - busyStart < 1) spin.fetch_add(1, std::memory_order_relaxed);
  double busyShare = (CpuSeconds() - busyCpu) / (WallSeconds() - busyStart);

  WallClock clock;
  MachineConfig config;
  config.mode = MachineMode::Host;
  config.clock = &clock;
  config.endThrows = true;
  MachineStart(config);
  ResetDoorState();
  WinResetAll();
  DefineLocalWindows();
  SetStartValues();
  door.baudRate = 1;
  door.ansiGraphics = 1;
  door.currentForeground = 7;
  door.inactivityTimeout = static_cast<float>(seconds);
  door.callerName = "A Caller";
  door.programName = "Quillpost";
  door.programVersion = "1.3";
  door.minutesAllowed = 500;
  door.logoffMinute = static_cast<float>(
      (static_cast<int>(clock.Now().secondsOfDay / 60) + 500) % 1440);

  uint64_t idleBefore = IdleCount();
  uint64_t threadBefore = CurrentMachine()->machineThreadWakeups.load();
  double wallStart = WallSeconds(), cpuStart = CpuSeconds();
  try {
    InputLine("Command (A,V,M,P,Q): ", 0, 3, 1);
  } catch (const ProgramEnded&) {
  }
  double wall = WallSeconds() - wallStart;
  double cpu = CpuSeconds() - cpuStart;
  uint64_t idles = IdleCount() - idleBefore;
  uint64_t threadWakes = CurrentMachine()->machineThreadWakeups.load() - threadBefore;
  MachineStop();

  double share = cpu / wall;
  std::printf("idle_prompt_bench: InputLine waiting %.1f s on a host-mode machine\n", wall);
  std::printf("  processor time %.4f s = %.4f%% of a core (goal 0.02%%, limit 0.1%%); "
              "busy-core baseline %.1f%%; ratio %.6f\n",
              cpu, share * 100, busyShare * 100, share / busyShare);
  std::printf("  Idle calls: %llu (%.2f per second); machine thread wake-ups: %llu (%.2f per second)\n",
              static_cast<unsigned long long>(idles), static_cast<double>(idles) / wall,
              static_cast<unsigned long long>(threadWakes), static_cast<double>(threadWakes) / wall);
  return 0;
}
