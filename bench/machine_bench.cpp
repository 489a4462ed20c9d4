// The virtual PC in host mode: what one interrupt costs, and what an idle
// door costs the host.
//
//   PortIn / PortOut: one main-flow In(3FDh) / Out(3FFh) on a host machine with
//     COM1 wired and idle; baseline PortBusOnly, the same register read under
//     the bus lock alone (the device access without the machine's entry).
//   TickCatchUp: the 18 ticks of one second that a tickless machine delivers
//     one after another when Idle wakes (BIOS handler, user hook 1Ch, EOI), on
//     a manual machine whose clock is moved a second at a time.
//   InterruptRoundTrip: a byte written to COM1 until it has come back over an
//     echoing socket and its receive interrupt has run on the machine thread
//     (eventfd wake-up, pump, socket, PIC request, delivery, handler).
//   IdleCpu: a main flow calling Idle() in a loop for 60 seconds (5 with
//     QUILLPOST_BENCH_SHORT=1), COM1 open on an idle socket line; processor
//     time of the whole process (getrusage) as percent of one core, and per
//     wake-up of either thread.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "machine/machine.h"
#include "machine/machine_state.h"
#include "machine/uart16550.h"

namespace {

// A line on one end of a socket pair: what a caller's socket looks like to
// the machine thread. With echo, what the UART sends comes back in through
// the socket, as from a caller's terminal echoing.
class SocketLine : public HostLine {
 public:
  explicit SocketLine(bool echo) : echo_(echo) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_);
  }
  ~SocketLine() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  bool ReceiveReady() override {
    if (have_) return true;
    have_ = recv(fds_[0], &next_, 1, 0) == 1;
    return have_;
  }
  uint8_t ReceiveByte() override {
    have_ = false;
    return next_;
  }
  bool TransmitReady() override { return true; }
  void TransmitByte(uint8_t value) override {
    if (send(fds_[echo_ ? 1 : 0], &value, 1, MSG_NOSIGNAL) < 0) {
    }
  }
  ModemLines Modem() override { return {true, true, true, false}; }
  void ControlChanged(bool, bool) override {}
  void FormatChanged(uint16_t, uint8_t) override {}
  int PollDescriptor() override { return fds_[0]; }

 private:
  bool echo_;
  int fds_[2] = {-1, -1};
  bool have_ = false;
  uint8_t next_ = 0;
};

std::atomic<uint32_t> gReceived{0};

void Com1Entry(Registers&) {
  while (!(In(0x3FA) & kIirNoInt)) {
    if (In(0x3FD) & kLsrDr) {
      In(0x3F8);
      gReceived.fetch_add(1, std::memory_order_release);
    }
  }
  Out(0x20, kPicEoi);
}

void OpenCom1() {
  WriteVector(0x0C, RegisterHandler(Com1Entry));
  Out(0x3FB, 0x83);
  Out(0x3F8, 1);
  Out(0x3F9, 0);
  Out(0x3FB, 0x03);
  Out(0x3FC, kMcrDtr | kMcrRts | kMcrOut2);
  Out(0x3F9, kIerRdi);
  Out(0x21, In(0x21) & ~0x10);
}

struct IdleHostMachine {
  SocketLine line{false};
  IdleHostMachine() {
    MachineConfig config;
    config.mode = MachineMode::Host;
    config.com[0] = &line;
    MachineStart(config);
  }
  ~IdleHostMachine() { MachineStop(); }
};

void PortBusOnly(benchmark::State& state) {
  IdleHostMachine machine;
  Machine& m = *CurrentMachine();
  for (auto _ : state) {
    std::lock_guard lock(m.bus);
    benchmark::DoNotOptimize(PortRead(m.ports, 0x3FD));
  }
}
BENCHMARK(PortBusOnly);

void PortIn(benchmark::State& state) {
  IdleHostMachine machine;
  for (auto _ : state) benchmark::DoNotOptimize(In(0x3FD));
}
BENCHMARK(PortIn);

// With interrupts disabled the bus is kept between accesses, as in a
// driver's transmit loop: against PortIn, the cost of taking it each time.
void PortInInterruptsOff(benchmark::State& state) {
  IdleHostMachine machine;
  DisableInterrupts();
  for (auto _ : state) benchmark::DoNotOptimize(In(0x3FD));
  EnableInterrupts();
}
BENCHMARK(PortInInterruptsOff);

void PortOut(benchmark::State& state) {
  IdleHostMachine machine;
  uint8_t value = 0;
  for (auto _ : state) Out(0x3FF, value++);
}
BENCHMARK(PortOut);

void TickCatchUp(benchmark::State& state) {
  MachineConfig config;
  MachineStart(config);
  Machine& m = *CurrentMachine();
  for (auto _ : state) {
    ManualClock().Advance(1.0);
    ServiceTimer(m);
  }
  MachineStop();
}
BENCHMARK(TickCatchUp)->Unit(benchmark::kMicrosecond);

void InterruptRoundTrip(benchmark::State& state) {
  SocketLine line(true);
  MachineConfig config;
  config.mode = MachineMode::Host;
  config.com[0] = &line;
  MachineStart(config);
  OpenCom1();
  for (auto _ : state) {
    uint32_t before = gReceived.load(std::memory_order_acquire);
    Out(0x3F8, 0x55);
    while (gReceived.load(std::memory_order_acquire) == before) {
    }
  }
  MachineStop();
}
BENCHMARK(InterruptRoundTrip)->Unit(benchmark::kMicrosecond);

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

void IdleCpu(benchmark::State& state) {
  const char* shortRun = std::getenv("QUILLPOST_BENCH_SHORT");
  double seconds = shortRun && *shortRun == '1' ? 5.0 : 60.0;
  for (auto _ : state) {
    SocketLine line(false);
    MachineConfig config;
    config.mode = MachineMode::Host;
    config.com[0] = &line;
    MachineStart(config);
    OpenCom1();
    Machine* m = CurrentMachine();
    uint64_t idleBefore = IdleCount();
    uint64_t threadBefore = m->machineThreadWakeups.load();
    double cpuBefore = ProcessCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) Idle();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = ProcessCpuSeconds() - cpuBefore;
    uint64_t idles = IdleCount() - idleBefore;
    uint64_t threadWakes = m->machineThreadWakeups.load() - threadBefore;
    MachineStop();
    state.SetIterationTime(wall);
    state.counters["core_percent"] = 100.0 * cpu / wall;
    state.counters["idle_calls_per_s"] = double(idles) / wall;
    state.counters["thread_wakes_per_s"] = double(threadWakes) / wall;
    state.counters["us_per_wakeup"] = 1e6 * cpu / double(idles + threadWakes);
  }
}
BENCHMARK(IdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
