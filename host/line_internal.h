// What the line's files share: the clock they time waits by, the 16550's
// line control bits, and the speed table between divisors and termios.
#pragma once

#include <termios.h>

#include <cstdint>

namespace line_internal {

// Seconds on the monotonic clock.
double Now();

// a and b reach the same open file.
bool SameObject(int a, int b);

constexpr uint32_t kUartClock = 115200;  // divisor 1

// LCR bits (16550).
constexpr uint8_t kLcrWordLength = 0x03;
constexpr uint8_t kLcrStopBits = 0x04;
constexpr uint8_t kLcrParity = 0x08;
constexpr uint8_t kLcrEvenParity = 0x10;
constexpr uint8_t kLcrStickParity = 0x20;
constexpr uint8_t kLcrBreak = 0x40;

// The bits per second of a termios speed code; 0 when not in the table.
uint32_t SpeedBps(speed_t code);

}  // namespace line_internal
