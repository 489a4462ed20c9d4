#include "toolkit/startup/open_comm_port.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "machine/machine.h"
#include "serial/com.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/output.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 99;
}

int RoundedToInt(double value) {
  if (value >= INT32_MAX) return INT32_MAX;
  if (value <= INT32_MIN) return INT32_MIN;
  return static_cast<int>(std::nearbyint(value));  // half to even, as BASIC rounds
}

// The value of a text as BASIC's VAL reads it: blanks are skipped, then a
// leading number is read as far as it goes ("&H" hexadecimal, "&O" or "&"
// octal, otherwise decimal with an optional sign, fraction and exponent);
// 0 when the text does not begin with one. Rounded to the nearest integer.
int TextValue(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (!IsBlank(c)) s += c;
  }
  std::size_t i = 0;
  if (i < s.size() && s[i] == '&') {
    ++i;
    int base = 8;
    if (i < s.size() && (s[i] == 'H' || s[i] == 'h')) {
      base = 16;
      ++i;
    } else if (i < s.size() && (s[i] == 'O' || s[i] == 'o')) {
      ++i;
    }
    double value = 0;
    for (; i < s.size() && DigitValue(s[i]) < base; ++i) value = value * base + DigitValue(s[i]);
    return RoundedToInt(value);
  }
  double sign = 1;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) sign = s[i++] == '-' ? -1 : 1;
  double value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) value = value * 10 + (s[i] - '0');
  if (i < s.size() && s[i] == '.') {
    double scale = 0.1;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10) {
      value += (s[i] - '0') * scale;
    }
  }
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e' || s[i] == 'D' || s[i] == 'd')) {
    std::size_t j = i + 1;
    double expSign = 1;
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) expSign = s[j++] == '-' ? -1 : 1;
    int exponent = 0;
    for (; j < s.size() && s[j] >= '0' && s[j] <= '9' && exponent < 400; ++j) {
      exponent = exponent * 10 + (s[j] - '0');
    }
    value *= std::pow(10.0, expSign * exponent);
  }
  return RoundedToInt(sign * value);
}

// The driver's code for a line speed. Speeds up to 32767 are their own code
// (the driver refuses those it does not list, 28800 among them); 38400, 57600
// and 115200 are minus the speed in hundreds, as the driver takes them. Every
// other speed gets 0, a code the driver refuses, so that a speed it does not
// list (76800, 230400, or one whose low 16 bits happen to spell a listed
// code) ends the start instead of opening the line at a wrong speed.
int SpeedCode(int32_t baud) {
  switch (baud) {
    case 38400:
      return -384;
    case 57600:
      return -576;
    case 115200:
      return -1152;
    default:
      return baud > 0 && baud <= 32767 ? static_cast<int>(baud) : 0;
  }
}

// What the sysop does about a COM port with no card: the host wires COM1
// to COM4 from the environment, or COM1 from where the board put the caller.
std::string NoUartHelp(int port) {
  const std::string com = "COM" + std::to_string(port);
  if (port < 1 || port > 4) return com + " has no UART: QUILLPOST_COM1 to QUILLPOST_COM4 wire COM1 to COM4";
  return com + " has no line: set QUILLPOST_" + com + (port == 1 ? ", or start on the caller's pty or socket" : "");
}

}  // namespace

void CardOverride(const std::string& irqWord, const std::string& addrWord, int& irq, int& address) {
  // The words are "IRQ=" and "ADDR=" followed by the value ("&H2F8").
  irq = irqWord.empty() ? 0 : TextValue(irqWord.substr(std::min<std::size_t>(4, irqWord.size())));
  address = addrWord.empty() ? 0 : TextValue(addrWord.substr(std::min<std::size_t>(5, addrWord.size())));
}

void OpenCommPort(const std::string& irqWord, const std::string& addrWord) {
  const int port = static_cast<int>(std::lrint(door.comPort));

  // A card jumpered to another IRQ and address: both must be given.
  int irq = 0, address = 0;
  CardOverride(irqWord, addrWord, irq, address);
  if (irq != 0 && address != 0) {
    int status = 0;
    ComSetPortAddress(port, address, irq, status);
    if (status != kComOk) {
      PrintLocal("Not able to set new IRQ and Address", 1);
      EndProgram(1);
    }
  }

  if (door.lockedBaud != 0) door.baudRate = door.lockedBaud;
  const int speedCode = SpeedCode(door.baudRate);
  const bool sevenBits = door.dataBits == 7;
  const int parity = sevenBits ? 2 : 0;  // even parity with 7 data bits, none with 8
  const int wordLength = sevenBits ? 7 : 8;

  int openStatus = 0;
  ComOpen(port, speedCode, parity, 1, wordLength, openStatus);
  int flowStatus = 0;
  ComCtsFlowOn(port, flowStatus);
  if (openStatus != kComOk) {
    SetLocalColor(12, 0);
    PrintLocal("Error " + std::to_string(openStatus) + " opening comm port", 1);
    if (openStatus == kComNoUart) PrintLocal(NoUartHelp(port), 1);
    EndProgram(1);
  }
}
