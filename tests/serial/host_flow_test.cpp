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
    close(pair_[1]);
  }
  int caller() const { return pair_[1]; }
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

// A paste many times the ring, sent as fast as the socket takes it, at a
// door that reads more slowly than the line could fill the ring (it stops
// for a millisecond every few hundred keys, as when it echoes them): RTS
// holds the rest in the socket and every byte arrives, in order.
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
    if (received.size() % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  watch.Stop();
  caller.join();
  EXPECT_EQ(received.size(), paste.size());
  EXPECT_TRUE(received == paste) << "bytes lost or out of order";
  EXPECT_TRUE(rtsSeenLow) << "the door never fell behind: the test shows nothing";
}

}  // namespace
