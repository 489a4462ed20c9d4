#include "toolkit/startup/close_door.h"

#include <cmath>

#include "machine/machine.h"
#include "serial/com.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/carrier.h"
#include "toolkit/terminal/output.h"

namespace {

bool BlankText(const std::string& text) {
  return text.find_first_not_of(' ') == std::string::npos;
}

void SayGoodbye() {
  if (!BlankText(door.closingMessage1)) {
    ColorPrint(door.closingMessage1, 0, 1, 10);
    ColorPrint(door.closingMessage2, 0, 1, 13);
    return;
  }
  ColorPrint("Closing Door ", 0, 0, 10);
  for (int i = 0; i < 3; ++i) {
    Pause(1);
    ColorPrint(". ", 0, 0, 13);
  }
  ColorPrint("@X0CClick!", 0, 1, 12);
  ColorPrint("@X0EReturning you to @BOARDNAME@ @X0D. . . @X0FPlease wait @X0D. . .", 0, 1, 14);
}

// The drop file goes back to the board in the layout it was read in. A local
// call read none and leaves none; the readers and writers of the board kinds
// are not part of this build, which starts only local calls.
void WriteDropFileBack() {}

// INT 21h 440Bh: DX retries and CX delay loops for a sharing conflict.
void SetSharingRetry(uint16_t retries, uint16_t delay) {
  Registers r;
  r.ax = 0x440B;
  r.dx = retries;
  r.cx = delay;
  Int86(0x21, r);
}

}  // namespace

void CloseDoor() {
  SayGoodbye();
  WriteDropFileBack();
  if (door.networkMode == 1) SetSharingRetry(3, 1);
  if (door.baudRate != 1 && door.comPortName != "COM0:") {
    int port = static_cast<int>(std::lround(door.comPort));
    int status = 0;
    ComCtsFlowOff(port, status);
    ComClose(port, status);
  }
  EndProgram(0);
}
