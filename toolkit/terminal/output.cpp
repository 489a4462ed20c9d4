// The output engine. Every text goes two ways: to the caller through the
// serial driver's transmit ring, with "@X" colour codes as ANSI sequences,
// and to the active local window, with the codes as text attributes.
#include "toolkit/terminal/output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "machine/machine.h"
#include "screen/windows.h"
#include "serial/com.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/start_report.h"
#include "toolkit/terminal/carrier.h"
#include "toolkit/terminal/macros.h"
#include "toolkit/terminal/time_status.h"

namespace {

constexpr char kEsc = 27;

bool LocalMode() { return door.baudRate == 1; }
int Port() { return static_cast<int>(std::lrint(door.comPort)); }
int Whole(float value) { return static_cast<int>(std::lrint(value)); }

void TestCarrier() {
  int present = 1;
  CarrierPresent(present);
  if (present == 0) CarrierLost();
}

void QueueForCaller(const std::string& text);

// The carrier test of a send whose bytes are gathered to go out in one piece
// with what follows: with the carrier gone, what was gathered before the test
// goes out first, as it would have gone without the gathering, and the visit
// ends.
void TestCarrierAfter(const std::string& gathered) {
  int present = 1;
  CarrierPresent(present);
  if (present != 0) return;
  if (!gathered.empty()) QueueForCaller(gathered);
  CarrierLost();
}

// How long a full transmit ring may stay full before the caller counts as
// gone: as long as the keyboard may stay idle.
constexpr double kStalledLineSeconds = 300;

// Queues text on the caller's line, waiting for room in the transmit ring
// rather than letting the driver refuse it. Pieces go out as room appears, so
// a text longer than the ring is delivered too. While the ring stays full the
// wait watches the carrier (a dead line never drains) and gives up its time
// slice on every pass on which nothing moved. A line that takes no byte at
// all for kStalledLineSeconds (a client that stopped reading but keeps the
// connection) is treated as a lost carrier, so the node is not held for ever;
// nor does a wait outlast the caller's time.
void QueueForCaller(const std::string& text) {
  std::size_t done = 0;
  int lastQueued = -1;
  double stalledSince = -1;
  while (done < text.size()) {
    int sent = 0, queued = 0, status = 0;
    ComTransmitCounts(Port(), sent, queued, status);
    if (status != kComOk) queued = 0;  // no open port: let the send report it
    std::size_t room = queued < kRingSize ? static_cast<std::size_t>(kRingSize - queued) : 0;
    if (room == 0) {
      TestCarrier();
      // Closing on the host's hang-up request: nothing waits for room, what
      // does not fit is dropped (the carrier test above ends a visit still
      // under way).
      if (HangupRequested()) return;
      // A caller whose time is up cannot hold the node by taking a byte now
      // and then: the wait ends the visit as the time limit does elsewhere.
      // Once that is under way, or the door is closing, what does not fit is
      // dropped, so the goodbye cannot be held up the same way.
      int minutesLeft = MinutesLeft();
      if (minutesLeft <= 0) {
        if (door.lastTimeWarning != 99 && door.doorClosing == 0) CheckTimeWarnings(minutesLeft);
        return;
      }
      double now = SecondsOfDay();
      if (stalledSince < 0) stalledSince = now;
      double stalled = now - stalledSince;
      if (stalled < -43200) {
        stalled += 86400;  // midnight passed
      } else if (stalled < 0) {
        stalledSince = now;  // the clock was set back: count from here
        stalled = 0;
      }
      if (stalled >= kStalledLineSeconds) CarrierLost();
      if (queued >= lastQueued && lastQueued >= 0) Idle();
      lastQueued = queued;
      continue;
    }
    stalledSince = -1;
    std::size_t piece = std::min(room, text.size() - done);
    if (piece == text.size()) {
      ComSendString(Port(), text, status);  // the common case, without a copy
    } else {
      ComSendString(Port(), text.substr(done, piece), status);
    }
    if (status == kComOk) {
      done += piece;
      lastQueued = -1;
    } else if (status != kComNoRoom) {
      return;  // the port is not open: nothing can be delivered
    }
  }
}

int HexDigit(const std::string& text, std::size_t at) {
  if (at >= text.size()) return 0;
  char c = text[at];
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// ESC [ intensity ; 3x ; 4x [; 5] m for a foreground and background as the
// local attribute reads them, put together in place (a colour code comes
// with nearly every line of a display), and what it switches on.
struct ColorSequence {
  char text[16];
  std::size_t size;
  bool bright;  // intensity 1
  bool blink;   // ;5 before the m
};

ColorSequence ColorSequenceOf(float foreground, float background) {
  int fg = Whole(foreground);
  int bg = Whole(background);
  bool blink = false;
  if (fg >= 16) {  // a blinking foreground, as the local attribute reads it
    fg -= 16;
    blink = true;
  }
  if (bg > 7) {  // backgrounds 8 to F are the blink forms of 0 to 7
    bg -= 8;
    blink = true;
  }
  int intensity = 0;
  if (fg > 7) {
    intensity = 1;
    fg -= 8;
  }
  const int fgNumber = AnsiColorNumber(fg);
  const int bgNumber = AnsiColorNumber(bg) + 10;
  ColorSequence s{{kEsc, '[', static_cast<char>('0' + intensity), ';', static_cast<char>('0' + fgNumber / 10),
                   static_cast<char>('0' + fgNumber % 10), ';', static_cast<char>('0' + bgNumber / 10),
                   static_cast<char>('0' + bgNumber % 10)},
                  9, intensity == 1, blink};
  if (blink) {
    s.text[s.size++] = ';';
    s.text[s.size++] = '5';
  }
  s.text[s.size++] = 'm';
  return s;
}

// Sends an attribute sequence for "@Xb", "@Xi" or "@Xn" to a colour caller.
void SendAttribute(const std::string& sequence, bool setsAttribute) {
  if (door.ansiGraphics == 0) return;
  if (setsAttribute) door.callerAttributesOn = 1;
  SendRemote(sequence);
}

// Digits and decimal exponent of |value| rounded to `digits` significant
// digits: value = 0.DIGITS x 10^exponent, trailing zeros removed.
void Decompose(double value, int digits, std::string& mantissa, int& exponent) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*e", digits - 1, std::fabs(value));
  // buffer: d.ddddde+XX
  mantissa.clear();
  const char* p = buffer;
  for (; *p && *p != 'e'; ++p) {
    if (*p != '.') mantissa += *p;
  }
  exponent = std::atoi(p + 1) + 1;
  while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();
}

// The way BASIC prints a number: fixed form while it needs no more than the
// type's significant digits (leading zeros after the point included), scaled
// form beyond that, with E for singles and D for doubles.
std::string BasicNumber(double value, int digits, char exponentLetter) {
  if (!std::isfinite(value)) return value < 0 ? "-inf" : " inf";
  std::string sign = value < 0 ? "-" : " ";
  if (value == 0) return " 0";
  // A whole number of no more digits than the type holds is its digits: the
  // minutes left on the status line, drawn for every line of output, take
  // this way rather than a formatted print.
  double limit = 1;  // 10^digits, exactly
  for (int k = 0; k < digits; ++k) limit *= 10;
  if (std::fabs(value) < std::min(limit, 9e18) && value == std::trunc(value)) {
    return sign + std::to_string(static_cast<long long>(std::fabs(value)));
  }
  std::string d;
  int e = 0;
  Decompose(value, digits, d, e);
  const int n = static_cast<int>(d.size());
  std::string body;
  if (e > digits || (e <= 0 && n - e > digits)) {
    int shown = e - 1;
    body = d.substr(0, 1);
    if (n > 1) body += "." + d.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "%c%c%02d", exponentLetter, shown < 0 ? '-' : '+',
                  std::abs(shown));
    body += exp;
  } else if (e >= n) {
    body = d + std::string(e - n, '0');
  } else if (e > 0) {
    body = d.substr(0, e) + "." + d.substr(e);
  } else {
    body = "." + std::string(-e, '0') + d;
  }
  return sign + body;
}

// The buffers OutputText gathers a text's bytes in, kept from one text to
// the next so that a line costs no allocation: the caller's (ordinary text
// and colour sequences) and the local window's (ordinary text). A text put
// out while another is under way (a time warning while a send waits for
// room) gets buffers of its own.
class RunBuffer {
 public:
  RunBuffer() : kept_(!keptInUse) {
    if (kept_) {
      keptInUse = true;
      keptLocal.clear();
      keptCaller.clear();
    }
  }
  ~RunBuffer() {
    if (!kept_) return;
    keptInUse = false;
    // A huge text is not kept.
    if (keptLocal.capacity() > kKeptBytes) std::string().swap(keptLocal);
    if (keptCaller.capacity() > kKeptBytes) std::string().swap(keptCaller);
  }
  RunBuffer(const RunBuffer&) = delete;
  RunBuffer& operator=(const RunBuffer&) = delete;
  std::string& text() { return kept_ ? keptLocal : ownLocal_; }
  std::string& caller() { return kept_ ? keptCaller : ownCaller_; }

 private:
  static constexpr std::size_t kKeptBytes = 65536;
  static inline std::string keptLocal, keptCaller;
  static inline bool keptInUse = false;
  bool kept_;
  std::string ownLocal_, ownCaller_;
};

}  // namespace

std::string NumberText(float value) { return BasicNumber(value, 7, 'E'); }
std::string NumberText(double value) { return BasicNumber(value, 16, 'D'); }
std::string NumberText(int value) {
  return (value < 0 ? "" : " ") + std::to_string(value);
}

namespace {

// OutputText, followed by NewLines(lineEnds) when lineEnds is above 0, with
// the caller's bytes of both handed to the driver in one piece: a line of a
// display costs one send. The carrier tests, the local window's output and
// the line count are those of the two calls.
void WriteText(const std::string& text, float lineEnds) {
  DrawStatusLine();
  RunBuffer buffer;
  std::string& run = buffer.text();
  std::string& caller = buffer.caller();
  // The window's run so far, shown in the colour it was written in.
  auto showRun = [&] {
    if (door.localEchoOff == 0 && !run.empty()) PrintLocal(run, 0);
    run.clear();
  };
  // What was gathered so far goes out: the caller's bytes in one piece (a
  // colour sequence with the text after it), the window's run.
  auto writeGathered = [&] {
    if (!LocalMode() && !caller.empty()) QueueForCaller(caller);
    caller.clear();
    showRun();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '@') {
      std::size_t at = std::min(text.find('@', i), text.size());
      run.append(text, i, at - i);
      if (!LocalMode()) caller.append(text, i, at - i);
      i = at;
      continue;
    }
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    char code = next == 'X' && i + 2 < text.size() ? text[i + 2] : '\0';
    if (next == 'X' && code != 'b' && code != 'i' && code != 'n') {
      // A colour code: its sequence waits for the text after it, so a line
      // of a display reaches the driver in one piece. The carrier test a
      // send makes comes here.
      showRun();
      int background = HexDigit(text, i + 2);
      int foreground = HexDigit(text, i + 3);
      std::string sequence = ColorCode(static_cast<float>(foreground), static_cast<float>(background));
      if (!LocalMode()) {
        TestCarrierAfter(caller);
        caller += sequence;
      }
      i += 4;
      continue;
    }
    writeGathered();
    if (next == 'X') {
      if (code == 'b') {
        SetLocalColor(door.currentForeground + 16, door.currentBackground);
        SendAttribute(std::string{kEsc} + "[5m", true);
        i += 3;
      } else if (code == 'i') {
        SetLocalColor(door.currentBackground, door.currentForeground);
        SendAttribute(std::string{kEsc} + "[7m", true);
        i += 3;
      } else if (code == 'n') {
        SetLocalColor(door.currentForeground, door.currentBackground);
        if (door.ansiGraphics != 0) {
          door.callerAttributesOn = 0;
          SendRemote(std::string{kEsc} + "[0m" +
                     AnsiColor(door.currentForeground, door.currentBackground));
          if (door.currentBackground > 7) door.callerAttributesOn = 1;
        }
        i += 3;
      }
    } else if (next == '@') {
      i += 2;
    } else {
      std::size_t j = text.find('@', i + 1);
      if (j == std::string::npos) {
        i += 2;
      } else {
        std::string value = ExpandMacro(text.substr(i, j - i + 1));
        SendRemote(value);
        PrintLocal(value, 0);
        i = j + 1;
      }
    }
  }
  showRun();
  if (LocalMode()) {
    CheckHangup();
  } else {
    TestCarrierAfter(caller);
  }
  if (lineEnds > 0) {
    if (door.lineCount > 23) door.lineCount = 0;
    int n = Whole(lineEnds);
    for (int k = 0; k < n; ++k) {
      PrintLocal("", 1);
      if (!LocalMode()) {
        TestCarrierAfter(caller);
        caller += "\r\n";
      }
    }
    door.lineCount += static_cast<float>(n);
  }
  if (!LocalMode() && !caller.empty()) QueueForCaller(caller);
}

}  // namespace

void OutputText(const std::string& text) { WriteText(text, 0); }

void PrintLine(const std::string& text, float lineEnds) { WriteText(text, lineEnds); }

void ColorPrint(const std::string& text, float bell, float lineEnds, float foreground) {
  SendRemote(ColorCode(foreground, door.currentBackground));
  if (door.timeCheckGuard == "N") {
    door.timeCheckGuard = "Y";
  } else {
    door.timeLeft = static_cast<float>(MinutesLeft());
    CheckTimeWarnings(static_cast<int>(door.timeLeft));
  }
  OutputText(text);
  if (bell == 1) Beep();
  if (lineEnds > 0) NewLines(lineEnds);
}

void NewLines(float count) {
  if (door.lineCount > 23) door.lineCount = 0;
  int n = Whole(count);
  for (int k = 0; k < n; ++k) {
    PrintLocal("", 1);
    SendRemote("\r\n");
  }
  door.lineCount += static_cast<float>(n);
}

void SendRemote(const std::string& text) {
  if (LocalMode()) return;
  TestCarrier();
  QueueForCaller(text);
}

std::string ColorCode(float foreground, float background) {
  if (foreground == -5) return {};
  const ColorSequence sequence = ColorSequenceOf(foreground, background);
  SetLocalColor(foreground, background);
  std::string s;
  if (door.ansiGraphics != 0) {
    // A bright colour (ESC [1;...m) leaves blink and reverse video on, which
    // the local attribute does not have: switch them off first.
    if (door.callerAttributesOn != 0 && sequence.bright) s = "\x1b[0m";
    s.append(sequence.text, sequence.size);
    door.callerAttributesOn = sequence.blink ? 1 : 0;
  }
  door.currentForeground = foreground;
  door.currentBackground = background;
  return s;
}

std::string AnsiColor(float foreground, float background) {
  const ColorSequence sequence = ColorSequenceOf(foreground, background);
  return std::string(sequence.text, sequence.size);
}

int AnsiColorNumber(int color) {
  static constexpr int kAnsi[8] = {30, 34, 32, 36, 31, 35, 33, 37};
  return kAnsi[color & 7];
}

void SetLocalColor(float foreground, float background) {
  int status = 0;
  WinSetAttribute(door.activeWindow, ColorAttribute(Whole(foreground), Whole(background)),
                  status);
}

void PrintLocal(const std::string& text, float lineEndFlag) {
  NoteStartText(text, lineEndFlag == 1);
  int status = 0;
  if (lineEndFlag == 1) {
    WinWrite(door.activeWindow, text + "\r\n", status);
  } else {
    WinWrite(door.activeWindow, text, status);
  }
}

void ClearScreen() {
  door.activeWindow = 1;
  door.lineCount = 0;
  // Re-applies the colour locally; the sequence is not sent, so the caller's
  // terminal keeps whatever attributes it has.
  int16_t callerAttributes = door.callerAttributesOn;
  ColorCode(door.currentForeground, door.currentBackground);
  door.callerAttributesOn = callerAttributes;
  int status = 0;
  WinClear(1, status);
  if (!LocalMode()) SendRemote("\f");
  DrawStatusLine();
}

void Beep() {
  // The window's bell is the speaker's two short tones.
  if (door.pageBell == -1) PrintLocal("\a", 0);
  SendRemote("\a");
}

void EraseLine() {
  int row = 0, col = 0, status = 0;
  WinGetCursor(door.activeWindow, row, col, status);
  if (col <= 1) return;
  std::string rubOut;
  for (int k = 1; k < col; ++k) rubOut += "\b \b";
  PrintLocal(rubOut, 0);
  if (!LocalMode()) SendRemote(rubOut);
}

void LocalKey(int& hit, std::string& key) {
  key.clear();
  hit = 0;
  Registers regs;
  regs.ax = 0x0100;  // keystroke waiting? ZF set when none
  Int86(0x16, regs);
  if (regs.zero) return;
  regs = Registers{};
  regs.ax = 0x0000;  // read it: AL character, AH scan code
  Int86(0x16, regs);
  if (regs.al() == 0) {
    key = std::string(1, '\0') + static_cast<char>(regs.ah());
  } else {
    key = std::string(1, static_cast<char>(regs.al()));
  }
  hit = 1;
}

std::string Trim(const std::string& text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

namespace {
uint16_t CursorShape(bool on) {
  bool mono = (PeekWord(0x40, 0x10) & 0x30) == 0x30;
  return on ? (mono ? 0x0B0C : 0x0607) : 0x2000;
}
}  // namespace

void LocalCursor(bool on) {
  // BIOS video 01h: cursor start and end scan lines; bit 5 of the start hides it.
  Registers regs;
  regs.ax = 0x0100;
  regs.cx = CursorShape(on);
  Int86(0x10, regs);
}

void LocalCursorShown() {
  // The BIOS keeps the shape at 0040:0060.
  if (PeekWord(0x40, 0x60) != CursorShape(true)) LocalCursor(true);
}

// Returns once the ring is empty, the carrier is gone, or the line has taken
// nothing for a while (a modem holding CTS low), so a dead line cannot hold
// the door.
void WaitForTransmitRing(int port) {
  constexpr int kStallSeconds = 5;
  int lastQueued = -1;
  int stallStart = 0;
  for (;;) {
    int sent = 0, queued = 0, status = 0;
    ComTransmitCounts(port, sent, queued, status);
    if (status != kComOk || queued == 0) return;
    int carrier = 1;
    CarrierPresent(carrier);
    if (carrier == 0 || HangupRequested()) return;
    int now = static_cast<int>(SecondsOfDay());
    if (queued != lastQueued) {
      lastQueued = queued;
      stallStart = now;
    } else if ((now - stallStart + 86400) % 86400 >= kStallSeconds) {
      return;
    }
    Idle();
  }
}
