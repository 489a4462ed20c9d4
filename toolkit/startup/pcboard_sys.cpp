#include "toolkit/startup/pcboard_sys.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "toolkit/startup/board_text.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/drop_file_io.h"
#include "toolkit/startup/open_comm_port.h"
#include "toolkit/terminal/output.h"

namespace {

// The record's fields: offsets from 0.
constexpr std::size_t kDisplayOn = 0, kPrinterOn = 2, kPageBell = 4, kCallerAlarm = 6;
constexpr std::size_t kSysopFlag = 8;
// PCBoard 14.
constexpr std::size_t kGraphics14 = 11, kPortSpeed14 = 13, kConnectSpeed14 = 18;
constexpr std::size_t kUserRecord14 = 23, kPassword14 = 40, kByteLimit14 = 63;
constexpr std::size_t kConference14 = 65, kCredit14 = 78, kName14 = 84, kMinutes14 = 109;
constexpr std::size_t kNode14 = 111, kMemorized14 = 121, kPortDigit14 = 125;
constexpr std::size_t kNeeded14 = kPortDigit14 + 1;
// PCBoard 12.
constexpr std::size_t kSpeed12 = 10, kName12 = 14, kGraphics12 = 56, kUserRecord12 = 70;
constexpr std::size_t kSeconds12 = 76;
constexpr std::size_t kNeeded12 = kSeconds12 + 4;

// The flags and texts as the record held them at start-up: a field the door
// did not change goes back with the board's own bytes (" 0" or "0 ", NUL
// padding), one it changed in the door's form.
struct AsRead {
  float displayOn = 0, printerOn = 0, pageBell = 0, callerAlarm = 0;
  float sysopNext = 0, exitAfterCall = 0;
  std::string password;
  int32_t memorizedMessage = 0;
};
AsRead asRead;

// Text bytes with the NUL padding some boards use read as blanks.
std::string Text(const std::string& record, std::size_t at, std::size_t size) {
  std::string text = record.substr(at, size);
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

std::string RightTrimmed(std::string text) {
  std::size_t end = text.find_last_not_of(' ');
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

uint16_t Word(const std::string& record, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(record[at]) |
                               static_cast<uint8_t>(record[at + 1]) << 8);
}

void PutWord(std::string& record, std::size_t at, uint16_t value) {
  record[at] = static_cast<char>(value & 0xFF);
  record[at + 1] = static_cast<char>(value >> 8);
}

int32_t Long(const std::string& record, std::size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(record[at + i]);
  return static_cast<int32_t>(value);
}

void PutLong(std::string& record, std::size_t at, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) record[at + i] = static_cast<char>(bits >> (8 * i) & 0xFF);
}

float Single(const std::string& record, std::size_t at) {
  uint32_t bits = static_cast<uint32_t>(Long(record, at));
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void PutSingle(std::string& record, std::size_t at, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  PutLong(record, at, static_cast<int32_t>(bits));
}

// A speed field's number; one too large for a 32-bit speed cannot be read.
int32_t Speed(const std::string& record, std::size_t at, std::size_t width) {
  std::string text = Text(record, at, width);
  double value = 0;
  if (!ReadNumberField(text, NumberField::Int32, value)) {
    throw DropFileUnreadable{"offset " + std::to_string(at) + " holds " + TrimBlanks(text) +
                             ", a number too large for its field"};
  }
  return static_cast<int32_t>(value);
}

void NeedBytes(const std::string& record, std::size_t needed) {
  if (record.size() < needed) {
    throw DropFileUnreadable{"it ends at offset " + std::to_string(record.size()) +
                             ", and the record needs " + std::to_string(needed) + " bytes"};
  }
}

// The four flags: -1 or 0 in two characters. A record whose flag fields hold
// anything else is some other file, and writing a record back into it would
// spoil it.
float ReadFlag(const std::string& record, std::size_t at) {
  std::string value = TrimBlanks(Text(record, at, 2));
  if (value != "-1" && value != "0" && !value.empty()) {
    throw DropFileUnreadable{"offset " + std::to_string(at) + " holds no flag (-1 or 0)"};
  }
  return value == "-1" ? -1.0f : 0.0f;
}

void ReadFlags(const std::string& record) {
  door.displayOn = ReadFlag(record, kDisplayOn);
  door.printerOn = ReadFlag(record, kPrinterOn);
  door.pageBell = ReadFlag(record, kPageBell);
  door.callerAlarm = ReadFlag(record, kCallerAlarm);
}

// JOHN Q PUBLIC: first name JOHN, last name Q PUBLIC; a name without a blank
// leaves the last name as it was.
void SplitName(const std::string& field) {
  door.callerName = BoardText(RightTrimmed(field));
  std::size_t blank = door.callerName.find(' ');
  if (blank == std::string::npos) {
    door.callerFirstName = door.callerName;
  } else {
    door.callerFirstName = door.callerName.substr(0, blank);
    door.callerLastName = door.callerName.substr(blank + 1);
  }
}

void RememberAsRead() {
  asRead.displayOn = door.displayOn;
  asRead.printerOn = door.printerOn;
  asRead.pageBell = door.pageBell;
  asRead.callerAlarm = door.callerAlarm;
  asRead.sysopNext = door.sysopNext;
  asRead.exitAfterCall = door.exitAfterCall;
  asRead.password = door.callerPassword.str();
  asRead.memorizedMessage = door.memorizedMessage;
}

// "-1" for on, "0" and a blank for off.
void PutFlag(std::string& record, std::size_t at, float value, float valueAsRead) {
  if (value == valueAsRead) return;
  std::string text = NumberText(static_cast<int>(value));
  if (text[0] == ' ') text.erase(0, 1);
  text.resize(2, ' ');
  record.replace(at, 2, text);
}

void PutFlags(std::string& record) {
  PutFlag(record, kDisplayOn, door.displayOn, asRead.displayOn);
  PutFlag(record, kPrinterOn, door.printerOn, asRead.printerOn);
  PutFlag(record, kPageBell, door.pageBell, asRead.pageBell);
  PutFlag(record, kCallerAlarm, door.callerAlarm, asRead.callerAlarm);
}

// The sysop flag, one character (PCBoard 14) or two (PCBoard 12): "X" wins
// over "N" when both are set.
void PutSysopFlag(std::string& record, std::size_t width) {
  if (door.sysopNext == asRead.sysopNext && door.exitAfterCall == asRead.exitAfterCall) return;
  std::string flag = " ";
  if (door.sysopNext == -1) flag = "N";
  if (door.exitAfterCall == -1) flag = "X";
  flag.resize(width, ' ');
  record.replace(kSysopFlag, width, flag);
}

template <typename Load>
bool Catching(Load load, std::string& why) {
  try {
    load();
    return true;
  } catch (const DropFileUnreadable& unreadable) {
    why = unreadable.why;
    return false;
  }
}

}  // namespace

bool LoadPcboardSys14(const std::string& record, std::string& why) {
  return Catching(
      [&] {
        NeedBytes(record, kNeeded14);
        ReadFlags(record);
        int32_t speed = Speed(record, kPortSpeed14, 5);
        if (speed == 0) speed = Speed(record, kConnectSpeed14, 5);
        door.baudRate = Text(record, kConnectSpeed14, 1) == "L" ? 1 : speed;
        door.callerPassword = Text(record, kPassword14, 12);
        door.memorizedMessage = Long(record, kMemorized14);
        door.byteLimit = static_cast<int16_t>(Word(record, kByteLimit14));
        // Boards write record numbers above 32767 as unsigned 16-bit words.
        door.userRecordNumber = Word(record, kUserRecord14);
        door.comPortName = "COM" + Text(record, kPortDigit14, 1) + ":";
        SplitName(Text(record, kName14, 25));
        char graphics = record[kGraphics14];
        door.ansiGraphics = graphics == 'Y' ? 1 : 0;
        door.dataBits = graphics == '7' ? 7 : 8;
        door.minutesAllowed = static_cast<int16_t>(Word(record, kMinutes14));
        // Port 0 or none (a blank, a NUL, anything but a digit) is local.
        door.comPort = static_cast<float>(DigitValue(door.comPortName[3]));
        if (door.comPort == 0) {
          door.baudRate = 1;
          door.comPort = 0;
        }
        char sysop = record[kSysopFlag];
        door.sysopNext = sysop == 'N' ? -1 : 0;
        door.exitAfterCall = sysop == 'X' ? -1 : 0;
        // A blank node byte is a board without a network, 255 a node number
        // kept elsewhere in the record: both are node 1 here.
        uint8_t node = static_cast<uint8_t>(record[kNode14]);
        door.nodeNumber = node == ' ' || node == 255 ? 1 : node;
        door.boardNode = static_cast<int16_t>(door.nodeNumber);
        door.conferenceNumber = static_cast<uint8_t>(record[kConference14]);
        RememberAsRead();
      },
      why);
}

bool LoadPcboardSys12(const std::string& record, std::string& why) {
  return Catching(
      [&] {
        NeedBytes(record, kNeeded12);
        ReadFlags(record);
        door.baudRate = Text(record, kSpeed12, 1) == "L" ? 1 : Speed(record, kSpeed12, 4);
        door.comPortName = door.dropFileType == "PCB121" ? "COM1:" : "COM2:";
        door.comPort = door.comPortName == "COM1:" ? 1 : 2;
        door.userRecordNumber = Word(record, kUserRecord12);
        SplitName(Text(record, kName12, 27));
        // The graphics field holds a flag like the others (-1 on) or a Y.
        std::string graphics = TrimBlanks(Text(record, kGraphics12, 2));
        door.ansiGraphics = graphics == "-1" || (!graphics.empty() && graphics[0] == 'Y') ? 1 : 0;
        double minutes = std::floor(static_cast<double>(Single(record, kSeconds12)) / 60);
        if (!std::isfinite(minutes) || std::fabs(minutes) * 60 > 2147483647.0) {
          throw DropFileUnreadable{"offset 76 holds no number of seconds the door can count"};
        }
        door.minutesAllowed = static_cast<float>(minutes);
        std::string sysop = Text(record, kSysopFlag, 2);
        door.sysopNext = sysop == "N " ? -1 : 0;
        door.exitAfterCall = sysop == "X " ? -1 : 0;
        RememberAsRead();
      },
      why);
}

namespace {

// Port opening and the clock, the same for both layouts. A local mark names
// the port the record gives (PCBoard 12: the kind word's).
void FinishPcboardRead(const std::string& irqWord, const std::string& addrWord, int namedPort) {
  // A local mark served on a wired line names that port, so the close drains
  // and closes it.
  if (OpenCallerLine(namedPort, irqWord, addrWord)) {
    door.comPortName = "COM" + std::to_string(static_cast<int>(door.comPort)) + ":";
  }
}

}  // namespace

void ReadPcboardSys14(const std::string& irqWord, const std::string& addrWord) {
  LoadDropFileOrStop("PCBOARD.SYS", LoadPcboardSys14);
  int namedPort = DigitValue(door.comPortName[3]);
  FinishPcboardRead(irqWord, addrWord, namedPort);
  door.localEchoOff = 0;
  door.currentForeground = 7;
}

void ReadPcboardSys12(const std::string& irqWord, const std::string& addrWord) {
  LoadDropFileOrStop("PCBOARD.SYS", LoadPcboardSys12);
  FinishPcboardRead(irqWord, addrWord, static_cast<int>(door.comPort));
  door.localEchoOff = 0;
  door.currentForeground = 7;
}

bool ComposePcboardSys14(const std::string& present, std::string& out, std::string& why) {
  return Catching(
      [&] {
        NeedBytes(present, kNeeded14);
        out = present;
        if (door.memorizedMessage != asRead.memorizedMessage) {
          PutLong(out, kMemorized14, door.memorizedMessage);
        }
        PutFlags(out);
        PutSysopFlag(out, 1);
        // Minutes spent in chat or granted in the door go back as credit.
        long credited = std::lround(door.minutesCredited);
        if (credited != 0) {
          long credit = static_cast<int16_t>(Word(out, kCredit14)) + credited;
          credit = std::max(-32768L, std::min(32767L, credit));
          PutWord(out, kCredit14, static_cast<uint16_t>(static_cast<int16_t>(credit)));
        }
        if (door.callerPassword.str() != asRead.password) {
          out.replace(kPassword14, 12, door.callerPassword.str());
        }
      },
      why);
}

bool ComposePcboardSys12(const std::string& present, int minutesLeft, std::string& out,
                         std::string& why) {
  return Catching(
      [&] {
        NeedBytes(present, kNeeded12);
        out = present;
        PutFlags(out);
        PutSysopFlag(out, 2);
        float minutes = static_cast<float>(std::max(0, minutesLeft)) + door.minutesCredited;
        door.timeLeft = minutes;
        PutSingle(out, kSeconds12, minutes * 60);
      },
      why);
}

void WritePcboardSys14() { WriteDropFileBack(ComposePcboardSys14); }

void WritePcboardSys12() {
  WriteDropFileBack([](const std::string& present, std::string& out, std::string& why) {
    return ComposePcboardSys12(present, MinutesLeftForWriteBack(), out, why);
  });
}
