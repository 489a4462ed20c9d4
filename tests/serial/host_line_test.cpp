// A real line on a host-mode machine: the machine thread moves bytes between
// the line and the UART and runs the driver's interrupts while the main flow
// sends and reads through the driver's rings, as the door does; then the
// caller hangs up. Runs under ThreadSanitizer in CI.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host/line.h"
#include "tests/serial/serial_fixture.h"
#include "tests/support/stall_watch.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 1u << 20;

TEST(LineThreaded, ThroughTheDriverBothWaysThenTheCallerHangsUp) {
  for (bool telnet : {false, true}) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    LineEndpoint::Options options;
    options.telnet = telnet;
    LineEndpoint line(pair[0], pair[0], options);
    MachineConfig config;
    config.mode = MachineMode::Host;
    config.endThrows = true;
    config.com[0] = &line;
    MachineStart(config);
    DriverReset();
    ASSERT_EQ(Open(1, -1152), kComOk);

    // Every byte value, 255 above all; with telnet the caller doubles it
    // (and sends no CR, which telnet would fold with a NUL or LF after it).
    std::string fromCaller = Pattern(kBytes, 3);
    const std::string fromDoor = Pattern(kBytes, 4);
    std::string wire;
    for (char& c : fromCaller) {
      if (telnet && c == '\r') c = 'r';
      if (telnet && c == '\xFF') wire += c;
      wire += c;
    }
    StallWatch watch;
    std::thread typist([&] {
      // As fast as the socket takes them, far more than the ring holds: the
      // driver's RTS holds the rest back in the socket.
      size_t at = 0;
      while (at < wire.size() && !watch.Stalled()) {
        ssize_t sent = send(pair[1], wire.data() + at, std::min<size_t>(4096, wire.size() - at),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
          at += size_t(sent);
        } else {
          pollfd p{pair[1], POLLOUT, 0};
          poll(&p, 1, 100);
        }
      }
    });
    std::string arrived;  // the door's bytes, IAC undoubled
    std::atomic<size_t> arrivedCount{0};
    std::thread reader([&] {
      char chunk[65536];
      size_t skip = telnet ? 21 : 0;  // the opening negotiation: seven offers
      bool afterIac = false;
      while (arrived.size() < kBytes && !watch.Stalled()) {
        pollfd p{pair[1], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(pair[1], chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          if (skip > 0) {
            --skip;
          } else if (telnet && afterIac) {
            afterIac = false;  // the second of a doubled IAC
          } else {
            arrived += chunk[i];
            afterIac = telnet && chunk[i] == '\xFF';
          }
        }
        arrivedCount.store(arrived.size());
        watch.Moved();
      }
    });

    size_t queued = 0;
    std::string received;
    while ((queued < kBytes || received.size() < kBytes || arrivedCount.load() < kBytes) &&
           !watch.Stalled()) {
      bool moved = false;
      size_t room = size_t(kRingSize - Queued(1));
      if (queued < kBytes && room > 0) {
        size_t n = std::min(room, kBytes - queued);
        EXPECT_EQ(Send(1, fromDoor.substr(queued, n)), kComOk);
        queued += n;
        moved = true;
      }
      int status = 0;
      std::string got = ComReadString(1, 1024, status);
      received += got;
      moved |= !got.empty();
      if (moved) {
        watch.Moved();
      } else {
        Idle();
      }
    }
    watch.Stop();
    typist.join();
    reader.join();
    EXPECT_TRUE(received == fromCaller) << "telnet " << telnet << ": caller to door, " << received.size();
    EXPECT_TRUE(arrived == fromDoor) << "telnet " << telnet << ": door to caller, " << arrived.size();

    // The caller hangs up: the driver sees DCD go.
    EXPECT_EQ(Carrier(1), 1);
    close(pair[1]);
    auto until = Clock::now() + std::chrono::seconds(30);
    while (Carrier(1) == 1 && Clock::now() < until) Idle();
    EXPECT_EQ(Carrier(1), 0) << "telnet " << telnet;

    int status = 99;
    ComClose(1, status);
    MachineStop();
    line.Restore();
  }
}

}  // namespace
