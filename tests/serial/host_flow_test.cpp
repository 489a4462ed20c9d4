// The driver and a real line on a host-mode machine, for what the driver's
// own interrupt side promises while the door idles: a burst received on a
// dead interrupt line, flow control on a paste larger than the ring, a
// resumed port. Runs under ThreadSanitizer in CI.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/line.h"
#include "machine/machine_state.h"
#include "tests/serial/serial_fixture.h"
#include "tests/support/stall_watch.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A host-mode machine with COM1 on one end of a socket pair; the test is the
// caller on the other end. irq is where the card's interrupt really goes.
class HostLineMachine {
 public:
  explicit HostLineMachine(uint8_t irq = 4) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    line_ = std::make_unique<LineEndpoint>(pair_[0], pair_[0], LineEndpoint::Options{});
    MachineConfig config;
    config.mode = MachineMode::Host;
    config.endThrows = true;
    config.com[0] = line_.get();
    config.comIrq[0] = irq;
    MachineStart(config);
    DriverReset();
  }
  ~HostLineMachine() {
    MachineStop();
    line_->Restore();
    close(pair_[0]);
    if (pair_[1] >= 0) close(pair_[1]);
  }
  int caller() const { return pair_[1]; }
  void HangUp() {
    close(pair_[1]);
    pair_[1] = -1;
  }
  LineEndpoint& line() { return *line_; }

 private:
  int pair_[2] = {-1, -1};
  std::unique_ptr<LineEndpoint> line_;
};

// The card's interrupt reaches a line the driver does not serve, so only the
// driver's tick watchdog moves bytes: a burst still comes in at one byte
// every two ticks or faster while the door idles, not one a second.
TEST(LineThreaded, ADeadInterruptLineStillMovesABurstEveryTwoTicks) {
  HostLineMachine machine(5);
  ASSERT_EQ(Open(1, -1152), kComOk);
  const std::string burst = "0123456789";
  Idle();
  ASSERT_EQ(send(machine.caller(), burst.data(), burst.size(), 0), ssize_t(burst.size()));
  auto start = Clock::now();
  std::string received;
  while (received.size() < burst.size() && SecondsSince(start) < 10) {
    std::string got = ReadAll(1);
    if (got.empty()) Idle();
    received += got;
  }
  double seconds = SecondsSince(start);
  EXPECT_EQ(received, burst);
  // Two ticks a byte is 1.1 s for ten; a loaded machine gets some slack.
  EXPECT_LT(seconds, 2.0) << "one byte every " << seconds / double(burst.size()) << " s";
}

// A port resumed after a shell has bytes queued and no interrupt to come
// (the THRE interrupt went unanswered while suspended): the driver asks the
// machine for ticks, so the next tick sends them though the door idles,
// not Idle's next whole second.
TEST(LineThreaded, AResumedPortSendsWithinATickOrTwoWhileTheDoorIdles) {
  HostLineMachine machine;
  ASSERT_EQ(Open(1, -1152), kComOk);
  int status = 99;
  ComSuspend(1, status);
  ASSERT_EQ(Send(1, "after the shell"), kComOk);
  auto quiet = Clock::now();
  while (SecondsSince(quiet) < 0.3) Idle();
  char got[64];
  EXPECT_EQ(recv(machine.caller(), got, sizeof got, MSG_DONTWAIT), -1) << "nothing goes out while suspended";
  ComResume(1, status);
  auto start = Clock::now();
  while (Queued(1) > 0 && SecondsSince(start) < 3) Idle();
  double seconds = SecondsSince(start);
  EXPECT_EQ(Queued(1), 0);
  EXPECT_LT(seconds, 0.35) << "two ticks are 0.11 s";
  pollfd p{machine.caller(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_EQ(std::string(got, size_t(recv(machine.caller(), got, sizeof got, 0))).substr(0, 5), "after");
}

// The caller hangs up: the driver sees the carrier go at once, and the line,
// at its end, is watched no more: the door finishing its visit (idling, as
// through its closing pauses) wakes the machine thread a few times, not a
// thousand times a second.
TEST(LineThreaded, AnEndedLineIsSeenAtOnceAndThenLeftAlone) {
  HostLineMachine machine;
  ASSERT_EQ(Open(1, -1152), kComOk);
  Idle();
  ASSERT_EQ(Carrier(1), 1);
  machine.HangUp();
  auto start = Clock::now();
  while (Carrier(1) == 1 && SecondsSince(start) < 3) Idle();
  EXPECT_EQ(Carrier(1), 0);
  EXPECT_LT(SecondsSince(start), 0.3) << "the carrier drop is seen at once";
  uint64_t before = CurrentMachine()->machineThreadWakeups.load();
  auto idle = Clock::now();
  while (SecondsSince(idle) < 1) Idle();
  EXPECT_LT(CurrentMachine()->machineThreadWakeups.load() - before, 40u);
}

// A caller who stopped reading: the socket, the line's buffer and the ring
// fill, and the door waits for room. The machine waits on the descriptor for
// room rather than ticking the driver's watchdog, which could move nothing:
// the wait costs about what a silent caller does.
TEST(LineThreaded, ACallerWhoStoppedReadingCostsAboutWhatASilentOneDoes) {
  HostLineMachine machine;
  ASSERT_EQ(Open(1, -1152), kComOk);
  const std::string chunk(4096, 'd');
  auto start = Clock::now();
  auto full = [&] { return Queued(1) > kRingSize - int(chunk.size()) && machine.line().OutputHeld(); };
  while (!full() && SecondsSince(start) < 10) {
    if (kRingSize - Queued(1) >= int(chunk.size())) {
      ASSERT_EQ(Send(1, chunk), kComOk);
    } else {
      Idle();
    }
  }
  ASSERT_TRUE(full()) << "the caller's side never filled";
  uint64_t wakeupsBefore = CurrentMachine()->machineThreadWakeups.load();
  uint64_t idlesBefore = IdleCount();
  auto waiting = Clock::now();
  while (SecondsSince(waiting) < 1.5) Idle();  // as the wait for room does
  EXPECT_LT(CurrentMachine()->machineThreadWakeups.load() - wakeupsBefore, 8u) << "ticks: 27 in 1.5 s";
  EXPECT_LT(IdleCount() - idlesBefore, 8u) << "the door woken for nothing";

  // The caller reads again: the door's bytes flow at once.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char sink[65536];
    while (!done.load()) {
      pollfd p{machine.caller(), POLLIN, 0};
      if (poll(&p, 1, 20) > 0) recv(machine.caller(), sink, sizeof sink, MSG_DONTWAIT);
    }
  });
  auto resumed = Clock::now();
  int queued = Queued(1);
  while (Queued(1) == queued && SecondsSince(resumed) < 3) Idle();
  EXPECT_LT(SecondsSince(resumed), 0.3) << "room on the descriptor wakes the machine";
  done.store(true);
  reader.join();
}

// A paste many times the ring, sent as fast as the socket takes it, at a
// door that now and then stops reading until the ring is nearly full (as
// when it draws a screen): RTS holds the rest in the socket and every byte
// arrives, in order.
TEST(LineThreaded, APasteThirtyTimesTheRingArrivesWholeAtASlowDoor) {
  HostLineMachine machine;
  ASSERT_EQ(Open(1, -1152), kComOk);
  const std::string paste = Pattern(30 * kRingSize, 5);
  StallWatch watch;
  std::thread caller([&] {
    size_t at = 0;
    while (at < paste.size() && !watch.Stalled()) {
      ssize_t n = send(machine.caller(), paste.data() + at, std::min<size_t>(4096, paste.size() - at),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += size_t(n);
        continue;
      }
      pollfd p{machine.caller(), POLLOUT, 0};
      poll(&p, 1, 100);
    }
  });
  std::string received;
  int status = 0;
  bool rtsSeenLow = false;
  while (received.size() < paste.size() && !watch.Stalled()) {
    std::string got = ComReadString(1, 1, status);
    if (got.empty()) {
      Idle();
      continue;
    }
    received += got;
    watch.Moved();
    rtsSeenLow |= units[0].rtsHeld.load();
    if (received.size() % (2 * kRingSize) == 0) {
      // Busy elsewhere until the ring is nearly full, on any machine.
      auto busy = Clock::now();
      while (!units[0].rtsHeld.load() && SecondsSince(busy) < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // and a little longer: RTS holds the line
    }
  }
  watch.Stop();
  caller.join();
  EXPECT_EQ(received.size(), paste.size());
  EXPECT_TRUE(received == paste) << "bytes lost or out of order";
  EXPECT_TRUE(rtsSeenLow) << "the door never fell behind: the test shows nothing";
}

}  // namespace
