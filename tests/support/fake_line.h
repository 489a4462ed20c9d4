// A HostLine for tests: records what the UART sent and the control and format
// changes, holds bytes waiting to come in, and has modem lines a test sets.
// The transmit side can be given a capacity to show backpressure; with echo
// on, every byte sent comes straight back in. Safe to use from the machine
// thread and the test thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "machine/host_interfaces.h"

class FakeLine : public HostLine {
 public:
  struct Control {
    bool dtr, rts;
    bool operator==(const Control&) const = default;
  };
  struct Format {
    uint16_t divisor;
    uint8_t lcr;
    bool operator==(const Format&) const = default;
  };

  // Test side.
  void Feed(const std::string& bytes);   // queues bytes to come in
  size_t Waiting();                      // bytes queued and not yet taken
  std::string Sent();                    // everything the UART sent so far
  std::string TakeSent();                // the same, and forgets it
  // Bytes the line takes before it reports full; TakeSent makes room again.
  // With echo on, the capacity bounds the bytes waiting to come back in.
  void SetTransmitCapacity(size_t bytes);
  void SetEcho(bool on);                 // sent bytes come back in
  void SetBuffered(bool on);             // takes bytes as the UART shifts them (Buffered)
  void SetModem(const ModemLines& lines);
  std::vector<Control> Controls();
  std::vector<Format> Formats();

  // HostLine.
  bool ReceiveReady() override;
  uint8_t ReceiveByte() override;
  bool TransmitReady() override;
  void TransmitByte(uint8_t value) override;
  bool Buffered() override;
  ModemLines Modem() override;
  void ControlChanged(bool dtr, bool rts) override;
  void FormatChanged(uint16_t divisor, uint8_t lcr) override;

 private:
  std::mutex mutex_;
  std::deque<uint8_t> incoming_;
  std::string sent_;
  size_t capacity_ = std::numeric_limits<size_t>::max();
  bool echo_ = false;
  bool buffered_ = false;
  ModemLines modem_{.dcd = true, .cts = true, .dsr = true, .ri = false};
  std::vector<Control> controls_;
  std::vector<Format> formats_;
};
