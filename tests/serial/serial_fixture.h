// A manual machine with fake lines on the wired UARTs, and the driver reset
// as a new program finds it, for each test of the serial driver.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "serial/com.h"
#include "serial/driver.h"
#include "tests/support/fake_line.h"
#include "tests/support/manual_machine.h"

constexpr double kTickSeconds = 65536.0 / 1193182.0;
constexpr uint16_t kCom1 = 0x3F8, kCom2 = 0x2F8, kCom3 = 0x3E8;

// The registers a driver must give back: divisor, IER, LCR, MCR.
struct UartRegisters {
  uint16_t divisor;
  uint8_t ier, lcr, mcr;
  bool operator==(const UartRegisters&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const UartRegisters& r) {
  char text[64];
  std::snprintf(text, sizeof text, "{divisor %u, IER %02X, LCR %02X, MCR %02X}", r.divisor, r.ier,
                r.lcr, r.mcr);
  return out << text;
}

inline UartRegisters ReadUart(uint16_t base) {
  uint8_t lcr = In(base + 3);
  Out(base + 3, lcr | 0x80);
  uint16_t divisor = uint16_t(In(base) | In(base + 1) << 8);
  Out(base + 3, lcr);
  return {divisor, In(base + 1), lcr, In(base + 4)};
}

// The UART as a board leaves it when it starts the door.
inline void WriteUart(uint16_t base, const UartRegisters& r) {
  Out(base + 3, 0x80);
  Out(base, uint8_t(r.divisor));
  Out(base + 1, uint8_t(r.divisor >> 8));
  Out(base + 3, r.lcr);
  Out(base + 1, r.ier);
  Out(base + 4, r.mcr);
}

inline uint32_t TickCount() { return PeekWord(0x40, 0x6C) | uint32_t(PeekWord(0x40, 0x6E)) << 16; }

// Lets exactly n timer ticks happen, with the line traffic between them.
inline void Ticks(int n) {
  uint32_t target = TickCount() + uint32_t(n);
  for (int guard = 0; TickCount() < target && guard < 64 * n + 64; ++guard)
    ManualAdvance(kTickSeconds / 8);
}

// Line traffic and interrupts only: no time passes, so no tick can help.
inline void Pump(int times) {
  for (int i = 0; i < times; ++i) ManualPump();
}

inline bool PumpUntil(const std::function<bool()>& done, int maxPumps = 200000) {
  for (int i = 0; i < maxPumps; ++i) {
    if (done()) return true;
    ManualPump();
  }
  return done();
}

inline int Open(int port, int speed = 9600, int parity = 0, int stopBits = 1, int wordLength = 8) {
  int status = 99;
  ComOpen(port, speed, parity, stopBits, wordLength, status);
  return status;
}

inline int Send(int port, const std::string& text) {
  int status = 99;
  ComSendString(port, text, status);
  return status;
}

inline int Queued(int port) {
  int sent = 0, queued = 0, status = 0;
  ComTransmitCounts(port, sent, queued, status);
  return queued;
}

inline int Waiting(int port) {
  int count = 0, status = 0;
  ComReceiveCount(port, count, status);
  return count;
}

inline int Carrier(int port) {
  int b[8] = {}, status = 0;
  ComModemStatusBits(port, b[7], b[6], b[5], b[4], b[3], b[2], b[1], b[0], status);
  return b[7];
}

// Everything the port holds, read 1024 bytes at a time.
inline std::string ReadAll(int port) {
  std::string all;
  for (;;) {
    int status = 0;
    std::string piece = ComReadString(port, 1024, status);
    if (piece.empty()) return all;
    all += piece;
  }
}

inline std::string Pattern(size_t bytes, unsigned seed = 1) {
  std::string text(bytes, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : text) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return text;
}

// What the line was last told. A wired UART starts as the board left it
// (38400 8N1 on a line with no speed of its own, DTR and RTS up), and the
// line hears only the changes.
inline FakeLine::Format LineFormat(FakeLine& line) {
  std::vector<FakeLine::Format> formats = line.Formats();
  return formats.empty() ? FakeLine::Format{3, 0x03} : formats.back();
}

inline FakeLine::Control LineControl(FakeLine& line) {
  std::vector<FakeLine::Control> controls = line.Controls();
  return controls.empty() ? FakeLine::Control{true, true} : controls.back();
}

class SerialTest : public ::testing::Test {
 protected:
  // Wires fake lines to the listed COM slots (0 = COM1); `adjust` may change
  // the rest of the machine first.
  void Start(std::initializer_list<int> slots,
             const std::function<void(MachineConfig&)>& adjust = nullptr) {
    machine_.reset();
    MachineConfig config;
    for (auto& line : lines_) line = std::make_unique<FakeLine>();
    for (int slot : slots) config.com[slot] = lines_[slot].get();
    if (adjust) adjust(config);
    machine_ = std::make_unique<ManualMachine>(config);
    DriverReset();
  }
  void TearDown() override { machine_.reset(); }

  FakeLine& Line(int slot) { return *lines_[slot]; }

 private:
  std::array<std::unique_ptr<FakeLine>, 4> lines_;
  std::unique_ptr<ManualMachine> machine_;
};
