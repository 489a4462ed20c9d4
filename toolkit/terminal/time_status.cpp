#include "toolkit/terminal/time_status.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>

#include "machine/machine.h"
#include "screen/windows.h"
#include "toolkit/startup/close_door.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/output.h"

namespace {

constexpr double kMinutesPerDay = 1440;

struct DosTime {
  int hour = 0, minute = 0, second = 0, hundredths = 0;
};
struct DosDate {
  int year = 1980, month = 1, day = 1;
};

// INT 21h 2Ch: CH hour, CL minute, DH second, DL hundredths.
DosTime ReadDosTime() {
  Registers r;
  r.setAh(0x2C);
  Int86(0x21, r);
  return {r.ch(), r.cl(), r.dh(), r.dl()};
}

// INT 21h 2Ah: CX year, DH month, DL day (AL day of the week).
DosDate ReadDosDate() {
  Registers r;
  r.setAh(0x2A);
  Int86(0x21, r);
  return {r.cx, r.dh(), r.dl()};
}

// "hh:mm:ss". DOS gives each field below 100.
std::string ClockText(const DosTime& t) {
  std::string text = "00:00:00";
  int fields[3] = {t.hour, t.minute, t.second};
  for (int i = 0; i < 3; ++i) {
    text[size_t(i * 3)] = static_cast<char>('0' + fields[i] / 10 % 10);
    text[size_t(i * 3 + 1)] = static_cast<char>('0' + fields[i] % 10);
  }
  return text;
}

double Seconds(const DosTime& t) {
  return t.hour * 3600.0 + t.minute * 60.0 + t.second + t.hundredths / 100.0;
}

// Days since 1 January 1980 (the first day DOS can hold) of a calendar date.
int64_t DayNumber(const DosDate& d) {
  // Days from civil: years counted from March, so the leap day ends the year.
  int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = (d.month + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days1970 = era * 146097 + doe - 719468;
  return days1970 - 3652;
}

// The current minute as an absolute count (days * 1440 + minute of the day).
double AbsoluteMinuteNow() { return std::floor(AbsoluteSecondNow() / 60); }

double MinuteOfDay(double minutes) {
  double m = std::fmod(minutes, kMinutesPerDay);
  return m < 0 ? m + kMinutesPerDay : m;
}

// Gives logoffMinute an absolute end when it has none or was moved directly:
// its next occurrence from now (now itself included), so that the result is
// logoffMinute - now, or that plus 1440 when the end lies after midnight.
void AnchorLogoff(double now) {
  if (door.logoffEnd > 0 && door.logoffEndMinute == door.logoffMinute) return;
  double today = now - MinuteOfDay(now);
  double end = today + door.logoffMinute;
  if (end < now) end += kMinutesPerDay;
  door.logoffEnd = end;
  door.logoffEndMinute = door.logoffMinute;
}

}  // namespace

// The date and the time are two DOS calls; a date read just before midnight
// with a time read just after would be a day off, so the date is read on both
// sides of the time and the time again when the day changed in between.
double AbsoluteSecondNow() {
  DosDate before = ReadDosDate();
  DosTime time = ReadDosTime();
  DosDate after = ReadDosDate();
  if (after.year != before.year || after.month != before.month || after.day != before.day) {
    time = ReadDosTime();
  }
  return DayNumber(after) * kMinutesPerDay * 60 + Seconds(time);
}

int MinutesLeft() {
  double now = AbsoluteMinuteNow();
  AnchorLogoff(now);
  // An end already passed (a long shell, or an allowance run out unchecked)
  // gives zero or less: time is up, not nearly a day left.
  return static_cast<int>(std::floor(door.logoffEnd - now));
}

void SetTimeLimit(float minutesAllowed) {
  double now = AbsoluteMinuteNow();
  door.logoffMinute = static_cast<float>(MinuteOfDay(MinuteOfDay(now) + minutesAllowed));
  door.logoffEnd = now + minutesAllowed;
  door.logoffEndMinute = door.logoffMinute;
}

void ExtendTimeLimit(float minutes) {
  AnchorLogoff(AbsoluteMinuteNow());
  door.logoffMinute = static_cast<float>(MinuteOfDay(door.logoffMinute + minutes));
  door.logoffEnd += minutes;
  door.logoffEndMinute = door.logoffMinute;
}

void CheckTimeWarnings(int m) {
  struct Warning {
    int minutes;
    const char* text;
  };
  static const Warning kWarnings[] = {
      {5, "You have 5 minutes remaining."},
      {3, "You have 3 minutes remaining."},
      {1, "You have 1 minute remaining."},
  };
  for (const Warning& w : kWarnings) {
    if (door.lastTimeWarning != w.minutes && m == w.minutes) {
      door.timeCheckGuard = "N";
      NewLines(1);
      ColorPrint(w.text, 1, 1, 12);
      door.lastTimeWarning = static_cast<float>(w.minutes);
    }
  }
  if (door.lastTimeWarning != 99 && m <= 0) {
    // Marked before anything is sent: a send that waits for room ends the
    // visit itself when the time is up, and must find this one under way.
    door.lastTimeWarning = 99;
    NoteVisitEnd(VisitEnd::TimeUp);
    NewLines(2);
    door.timeCheckGuard = "N";
    ColorPrint("Sorry, but your time is up!", 1, 1, 12);
    CloseDoor();
  }
}

void StatusLocate(int row, int column) {
  int status = 0;
  WinSetCursor(door.activeWindow, row, column, status);
}

void PadToColumn(int column) {
  int row = 0, k = 0, status = 0;
  WinGetCursor(door.activeWindow, row, k, status);
  if (column > k) PrintLocal(std::string(column - k, ' '), 0);
}

// The status line written as text through window 2, field by field: for
// fields that do not fit their row, or hold control characters.
void DrawStatusLineAsText() {
  int savedRow = 1, savedCol = 1, status = 0;
  WinGetCursor(door.activeWindow, savedRow, savedCol, status);
  LocalCursor(false);
  door.activeWindow = 2;

  std::string connection = door.baudRate == 1 ? "Local" : std::to_string(door.baudRate);
  std::string node = Trim(NumberText(door.nodeNumber));
  if (node.size() == 1) node += " ";

  StatusLocate(24, 1);
  if (door.networkMode == 1) {
    SetLocalColor(14, 4);
    PrintLocal(node, 0);
  } else {
    SetLocalColor(0, 7);
    PrintLocal("  ", 0);
  }

  StatusLocate(24, 3);
  SetLocalColor(0, 7);
  PrintLocal(" (" + connection + ") " + door.callerName, 0);
  PadToColumn(40);
  std::string flags = "(";
  if (door.printerOn == -1) flags += "P";
  if (door.pageBell == -1) flags += "B";
  if (door.callerAlarm == -1) flags += "A";
  PrintLocal(flags + ")", 0);
  PadToColumn(46);
  std::string graphics = "(";
  if (door.ansiGraphics == 1) graphics += "GR";
  if (door.ansiGraphics == 0) graphics += "NGR";
  PrintLocal(graphics + ")", 0);
  PadToColumn(62);
  PrintLocal("Timeleft : " + NumberText(door.timeLeft), 0);
  PadToColumn(80);

  StatusLocate(25, 1);
  SetLocalColor(1, 7);
  PrintLocal(" Harbex 4.0B", 0);
  SetLocalColor(0, 7);
  std::string name = door.programName + " " + door.programVersion;
  int lead = name.size() > 48 ? 0 : static_cast<int>((48 - name.size()) / 2);
  PrintLocal(std::string(lead, ' ') + name, 0);
  PadToColumn(68);
  PrintLocal(door.logonTime, 0);
  SetLocalColor(23, 0);
  std::string marks;
  if (door.exitAfterCall == -1) marks += "X";
  if (door.sysopNext == -1) marks += "N";
  PrintLocal(marks, 0);
  SetLocalColor(0, 7);
  if (door.exitAfterCall == 0 && door.sysopNext == 0) PrintLocal(" ", 0);
  PrintLocal(TimeOfDayText().substr(0, 5), 0);
  PadToColumn(80);

  LocalCursor(true);
  door.activeWindow = 1;
  WinSetCursor(1, savedRow, savedCol, status);
}

namespace {

constexpr int kStatusColumns = 79;  // the last column is never written

// One status row put together in cells, as window 2 would show the fields
// written into it: a column that passes the row, or a character the window
// acts on, makes the row unfit, and the line is then written as text.
struct StatusRow {
  uint16_t cells[kStatusColumns];
  int col = 0;  // 0-based
  uint8_t attribute = 0x07;
  bool fits = true;

  void Color(int foreground, int background) {
    attribute = static_cast<uint8_t>(ColorAttribute(foreground, background));
  }
  void Put(const std::string& text) {
    for (char c : text) {
      auto ch = static_cast<uint8_t>(c);
      // BEL, BS, TAB, LF, FF, CR and ESC: window 2 acts on them.
      if (col >= kStatusColumns || (ch < 32 && (0x08003780u >> ch & 1))) {
        fits = false;
        return;
      }
      cells[col++] = static_cast<uint16_t>(ch | attribute << 8);
    }
  }
  void PadTo(int column) {
    while (col < column - 1 && col < kStatusColumns) cells[col++] = static_cast<uint16_t>(' ' | attribute << 8);
  }
};

// Everything the two rows show, and the rows put together from it last.
struct StatusCache {
  bool valid = false;
  std::tuple<int32_t, float, float, std::string, float, float, float, float, float, std::string,
             std::string, std::string, float, float, int, int>
      fields;
  StatusRow top, bottom;
};

StatusCache statusCache;

void ComposeStatusRows(const std::string& clock, StatusRow& top, StatusRow& bottom) {
  std::string connection = door.baudRate == 1 ? "Local" : std::to_string(door.baudRate);
  std::string node = Trim(NumberText(door.nodeNumber));
  if (node.size() == 1) node += " ";

  top = StatusRow{};
  bottom = StatusRow{};
  if (door.networkMode == 1) {
    top.Color(14, 4);
    top.Put(node);
  } else {
    top.Color(0, 7);
    top.Put("  ");
  }
  top.col = 2;  // column 3 on, over whatever the node number left there
  top.Color(0, 7);
  top.Put(" (" + connection + ") " + door.callerName);
  top.PadTo(40);
  std::string flags = "(";
  if (door.printerOn == -1) flags += "P";
  if (door.pageBell == -1) flags += "B";
  if (door.callerAlarm == -1) flags += "A";
  top.Put(flags + ")");
  top.PadTo(46);
  top.Put(door.ansiGraphics == 1 ? "(GR)" : door.ansiGraphics == 0 ? "(NGR)" : "()");
  top.PadTo(62);
  top.Put("Timeleft : " + NumberText(door.timeLeft));
  top.PadTo(80);

  bottom.Color(1, 7);
  bottom.Put(" Harbex 4.0B");
  bottom.Color(0, 7);
  std::string name = door.programName + " " + door.programVersion;
  int lead = name.size() > 48 ? 0 : static_cast<int>((48 - name.size()) / 2);
  bottom.Put(std::string(lead, ' ') + name);
  bottom.PadTo(68);
  bottom.Put(door.logonTime);
  bottom.Color(23, 0);
  std::string marks;
  if (door.exitAfterCall == -1) marks += "X";
  if (door.sysopNext == -1) marks += "N";
  bottom.Put(marks);
  bottom.Color(0, 7);
  if (door.exitAfterCall == 0 && door.sysopNext == 0) bottom.Put(" ");
  bottom.Put(clock);
  bottom.PadTo(80);
}

}  // namespace

// Drawn for every line of output, so it is put together in cells, again
// only when what it shows changed, and only the cells that differ from
// video memory are stored, with the cursors left as writing the fields as
// text would leave them.
void DrawStatusLine() {
  // The clock shows hours and minutes: its text is made only when they change.
  const DosTime time = ReadDosTime();
  auto fields = std::tie(door.baudRate, door.nodeNumber, door.networkMode, door.callerName, door.printerOn,
                         door.pageBell, door.callerAlarm, door.ansiGraphics, door.timeLeft, door.programName,
                         door.programVersion, door.logonTime, door.exitAfterCall, door.sysopNext, time.hour,
                         time.minute);
  StatusCache& cache = statusCache;
  if (!cache.valid || cache.fields != fields) {
    ComposeStatusRows(ClockText(time).substr(0, 5), cache.top, cache.bottom);
    cache.fields = fields;
    cache.valid = true;
  }

  int savedRow = 1, savedCol = 1, status = 0;
  WinGetCursor(door.activeWindow, savedRow, savedCol, status);
  // A window 2 that is not the two status rows gets the fields as text.
  if (!cache.top.fits || !cache.bottom.fits || !WinPutRow(2, 24, cache.top.cells, kStatusColumns, status) ||
      !WinPutRow(2, 25, cache.bottom.cells, kStatusColumns, status)) {
    DrawStatusLineAsText();
    return;
  }
  WinSetAttribute(2, ColorAttribute(0, 7), status);
  LocalCursorShown();
  door.activeWindow = 1;
  WinSetCursor(1, savedRow, savedCol, status);
}

double SecondsOfDay() { return Seconds(ReadDosTime()); }

std::string TimeOfDayText() { return ClockText(ReadDosTime()); }

std::string DateText() {
  DosDate d = ReadDosDate();
  char text[16];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d", d.month, d.day, d.year);
  return text;
}
