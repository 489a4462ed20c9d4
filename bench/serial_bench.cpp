// Throughput of the serial driver on a host-mode machine, each way on its
// own: the door's output queued with ComSendString and drained by the
// driver's interrupt entry to a line that takes every byte, and a line that
// offers bytes as fast as they are read, picked up with ComReadString. The
// baseline, in the same run, is a bare interrupt handler on the same machine
// and line that does nothing but feed THR or read RBR: the ratio is what the
// driver's rings, modem status reads and bookkeeping cost on top. The door's
// side waits as the door does, in Idle.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "machine/machine.h"
#include "serial/com.h"
#include "serial/driver.h"

namespace {

constexpr size_t kBytes = 4u << 20;
constexpr uint16_t kCom1 = 0x3F8;

// Takes every byte at once. Offers `toOffer` bytes, one whenever asked, but
// no more than half a ring ahead of what the door has read: nothing paces a
// caller's bytes but the caller, and a door that falls a few milliseconds
// behind would otherwise lose the newest ones, as a full ring does.
class BenchLine : public HostLine {
 public:
  std::atomic<size_t> taken{0};
  std::atomic<size_t> toOffer{0};
  std::atomic<size_t> offered{0};
  std::atomic<size_t> consumed{0};

  bool ReceiveReady() override {
    return toOffer.load(std::memory_order_relaxed) > 0 &&
           offered.load(std::memory_order_relaxed) < consumed.load(std::memory_order_relaxed) + kRingSize / 2;
  }
  uint8_t ReceiveByte() override {
    offered.fetch_add(1, std::memory_order_relaxed);
    return uint8_t(toOffer.fetch_sub(1, std::memory_order_relaxed));
  }
  bool TransmitReady() override { return true; }
  // As the door's own lines: a host buffer that takes a byte the moment the
  // UART shifts it out.
  bool Buffered() override { return true; }
  void TransmitByte(uint8_t) override { taken.fetch_add(1, std::memory_order_relaxed); }
  ModemLines Modem() override { return {.dcd = true, .cts = true, .dsr = true, .ri = false}; }
  void ControlChanged(bool, bool) override {}
  void FormatChanged(uint16_t, uint8_t) override {}
};

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void StartHost(BenchLine& line) {
  MachineConfig config;
  config.mode = MachineMode::Host;
  config.com[0] = &line;
  MachineStart(config);
}

// The baseline handler: THR fed from a count, RBR read and counted.
std::atomic<size_t> gToSend{0};
std::atomic<size_t> gReceived{0};
void BareHandler(Registers&) {
  for (;;) {
    uint8_t iir = In(kCom1 + 2);
    if (iir & 1) break;
    switch (iir & 0x0E) {
      case 0x04:
        In(kCom1);
        gReceived.fetch_add(1, std::memory_order_relaxed);
        break;
      case 0x02:
        if (gToSend.load(std::memory_order_relaxed) > 0) {
          gToSend.fetch_sub(1, std::memory_order_relaxed);
          Out(kCom1, 'x');
        }
        break;
      default:
        In(kCom1 + 5);
        In(kCom1 + 6);
        break;
    }
  }
  Out(0x20, 0x20);
}

// MB/s of the bare handler, sending (or receiving) kBytes.
double BareRate(bool sending) {
  BenchLine line;
  StartHost(line);
  FarPointer handler = RegisterHandler(BareHandler);
  WriteVector(0x0C, handler);
  Out(kCom1 + 3, 0x80);
  Out(kCom1, 1);
  Out(kCom1 + 1, 0);
  Out(kCom1 + 3, 0x03);
  Out(kCom1 + 4, 0x0B);
  Out(0x21, In(0x21) & ~0x10);
  gReceived = 0;
  gToSend = sending ? kBytes : 0;
  double start = Seconds();
  if (sending) {
    Out(kCom1 + 1, 0x0F);  // THR empty: the first interrupt starts it
    while (line.taken.load() < kBytes) std::this_thread::yield();
  } else {
    Out(kCom1 + 1, 0x0F);
    line.toOffer = kBytes;
    while (gReceived.load() < kBytes) {
      line.consumed.store(gReceived.load());
      std::this_thread::yield();
    }
  }
  double seconds = Seconds() - start;
  MachineStop();
  return double(kBytes) / seconds / 1e6;
}

double DriverRate(bool sending) {
  BenchLine line;
  StartHost(line);
  DriverReset();
  int status = 0;
  ComOpen(1, -1152, 0, 1, 8, status);
  if (status != kComOk) {
    std::fprintf(stderr, "serial_bench: open failed with %d\n", status);
    return 0;
  }
  std::string piece(kRingSize, 'x');
  double start = Seconds();
  if (sending) {
    size_t queued = 0;
    int lastWaiting = -1;
    while (line.taken.load() < kBytes) {
      int sent = 0, waiting = 0;
      ComTransmitCounts(1, sent, waiting, status);
      size_t room = std::min(size_t(kRingSize - waiting), kBytes - queued);
      if (room > 0) {
        ComSendString(1, piece.substr(0, room), status);
        queued += room;
        lastWaiting = -1;
      } else {
        // As the door's output waits for room: a pass on which the ring did
        // not drain gives up the time slice.
        if (lastWaiting >= 0 && waiting >= lastWaiting) Idle();
        lastWaiting = waiting;
      }
    }
  } else {
    line.toOffer = kBytes;
    size_t received = 0;
    while (received < kBytes) {
      size_t got = ComReadString(1, 1024, status).size();
      received += got;
      line.consumed.store(received);
      if (got == 0) Idle();  // as the door's key loop waits
    }
  }
  double seconds = Seconds() - start;
  ComClose(1, status);
  MachineStop();
  return double(kBytes) / seconds / 1e6;
}

}  // namespace

int main() {
  std::printf("serial_bench: %zu MiB each way, one way at a time, host-mode machine\n", kBytes >> 20);
  for (bool sending : {true, false}) {
    double bare = BareRate(sending);
    double driver = DriverRate(sending);
    std::printf("  %s: driver %.2f MB/s; bare handler baseline %.2f MB/s; ratio %.3f\n",
                sending ? "door to caller" : "caller to door", driver, bare, driver / bare);
  }
  return 0;
}
