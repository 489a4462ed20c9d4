// The driver on a host-mode machine: the machine thread moves bytes between
// a socket pair and the UART and runs the driver's interrupt entry, while the
// main flow queues and reads through the rings, as the door does.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/serial/serial_fixture.h"
#include "tests/support/stall_watch.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTransferBytes = 8u << 20;
// Nothing paces the receive side but the caller: as a file-transfer program
// would, the far end keeps at most this much unread by the door in flight,
// well inside the receive ring.
constexpr size_t kReceiveWindow = kRingSize / 2;

// Not periodic within a ring or a socket buffer, so a byte lost, doubled or
// swapped shows at once.
uint8_t PatternByte(size_t i, unsigned salt) {
  return uint8_t(i * 131u + (i >> 9) * 7u + (i >> 17) + salt);
}

// A HostLine over one end of a socket pair, with small buffers both ways so
// that a byte costs no system call of its own. Bytes queued for the far end
// go out when the buffer is full or has waited a millisecond, at the machine
// thread's next look at the line (at the latest its next tick).
class SocketLine : public HostLine {
 public:
  explicit SocketLine(int fd) : fd_(fd) { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }

  bool ReceiveReady() override {
    FlushIfDue();
    if (inPos_ == inLen_) {
      ssize_t n = recv(fd_, in_, sizeof in_, 0);
      inPos_ = 0;
      inLen_ = n > 0 ? size_t(n) : 0;
    }
    return inPos_ < inLen_;
  }
  uint8_t ReceiveByte() override { return in_[inPos_++]; }
  bool TransmitReady() override {
    FlushIfDue();
    return outLen_ < sizeof out_;
  }
  void TransmitByte(uint8_t value) override {
    if (outLen_ == 0) firstQueued_ = Clock::now();
    out_[outLen_++] = value;
    if (outLen_ == sizeof out_) Flush();
  }
  ModemLines Modem() override {
    FlushIfDue();
    return {.dcd = true, .cts = true, .dsr = true, .ri = false};
  }
  void ControlChanged(bool, bool) override {}
  void FormatChanged(uint16_t, uint8_t) override {}
  int PollDescriptor() override { return fd_; }

 private:
  void Flush() {
    while (outSent_ < outLen_) {
      ssize_t n = send(fd_, out_ + outSent_, outLen_ - outSent_, MSG_NOSIGNAL);
      if (n <= 0) return;
      outSent_ += size_t(n);
    }
    outSent_ = outLen_ = 0;
  }
  void FlushIfDue() {
    if (outLen_ > 0 && (outLen_ == sizeof out_ || Clock::now() - firstQueued_ > std::chrono::milliseconds(1)))
      Flush();
  }

  int fd_;
  uint8_t in_[512];
  size_t inPos_ = 0, inLen_ = 0;
  uint8_t out_[512];
  size_t outLen_ = 0, outSent_ = 0;
  Clock::time_point firstQueued_;
};

void WriteAll(int fd, const uint8_t* data, size_t size, const StallWatch& watch) {
  while (size > 0 && !watch.Stalled()) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= size_t(n);
    } else {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
}

TEST(SerialThreaded, EightMebibytesEachWayThroughTheRingsWholeAndInOrder) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  SocketLine line(pair[0]);
  MachineConfig config;
  config.mode = MachineMode::Host;
  config.endThrows = true;
  config.com[0] = &line;
  MachineStart(config);
  DriverReset();
  ASSERT_EQ(Open(1, -1152), kComOk);

  StallWatch watch;
  std::atomic<size_t> consumedByDoor{0};

  // The caller's side: one thread types, one reads and checks.
  std::thread caller([&] {
    uint8_t chunk[1024];
    size_t written = 0;
    while (written < kTransferBytes && !watch.Stalled()) {
      size_t room = consumedByDoor.load() + kReceiveWindow - written;
      if (room == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      size_t n = std::min({room, sizeof chunk, kTransferBytes - written});
      for (size_t i = 0; i < n; ++i) chunk[i] = PatternByte(written + i, 1);
      WriteAll(pair[1], chunk, n, watch);
      written += n;
    }
  });
  std::atomic<size_t> arrived{0};
  std::atomic<size_t> firstWrongArrival{kTransferBytes};
  std::thread listener([&] {
    uint8_t chunk[4096];
    size_t at = 0;
    while (at < kTransferBytes && !watch.Stalled()) {
      pollfd p{pair[1], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(pair[1], chunk, sizeof chunk, MSG_DONTWAIT);
      for (ssize_t i = 0; i < n; ++i, ++at)
        if (chunk[i] != PatternByte(at, 2) && firstWrongArrival.load() == kTransferBytes)
          firstWrongArrival.store(at);
      arrived.store(at);
      if (n > 0) watch.Moved();
    }
  });

  // The door's side: queue while the ring has room, read what came in.
  size_t queued = 0, received = 0, firstWrongReceipt = kTransferBytes;
  std::string piece;
  while ((queued < kTransferBytes || received < kTransferBytes) && !watch.Stalled()) {
    bool moved = false;
    int sent = 0, waiting = 0, status = 0;
    ComTransmitCounts(1, sent, waiting, status);
    size_t room = size_t(kRingSize - waiting);
    if (queued < kTransferBytes && room > 0) {
      size_t n = std::min(room, kTransferBytes - queued);
      piece.resize(n);
      for (size_t i = 0; i < n; ++i) piece[i] = char(PatternByte(queued + i, 2));
      ComSendString(1, piece, status);
      EXPECT_EQ(status, kComOk);
      if (status != kComOk) break;
      queued += n;
      moved = true;
    }
    std::string got = ComReadString(1, 1024, status);
    for (size_t i = 0; i < got.size(); ++i)
      if (uint8_t(got[i]) != PatternByte(received + i, 1) && firstWrongReceipt == kTransferBytes)
        firstWrongReceipt = received + i;
    received += got.size();
    consumedByDoor.store(received);
    moved |= !got.empty();
    if (moved) {
      watch.Moved();
    } else {
      Idle();
    }
  }
  while (arrived.load() < kTransferBytes && !watch.Stalled())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  watch.Stop();
  caller.join();
  listener.join();

  int status = 99;
  ComClose(1, status);
  EXPECT_EQ(status, kComOk);
  MachineStop();
  close(pair[0]);
  close(pair[1]);

  EXPECT_EQ(received, kTransferBytes) << "caller to door";
  EXPECT_EQ(firstWrongReceipt, kTransferBytes) << "first byte out of order, caller to door";
  EXPECT_EQ(arrived.load(), kTransferBytes) << "door to caller";
  EXPECT_EQ(firstWrongArrival.load(), kTransferBytes) << "first byte out of order, door to caller";
}

}  // namespace
