// Throughput of the UART path: bytes per second around an echoing line on a
// host-mode machine (THR, line, RBR, an interrupt handler on IRQ 4 feeding
// and draining it), against the bare chip model looping bytes back with no
// machine around it; and the cost of one interrupt delivery.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "machine/uart16550.h"

namespace {

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint8_t kIrq4Vector = 0x0C;

// A line that returns every byte sent, holding at most `capacity` of them.
class EchoLine : public HostLine {
 public:
  bool ReceiveReady() override {
    std::lock_guard lock(mutex_);
    return !bytes_.empty();
  }
  uint8_t ReceiveByte() override {
    std::lock_guard lock(mutex_);
    if (bytes_.empty()) return 0;
    const uint8_t value = bytes_.front();
    bytes_.pop_front();
    return value;
  }
  bool TransmitReady() override {
    std::lock_guard lock(mutex_);
    return bytes_.size() < kCapacity;
  }
  void TransmitByte(uint8_t value) override {
    std::lock_guard lock(mutex_);
    bytes_.push_back(value);
  }
  ModemLines Modem() override { return {.dcd = true, .cts = true, .dsr = true, .ri = false}; }
  void ControlChanged(bool, bool) override {}
  void FormatChanged(uint16_t, uint8_t) override {}

 private:
  static constexpr size_t kCapacity = 16;
  std::mutex mutex_;
  std::deque<uint8_t> bytes_;
};

struct Transfer {
  size_t toSend = 0;
  size_t sent = 0;
  std::atomic<size_t> received{0};
  std::atomic<uint64_t> interrupts{0};
  uint8_t check = 0;
};
Transfer gTransfer;

void Com1Interrupt(Registers&) {
  Transfer& t = gTransfer;
  t.interrupts.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    const uint8_t iir = In(kCom1 + kUartIir);
    if (iir & kIirNoInt) break;
    switch (iir & kIirIdMask) {
      case kIirRdi:
        t.check ^= In(kCom1 + kUartRbr);
        t.received.fetch_add(1, std::memory_order_release);
        break;
      case kIirThri:
        if (t.sent < t.toSend) Out(kCom1 + kUartThr, static_cast<uint8_t>(t.sent++));
        break;
      case kIirRls: In(kCom1 + kUartLsr); break;
      default: In(kCom1 + kUartMsr); break;
    }
  }
  Out(0x20, 0x20);
}

void StartMachine(MachineMode mode, HostLine& line) {
  MachineConfig config;
  config.mode = mode;
  config.endThrows = true;
  config.com[0] = &line;
  MachineStart(config);
  Registers regs;
  const FarPointer handler = RegisterHandler(Com1Interrupt);
  regs.ax = 0x2500 | kIrq4Vector;
  regs.ds = handler.segment;
  regs.dx = handler.offset;
  Int86(0x21, regs);
  Out(kCom1 + kUartLcr, kLcrDlab | 0x03);
  Out(kCom1 + kUartDll, 1);
  Out(kCom1 + kUartDlm, 0);
  Out(kCom1 + kUartLcr, 0x03);
  Out(kCom1 + kUartMcr, kMcrDtr | kMcrRts | kMcrOut2);
  Out(0x21, In(0x21) & ~0x10);
}

// Baseline: the chip alone in loop-back, one byte written, pumped and read.
void BM_ModelLoopback(benchmark::State& state) {
  Uart16550 uart;
  UartReset(uart, nullptr);
  UartWrite(uart, kUartLcr, 0x03);
  UartWrite(uart, kUartMcr, kMcrLoop);
  uint8_t check = 0;
  uint8_t next = 0;
  for (auto _ : state) {
    UartWrite(uart, kUartThr, next++);
    UartPump(uart);
    check ^= UartRead(uart, kUartRbr);
  }
  benchmark::DoNotOptimize(check);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ModelLoopback);

// Bytes around the echo line, moved by the interrupt handler; the machine
// thread pumps and delivers, the main flow only waits.
void BM_HostEchoTransfer(benchmark::State& state) {
  EchoLine line;
  StartMachine(MachineMode::Host, line);
  const size_t bytes = static_cast<size_t>(state.range(0));
  uint64_t interrupts = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The handler owns these while interrupts are on.
    DisableInterrupts();
    gTransfer.toSend = bytes;
    gTransfer.sent = 0;
    gTransfer.received.store(0);
    gTransfer.interrupts.store(0);
    EnableInterrupts();
    Out(kCom1 + kUartIer, 0);
    Out(kCom1 + kUartIer, kIerRdi | kIerThri);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gTransfer.received.load(std::memory_order_acquire) < bytes) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("transfer stalled");
        break;
      }
      std::this_thread::yield();
    }
    interrupts += gTransfer.interrupts.load();
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  MachineStop();
  const double totalBytes = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(totalBytes));
  state.counters["interrupts_per_byte"] = static_cast<double>(interrupts) / totalBytes;
  // The whole path per interrupt: pump, request, delivery, handler.
  state.counters["ns_per_interrupt"] = interrupts ? elapsed.count() / static_cast<double>(interrupts) : 0;
}
BENCHMARK(BM_HostEchoTransfer)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// One interrupt from request to handler return on the main flow: re-enabling
// THRI with THR empty raises it, and the Out delivers it before it returns.
void BM_InterruptDelivery(benchmark::State& state) {
  EchoLine line;
  StartMachine(MachineMode::Host, line);
  gTransfer.toSend = 0;
  gTransfer.interrupts.store(0);
  for (auto _ : state) {
    Out(kCom1 + kUartIer, 0);
    Out(kCom1 + kUartIer, kIerThri);
  }
  const uint64_t interrupts = gTransfer.interrupts.load();
  MachineStop();
  state.counters["interrupts_per_iteration"] =
      static_cast<double>(interrupts) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_InterruptDelivery);

}  // namespace

BENCHMARK_MAIN();
