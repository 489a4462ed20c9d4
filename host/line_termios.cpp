// A serial port's side of the UART: its speed and format through termios and
// its modem lines through TIOCMGET.

#include <sys/ioctl.h>
#include <termios.h>

#include <cmath>

#include "host/line_termios.h"
#include "host/line_internal.h"

using namespace line_internal;

namespace {

struct SpeedEntry {
  uint32_t bps;
  speed_t code;
};
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},     {150, B150},
    {200, B200},     {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// The termios speed nearest to bps.
speed_t SpeedCode(uint32_t bps) {
  const SpeedEntry* best = &kSpeeds[0];
  for (const SpeedEntry& e : kSpeeds) {
    if (std::abs(double(e.bps) - bps) < std::abs(double(best->bps) - bps)) best = &e;
  }
  return best->code;
}

}  // namespace

uint32_t line_internal::SpeedBps(speed_t code) {
  for (const SpeedEntry& e : kSpeeds)
    if (e.code == code) return e.bps;
  return 0;
}

ModemLines ModemFromPort(int bits, tcflag_t cflag) {
  // CLOCAL says the port has no modem control lines to watch (a three-wire
  // cable): carrier is then up until the line itself ends. Likewise CTS
  // counts only with hardware flow control on.
  bool local = cflag & CLOCAL;
  ModemLines lines;
  lines.dcd = local || (bits & TIOCM_CD);
  lines.dsr = local || (bits & TIOCM_DSR);
  lines.cts = !(cflag & CRTSCTS) || (bits & TIOCM_CTS);
  lines.ri = bits & TIOCM_RI;
  return lines;
}

void UartFormatToTermios(uint16_t divisor, uint8_t lcr, termios& t) {
  // A divisor of 0 is no speed at all: the speed stays as it was.
  if (divisor != 0) {
    speed_t speed = SpeedCode(kUartClock / divisor);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
  }
  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag = (t.c_cflag & ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR)) | kSizes[lcr & kLcrWordLength];
  if (lcr & kLcrStopBits) t.c_cflag |= CSTOPB;
  if (lcr & kLcrParity) {
    t.c_cflag |= PARENB;
    if (!(lcr & kLcrEvenParity)) t.c_cflag |= PARODD;
    if (lcr & kLcrStickParity) t.c_cflag |= CMSPAR;
  }
}
