#include "toolkit/startup/door32_sys.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "toolkit/startup/board_text.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/drop_file_io.h"
#include "toolkit/startup/open_comm_port.h"

namespace {

constexpr int kLines = 11;

// The speeds the driver opens a port at. A socket has no speed of its own and
// boards write what they like there (0, 115200, the connection's rate), so any
// other number serves the caller at 38400, as a local mark on a wired line is.
constexpr int32_t kDriverSpeeds[] = {50,   75,   110,  134,   150,   300,   600,   1200,  1800,
                                     2000, 2400, 4800, 9600,  14400, 19200, 38400, 57600, 115200};

int32_t LineSpeed(double speed) {
  const int32_t* end = std::end(kDriverSpeeds);
  bool listed = std::find(std::begin(kDriverSpeeds), end, static_cast<int32_t>(speed)) != end;
  return listed ? static_cast<int32_t>(speed) : 38400;
}

}  // namespace

bool LoadDoor32Sys(const std::string& bytes, std::string& why) {
  try {
    DropLines lines = SplitDropLines(bytes);
    NeedLine(lines, kLines);
    std::vector<std::string> v(kLines + 1);
    for (int n = 1; n <= kLines; ++n) v[n] = TrimBlanks(lines[n - 1].text);

    double commType = TextNumber(v[1], 1, NumberField::Int16);
    if (commType != 0 && commType != 1 && commType != 2) {
      throw DropFileUnreadable{"line 1 holds " + v[1] + ", not a comm type (0, 1 or 2)"};
    }
    double speed = TextNumber(v[3], 3, NumberField::Int32);
    if (commType == 0) {
      door.baudRate = 1;
      door.comPort = 0;
    } else {
      door.baudRate = LineSpeed(speed);
      door.comPort = 1;
    }
    door.userRecordNumber = static_cast<float>(TextNumber(v[5], 5, NumberField::Single));
    // The real name, or the handle when the board keeps none.
    door.callerName = BoardText(v[6].empty() ? v[7] : v[6]);
    door.securityLevel = static_cast<int32_t>(TextNumber(v[8], 8, NumberField::Int32));
    door.minutesAllowed = static_cast<float>(TextNumber(v[9], 9, NumberField::Minutes));
    door.ansiGraphics = TextNumber(v[10], 10, NumberField::Single) >= 1 ? 1 : 0;
    door.nodeNumber = static_cast<float>(TextNumber(v[11], 11, NumberField::Single));
    door.boardNode = static_cast<int16_t>(std::clamp(door.nodeNumber, 0.0f, 32767.0f));

    SplitCallerNameKeepingBlank();
    return true;
  } catch (const DropFileUnreadable& unreadable) {
    why = unreadable.why;
    return false;
  }
}

void ReadDoor32Sys(const std::string& irqWord, const std::string& addrWord) {
  LoadDropFileOrStop("DOOR32.SYS", LoadDoor32Sys);
  // The host wires the caller's descriptor (or standard input and output) to
  // COM1 before the door starts; with nothing wired there the call is local.
  if (door.baudRate != 1 && !LineWired(1)) {
    door.baudRate = 1;
    door.comPort = 0;
  }
  OpenCallerLine(1, irqWord, addrWord);
  door.localEchoOff = 0;
  door.currentForeground = 7;
}
