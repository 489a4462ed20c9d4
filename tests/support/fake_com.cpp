/*
 * Answers the serial driver's calls from one shared record, with no UART behind it. Tests set and
 * inspect that record through FakeCom and FakeComType, while the door reaches the same record
 * through the Com functions. Sent text collects in sent, and typed text waits in incoming until
 * ComReadString takes it. The record lives as long as the program, so a test needs FakeCom(true)
 * to be rid of what an earlier one left.
 */
#include "tests/support/fake_com.h"

#include "serial/com.h"

namespace {
FakeComState state;

// Only one port can be open at a time; calls for another number are answered as if that port were
// closed.
bool IsOpen(int port) { return state.open && port == state.port; }
}  // namespace

FakeComState& FakeCom(bool reset) {
  if (reset) state = FakeComState{};
  return state;
}

void FakeComType(const std::string& text) {
  for (char c : text) state.incoming.push_back(c);
}

// The speed codes the driver lists.
bool KnownSpeedCode(int code) {
  // Codes must match exactly: 38400 itself is not in the table, so ComOpen answers it with
  // kComBadSpeed.
  static constexpr int kCodes[] = {50,   75,   110,  134,   150,   300,  600,  1200, 1800,
                                   2000, 2400, 4800, 9600, 14400, 19200, -384, -576, -1152};
  for (int known : kCodes) {
    if (code == known) return true;
  }
  return false;
}

void ComOpen(int port, int speedCode, int parity, int stopBits, int wordLength, int& status) {
  // Recorded before any check, so a test also sees the attempts that fail.
  state.opens.push_back({port, speedCode, parity, stopBits, wordLength});
  state.openSpeedCode = speedCode;
  state.openParity = parity;
  state.openStopBits = stopBits;
  state.openWordLength = wordLength;
  // The first failing check decides the status: port 17 gives kComBadPort even when openStatus is
  // set, and openStatus in turn hides a bad speed or format.
  if (port < 1 || port > 16) {
    status = kComBadPort;
  } else if (state.openStatus != kComOk) {
    status = state.openStatus;
  } else if (!KnownSpeedCode(speedCode)) {
    status = kComBadSpeed;
  } else if (parity < 0 || parity > 4) {
    status = kComBadParity;
  } else if (stopBits != 1 && stopBits != 2) {
    status = kComBadStopBits;
  } else if (wordLength < 5 || wordLength > 8) {
    status = kComBadWordLength;
  } else {
    status = kComOk;
  }
  // A failed open leaves open and port as they were.
  if (status != kComOk) return;
  state.open = true;
  state.port = port;
  status = kComOk;
}

void ComClose(int port, int& status) {
  status = IsOpen(port) ? kComOk : kComNotOpen;
  if (status == kComOk) state.open = false;
}

void ComSendString(int port, const std::string& text, int& status) {
  if (!IsOpen(port)) {
    status = kComNotOpen;
    return;
  }
  ++state.sendCalls;
  if (text.empty()) {
    status = kComOk;
    return;
  }
  // Text is taken whole or not at all: with room for 3 bytes, a text of 4 is refused and nothing
  // reaches sent.
  if (state.queued + static_cast<int>(text.size()) > kRingSize) {
    ++state.refused;
    status = kComNoRoom;
    return;
  }
  state.sent += text;
  // Without drainOnSend the bytes stay counted until a test lowers queued, which is how a full
  // ring comes about.
  if (!state.drainOnSend) state.queued += static_cast<int>(text.size());
  status = kComOk;
}

std::string ComReadString(int port, int maxCount, int& status) {
  status = kComOk;
  std::string out;
  if (!IsOpen(port)) return out;
  // Stops at maxCount or when the typed bytes run out; a maxCount of zero or less takes nothing.
  while (maxCount-- > 0 && !state.incoming.empty()) {
    out += state.incoming.front();
    state.incoming.pop_front();
  }
  return out;
}

void ComReceiveCount(int port, int& count, int& status) {
  count = IsOpen(port) ? static_cast<int>(state.incoming.size()) : 0;
  status = IsOpen(port) ? kComOk : kComNotOpen;
}

void ComTransmitCounts(int port, int& sent, int& queued, int& status) {
  sent = 0;
  queued = 0;
  if (!IsOpen(port)) {
    status = kComNotOpen;
    return;
  }
  // Runs before queued is read, so a hook that drains the ring changes the count this very call
  // returns.
  if (state.onTransmitCounts) state.onTransmitCounts();
  queued = state.queued;
  status = kComOk;
}

void ComModemStatusBits(int port, int& b7, int& b6, int& b5, int& b4, int& b3, int& b2,
                        int& b1, int& b0, int& status) {
  b6 = b5 = b3 = b2 = b1 = b0 = 0;
  // b7 needs both an open port and the carrier flag, while b4 follows the open port alone.
  b7 = IsOpen(port) && state.carrier ? 1 : 0;
  b4 = IsOpen(port) ? 1 : 0;
  status = IsOpen(port) ? kComOk : kComNotOpen;
}

void ComCtsFlowOn(int port, int& status) {
  // Only the port's range is checked, so flow control can be set before the port is open.
  status = port >= 1 && port <= 16 ? kComOk : kComBadPort;
  if (status == kComOk) state.ctsFlow = true;
}
void ComCtsFlowOff(int port, int& status) {
  status = port >= 1 && port <= 16 ? kComOk : kComBadPort;
  if (status == kComOk) state.ctsFlow = false;
}
void ComSuspend(int port, int& status) {
  status = IsOpen(port) ? kComOk : kComNotOpen;
  if (status == kComOk) state.suspended = true;
}
void ComResume(int port, int& status) {
  status = IsOpen(port) ? kComOk : kComNotOpen;
  if (status == kComOk) state.suspended = false;
}
void ComSetPortAddress(int port, int baseAddress, int irq, int& status) {
  // Recorded even when the port or the IRQ is then rejected.
  state.portAddresses.push_back({port, baseAddress, irq});
  state.addressBase = baseAddress;
  state.addressIrq = irq;
  status = port < 1 || port > 16 ? kComBadPort : (irq < 0 || irq > 15) ? kComBadIrq : kComOk;
}
void ComUsePs2Ports() {}
void DriverFirstUse() {}
