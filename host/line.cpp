// The caller's line on a Unix descriptor: sockets, pipes, terminals and
// serial devices.

#include "host/line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The output buffer: the UART may send while this much is free. A byte can
// grow to three on the wire (UTF-8) or two (a doubled IAC).
constexpr size_t kOutCapacity = 64 * 1024;
constexpr size_t kMaxEncoded = 4;
// Output is written as soon as this much is waiting, and in any case before
// the machine thread waits (PollDescriptor).
constexpr size_t kWriteAt = 4096;
constexpr size_t kReadChunk = 4096;
// Without the machine's word that a descriptor may be readable again (a test
// driving the line by hand), a read is tried again after this many looks.
constexpr int kRetryReadLooks = 256;
// A serial port's modem lines are asked at most this often.
constexpr double kModemCheckSeconds = 0.05;

constexpr uint32_t kUartClock = 115200;  // divisor 1

// LCR bits (16550).
constexpr uint8_t kLcrWordLength = 0x03;
constexpr uint8_t kLcrStopBits = 0x04;
constexpr uint8_t kLcrParity = 0x08;
constexpr uint8_t kLcrEvenParity = 0x10;
constexpr uint8_t kLcrStickParity = 0x20;
constexpr uint8_t kLcrBreak = 0x40;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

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

uint32_t SpeedBps(speed_t code) {
  for (const SpeedEntry& e : kSpeeds)
    if (e.code == code) return e.bps;
  return 0;
}

// What the signal handler needs to put each line's terminal back: fixed
// slots, written before they are marked used.
struct RestoreSlot {
  std::atomic<bool> used{false};
  int ttyFd = -1;
  termios modes{};
  bool haveModes = false;
  int inFd = -1, inFlags = -1, outFd = -1, outFlags = -1;
};
RestoreSlot gSlots[8];


bool SameObject(int a, int b) {
  if (a == b) return true;
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsSocket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Sets O_NONBLOCK on a descriptor that is not a socket; returns the flags it
// had (-1 when unchanged).
int MakeNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK)) return -1;
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return flags;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly off TCP
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings.

namespace {

bool ParsePort(const std::string& text, bool zeroAllowed, std::string& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  long n = std::strtol(text.c_str(), nullptr, 10);
  if (n > 65535 || (n == 0 && !zeroAllowed)) return false;
  port = text;
  return true;
}

// "HOST:PORT", HOST maybe "[v6 address]".
bool SplitHostPort(const std::string& text, std::string& host, std::string& portText) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

}  // namespace

bool ParseLineSetting(const std::string& value, LineSetting& s, std::string& error) {
  s = LineSetting{};
  s.text = value;
  size_t comma = value.find(',');
  std::string target = value.substr(0, comma);
  bool telnet = false, raw = false;
  while (comma != std::string::npos) {
    size_t next = value.find(',', comma + 1);
    std::string option = value.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    if (option == "telnet") {
      telnet = true;
    } else if (option == "raw") {
      raw = true;
    } else if (option == "utf8") {
      s.utf8 = true;
    } else {
      error = "unknown option \"" + option + "\" (the options are telnet, raw and utf8)";
      return false;
    }
    comma = next;
  }
  if (telnet && raw) {
    error = "telnet and raw cannot both be given";
    return false;
  }

  const std::string usage = "not stdio, fd:N, tcp:HOST:PORT, listen:[HOST:]PORT or a device path";
  if (target == "stdio") {
    s.kind = LineSetting::Stdio;
  } else if (target.rfind("fd:", 0) == 0) {
    std::string n = target.substr(3);
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) {
      error = "fd: needs a descriptor number, as in fd:3";
      return false;
    }
    s.kind = LineSetting::Fd;
    s.fd = int(std::strtol(n.c_str(), nullptr, 10));
  } else if (target.rfind("tcp:", 0) == 0) {
    std::string portText;
    if (!SplitHostPort(target.substr(4), s.host, portText) || s.host.empty() ||
        !ParsePort(portText, false, s.port)) {
      error = "tcp: needs a host and a port from 1 to 65535, as in tcp:127.0.0.1:2323";
      return false;
    }
    s.kind = LineSetting::Tcp;
  } else if (target.rfind("listen:", 0) == 0) {
    std::string rest = target.substr(7), portText = rest;
    if (rest.find(':') != std::string::npos && !SplitHostPort(rest, s.host, portText)) portText.clear();
    if (!ParsePort(portText, true, s.port) || (rest.find(':') != std::string::npos && s.host.empty())) {
      error = "listen: needs a port from 0 to 65535, with a host before it if given, as in listen:2323";
      return false;
    }
    s.kind = LineSetting::Listen;
    telnet = telnet || !raw;
  } else if (!target.empty() && target[0] == '/') {
    s.kind = LineSetting::Device;
    s.path = target;
  } else {
    error = usage;
    return false;
  }
  s.telnet = telnet;
  return true;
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

// ---------------------------------------------------------------------------
// The line.

LineEndpoint::LineEndpoint(int inFd, int outFd, const Options& options)
    : inFd_(inFd), outFd_(outFd), options_(options) {
  oneObject_ = SameObject(inFd, outFd);
  socket_ = IsSocket(inFd) && IsSocket(outFd);
  if (isatty(inFd)) {
    ttyFd_ = inFd;
  } else if (isatty(outFd)) {
    ttyFd_ = outFd;
  }
  if (ttyFd_ >= 0 && tcgetattr(ttyFd_, &savedTermios_) == 0) {
    tty_ = haveTermios_ = true;
    termios t = savedTermios_;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CREAD;
    // Reads never block (O_NONBLOCK); VMIN 1 keeps "nothing yet" apart from
    // end of file.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(ttyFd_, TCSANOW, &t);
    current_ = t;
    int bits = 0;
    // A pty has no modem lines: carrier is up until it hangs up.
    modemLines_ = ioctl(ttyFd_, TIOCMGET, &bits) == 0;
    if (modemLines_) {
      dtr_ = bits & TIOCM_DTR;
      rts_ = bits & TIOCM_RTS;
    }
  }
  if (!socket_) {
    savedInFlags_ = MakeNonBlocking(inFd_);
    if (outFd_ != inFd_) savedOutFlags_ = MakeNonBlocking(outFd_);
  }
  NoDelay(outFd_);

  for (int i = 0; i < int(std::size(gSlots)); ++i) {
    RestoreSlot& slot = gSlots[i];
    if (slot.used.load()) continue;
    slot.ttyFd = ttyFd_;
    slot.modes = savedTermios_;
    slot.haveModes = haveTermios_;
    slot.inFd = inFd_;
    slot.inFlags = savedInFlags_;
    slot.outFd = outFd_;
    slot.outFlags = savedOutFlags_;
    slot.used.store(true);
    signalSlot_ = i;
    break;
  }

  if (options_.telnet) {
    telnet_ = std::make_unique<TelnetCodec>();
    telnet_->Start(out_);
  }
  if (options_.utf8) utf8_ = std::make_unique<Utf8Decoder>();
}

LineEndpoint::~LineEndpoint() { Restore(); }

void LineEndpoint::Lost() {
  atEnd_ = true;
  carrier_.store(false, std::memory_order_release);
}

void LineEndpoint::DropCarrier() { carrier_.store(false, std::memory_order_release); }

void LineEndpoint::ReadSome() {
  if (atEnd_ || !CarrierUp()) return;
  // After a read that found nothing, the next waits for the machine's poll
  // (PollDescriptor) instead of costing a system call on every look.
  if (!readArmed_ && ++looksSinceRead_ < kRetryReadLooks) return;
  looksSinceRead_ = 0;
  uint8_t bytes[kReadChunk];
  ssize_t n;
  do {
    n = socket_ ? recv(inFd_, bytes, sizeof bytes, MSG_DONTWAIT) : read(inFd_, bytes, sizeof bytes);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && WouldBlock(errno)) {
    readArmed_ = false;
    return;
  }
  if (n <= 0) {
    // End of file, a reset, EIO from a pty whose other side is gone.
    Lost();
    return;
  }
  in_.clear();
  inPos_ = 0;
  const uint8_t* data = bytes;
  size_t count = size_t(n);
  if (telnet_) {
    raw_.clear();
    size_t before = Pending();
    telnet_->Decode(bytes, count, raw_, out_);
    data = reinterpret_cast<const uint8_t*>(raw_.data());
    count = raw_.size();
    if (Pending() != before) WriteSome();  // our answers to the client's negotiation
  }
  if (utf8_) {
    for (size_t i = 0; i < count; ++i) utf8_->Feed(data[i], in_);
  } else {
    in_.assign(reinterpret_cast<const char*>(data), count);
  }
}

void LineEndpoint::WriteSome() {
  if (restored_) return;
  while (Pending() > 0) {
    const char* data = out_.data() + outPos_;
    ssize_t n = socket_ ? send(outFd_, data, Pending(), MSG_DONTWAIT | MSG_NOSIGNAL)
                        : write(outFd_, data, Pending());
    if (n > 0) {
      outPos_ += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WouldBlock(errno)) break;
    // Broken pipe, reset, EIO: nobody is there to take the rest.
    Lost();
    out_.clear();
    outPos_ = 0;
    return;
  }
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  } else if (outPos_ >= kOutCapacity / 2) {
    out_.erase(0, outPos_);
    outPos_ = 0;
  }
}

bool LineEndpoint::ReceiveReady() {
  std::lock_guard lock(mutex_);
  if (inPos_ < in_.size()) return true;
  ReadSome();
  return inPos_ < in_.size();
}

uint8_t LineEndpoint::ReceiveByte() {
  std::lock_guard lock(mutex_);
  if (inPos_ >= in_.size()) return 0;
  return static_cast<uint8_t>(in_[inPos_++]);
}

bool LineEndpoint::TransmitReady() {
  std::lock_guard lock(mutex_);
  // With the caller gone the byte goes out into nothing, as from a UART.
  if (!CarrierUp()) return true;
  if (Pending() + kMaxEncoded <= kOutCapacity) return true;
  WriteSome();
  return Pending() + kMaxEncoded <= kOutCapacity || !CarrierUp();
}

void LineEndpoint::TransmitByte(uint8_t value) {
  std::lock_guard lock(mutex_);
  if (!CarrierUp()) return;
  const uint8_t* bytes = &value;
  size_t count = 1;
  if (utf8_) {
    encoded_.clear();
    AppendCp437AsUtf8(value, encoded_);
    bytes = reinterpret_cast<const uint8_t*>(encoded_.data());
    count = encoded_.size();
  }
  if (telnet_) {
    telnet_->Encode(bytes, count, out_);
  } else {
    out_.append(reinterpret_cast<const char*>(bytes), count);
  }
  if (Pending() >= kWriteAt) WriteSome();
}

void LineEndpoint::RefreshModem() {
  if (!modemLines_ || atEnd_) return;
  double now = Now();
  if (now - modemCheckedAt_ < kModemCheckSeconds) return;
  modemCheckedAt_ = now;
  int bits = 0;
  if (ioctl(ttyFd_, TIOCMGET, &bits) != 0) {
    if (errno == EIO) Lost();  // the port hung up
    return;
  }
  modem_ = ModemFromPort(bits, current_.c_cflag);
  if (!modem_.dcd) Lost();
}

ModemLines LineEndpoint::Modem() {
  std::lock_guard lock(mutex_);
  RefreshModem();
  ModemLines lines = modem_;
  if (!CarrierUp()) {
    lines.dcd = false;
    dropSeen_.store(true, std::memory_order_release);
  }
  return lines;
}

void LineEndpoint::ControlChanged(bool dtr, bool rts) {
  std::lock_guard lock(mutex_);
  if (!options_.device || !modemLines_ || restored_) return;  // a socket or a pty has no such pins
  // DTR going low hangs up the modem; its DCD then drops and ends the call.
  if (dtr != dtr_) {
    int bit = TIOCM_DTR;
    ioctl(ttyFd_, dtr ? TIOCMBIS : TIOCMBIC, &bit);
  }
  // With hardware flow control the port drives RTS itself.
  if (rts != rts_ && !(current_.c_cflag & CRTSCTS)) {
    int bit = TIOCM_RTS;
    ioctl(ttyFd_, rts ? TIOCMBIS : TIOCMBIC, &bit);
  }
  dtr_ = dtr;
  rts_ = rts;
}

void LineEndpoint::FormatChanged(uint16_t divisor, uint8_t lcr) {
  std::lock_guard lock(mutex_);
  if (!options_.device || !tty_ || restored_) return;
  termios t = current_;
  UartFormatToTermios(divisor, lcr, t);
  if (tcsetattr(ttyFd_, TCSANOW, &t) == 0) current_ = t;
  bool breakOn = lcr & kLcrBreak;
  if (breakOn != breakOn_) {
    ioctl(ttyFd_, breakOn ? TIOCSBRK : TIOCCBRK);
    breakOn_ = breakOn;
  }
}

uint16_t LineEndpoint::InitialDivisor() {
  std::lock_guard lock(mutex_);
  if (!haveTermios_) return 3;
  uint32_t bps = SpeedBps(cfgetospeed(&savedTermios_));
  if (bps == 0) return 3;
  return uint16_t(std::clamp<uint32_t>((kUartClock + bps / 2) / bps, 1, 0xFFFF));
}

int LineEndpoint::PollDescriptor() {
  std::lock_guard lock(mutex_);
  readArmed_ = true;
  if (Pending() > 0) WriteSome();
  // Nothing more will come: no descriptor to wait on, so a closed socket
  // that is always readable cannot keep the machine thread spinning.
  if (atEnd_ || !CarrierUp()) return -1;
  // Output held back on a descriptor of its own: wait until it takes more.
  if (!oneObject_ && Pending() + kMaxEncoded > kOutCapacity) return outFd_;
  return inFd_;
}

void LineEndpoint::Flush(double seconds) {
  std::lock_guard lock(mutex_);
  if (restored_) return;
  WriteSome();
  double deadline = Now() + seconds;
  while (Pending() > 0 && CarrierUp()) {
    double left = deadline - Now();
    if (left <= 0) break;
    pollfd p{outFd_, POLLOUT, 0};
    poll(&p, 1, int(std::ceil(left * 1000)));
    WriteSome();
  }
}

void LineEndpoint::Restore() {
  std::lock_guard lock(mutex_);
  if (restored_) return;
  // From here on the descriptors may be closed and their numbers reused:
  // the line is at its end and touches them no more.
  restored_ = true;
  Lost();
  if (breakOn_) ioctl(ttyFd_, TIOCCBRK);
  if (haveTermios_) tcsetattr(ttyFd_, TCSANOW, &savedTermios_);
  if (savedInFlags_ >= 0) fcntl(inFd_, F_SETFL, savedInFlags_);
  if (savedOutFlags_ >= 0) fcntl(outFd_, F_SETFL, savedOutFlags_);
  if (signalSlot_ >= 0) gSlots[signalSlot_].used.store(false);
  if (options_.ownsFds) {
    close(inFd_);
    if (outFd_ != inFd_) close(outFd_);
  }
}

std::string LineEndpoint::TerminalType() {
  std::lock_guard lock(mutex_);
  return telnet_ ? telnet_->TerminalType() : "";
}

int LineEndpoint::Columns() {
  std::lock_guard lock(mutex_);
  return telnet_ ? telnet_->Columns() : 0;
}

int LineEndpoint::Rows() {
  std::lock_guard lock(mutex_);
  return telnet_ ? telnet_->Rows() : 0;
}

void LinesRestoreFromSignal() {
  for (RestoreSlot& slot : gSlots) {
    if (!slot.used.load()) continue;
    if (slot.haveModes) tcsetattr(slot.ttyFd, TCSANOW, &slot.modes);
    if (slot.inFlags >= 0) fcntl(slot.inFd, F_SETFL, slot.inFlags);
    if (slot.outFlags >= 0) fcntl(slot.outFd, F_SETFL, slot.outFlags);
  }
}

// ---------------------------------------------------------------------------
// Opening.

namespace {

std::string AddressText(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + port;
}

int ConnectWithin(const addrinfo* a, LineOpening& opening, std::string& why) {
  double seconds = opening.connectSeconds;
  int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      why = std::strerror(errno);
      close(fd);
      return -1;
    }
    double deadline = Now() + seconds;
    int ready = 0;
    for (;;) {
      double left = deadline - Now();
      if (left <= 0) break;
      pollfd p[2] = {{fd, POLLOUT, 0}, {opening.stopFd, POLLIN, 0}};
      ready = poll(p, opening.stopFd >= 0 ? 2 : 1, int(std::ceil(left * 1000)));
      if (ready > 0 && opening.stopFd >= 0 && (p[1].revents & POLLIN)) {
        opening.hungUp = true;
        close(fd);
        return -1;
      }
      if (ready >= 0 || errno != EINTR) break;
    }
    if (ready <= 0) {
      char text[64];
      std::snprintf(text, sizeof text, "no answer within %g seconds", seconds);
      why = text;
      close(fd);
      return -1;
    }
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      why = std::strerror(error);
      close(fd);
      return -1;
    }
  }
  return fd;
}

int OpenTcp(const LineSetting& s, LineOpening& opening, std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(s.host.c_str(), s.port.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot find " + s.host + ": " + gai_strerror(rc);
    return -1;
  }
  std::string why = "no address";
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0 && !opening.hungUp; a = a->ai_next) fd = ConnectWithin(a, opening, why);
  freeaddrinfo(found);
  if (fd < 0) error = "cannot connect to " + s.host + " port " + s.port + ": " + why;
  return fd;
}

int Listen(const LineSetting& s, LineOpening& opening, std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(s.host.empty() ? nullptr : s.host.c_str(), s.port.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot find " + s.host + ": " + gai_strerror(rc);
    return -1;
  }
  int listener = -1;
  std::string why = "no address";
  for (addrinfo* a = found; a && listener < 0; a = a->ai_next) {
    listener = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (listener < 0) {
      why = std::strerror(errno);
      continue;
    }
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, a->ai_addr, a->ai_addrlen) != 0 || listen(listener, 1) != 0) {
      why = std::strerror(errno);
      close(listener);
      listener = -1;
    }
  }
  freeaddrinfo(found);
  if (listener < 0) {
    error = "cannot listen on port " + s.port + ": " + why;
    return -1;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  if (opening.announce)
    opening.announce("waiting for a caller on " + AddressText(reinterpret_cast<sockaddr*>(&address), length));

  int caller = -1;
  while (caller < 0) {
    pollfd p[2] = {{listener, POLLIN, 0}, {opening.stopFd, POLLIN, 0}};
    int ready = poll(p, opening.stopFd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno != EINTR) {
      error = std::string("waiting for a caller: ") + std::strerror(errno);
      break;
    }
    if (opening.stopFd >= 0 && (p[1].revents & POLLIN)) {
      opening.hungUp = true;
      break;
    }
    if (ready > 0 && (p[0].revents & POLLIN)) caller = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  close(listener);  // one caller only
  return caller;
}

}  // namespace

std::unique_ptr<LineEndpoint> OpenLine(const LineSetting& s, LineOpening& opening, std::string& error) {
  LineEndpoint::Options options;
  options.telnet = s.telnet;
  options.utf8 = s.utf8;
  switch (s.kind) {
    case LineSetting::Stdio: {
      if (fcntl(0, F_GETFL) < 0 || fcntl(1, F_GETFL) < 0) {
        error = "standard input or output is not open";
        return nullptr;
      }
      // One descriptor for both ways where stdin is the caller's pty or
      // socket opened for reading and writing.
      int outFd = (fcntl(0, F_GETFL) & O_ACCMODE) == O_RDWR && SameObject(0, 1) ? 0 : 1;
      return std::make_unique<LineEndpoint>(0, outFd, options);
    }
    case LineSetting::Fd: {
      int fd = s.fd;
      struct stat st;
      if (fcntl(fd, F_GETFD) < 0 || fstat(fd, &st) != 0) {
        error = "descriptor " + std::to_string(fd) + " is not open";
        return nullptr;
      }
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      bool connected = S_ISSOCK(st.st_mode) && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
      if (!connected && !isatty(fd)) {
        error = "descriptor " + std::to_string(fd) + " is not a connected socket or a terminal";
        return nullptr;
      }
      // The sysop's shell and other children get no copy of the caller.
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      return std::make_unique<LineEndpoint>(fd, fd, options);
    }
    case LineSetting::Tcp: {
      int fd = OpenTcp(s, opening, error);
      if (fd < 0) return nullptr;
      options.ownsFds = true;
      return std::make_unique<LineEndpoint>(fd, fd, options);
    }
    case LineSetting::Listen: {
      int fd = Listen(s, opening, error);
      if (fd < 0) return nullptr;
      options.ownsFds = true;
      return std::make_unique<LineEndpoint>(fd, fd, options);
    }
    case LineSetting::Device: {
      int fd = open(s.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        error = "cannot open " + s.path + ": " + std::strerror(errno);
        return nullptr;
      }
      if (!isatty(fd)) {
        close(fd);
        error = s.path + " is not a serial device or terminal";
        return nullptr;
      }
      options.ownsFds = true;
      options.device = true;
      return std::make_unique<LineEndpoint>(fd, fd, options);
    }
  }
  error = "unknown line";
  return nullptr;
}
