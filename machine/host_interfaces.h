// The small interfaces through which the virtual PC meets the real world.
// host/ implements them (sockets, ttys, the sound device, the host clock);
// tests pass fakes. Nothing here includes a system header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Modem status lines as the far end drives them into the UART.
struct ModemLines {
  bool dcd = false;  // carrier: up while the caller is there
  bool cts = false;  // clear to send: the line can take bytes
  bool dsr = false;
  bool ri = false;
  bool operator==(const ModemLines&) const = default;
};

// A buffered line's way in for the door's bytes that takes no lock and no
// call: a ring with one writer at a time (the UART, under the machine's bus)
// that the line drains under its own lock. While closed (the line's output
// is full), or when the ring has no place, the UART hands its byte to
// TransmitIfReady instead, which drains the ring first, so the bytes keep
// their order.
struct TransmitStage {
  static constexpr size_t kSize = 4096;
  uint8_t bytes[kSize];
  std::atomic<size_t> head{0};  // bytes ever put in (the writer's)
  std::atomic<size_t> tail{0};  // bytes ever drained (the line's)
  std::atomic<bool> closed{false};

  bool TryPut(uint8_t value) {
    const size_t at = head.load(std::memory_order_relaxed);
    if (closed.load(std::memory_order_relaxed) || at - tail.load(std::memory_order_acquire) >= kSize) return false;
    bytes[at % kSize] = value;
    head.store(at + 1, std::memory_order_release);
    return true;
  }
};

// The far side of one UART: a byte line to the caller. The UART asks before
// it takes, so a byte waits in the line until the receiver register is free
// and none is ever lost.
class HostLine {
 public:
  virtual ~HostLine() = default;

  // Caller -> door.
  virtual bool ReceiveReady() = 0;   // a byte is waiting to come in
  virtual uint8_t ReceiveByte() = 0; // takes it; called only after ReceiveReady()

  // Door -> caller.
  virtual bool TransmitReady() = 0;  // the line can take one byte now
  virtual void TransmitByte(uint8_t value) = 0;
  // The line buffers on the host side (a socket, a pty, a tty's kernel
  // buffer): a byte the UART shifts out goes on at once while it has room,
  // as from a UART at a bit rate far above the driver's pace. A line that
  // says no is handed bytes only when the machine pumps the UART.
  virtual bool Buffered() { return false; }
  // A buffered line's stage, if it has one; the same for the line's life.
  virtual TransmitStage* Stage() { return nullptr; }
  // TransmitReady and, when it says yes, TransmitByte, in one call.
  virtual bool TransmitIfReady(uint8_t value) {
    if (!TransmitReady()) return false;
    TransmitByte(value);
    return true;
  }
  // Writes out what the line holds, without waiting. The machine calls it
  // when the program releases its time slice or waits, and on the machine
  // thread's every wake-up (a tick at the latest while the program runs).
  virtual void WriteOut() {}

  virtual ModemLines Modem() = 0;

  // What the UART drives out: DTR/RTS (a dropped DTR hangs up a tty) and the
  // speed and format (divisor of 115200 and the line control byte).
  virtual void ControlChanged(bool dtr, bool rts) = 0;
  virtual void FormatChanged(uint16_t divisor, uint8_t lcr) = 0;

  // The divisor (of 115200) the board left the line at when it started the
  // door: a tty's current speed; 3 (38400) for a socket or a pipe.
  virtual uint16_t InitialDivisor() { return 3; }

  // Host mode: a descriptor the machine thread can poll, or -1: a line
  // without one is looked at often, unless it has Ended.
  virtual int PollDescriptor() { return -1; }
  // The line takes nothing more from its descriptor for now (its modem's
  // RTS is low, or its output is full): the machine does not wait for input.
  virtual bool InputHeld() { return false; }
  // The line holds bytes its descriptor would not take: the machine waits
  // for room on it and says when it came (DescriptorWritable).
  virtual bool OutputHeld() { return false; }
  virtual void DescriptorWritable() {}
  // Nothing more will come or go (end of file, carrier gone): the machine
  // stops watching the line once it has seen the modem lines drop.
  virtual bool Ended() { return false; }
};

// Time of day and date, and a monotonic count for the timer.
struct DateTime {
  int year = 1995, month = 1, day = 1;
  double secondsOfDay = 0;  // 0 <= s < 86400, with fractions
};

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual DateTime Now() = 0;
  virtual double MonotonicSeconds() = 0;  // drives the 18.2 Hz timer
  // Seconds of the time of day that pass per monotonic second (a clock
  // started with a faster rate for demonstrations runs more than one).
  virtual double Rate() { return 1.0; }
};

// A clock a test moves by hand.
class ManualClockControl : public ClockSource {
 public:
  virtual void Set(int hour, int minute, double second) = 0;
  virtual void SetDate(int year, int month, int day) = 0;
  virtual void Advance(double seconds) = 0;  // rolls the date over at midnight
};

// The PC speaker: tone start and stop events, times in machine seconds
// (MonotonicSeconds of the machine's clock).
class ToneSink {
 public:
  virtual ~ToneSink() = default;
  virtual void ToneStart(double hz, double atSeconds) = 0;
  virtual void ToneStop(double atSeconds) = 0;
};
