// The line editor: every question the door asks, with the caller's keys from
// the serial line, the sysop's keys from the local keyboard, the inactivity
// limit and the sysop chat as a state of the same polling loop.
#include "toolkit/terminal/line_editor.h"

#include <cmath>

#include "machine/machine.h"
#include "screen/windows.h"
#include "serial/com.h"
#include "toolkit/startup/close_door.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/node_activity.h"
#include "toolkit/terminal/carrier.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/sysop_session.h"
#include "toolkit/terminal/time_status.h"

namespace {

constexpr char kEnter = 13;
constexpr char kBackspace = 8;
constexpr char kDelete = 127;
constexpr char kEscape = 27;
constexpr uint8_t kScanF3 = 61, kScanF4 = 62, kScanF5 = 63, kScanF7 = 65, kScanF8 = 66,
                  kScanF10 = 68, kScanAltX = 45, kScanAltN = 49;

bool LocalMode() { return door.baudRate == 1; }

int Port() { return static_cast<int>(std::lrint(door.comPort)); }
double WholeSecond() { return std::floor(SecondsOfDay()); }

void TestCarrier() {
  int present = 1;
  CarrierPresent(present);
  if (present == 0) CarrierLost();
}

void Toggle(float& flag) {
  if (flag == -1) {
    flag = 0;
  } else if (flag == 0) {
    flag = -1;
  }
}

// The inactivity deadline counts whole seconds of the day. A deadline past
// 86400 lies after midnight: once the clock wraps, the seconds count on from
// 86400, so the limit holds across midnight. A smaller step back is the clock
// being set (summer time ending, a correction), not midnight: the deadline
// moves back with it, so the limit still counts the seconds waited.
struct Inactivity {
  double deadline = 0;
  double dayOffset = 0;
  double lastSecond = 0;

  void Restart() {
    lastSecond = WholeSecond();
    dayOffset = 0;
    deadline = lastSecond + door.inactivityTimeout;
  }
  bool Expired() {
    double now = WholeSecond();
    if (now < lastSecond) {
      if (lastSecond - now > 43200) {
        dayOffset += 86400;
      } else {
        deadline -= lastSecond - now;
      }
    }
    lastSecond = now;
    return now + dayOffset >= deadline;
  }
};

// The sysop chat, a state of InputLine: the flag, the second it began, and
// the answer and length limit of the prompt it broke into.
struct Chat {
  bool active = false;
  double startSecond = 0;
  std::string savedInput;
  float savedMaxLength = 0;
  NodeActivity savedActivity = kActivityMenu;  // what the node did before the chat
};

std::string HourMinute() { return TimeOfDayText().substr(0, 5); }

// Shows the answer or chat line so far through the output engine, where a
// prompt macro typed into it ("@WAIT@") would read a key into inputText:
// a copy is shown and the text kept.
void ShowInputText(float foreground) {
  const std::string kept = door.inputText;
  ColorPrint(kept, 0, 0, foreground);
  door.inputText = kept;
}

void ChatStart(Chat& chat, float& maxLength) {
  chat.savedInput = door.inputText;
  chat.savedMaxLength = maxLength;
  chat.savedActivity = SetNodeActivity(kActivityChat);
  NewLines(3);
  ColorPrint("Sysop started chat at " + HourMinute(), 0, 1, 15);
  NewLines(1);
  const std::string greeting =
      "Hello, " + door.callerName + ". This is " + door.sysopName + ". ";
  ColorPrint(greeting, 0, 0, 10);
  // The greeting begins the first chat line: the word wrap counts it.
  door.inputText = greeting;
  maxLength = 0;
  chat.active = true;
  chat.startSecond = WholeSecond();
}

void ChatEnd(Chat& chat, float& maxLength) {
  chat.active = false;
  SetNodeActivity(chat.savedActivity);
  NewLines(3);
  ColorPrint("Sysop ended chat at " + HourMinute(), 0, 1, 15);
  door.inputText.clear();
  NewLines(2);
  maxLength = chat.savedMaxLength;
  CreditElapsedMinutes(chat.startSecond);
  door.inputText = chat.savedInput;
}

// The cursor has reached column 79: the unfinished last word goes to a new
// line; a line without a blank is broken where it is.
void ChatWordWrap() {
  std::size_t blank = door.inputText.rfind(' ');
  if (blank == std::string::npos) {
    door.inputText.clear();
    NewLines(1);
    return;
  }
  EraseToColumn(static_cast<int>(blank) + 1);
  NewLines(1);
  door.inputText = door.inputText.substr(blank + 1);
  ShowInputText(-5);
}

void ShowPrompt(const std::string& prompt, float mode, float promptColor) {
  door.lineCount = 0;
  ColorPrint(prompt, 0, 0, promptColor);
  if (mode > 0) NewLines(mode);
  ShowInputText(door.inputColor);
  SendRemote(ColorCode(door.inputColor, door.currentBackground));
}

}  // namespace

void InputLine(const std::string& prompt, float mode, float maxLength, float promptColor) {
  Inactivity idle;
  idle.Restart();
  std::string shownTime;
  float shownMinutes = 0;
  Chat chat;

  if (mode == 5) {
    ChatStart(chat, maxLength);
  } else {
    door.inputText.clear();
    ShowPrompt(prompt, mode, promptColor);
  }

  for (;;) {
    CheckHangup();  // the caller's line is not read in local mode, nor while local keys come
    door.timeLeft = static_cast<float>(MinutesLeft());
    if (door.timeLeft < 7) CheckTimeWarnings(static_cast<int>(door.timeLeft));

    if (idle.Expired()) {
      NoteVisitEnd(VisitEnd::Inactivity);
      ColorPrint("Sorry, but your keyboard time has expired!", 1, 1, 12);
      CloseDoor();
    }

    if (chat.active) {
      int row = 0, col = 0, status = 0;
      WinGetCursor(door.activeWindow, row, col, status);
      if (col == 79) {
        ChatWordWrap();
        continue;
      }
    }

    std::string now = TimeOfDayText().substr(0, 5);
    if (now != shownTime || door.timeLeft != shownMinutes) {
      shownTime = now;
      shownMinutes = door.timeLeft;
      DrawStatusLine();
    }

    int hit = 0;
    std::string key;
    LocalKey(hit, key);
    if (key.size() == 2 && key[0] == '\0' && static_cast<uint8_t>(key[1]) == kScanF10 &&
        !chat.active) {
      ChatStart(chat, maxLength);
      continue;
    }
    if (!key.empty() && key[0] == '\0') {
      double before = idle.deadline;
      SysopKey(key, idle.deadline);
      if (idle.deadline != before) {  // set again from the raw clock
        idle.dayOffset = 0;
        idle.lastSecond = WholeSecond();
      }
      continue;
    }
    if (key.size() == 1 && key[0] == kEscape && chat.active) {
      ChatEnd(chat, maxLength);
      if (mode == 5) return;
      ShowPrompt(prompt, mode, promptColor);
      continue;
    }
    bool fromCaller = false;
    if (key.empty()) {
      key = GetRemoteKey();
      fromCaller = true;
    }
    if (key.empty()) {
      Idle();
      continue;
    }
    // Most terminals and telnet clients send DEL (127) for the backspace key;
    // from the caller it rubs out like backspace.
    if (fromCaller && key[0] == kDelete) key[0] = kBackspace;

    bool finish = false;
    if (key[0] == kEnter) {
      finish = true;
    } else if (key[0] == kBackspace) {
      RubOut(door.inputText);
      continue;
    } else if (door.allowedChars.find(key) == std::string::npos) {
      continue;
    } else if (maxLength == -1) {
      door.inputText = key;
      EchoChar(key);
      finish = true;
    } else if (maxLength > 0 && door.inputText.size() >= static_cast<std::size_t>(maxLength)) {
      continue;
    } else {
      door.inputText += key;
      if (chat.active) {
        SendRemote(ColorCode(fromCaller ? door.inputColor : 10, door.currentBackground));
      }
      idle.Restart();
      EchoChar(key);
      continue;
    }

    if (finish) {
      if (chat.active) {
        door.inputText.clear();
        NewLines(1);
        continue;
      }
      if (door.skipInputNewline == 0) {
        NewLines(1);
      } else {
        door.skipInputNewline = 0;
      }
      return;
    }
  }
}

std::string GetRemoteKey() {
  if (LocalMode()) return {};
  int count = 0;
  RemoteCharsWaiting(count);
  std::string key;
  if (count > 0) ReadRemoteChar(key);
  return key;
}

void RemoteCharsWaiting(int& count) {
  count = 0;
  if (LocalMode()) return;
  TestCarrier();
  int status = 0;
  ComReceiveCount(Port(), count, status);
  if (status != kComOk) count = 0;
}

void ReadRemoteChar(std::string& key) {
  if (LocalMode()) return;
  TestCarrier();
  for (;;) {
    int count = 0, status = 0;
    ComReceiveCount(Port(), count, status);
    if (status != kComOk || count <= 0) return;
    std::string byte = ComReadString(Port(), 1, status);
    if (byte.empty()) return;
    // Terminals send ENTER as CR LF and telnet as CR NUL: the second byte is
    // the rest of the same key, also when it comes in later than the CR, so
    // that one ENTER never answers two prompts, whoever reads the keys. A
    // lone LF or NUL stays a key of its own.
    bool restOfEnter = door.callerSentCr == 1 && (byte[0] == '\n' || byte[0] == '\0');
    door.callerSentCr = byte[0] == kEnter ? 1 : 0;
    if (restOfEnter) continue;
    key = byte;
    return;
  }
}

void EchoChar(const std::string& key) {
  PrintLocal(key, 0);
  SendRemote(key);
}

void RubOut(std::string& answer) {
  if (answer.empty()) return;
  answer.pop_back();
  PrintLocal("\b \b", 0);
  SendRemote("\b \b");
}

void SysopKey(const std::string& key, double& inactivityDeadline) {
  if (key.size() < 2) return;
  switch (static_cast<uint8_t>(key[1])) {
    case kScanF8:
      NoteVisitEnd(VisitEnd::HangUpKey);
      NewLines(3);
      ColorPrint("Sysop requested you return to " + door.boardName + "...", 1, 1, 12);
      CloseDoor();
    case kScanF3:
      Toggle(door.printerOn);
      break;
    case kScanF4:
      Toggle(door.pageBell);
      break;
    case kScanF5:
      ShellToDos(inactivityDeadline);
      inactivityDeadline = WholeSecond() + door.inactivityTimeout;
      return;
    case kScanF7:
      Toggle(door.callerAlarm);
      break;
    case kScanAltX:
      Toggle(door.exitAfterCall);
      door.sysopNext = 0;
      break;
    case kScanAltN:
      Toggle(door.sysopNext);
      door.exitAfterCall = 0;
      break;
    default:
      return;
  }
  DrawStatusLine();
}

void EraseToColumn(int column) {
  int row = 0, cursorColumn = 0, status = 0;
  WinGetCursor(door.activeWindow, row, cursorColumn, status);
  std::string rubOut;
  for (int k = column; k < cursorColumn; ++k) rubOut += "\b \b";
  if (rubOut.empty()) return;
  PrintLocal(rubOut, 0);
  if (!LocalMode()) SendRemote(rubOut);
}

void CreditElapsedMinutes(double startSecond) {
  double now = WholeSecond();
  if (startSecond > now) now += 86400;  // the chat passed midnight
  float minutes = static_cast<float>(std::floor((now - startSecond) / 60));
  ExtendTimeLimit(minutes);
  door.minutesCredited += minutes;
}
