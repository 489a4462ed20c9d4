// A stand-in for the serial driver: defines every operation of serial/com.h,
// records what the door sends and holds what the caller will type. A test
// binary that references FakeCom() links these instead of the real driver.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

struct FakeComState {
  bool open = false;         // a port is open (ComOpen succeeded or the test says so)
  int port = 1;              // the COM number that is open
  bool carrier = true;       // DCD as ComModemStatusBits reports it
  std::string sent;          // every byte accepted for sending, in order
  std::deque<char> incoming; // bytes the caller has typed, oldest first
  // Transmit ring: with drainOnSend the line takes bytes at once; otherwise
  // queued grows until the test (or onTransmitCounts) drains it.
  bool drainOnSend = true;
  int queued = 0;
  int refused = 0;           // ComSendString calls answered with "no room"
  int sendCalls = 0;
  std::function<void()> onTransmitCounts;  // runs inside every ComTransmitCounts
  bool suspended = false;    // set between ComSuspend and ComResume

  // What the door asked of the driver to open the line, in order.
  struct OpenCall {
    int port, speedCode, parity, stopBits, wordLength;
  };
  std::vector<OpenCall> opens;
  struct PortAddressCall {
    int port, baseAddress, irq;
  };
  std::vector<PortAddressCall> portAddresses;
  bool ctsFlow = false;  // CTS flow control as ComCtsFlowOn/Off left it
  // Non-zero: ComOpen answers with this status (-9: no UART at the address).
  // Otherwise it checks its arguments as the driver does (-1, -2, -3, -4, -5).
  int openStatus = 0;
  // What the last ComOpen and ComSetPortAddress were asked for.
  int openSpeedCode = 0, openParity = -1, openStopBits = 0, openWordLength = 0;
  int addressBase = 0, addressIrq = 0;
};

// The fake's state; resets it with a fresh record when reset is true.
FakeComState& FakeCom(bool reset = false);

// Convenience: the caller types text (bytes queued for ComReadString).
void FakeComType(const std::string& text);
