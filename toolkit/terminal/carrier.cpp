#include "toolkit/terminal/carrier.h"

#include <cmath>

#include "machine/machine.h"
#include "serial/com.h"
#include "toolkit/startup/close_door.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/time_status.h"

namespace {

// Once the door is closing, a hang-up no longer starts the carrier-loss
// sequence: the close under way goes on, without waiting (see Pause).
bool HangupPending() { return HangupRequested() && door.doorClosing == 0; }

// The port number rounded half away from zero. Tested several times for every
// line shown: a whole number, as it always is, is taken as it is.
int PortNumber() {
  const float port = door.comPort;
  if (port > -32768 && port < 32768) {
    const auto whole = static_cast<int>(port);
    if (static_cast<float>(whole) == port) return whole;
  }
  return static_cast<int>(std::lround(port));
}

}  // namespace

void CarrierPresent(int& flag) {
  if (HangupPending()) {
    flag = 0;
    return;
  }
  if (door.baudRate == 1) {
    flag = 1;
    return;
  }
  int b7 = 0, b6 = 0, b5 = 0, b4 = 0, b3 = 0, b2 = 0, b1 = 0, b0 = 0, status = 0;
  // Bit 7 of the modem status register is DCD, the modem's carrier detect.
  ComModemStatusBits(PortNumber(), b7, b6, b5, b4, b3, b2, b1, b0, status);
  flag = b7;
}

void CarrierLost() {
  NoteVisitEnd(HangupPending() ? VisitEnd::HangupRequest : VisitEnd::Carrier);
  SetLocalColor(12, 0);
  PrintLocal("", 1);
  PrintLocal("Carrier Dropped...", 1);
  door.baudRate = 1;
  CloseDoor();
}

void Pause(float seconds) {
  // Whole seconds of the day, so a pause begun at 23:59:59 ends just after
  // midnight: the seconds that passed are counted across the wrap.
  int start = static_cast<int>(SecondsOfDay());
  for (;;) {
    int flag = 1;
    CarrierPresent(flag);
    if (flag == 0) CarrierLost();
    // A close the host is waiting on does not pause: the board gives a door
    // only a few seconds before it kills it.
    if (HangupRequested()) return;
    int now = static_cast<int>(SecondsOfDay());
    int passed = now >= start ? now - start : now + 86400 - start;
    if (passed >= seconds) return;
    Idle();
  }
}

void CheckHangup() {
  if (HangupPending()) CarrierLost();
}
