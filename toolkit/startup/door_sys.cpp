#include "toolkit/startup/door_sys.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "toolkit/startup/board_text.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/drop_file_io.h"
#include "toolkit/startup/open_comm_port.h"
#include "toolkit/terminal/output.h"

namespace {

// Also sizes the value vectors, with one entry more so that the index equals the line number.
constexpr int kOwnedLines = 31;

// Each line's value as read at start-up, [1] to [31]: the texts a fixed field
// cut short go back whole.
std::vector<std::string> valuesAsRead;

// Only a capital Y is on; a blank or a small y reads as off. YesNo tests for exactly -1, so a flag
// holding 1 would be written as N.
float Flag(const std::string& value) { return value == "Y" ? -1.0f : 0.0f; }
std::string YesNo(float flag) { return flag == -1 ? "Y" : "N"; }

// A number line of the write-back: a blank (or the minus sign) before the
// digits and one blank after them.
std::string Number(float value) { return NumberText(value) + " "; }
std::string Number(double value) { return NumberText(value) + " "; }
std::string Number(int value) { return NumberText(value) + " "; }

}  // namespace

bool LoadDoorSys(const std::string& bytes, std::string& why) {
  try {
    DropLines lines = SplitDropLines(bytes);
    NeedLine(lines, kOwnedLines);
    std::vector<std::string> v(kOwnedLines + 1);
    for (int n = 1; n <= kOwnedLines; ++n) v[n] = TrimBlanks(lines[n - 1].text);

    // Line 1, the port: COM2: gives 2 (one digit); COM0 and port 0 mark a
    // local call (COM0:STDIO, COM0:SOCKETn from boards that start native doors).
    door.comPort = v[1].size() >= 4 ? static_cast<float>(DigitValue(v[1][3])) : 0.0f;
    if (v[1].rfind("COM0", 0) == 0 || door.comPort == 0) {
      door.baudRate = 1;
      door.comPort = 0;
    }
    double speed = TextNumber(v[2], 2, NumberField::Int32);
    if (door.baudRate != 1) door.baudRate = static_cast<int32_t>(speed);
    door.dataBits = static_cast<float>(TextNumber(v[3], 3, NumberField::Single));
    door.nodeNumber = static_cast<float>(TextNumber(v[4], 4, NumberField::Single));
    door.boardNode = static_cast<int16_t>(std::clamp(door.nodeNumber, 0.0f, 32767.0f));
    if (door.baudRate != 1 && v[5] == "Y") door.baudRate = 19200;

    door.displayOn = Flag(v[6]);
    door.printerOn = Flag(v[7]);
    door.pageBell = Flag(v[8]);
    door.callerAlarm = Flag(v[9]);
    door.callerName = BoardText(v[10]);
    door.city = BoardText(v[11]);
    door.homePhone = v[12];
    door.dataPhone = v[13];
    door.callerPassword = v[14];
    door.securityLevel = static_cast<int32_t>(TextNumber(v[15], 15, NumberField::Int32));
    door.timesOn = static_cast<int16_t>(TextNumber(v[16], 16, NumberField::Int16));
    door.lastDateOn = v[17];
    door.minutesAllowed = static_cast<float>(TextNumber(v[19], 19, NumberField::Minutes));
    door.ansiGraphics = v[20] == "GR" ? 1 : 0;
    door.pageLength = static_cast<int16_t>(TextNumber(v[21], 21, NumberField::Int16));
    door.expertMode = v[22];
    door.conferencesJoined = v[23];
    door.conferenceNumber = static_cast<int16_t>(TextNumber(v[24], 24, NumberField::Int16));
    door.expiryDate = v[25];
    door.userRecordNumber = static_cast<float>(TextNumber(v[26], 26, NumberField::Single));
    door.defaultProtocol = v[27];
    door.uploads = static_cast<int16_t>(TextNumber(v[28], 28, NumberField::Int16));
    door.downloads = static_cast<int16_t>(TextNumber(v[29], 29, NumberField::Int16));
    door.downloadBytes = TextNumber(v[30], 30, NumberField::Double);
    door.byteLimit = TextNumber(v[31], 31, NumberField::Double);

    SplitCallerNameKeepingBlank();
    valuesAsRead = std::move(v);
    return true;
  } catch (const DropFileUnreadable& unreadable) {
    why = unreadable.why;
    return false;
  }
}

void ReadDoorSys(const std::string& irqWord, const std::string& addrWord) {
  LoadDropFileOrStop("DOOR.SYS", LoadDoorSys);
  // Maximus NG writes COM<n> with n a descriptor of its own (COM12:), and
  // boards on Linux name a port that has no card: the caller is on COM1's
  // line then, wherever the host found it.
  const int named = static_cast<int>(door.comPort);
  if (door.baudRate != 1 && !LineWired(named) && LineWired(1)) door.comPort = 1;
  // Only COM0 marks a local call here, so the caller's line is COM1.
  OpenCallerLine(0, irqWord, addrWord);
  door.nodeNumber = 1;
  door.localEchoOff = 0;
  door.currentForeground = 7;
}

bool ComposeDoorSys(const std::string& present, int minutesLeft, std::string& out,
                    std::string& why) {
  try {
    DropLines lines = SplitDropLines(present);
    NeedLine(lines, 5);
    // Lines 1 to 5 as the board wrote them (the port and speed of a caller
    // served on a wired line included); the numbers on 2 and 3 in the
    // door's number form.
    double speed = LineNumber(lines, 2, NumberField::Int32);
    door.dataBits = static_cast<float>(LineNumber(lines, 3, NumberField::Single));

    std::vector<std::string> v = valuesAsRead;
    v.resize(kOwnedLines + 1);
    std::string graphics = door.ansiGraphics == 1 ? "GR" : door.dataBits == 7 ? "7E" : "NG";
    out = JoinDropLines(
        lines, {
                   lines[0].text,
                   Number(static_cast<int>(speed)),
                   Number(door.dataBits),
                   lines[3].text,
                   lines[4].text,
                   YesNo(door.displayOn),
                   YesNo(door.printerOn),
                   YesNo(door.pageBell),
                   YesNo(door.callerAlarm),
                   BoardTextBack(door.callerName, v[10]),
                   FieldBack(door.city, v[11]),
                   FieldBack(door.homePhone, v[12]),
                   FieldBack(door.dataPhone, v[13]),
                   FieldBack(door.callerPassword, v[14]),
                   Number(static_cast<int>(door.securityLevel)),
                   Number(static_cast<int>(door.timesOn)),
                   FieldBack(door.lastDateOn, v[17]),
                   Number(minutesLeft * 60),
                   Number(minutesLeft),
                   graphics,
                   Number(static_cast<int>(door.pageLength)),
                   FieldBack(door.expertMode, v[22]),
                   FieldBack(door.conferencesJoined, v[23]),
                   Number(static_cast<int>(door.conferenceNumber)),
                   FieldBack(door.expiryDate, v[25]),
                   Number(door.userRecordNumber),
                   FieldBack(door.defaultProtocol, v[27]),
                   Number(static_cast<int>(door.uploads)),
                   Number(static_cast<int>(door.downloads)),
                   Number(door.downloadBytes),
                   Number(door.byteLimit),
               });
    return true;
  } catch (const DropFileUnreadable& unreadable) {
    why = unreadable.why;
    return false;
  }
}

void WriteDoorSys() {
  // ComposeDoorSys gets the minutes as an argument and so never reads the clock itself; this
  // callback supplies them when it is run.
  WriteDropFileBack([](const std::string& present, std::string& out, std::string& why) {
    return ComposeDoorSys(present, MinutesLeftForWriteBack(), out, why);
  });
}
