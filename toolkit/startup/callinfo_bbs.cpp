/*
 * Moves a caller's details between the 29 lines of CALLINFO.BBS and the shared door state. Loading
 * splits the file, converts each value it takes and keeps the texts as read; composing later uses
 * those texts to give the board its own spelling back where the door changed nothing. Loading
 * therefore has to come before writing. Both directions work on strings and report an unreadable
 * file as false with a reason in why, while ReadCallinfoBbs and WriteCallinfoBbs connect them to
 * the file itself.
 */
#include "toolkit/startup/callinfo_bbs.h"

#include <cstdint>
#include <vector>

#include "toolkit/startup/board_text.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/drop_file_io.h"
#include "toolkit/startup/open_comm_port.h"
#include "toolkit/terminal/output.h"

namespace {

constexpr int kOwnedLines = 29;

// Line 2's speed codes.
int32_t SpeedOfCode(double code, int32_t otherwise) {
  static const int32_t kSpeeds[] = {2400, 300, 1200, 9600, 19200, 38400};
  for (int i = 0; i < 6; ++i) {
    if (code == i) return kSpeeds[i];
  }
  return otherwise;
}

// What start-up read: each line's value ([1] to [29]), whether line 28 said
// LOCAL, and the port line 29 names.
std::vector<std::string> valuesAsRead;
// Kept apart from door.baudRate, which also becomes 1 when the port is 0; the write-back needs the
// word the board used.
bool markedLocal = false;
// Kept because door.comPort is cleared for a local call, while opening the line still needs the
// port the board named.
int namedPort = 0;

std::string Number(float value) { return NumberText(value) + " "; }
std::string Number(double value) { return NumberText(value) + " "; }
std::string Number(int value) { return NumberText(value) + " "; }

}  // namespace

// Fields go into door as they are converted, so after a false return some may already hold new
// values; valuesAsRead is replaced only once the whole file has converted.
bool LoadCallinfoBbs(const std::string& bytes, std::string& why) {
  try {
    DropLines lines = SplitDropLines(bytes);
    NeedLine(lines, kOwnedLines);
    // One entry more than there are lines, so that v[n] is line n; v[0] stays empty.
    std::vector<std::string> v(kOwnedLines + 1);
    for (int n = 1; n <= kOwnedLines; ++n) v[n] = TrimBlanks(lines[n - 1].text);
    v[3] = lines[2].text;  // the city is taken whole, blanks included

    door.callerName = BoardText(v[1]);
    // An unknown speed code leaves door.baudRate as it was.
    door.baudRate = SpeedOfCode(TextNumber(v[2], 2, NumberField::Single), door.baudRate);
    door.city = BoardText(v[3]);
    door.securityLevel = static_cast<int32_t>(TextNumber(v[4], 4, NumberField::Int32));
    door.minutesAllowed = static_cast<float>(TextNumber(v[5], 5, NumberField::Minutes));
    door.ansiGraphics = v[6] == "COLOR" ? 1 : 0;
    door.callerPassword = v[7];
    door.userRecordNumber = static_cast<float>(TextNumber(v[8], 8, NumberField::Single));
    door.callinfoLine9 = static_cast<int16_t>(TextNumber(v[9], 9, NumberField::Int16));
    door.startTimeText = v[10];
    door.conferencesJoined = v[12];
    door.callinfoLine13 = static_cast<int16_t>(TextNumber(v[13], 13, NumberField::Int16));
    door.callinfoLine14 = TextNumber(v[14], 14, NumberField::Double);
    door.byteLimit = TextNumber(v[15], 15, NumberField::Double);
    door.downloadBytes = TextNumber(v[16], 16, NumberField::Double);
    door.homePhone = v[17];
    door.lastDateOn = v[18];
    // Anything but NOVICE counts as expert, and goes back as EXPERT.
    door.expertMode = v[19] == "NOVICE" ? "N" : "Y";
    door.defaultProtocol = v[20];
    door.callinfoLine21 = v[21];
    door.timesOn = static_cast<int16_t>(TextNumber(v[22], 22, NumberField::Int16));
    door.pageLength = static_cast<int16_t>(TextNumber(v[23], 23, NumberField::Int16));
    door.callinfoLine24 = static_cast<int16_t>(TextNumber(v[24], 24, NumberField::Int16));
    door.uploads = static_cast<int16_t>(TextNumber(v[25], 25, NumberField::Int16));
    door.downloads = static_cast<int16_t>(TextNumber(v[26], 26, NumberField::Int16));
    // Boards write 7 or 8 alone, "8N1", or "7  { Databits }": the number at
    // the start of the line counts.
    double dataBits = 0;
    ReadNumberField(v[27], NumberField::Double, dataBits);
    door.dataBits = dataBits == 7 ? 7 : 8;

    // Line 29, COM2 or a bare digit: its last character is the port. LOCAL
    // on line 28, or port 0, marks a local call.
    namedPort = v[29].empty() ? 0 : DigitValue(v[29].back());
    door.comPort = static_cast<float>(namedPort);
    markedLocal = v[28] == "LOCAL";
    if (markedLocal || namedPort == 0) {
      door.baudRate = 1;
      door.comPort = 0;
    }

    SplitCallerNameKeepingBlank();
    // Done last, since v is empty after the move.
    valuesAsRead = std::move(v);
    return true;
  } catch (const DropFileUnreadable& unreadable) {
    why = unreadable.why;
    return false;
  }
}

void ReadCallinfoBbs(const std::string& irqWord, const std::string& addrWord) {
  LoadDropFileOrStop("CALLINFO.BBS", LoadCallinfoBbs);
  OpenCallerLine(namedPort, irqWord, addrWord);
  // This file carries neither the page bell nor the caller alarm.
  door.pageBell = 0;
  door.callerAlarm = 0;
  door.nodeNumber = 1;
  door.localEchoOff = 0;
  door.currentForeground = 7;
}

bool ComposeCallinfoBbs(const std::string& present, int minutesLeft, std::string& out,
                        std::string& why) {
  try {
    DropLines lines = SplitDropLines(present);
    NeedLine(lines, kOwnedLines);
    // The code is read again because door.baudRate holds the rate itself, or 1 for a local call: a
    // 5 must go back as 5, not as 38400.
    double code = LineNumber(lines, 2, NumberField::Single);
    std::vector<std::string> v = valuesAsRead;
    // Makes v[1] to v[29] valid even when nothing has been loaded; the added entries are empty.
    v.resize(kOwnedLines + 1);
    out = JoinDropLines(
        lines, {
                   BoardTextBack(door.callerName, v[1]),
                   Number(static_cast<float>(code)),
                   FieldBack(door.city, v[3]),
                   Number(static_cast<int>(door.securityLevel)),
                   Number(minutesLeft),
                   door.ansiGraphics == 1 ? "COLOR" : "MONO",
                   FieldBack(door.callerPassword, v[7]),
                   Number(door.userRecordNumber),
                   Number(static_cast<int>(door.callinfoLine9)),
                   FieldBack(door.startTimeText, v[10]),
                   lines[10].text,
                   FieldBack(door.conferencesJoined, v[12]),
                   Number(static_cast<int>(door.callinfoLine13)),
                   Number(door.callinfoLine14),
                   Number(door.byteLimit),
                   Number(door.downloadBytes),
                   FieldBack(door.homePhone, v[17]),
                   FieldBack(door.lastDateOn, v[18]),
                   door.expertMode == "N" ? "NOVICE" : "EXPERT",
                   FieldBack(door.defaultProtocol, v[20]),
                   FieldBack(door.callinfoLine21, v[21]),
                   Number(static_cast<int>(door.timesOn)),
                   Number(static_cast<int>(door.pageLength)),
                   Number(static_cast<int>(door.callinfoLine24)),
                   Number(static_cast<int>(door.uploads)),
                   Number(static_cast<int>(door.downloads)),
                   NumberText(door.dataBits),
                   // As the board wrote it: a caller served on a wired line
                   // stays LOCAL, and a lost carrier makes no call local.
                   markedLocal ? "LOCAL" : "REMOTE",
                   lines[28].text,
               });
    return true;
  } catch (const DropFileUnreadable& unreadable) {
    why = unreadable.why;
    return false;
  }
}

void WriteCallinfoBbs() {
  // The minutes left are worked out when the callback runs, so the file gets the count at the time
  // of writing.
  WriteDropFileBack([](const std::string& present, std::string& out, std::string& why) {
    return ComposeCallinfoBbs(present, MinutesLeftForWriteBack(), out, why);
  });
}
