// Host mode: the machine thread, the timer in real time, Idle's wake-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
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

// A CLI section keeps the bus from one port access to the next. The machine
// thread, which needs it to move a received byte into the UART, is handed it
// at the section's next access, not kept waiting until the section ends.
TEST(HostModeThreaded, ACliSectionHandsTheKeptBusToTheMachineThread) {
  FakeLine line;
  MachineConfig config;
  config.com[0] = &line;
  HostMachine machine(config);
  Out(0x3FC, kMcrOut2 | kMcrDtr | kMcrRts);
  In(0x3F8);
  DisableInterrupts();
  In(0x3FF);
  line.Feed("Q");
  bool seen = false;
  auto start = Clock::now();
  while (!seen && Clock::now() - start < std::chrono::seconds(3)) seen = In(0x3FD) & kLsrDr;
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  uint8_t received = In(0x3F8);
  EnableInterrupts();
  ASSERT_TRUE(seen);
  EXPECT_LT(waited, 0.5);
  EXPECT_EQ(received, 'Q');
  // And after the section the bus is free for both again.
  line.Feed("R");
  start = Clock::now();
  while (!(In(0x3FD) & kLsrDr) && Clock::now() - start < std::chrono::seconds(3)) {
  }
  EXPECT_EQ(In(0x3F8), 'R');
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

// A line with a descriptor, as a socket: writable while it has room (always
// here), readable while fed bytes wait to come in.
class SocketLine : public FakeLine {
 public:
  SocketLine() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~SocketLine() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Feed(const std::string& bytes) {
    FakeLine::Feed(bytes);
    if (write(fds_[1], bytes.data(), bytes.size()) < 0) ADD_FAILURE() << "socket write";
  }
  uint8_t ReceiveByte() override {
    char byte;
    if (read(fds_[0], &byte, 1) < 0) ADD_FAILURE() << "socket read";
    return FakeLine::ReceiveByte();
  }
  int PollDescriptor() override { return fds_[0]; }

 private:
  int fds_[2];
};

// Loop-back with the receiver full keeps a byte in the shift register that
// the line will never take: the machine thread must not spin on the line's
// writable descriptor meanwhile.
TEST(HostModeThreaded, LoopbackByteHeldBackDoesNotSpinTheMachineThread) {
  SocketLine line;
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

// The times of the user timer hook's calls, from whichever thread runs it.
std::mutex gTickMutex;
std::vector<Clock::time_point> gTickTimes;

void RecordTick(Registers&) {
  std::lock_guard lock(gTickMutex);
  gTickTimes.push_back(Clock::now());
}

double LongestTickGap() {
  std::lock_guard lock(gTickMutex);
  double longest = 0;
  for (size_t i = 1; i < gTickTimes.size(); ++i)
    longest = std::max(longest, std::chrono::duration<double>(gTickTimes[i] - gTickTimes[i - 1]).count());
  return longest;
}

void IdleFor(double seconds) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) Idle();
}

// While a tick could change what the door waits for, ticks come on time
// though the door idles; with nothing pending they are caught up in bursts at
// Idle's whole seconds. Ticks are never lost either way.
TEST(HostModeThreaded, IdleDeliversTicksOnTimeWhileATickCouldMatter) {
  enum class Pending { Nothing, TimerWork, ByteToSend, UnreadByte };
  struct Case {
    Pending pending;
    bool onTime;
    const char* what;
  };
  const Case cases[] = {
      {Pending::Nothing, false, "nothing pending: tickless"},
      {Pending::TimerWork, true, "the tick handler has work queued"},
      {Pending::ByteToSend, true, "a byte the line does not take yet"},
      {Pending::UnreadByte, true, "a received byte, its interrupt enabled, nobody reading it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketLine line;
    MachineConfig config;
    config.com[0] = &line;
    HostMachine machine(config);
    WriteVector(0x1C, RegisterHandler(RecordTick));
    switch (c.pending) {
      case Pending::Nothing: break;
      case Pending::TimerWork: TimerWorkPending(true); break;
      case Pending::ByteToSend:
        line.SetTransmitCapacity(0);
        Out(0x3F8, 'x');
        break;
      case Pending::UnreadByte:
        Out(0x3F9, kIerRdi);  // IRQ 4 stays masked: a dead interrupt line
        line.Feed("r");
        break;
    }
    {
      std::lock_guard lock(gTickMutex);
      gTickTimes.clear();
    }
    Idle();
    uint32_t ticksBefore = TickCount();
    auto start = Clock::now();
    IdleFor(1.3);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double gap = LongestTickGap();
    if (c.onTime) {
      EXPECT_LT(gap, 0.5);
    } else {
      EXPECT_GT(gap, 0.5);
    }
    EXPECT_NEAR(double(TickCount() - ticksBefore), elapsed * 1193182.0 / 65536.0, 3.0);
    TimerWorkPending(false);
  }
}

// A door at a prompt, nothing pending: Idle's whole second is the only
// timer of the machine; the machine thread sleeps on its descriptors.
TEST(HostModeThreaded, IdleAtAPromptWakesOnlyTheMainFlowEachSecond) {
  SocketLine line;
  MachineConfig config;
  config.com[0] = &line;
  HostMachine machine(config);
  Out(0x3F9, kIerRdi);
  Out(0x21, In(0x21) & ~0x10);
  Idle();
  uint64_t threadBefore = CurrentMachine()->machineThreadWakeups.load();
  uint64_t idleBefore = IdleCount();
  for (int i = 0; i < 3; ++i) Idle();
  EXPECT_EQ(IdleCount() - idleBefore, 3u);
  EXPECT_LE(CurrentMachine()->machineThreadWakeups.load() - threadBefore, 1u);
}

// A key nobody reads ends one Idle, not every one (a loop that does not read
// keys must not spin); each new key ends one more.
TEST(HostModeThreaded, AKeyNobodyReadsEndsOneIdle) {
  HostMachine machine;
  Idle();
  PushKey('a', 0x1E);
  auto start = Clock::now();
  Idle();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.3) << "the new key";
  Idle();
  EXPECT_GT(std::chrono::duration<double>(Clock::now() - start).count(), 0.5)
      << "the key still waiting does not end the next Idle";
  std::thread typist([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PushKey('b', 0x30);
  });
  start = Clock::now();
  Idle();
  typist.join();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.6) << "a second key";
}

// A dead interrupt line: the driver's tick hook serves the UART (here every
// second tick, as a watchdog would) and the door, idling, sees the byte
// within a few ticks rather than at the next whole second.
std::atomic<int> gServedByTick{-1};
std::atomic<int> gTickNumber{0};

TEST(HostModeThreaded, AByteServedByTheTickHookEndsIdleAtOnce) {
  SocketLine line;
  MachineConfig config;
  config.com[0] = &line;
  HostMachine machine(config);
  gServedByTick = -1;
  gTickNumber = 0;
  WriteVector(0x1C, RegisterHandler([](Registers&) {
                if (++gTickNumber % 2 == 0 && (In(0x3FD) & kLsrDr)) gServedByTick = In(0x3F8);
              }));
  Out(0x3F9, kIerRdi);  // IRQ 4 stays masked
  Idle();
  line.Feed("w");
  auto start = Clock::now();
  while (gServedByTick.load() < 0 && Clock::now() - start < std::chrono::seconds(3)) Idle();
  EXPECT_EQ(gServedByTick.load(), 'w');
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.6);
}

// The board hangs up (SIGHUP): the line drops DCD and the host asks for the
// hang-up. The door's Idle ends at once and the machine thread, asleep
// without ticks, wakes to see the modem lines change.
std::atomic<int> gMsrSeen{-1};

TEST(HostModeThreaded, AHangupRequestEndsIdleAndWakesTheMachineThread) {
  {
    SocketLine line;
    MachineConfig config;
    config.com[0] = &line;
    HostMachine machine(config);
    gMsrSeen = -1;
    WriteVector(0x0C, RegisterHandler([](Registers&) {
                  while (!(In(0x3FA) & kIirNoInt)) gMsrSeen = In(0x3FE);
                  Out(0x20, kPicEoi);
                }));
    Out(0x3F9, kIerMsi);
    Out(0x21, In(0x21) & ~0x10);
    Idle();
    Idle();
    std::thread board([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      line.SetModem({.dcd = false, .cts = true, .dsr = true, .ri = false});
      RequestHangup();
    });
    auto start = Clock::now();
    Idle();
    double firstIdle = std::chrono::duration<double>(Clock::now() - start).count();
    while (gMsrSeen.load() < 0 && Clock::now() - start < std::chrono::seconds(3)) Idle();
    double seen = std::chrono::duration<double>(Clock::now() - start).count();
    board.join();
    EXPECT_TRUE(HangupRequested());
    EXPECT_LT(firstIdle, 0.6);
    EXPECT_LT(seen, 0.6);
    EXPECT_EQ(gMsrSeen.load() & (kMsrDcd | kMsrDdcd), kMsrDdcd);
  }
  EXPECT_FALSE(HangupRequested()) << "the request ends with the machine that had it";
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
