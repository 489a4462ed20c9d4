#include "toolkit/terminal/local_login.h"

#include <string>

#include "machine/machine.h"
#include "screen/windows.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/time_status.h"

namespace {

// BIOS keyboard, INT 16h: function 01h sets ZF when no key waits, function 00h
// takes the key (AL character, AH scan code; AL 0 for an extended key).
bool KeyWaiting() {
  Registers r;
  r.setAh(0x01);
  Int86(0x16, r);
  return !r.zero;
}

uint8_t ReadKeyCharacter() {
  Registers r;
  r.setAh(0x00);
  Int86(0x16, r);
  return r.al();
}

void Write(const std::string& text) {
  int status = 0;
  WinWrite(1, text, status);
}

void SetColor(int foreground, int background) {
  int status = 0;
  WinSetAttribute(1, ColorAttribute(foreground, background), status);
}

// Console line input as DOS gives it: typed characters echo, backspace rubs
// out the last one, ENTER ends the line, Ctrl-C shows ^C and ends the program
// (DOS's Ctrl-C handler; no visit has begun, so no drop file is owed).
// Extended keys and other control characters are not part of a line.
std::string ReadConsoleLine() {
  std::string line;
  for (;;) {
    // A hang-up before the visit has begun (the sysop's terminal gone, a
    // SIGTERM) ends the program as a lost carrier would, with no goodbye:
    // there is nobody to say it to and nothing to write back.
    if (HangupRequested()) {
      SetColor(12, 0);
      Write("\r\nCarrier Dropped...\r\n");
      EndProgram(0);
    }
    if (!KeyWaiting()) {
      Idle();
      continue;
    }
    uint8_t c = ReadKeyCharacter();
    if (c == 13) break;
    if (c == 3) {
      Write("^C\r\n");
      EndProgram(1);
    }
    if (c == 8) {
      if (!line.empty()) {
        line.pop_back();
        Write("\b \b");
      }
      continue;
    }
    if (c < 32) continue;
    line += static_cast<char>(c);
    Write(std::string(1, static_cast<char>(c)));
  }
  Write("\r\n");
  return line;
}

std::string UpperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void ClearLocalScreen() {
  int status = 0;
  for (int window = 1; window <= 2; ++window) {
    WinSetAttribute(window, 0x07, status);
    WinClear(window, status);
  }
}

}  // namespace

void LocalLogin() {
  door.sysopName = door.sysopFirstName + " " + door.sysopLastName;
  door.baudRate = 1;

  ClearLocalScreen();
  SetColor(14, 0);
  Write("Please enter your full complete name? ");
  door.callerName = UpperCase(ReadConsoleLine());
  std::size_t blank = door.callerName.find(' ');
  door.callerFirstName = door.callerName.substr(0, blank);
  if (blank != std::string::npos) door.callerLastName = door.callerName.substr(blank + 1);

  SetColor(10, 0);
  Write("Do you want ANSI graphics (Y/N)? ");
  std::string answer = ReadConsoleLine();
  door.ansiGraphics = !answer.empty() && (answer[0] == 'Y' || answer[0] == 'y') ? 1 : 0;

  door.minutesAllowed = 500;
  door.comPort = 0;
  SetTimeLimit(door.minutesAllowed);
  door.timeLeft = static_cast<float>(MinutesLeft());
  door.logonTime = TimeOfDayText().substr(0, 5);
  door.pageBell = -1;
  door.callerAlarm = -1;
  door.printerOn = 0;
  door.nodeNumber = 1;
  door.localEchoOff = 0;
  door.currentForeground = 7;
}
