/*
 * Turns the board's DORINFO lines into the shared door record at start-up and puts the changed
 * values back at the close. ReadDorinfo loads first, since opening the caller's line and starting
 * the clock use the port, speed and minutes the load has set. The close starts from the file's
 * bytes at that moment, not from a saved copy, and replaces a few lines with values from the
 * record. The city text and port number kept between these steps belong to this module alone.
 */
#include "toolkit/startup/dorinfo.h"

#include <cstdint>

#include "toolkit/startup/board_text.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/drop_file_io.h"
#include "toolkit/startup/open_comm_port.h"
#include "toolkit/terminal/output.h"

namespace {

constexpr int kOwnedLines = 12;

// The city as read at start-up, and the port line 4 names.
std::string cityAsRead;
// Stays as the file gave it when a local mark sets door.comPort to 0, so a line wired on that port
// can still be found.
int namedPort = 0;

std::string Number(float value) { return NumberText(value) + " "; }
std::string Number(int value) { return NumberText(value) + " "; }

// Line 5, "2400 BAUD,N,8,1": the data bits are the third of the settings
// after the speed ("38400 BAUD-R,N,8,1" as well); a speed alone ("57600")
// has 8.
float DataBitsOf(const std::string& line) {
  // "2400 BAUD,N,8,1" leaves "BAUD,N,8,1"; the text after its second comma is "8,1", and number
  // reading stops at the next comma, giving 8.
  std::size_t blank = line.find(' ');
  std::string settings = blank == std::string::npos ? line : line.substr(blank + 1);
  std::size_t first = settings.find(',');
  std::size_t second = first == std::string::npos ? first : settings.find(',', first + 1);
  if (second == std::string::npos) return 8;
  double bits = 0;
  ReadNumberField(settings.substr(second + 1), NumberField::Double, bits);
  return bits == 7 ? 7 : 8;
}

}  // namespace

// A line that fails midway leaves the earlier fields already set; ReadDorinfo's loader ends the
// program on false, so no visit runs on them.
bool LoadDorinfo(const std::string& bytes, std::string& why) {
  try {
    DropLines lines = SplitDropLines(bytes);
    NeedLine(lines, kOwnedLines);
    const std::string& port = lines[3].text;
    const std::string& speed = lines[4].text;
    door.baudRate = static_cast<int32_t>(TextNumber(speed, 5, NumberField::Int32));
    door.dataBits = DataBitsOf(speed);
    namedPort = port.size() >= 4 ? DigitValue(port[3]) : 0;
    door.comPort = static_cast<float>(namedPort);
    // The value is dropped, but a number too large for the field stops the start here; the
    // write-back parses this line again.
    TextNumber(lines[5].text, 6, NumberField::Single);
    door.callerFirstName = BoardText(lines[6].text);
    door.callerLastName = BoardText(lines[7].text);
    door.city = BoardText(lines[8].text);
    // Kept whole because door.city holds just 24 characters.
    cityAsRead = lines[8].text;
    // 0 plain, 1 ANSI; boards write 2 for ANSI callers too.
    door.ansiGraphics = TextNumber(lines[9].text, 10, NumberField::Single) != 0 ? 1 : 0;
    door.securityLevel = static_cast<int32_t>(LineNumber(lines, 11, NumberField::Int32));
    door.minutesAllowed = static_cast<float>(LineNumber(lines, 12, NumberField::Minutes));
    door.callerName = door.callerFirstName + " " + door.callerLastName;
    // Speed 0 or port 0 (COM0) marks a local call.
    if (door.baudRate == 0 || namedPort == 0) {
      door.baudRate = 1;
      door.comPort = 0;
    }
    return true;
  } catch (const DropFileUnreadable& unreadable) {
    why = unreadable.why;
    return false;
  }
}

void ReadDorinfo(const std::string& irqWord, const std::string& addrWord) {
  LoadDropFileOrStop("DORINFO", LoadDorinfo);
  OpenCallerLine(namedPort, irqWord, addrWord);
  door.pageBell = 0;
  door.callerAlarm = 0;
  door.nodeNumber = 1;
  // DORINFO1.DEF, DORINFO2.DEF ...: the board names the file after its node.
  {
    std::string name = door.dropFilePath.substr(door.dropFilePath.find_last_of("/\\") + 1);
    size_t at = name.find("DORINFO");
    if (at == std::string::npos) at = name.find("dorinfo");
    int node = 0;
    // DORINFO12.DEF gives 1, then 12. Without a digit after the name, or with the name in mixed
    // case, the node stays 0. The limit stops at four digits, so 9999 at most fits int16_t.
    for (size_t i = at == std::string::npos ? name.size() : at + 7; i < name.size() && name[i] >= '0' &&
                                                                     name[i] <= '9' && node < 1000;
         ++i)
      node = node * 10 + (name[i] - '0');
    door.boardNode = static_cast<int16_t>(node);
  }
  door.localEchoOff = 0;
  door.currentForeground = 7;
}

bool ComposeDorinfo(const std::string& present, int minutesLeft, std::string& out,
                    std::string& why) {
  try {
    // Lines 1 to 8 and 10 go back as the board wrote them (6 and 10 in the
    // door's number form), the port and speed of a caller served on a wired
    // line included.
    DropLines lines = SplitDropLines(present);
    // Ten lines are enough here: 11 and 12 come from the door record, and the join adds them if
    // absent.
    NeedLine(lines, 10);
    float line6 = static_cast<float>(LineNumber(lines, 6, NumberField::Single));
    // Taken from the file because the record holds just 0 or 1, which would turn a board's 2 into
    // 1.
    float graphics = static_cast<float>(LineNumber(lines, 10, NumberField::Single));
    out = JoinDropLines(lines, {
                                   lines[0].text,
                                   lines[1].text,
                                   lines[2].text,
                                   lines[3].text,
                                   lines[4].text,
                                   Number(line6),
                                   lines[6].text,
                                   lines[7].text,
                                   FieldBack(door.city, cityAsRead),
                                   Number(graphics),
                                   Number(static_cast<int>(door.securityLevel)),
                                   Number(minutesLeft),
                               });
    return true;
  } catch (const DropFileUnreadable& unreadable) {
    why = unreadable.why;
    return false;
  }
}

void WriteDorinfo() {
  WriteDropFileBack([](const std::string& present, std::string& out, std::string& why) {
    return ComposeDorinfo(present, MinutesLeftForWriteBack(), out, why);
  });
}
