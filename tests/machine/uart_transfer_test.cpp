// The UART on the machine: COM1 on the bus and IRQ 4, a real interrupt
// handler set with DOS 25h, a line that echoes every byte back. The handler
// feeds THR on THRE and stores what comes back; everything sent must return
// whole and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "machine/uart16550.h"
#include "tests/support/fake_line.h"
#include "tests/support/stall_watch.h"

namespace {

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint8_t kIrq4Vector = 0x0C;

// Shared by the handler and the test. The handler runs with the CPU held, on
// whichever thread delivers the interrupt; the test reads the results only
// after `received` says they are there.
struct Transfer {
  std::vector<uint8_t> out;
  std::vector<uint8_t> in;
  size_t sent = 0;
  std::atomic<size_t> received{0};
  std::atomic<uint64_t> interrupts{0};
};
Transfer* gTransfer = nullptr;

void Com1Interrupt(Registers&) {
  Transfer& t = *gTransfer;
  t.interrupts.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    const uint8_t iir = In(kCom1 + kUartIir);
    if (iir & kIirNoInt) break;
    switch (iir & kIirIdMask) {
      case kIirRls: In(kCom1 + kUartLsr); break;
      case kIirRdi: {
        const uint8_t value = In(kCom1 + kUartRbr);
        const size_t at = t.received.load(std::memory_order_relaxed);
        if (at < t.in.size()) t.in[at] = value;
        t.received.store(at + 1, std::memory_order_release);
        break;
      }
      case kIirThri:
        if (t.sent < t.out.size()) Out(kCom1 + kUartThr, t.out[t.sent++]);
        break;
      default: In(kCom1 + kUartMsr); break;
    }
  }
  Out(0x20, 0x20);  // non-specific end of interrupt
}

// Sets COM1 up as a driver does (115200 8N1, DTR RTS OUT2, IRQ 4 unmasked)
// with the handler on its vector; enabling THRI starts the transfer.
void StartTransfer(Transfer& t, size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  t.out.resize(bytes);
  for (uint8_t& b : t.out) b = static_cast<uint8_t>(random());
  t.in.assign(bytes, 0);
  gTransfer = &t;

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
  Out(kCom1 + kUartIer, kIerRdi | kIerThri);
}

void ExpectWhole(const Transfer& t) {
  ASSERT_EQ(t.received.load(std::memory_order_acquire), t.out.size());
  size_t firstBad = 0;
  while (firstBad < t.out.size() && t.in[firstBad] == t.out[firstBad]) ++firstBad;
  EXPECT_EQ(firstBad, t.out.size()) << "first difference at byte " << firstBad;
}

TEST(UartTransfer, ManualMachineEchoesEveryByte) {
  FakeLine line;
  line.SetEcho(true);
  line.SetTransmitCapacity(3);
  MachineConfig config;
  config.mode = MachineMode::Manual;
  config.endThrows = true;
  config.com[0] = &line;
  MachineStart(config);
  Transfer t;
  StartTransfer(t, 64 * 1024, 1);
  for (int pass = 0; pass < 1000000 && t.received.load() < t.out.size(); ++pass) ManualPump();
  MachineStop();
  gTransfer = nullptr;
  ExpectWhole(t);
}

TEST(UartTransferThreaded, HostMachineMovesOneMebibyteWholeAndInOrder) {
  FakeLine line;
  line.SetEcho(true);
  line.SetTransmitCapacity(16);
  MachineConfig config;
  config.mode = MachineMode::Host;
  config.endThrows = true;
  config.com[0] = &line;
  MachineStart(config);
  Transfer t;
  StartTransfer(t, 1 << 20, 2);
  StallWatch watch;
  for (size_t seen = 0; seen < t.out.size() && !watch.Stalled();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    size_t now = t.received.load(std::memory_order_acquire);
    if (now != seen) watch.Moved();
    seen = now;
  }
  MachineStop();
  gTransfer = nullptr;
  ExpectWhole(t);
}

}  // namespace
