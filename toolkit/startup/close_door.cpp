#include "toolkit/startup/close_door.h"

#include <algorithm>
#include <cmath>

#include "machine/machine.h"
#include "serial/com.h"
#include "toolkit/startup/callinfo_bbs.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/node_activity.h"
#include "toolkit/startup/door_sys.h"
#include "toolkit/startup/dorinfo.h"
#include "toolkit/startup/drop_file_io.h"
#include "toolkit/startup/pcboard_sys.h"
#include "toolkit/terminal/carrier.h"
#include "toolkit/terminal/music.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/time_status.h"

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

// The drop file goes back to the board in the layout it was read in, once
// per run: a close that starts again (the carrier lost during the goodbye)
// does not write it twice. A local call read none and leaves none; no board
// reads a DOOR32.SYS back, so that kind is left as the board wrote it.
void WriteBoardDropFile() {
  if (door.dropFileWrittenBack == 1) return;
  door.dropFileWrittenBack = 1;
  const std::string& kind = door.dropFileType;
  if (kind == "PCB14") {
    WritePcboardSys14();
  } else if (kind.rfind("PCB12", 0) == 0) {
    WritePcboardSys12();
  } else if (kind == "DOORSYS") {
    WriteDoorSys();
  } else if (kind == "WILDCAT") {
    WriteCallinfoBbs();
  } else if (kind == "RBBS") {
    WriteDorinfo();
  }
}

// INT 21h 440Bh: DX retries and CX delay loops for a sharing conflict.
void SetSharingRetry(uint16_t retries, uint16_t delay) {
  Registers r;
  r.ax = 0x440B;
  r.dx = retries;
  r.cx = delay;
  Int86(0x21, r);
}

}  // namespace

void NoteVisitEnd(VisitEnd how) {
  if (door.visitEnd != VisitEnd::None) return;
  door.visitEnd = how;
  door.visitEndSecond = AbsoluteSecondNow();
}

std::string VisitSummary(const std::string& signalName) {
  const char* how = "";
  switch (door.visitEnd) {
    case VisitEnd::None:
      return "";
    case VisitEnd::Quit:
      how = "quit";
      break;
    case VisitEnd::Carrier:
      how = "carrier lost";
      break;
    case VisitEnd::HangupRequest:
      how = "the sysop's terminal gone";
      break;
    case VisitEnd::TimeUp:
      how = "time up";
      break;
    case VisitEnd::Inactivity:
      how = "inactivity";
      break;
    case VisitEnd::HangUpKey:
      how = "hung up by the sysop";
      break;
  }
  std::string ending = how;
  if (door.visitEnd == VisitEnd::HangupRequest && !signalName.empty()) {
    ending = "hang-up signal " + signalName;
  }
  // Minutes of the clock, as the caller's time left is counted.
  long minutes = std::lround(std::floor(door.visitEndSecond / 60) - std::floor(door.visitStartSecond / 60));
  minutes = std::max(0L, minutes);
  std::string dropFile = "drop file written back";
  if (door.dropFileType == "LOCAL") {
    dropFile = "local, no drop file";
  } else if (door.dropFileType == "DOOR32") {
    dropFile = "DOOR32.SYS, nothing to write back";
  } else if (door.dropFileWrittenBack == 0 || !DropFileWriteBackFailure().empty()) {
    dropFile = "drop file NOT written back";
  }
  std::string name = door.callerName;
  name.erase(name.find_last_not_of(' ') + 1);
  return "visit ended: " + name + " on node " + std::to_string(BoardNodeNumber()) + ", " + ending +
         ", " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") + " used, " + dropFile;
}

void CloseDoor() {
  NoteVisitEnd(VisitEnd::Quit);
  // A call made while closing (the carrier lost or the time used up during
  // the goodbye) finishes this close: the first call never resumes, the
  // goodbye is not shown again and the drop file is written once.
  if (door.doorClosing == 0) {
    door.doorClosing = 1;
    SetNodeActivity(kActivityClosing);
    PutMusicModeBack();
    SayGoodbye();
  }
  WriteBoardDropFile();
  if (door.networkMode == 1) SetSharingRetry(3, 1);
  if (door.baudRate != 1 && door.comPortName != "COM0:") {
    int port = static_cast<int>(std::lround(door.comPort));
    int status = 0;
    WaitForTransmitRing(port);
    ComCtsFlowOff(port, status);
    ComClose(port, status);
  }
  EndProgram(0);
}
