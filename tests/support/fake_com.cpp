#include "tests/support/fake_com.h"

#include "serial/com.h"

namespace {
FakeComState state;

bool IsOpen(int port) { return state.open && port == state.port; }
}  // namespace

FakeComState& FakeCom(bool reset) {
  if (reset) state = FakeComState{};
  return state;
}

void FakeComType(const std::string& text) {
  for (char c : text) state.incoming.push_back(c);
}

void ComOpen(int port, int speedCode, int parity, int stopBits, int wordLength, int& status) {
  state.openSpeedCode = speedCode;
  state.openParity = parity;
  state.openStopBits = stopBits;
  state.openWordLength = wordLength;
  if (port < 1 || port > 16) {
    status = kComBadPort;
    return;
  }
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
  if (state.queued + static_cast<int>(text.size()) > kRingSize) {
    ++state.refused;
    status = kComNoRoom;
    return;
  }
  state.sent += text;
  if (!state.drainOnSend) state.queued += static_cast<int>(text.size());
  status = kComOk;
}

std::string ComReadString(int port, int maxCount, int& status) {
  status = kComOk;
  std::string out;
  if (!IsOpen(port)) return out;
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
  if (state.onTransmitCounts) state.onTransmitCounts();
  queued = state.queued;
  status = kComOk;
}

void ComModemStatusBits(int port, int& b7, int& b6, int& b5, int& b4, int& b3, int& b2,
                        int& b1, int& b0, int& status) {
  b6 = b5 = b3 = b2 = b1 = b0 = 0;
  b7 = IsOpen(port) && state.carrier ? 1 : 0;
  b4 = IsOpen(port) ? 1 : 0;
  status = IsOpen(port) ? kComOk : kComNotOpen;
}

void ComCtsFlowOn(int port, int& status) { status = port >= 1 && port <= 16 ? kComOk : kComBadPort; }
void ComCtsFlowOff(int port, int& status) { status = port >= 1 && port <= 16 ? kComOk : kComBadPort; }
void ComSuspend(int port, int& status) { status = IsOpen(port) ? kComOk : kComNotOpen; }
void ComResume(int port, int& status) { status = IsOpen(port) ? kComOk : kComNotOpen; }
void ComSetPortAddress(int port, int base, int irq, int& status) {
  state.addressBase = base;
  state.addressIrq = irq;
  status = port < 1 || port > 16 ? kComBadPort : (irq < 0 || irq > 15) ? kComBadIrq : kComOk;
}
void ComUsePs2Ports() {}
void DriverFirstUse() {}
