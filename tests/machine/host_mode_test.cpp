// Host mode: the machine thread, the timer in real time, Idle's wake-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <unistd.h>

#include "machine/machine.h"
#include "machine/machine_state.h"
#include "machine/pic8259.h"
#include "machine/uart16550.h"
#include "tests/support/fake_line.h"

namespace {

using Clock = std::chrono::steady_clock;

uint32_t TickCount() { return PeekWord(0x40, 0x6C) | uint32_t(PeekWord(0x40, 0x6E)) << 16; }

struct HostMachine {
  explicit HostMachine(MachineConfig config = {}) {
    config.mode = MachineMode::Host;
    config.endThrows = true;
    MachineStart(config);
  }
  ~HostMachine() { MachineStop(); }
};

TEST(HostModeThreaded, KeyPushedFromAnotherThreadWakesIdle) {
  HostMachine machine;
  // Align to just after a whole second, so Idle would sleep almost a second.
  Idle();
  std::thread typist([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PushKey('k', 0x25);
  });
  auto start = Clock::now();
  while (true) {
    Registers r;
    r.ax = 0x0100;
    Int86(0x16, r);
    if (!r.zero) break;
    Idle();
  }
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  typist.join();
  EXPECT_LT(waited, 0.6);
  Registers r;
  Int86(0x16, r);
  EXPECT_EQ(r.ax, 0x256B);
}

TEST(HostModeThreaded, TicksKeepRealTimeWhetherTheMainFlowIdlesOrNot) {
  HostMachine machine;
  auto begin = Clock::now();
  uint32_t start = TickCount();
  auto expected = [&] {
    return std::chrono::duration<double>(Clock::now() - begin).count() * 1193182.0 / 65536.0;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(550));  // busy main flow
  EXPECT_NEAR(double(TickCount() - start), expected(), 2.0);
  // Idling: the machine thread sleeps through ticks, which are caught up.
  auto until = Clock::now() + std::chrono::milliseconds(1100);
  while (Clock::now() < until) Idle();
  EXPECT_NEAR(double(TickCount() - start), expected(), 2.0);
}

TEST(HostModeThreaded, IdleSleepsUntilTheNextWholeSecond) {
  HostMachine machine;
  Idle();
  uint64_t before = IdleCount();
  auto start = Clock::now();
  for (int i = 0; i < 2; ++i) Idle();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(IdleCount() - before, 2u);
  EXPECT_GT(seconds, 1.8);
  EXPECT_LT(seconds, 2.3);
}

std::atomic<int> gReceived{-1};

TEST(HostModeThreaded, ReceivedByteInterruptsWhileTheMainFlowIdles) {
  FakeLine line;
  MachineConfig config;
  config.com[0] = &line;
  HostMachine machine(config);
  gReceived = -1;
  WriteVector(0x0C, RegisterHandler([](Registers&) {
                while (!(In(0x3FA) & kIirNoInt))
                  if (In(0x3FD) & kLsrDr) gReceived = In(0x3F8);
                Out(0x20, kPicEoi);
              }));
  Out(0x3FC, kMcrOut2 | kMcrDtr | kMcrRts);
  Out(0x3F9, kIerRdi);
  Out(0x21, In(0x21) & ~0x10);
  Idle();
  std::thread caller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    line.Feed("Z");
  });
  auto start = Clock::now();
  while (gReceived.load() < 0 && Clock::now() - start < std::chrono::seconds(3)) Idle();
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  caller.join();
  EXPECT_EQ(gReceived.load(), 'Z');
  EXPECT_LT(waited, 0.5);
}

// The byte comes in and its handler runs while the main flow is between
// its last look at the data and its call to Idle: that Idle must not sleep
// on until the next second with the byte unseen.
TEST(HostModeThreaded, ByteTakenJustBeforeIdleEndsThatIdleAtOnce) {
  FakeLine line;
  MachineConfig config;
  config.com[0] = &line;
  HostMachine machine(config);
  gReceived = -1;
  WriteVector(0x0C, RegisterHandler([](Registers&) {
                while (!(In(0x3FA) & kIirNoInt))
                  if (In(0x3FD) & kLsrDr) gReceived = In(0x3F8);
                Out(0x20, kPicEoi);
              }));
  Out(0x3FC, kMcrOut2 | kMcrDtr | kMcrRts);
  Out(0x3F9, kIerRdi);
  Out(0x21, In(0x21) & ~0x10);
  Idle();  // just after a whole second: the next Idle could sleep almost one
  line.Feed("Q");
  auto start = Clock::now();
  while (gReceived.load() < 0 && Clock::now() - start < std::chrono::seconds(1))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(gReceived.load(), 'Q');
  auto idleStart = Clock::now();
  Idle();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - idleStart).count(), 0.2);
}

// A line with a descriptor that is always writable, as a socket with room is.
class WritableLine : public FakeLine {
 public:
  WritableLine() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~WritableLine() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  int PollDescriptor() override { return fds_[1]; }

 private:
  int fds_[2];
};

// Loop-back with the receiver full keeps a byte in the shift register that
// the line will never take: the machine thread must not spin on the line's
// writable descriptor meanwhile.
TEST(HostModeThreaded, LoopbackByteHeldBackDoesNotSpinTheMachineThread) {
  WritableLine line;
  MachineConfig config;
  config.com[0] = &line;
  HostMachine machine(config);
  Out(0x3FC, kMcrLoop);
  Out(0x3F8, 'a');
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Out(0x3F8, 'b');  // waits behind 'a', which nobody reads
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(In(0x3FD) & kLsrDr);
  ASSERT_FALSE(In(0x3FD) & kLsrTemt);
  uint64_t before = CurrentMachine()->machineThreadWakeups.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint64_t wakeups = CurrentMachine()->machineThreadWakeups.load() - before;
  EXPECT_LT(wakeups, 100u);  // about six ticks' worth; a spin makes many thousands
  EXPECT_EQ(In(0x3F8), 'a');
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(In(0x3F8), 'b');
  EXPECT_EQ(line.Sent(), "");
}

TEST(HostModeThreaded, DisabledInterruptsHoldHandlersBackUntilEnabled) {
  FakeLine line;
  MachineConfig config;
  config.com[0] = &line;
  HostMachine machine(config);
  static std::atomic<int> runs;
  runs = 0;
  WriteVector(0x0C, RegisterHandler([](Registers&) {
                ++runs;
                In(0x3FA);
                In(0x3F8);
                Out(0x20, kPicEoi);
              }));
  Out(0x3FC, kMcrOut2);
  Out(0x3F9, kIerRdi);
  Out(0x21, In(0x21) & ~0x10);
  DisableInterrupts();
  line.Feed("a");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runs.load(), 0);
  EnableInterrupts();
  EXPECT_EQ(runs.load(), 1);
}

// A hardware interrupt stops the main flow: while a handler runs on the
// machine thread, the main flow's port accesses wait for it to end. The
// handler takes its time and counts the main flow's accesses meanwhile: one
// access may have finished just before the handler began.
std::atomic<uint64_t> gMainAccesses{0};
std::atomic<uint64_t> gAccessesDuringHandler{0};
std::atomic<int> gSlowHandlerRuns{0};

TEST(HostModeThreaded, MainFlowPortAccessWaitsWhileAHandlerRuns) {
  FakeLine line;
  MachineConfig config;
  config.com[0] = &line;
  HostMachine machine(config);
  gMainAccesses = 0;
  gAccessesDuringHandler = 0;
  gSlowHandlerRuns = 0;
  WriteVector(0x0C, RegisterHandler([](Registers&) {
                uint64_t before = gMainAccesses.load();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                In(0x3F8);
                uint64_t during = gMainAccesses.load() - before;
                if (during > 1) gAccessesDuringHandler += during;
                ++gSlowHandlerRuns;
                Out(0x20, kPicEoi);
              }));
  Out(0x3F9, kIerRdi);
  Out(0x21, In(0x21) & ~0x10);
  constexpr int kBytes = 10;
  std::thread caller([&] {
    for (int i = 0; i < kBytes; ++i) {
      line.Feed("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  });
  auto start = Clock::now();
  while (gSlowHandlerRuns.load() < kBytes && Clock::now() - start < std::chrono::seconds(20)) {
    Out(0x3FF, uint8_t(In(0x3FF) + 1));  // a register sequence, as ComClose runs one
    ++gMainAccesses;
  }
  caller.join();
  EXPECT_EQ(gSlowHandlerRuns.load(), kBytes);
  EXPECT_EQ(gAccessesDuringHandler.load(), 0u);
}

}  // namespace

// A wait through INT 15h is machine time: on a clock running ten times faster
// a one-second wait (the kind the bell's tones use) passes in a tenth.
TEST(HostModeThreaded, BiosWaitFollowsAFastClock) {
  struct FastClock : ClockSource {
    DateTime Now() override { return {}; }
    double MonotonicSeconds() override {
      return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    }
    double Rate() override { return 10; }
  } clock;
  MachineConfig config;
  config.clock = &clock;
  HostMachine machine(config);
  Registers r;
  r.ax = 0x8600;
  r.cx = 0x000F;  // 0F4240h microseconds: one second
  r.dx = 0x4240;
  auto start = Clock::now();
  Int86(0x15, r);
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_FALSE(r.carry);
  EXPECT_GT(waited, 0.08);
  EXPECT_LT(waited, 0.5);
}
