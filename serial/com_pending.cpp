// Until the interrupt-driven driver lands, the door runs in local mode only:
// no port can be opened, and every operation reports as the driver would for
// a port that is not open.
#include "serial/com.h"

namespace {
bool ValidPort(int port) { return port >= 1 && port <= 16; }
int NotOpen(int port) { return ValidPort(port) ? kComNotOpen : kComBadPort; }
}  // namespace

void ComOpen(int port, int, int, int, int, int& status) {
  status = ValidPort(port) ? kComNoUart : kComBadPort;
}
void ComClose(int port, int& status) { status = NotOpen(port); }
void ComSendString(int port, const std::string&, int& status) { status = NotOpen(port); }
std::string ComReadString(int, int, int& status) {
  status = kComOk;
  return {};
}
void ComReceiveCount(int port, int& count, int& status) {
  count = 0;
  status = NotOpen(port);
}
void ComTransmitCounts(int port, int& sent, int& queued, int& status) {
  sent = queued = 0;
  status = NotOpen(port);
}
void ComModemStatusBits(int port, int& b7, int& b6, int& b5, int& b4, int& b3, int& b2,
                        int& b1, int& b0, int& status) {
  b7 = b6 = b5 = b4 = b3 = b2 = b1 = b0 = 0;
  status = NotOpen(port);
}
void ComCtsFlowOn(int port, int& status) { status = ValidPort(port) ? kComOk : kComBadPort; }
void ComCtsFlowOff(int port, int& status) { status = ValidPort(port) ? kComOk : kComBadPort; }
void ComSuspend(int port, int& status) { status = NotOpen(port); }
void ComResume(int port, int& status) { status = NotOpen(port); }
void ComSetPortAddress(int port, int, int irq, int& status) {
  status = !ValidPort(port) ? kComBadPort : (irq < 0 || irq > 15) ? kComBadIrq : kComOk;
}
void ComUsePs2Ports() {}
void DriverFirstUse() {}
