// The caller's line on a Unix descriptor while it runs: bytes in through
// the decoders, bytes out through the encoders and the output buffer, the
// modem lines, and putting the descriptors back at the end.

#include "host/line.h"

#include <fcntl.h>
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
#include <cmath>

#include "host/line_internal.h"

using namespace line_internal;

double line_internal::Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

bool line_internal::SameObject(int a, int b) {
  if (a == b) return true;
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

constexpr size_t kOutCapacity = LineEndpoint::kOutCapacity;
// Output is written as soon as this much is waiting, and in any case before
// the machine thread waits (PollDescriptor) and when the program idles. Each
// write costs the kernel a segment and, on loopback, the reader's wake-up:
// a long display writes 16 KiB at a time.
constexpr size_t kWriteAt = 16384;
constexpr size_t kReadChunk = 4096;
// Without the machine's word that a descriptor may be readable or writable
// again (a test driving the line by hand), a read or write is tried again
// after this many looks.
constexpr int kRetryLooks = 256;
// A serial port's modem lines are asked at most this often.
constexpr double kModemCheckSeconds = 0.05;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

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
  if (atEnd_ || !CarrierUp() || InputHeldLocked()) return;
  // After a read that found nothing, the next waits for the machine's poll
  // (PollDescriptor) instead of costing a system call on every look.
  if (!readArmed_ && ++looksSinceRead_ < kRetryLooks) return;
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
    DrainStage();  // the bytes sent before this read go before its answers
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
  DrainStage();
  // A descriptor that took nothing is tried again when the machine has seen
  // it writable, not on every look: a caller who stopped reading costs no
  // system call per tick.
  if (writeBlocked_ && ++looksSinceWrite_ < kRetryLooks) return;
  writeBlocked_ = false;
  looksSinceWrite_ = 0;
  while (Pending() > 0) {
    const char* data = out_.data() + outPos_;
    ssize_t n = socket_ ? send(outFd_, data, Pending(), MSG_DONTWAIT | MSG_NOSIGNAL)
                        : write(outFd_, data, Pending());
    if (n > 0) {
      outPos_ += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WouldBlock(errno)) {
      writeBlocked_ = true;
      break;
    }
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
  stage_.closed.store(OutputFull(), std::memory_order_relaxed);
}

void LineEndpoint::WriteOut() {
  std::lock_guard lock(mutex_);
  DrainStage();
  if (Pending() > 0) WriteSome();
}

bool LineEndpoint::ReceiveReady() {
  std::lock_guard lock(mutex_);
  // RTS low: the modem holds the caller's bytes back, these included.
  if (receiveHeld_) return false;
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
  return TransmitReadyLocked();
}

void LineEndpoint::TransmitByte(uint8_t value) {
  std::lock_guard lock(mutex_);
  TransmitByteLocked(value);
}

// The UART's side: into the stage while the output buffer has room and the
// stage has a place; otherwise the stage is drained under the mutex first,
// so the bytes keep their order.
bool LineEndpoint::TransmitIfReady(uint8_t value) {
  if (stage_.TryPut(value)) return true;
  std::lock_guard lock(mutex_);
  if (!TransmitReadyLocked()) return false;
  TransmitByteLocked(value);
  return true;
}

bool LineEndpoint::TransmitReadyLocked() {
  DrainStage();
  // With the caller gone the byte goes out into nothing, as from a UART.
  if (!CarrierUp()) return true;
  if (!OutputFull()) return true;
  WriteSome();
  return !OutputFull() || !CarrierUp();
}

// Encodes what the stage holds into out_, or drops it with the caller gone.
// Its callers write out_ as it fills.
void LineEndpoint::DrainStage() {
  constexpr size_t kStageSize = TransmitStage::kSize;
  const size_t head = stage_.head.load(std::memory_order_acquire);
  size_t tail = stage_.tail.load(std::memory_order_relaxed);
  if (head == tail) return;
  if (CarrierUp()) {
    if (utf8_) {
      for (; tail != head; ++tail) AppendEncoded(stage_.bytes[tail % kStageSize]);
    }
    // Without UTF-8 a byte is its own code: the stage goes over in at most
    // two runs (it wraps around once).
    while (tail != head) {
      const size_t at = tail % kStageSize, run = std::min(head - tail, kStageSize - at);
      if (telnet_) {
        telnet_->Encode(stage_.bytes + at, run, out_);
      } else {
        out_.append(reinterpret_cast<const char*>(stage_.bytes + at), run);
      }
      tail += run;
    }
  }
  stage_.tail.store(head, std::memory_order_release);
  stage_.closed.store(OutputFull(), std::memory_order_relaxed);
}

void LineEndpoint::TransmitByteLocked(uint8_t value) {
  DrainStage();
  if (!CarrierUp()) return;
  AppendEncoded(value);
  stage_.closed.store(OutputFull(), std::memory_order_relaxed);
  if (Pending() >= kWriteAt) WriteSome();
}

void LineEndpoint::AppendEncoded(uint8_t value) {
  if (!utf8_ && !telnet_) {
    out_.push_back(static_cast<char>(value));
    return;
  }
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
  // Every line honours RTS as a modem with hardware flow control does:
  // while it is low nothing more is read, and the caller's bytes wait in the
  // socket's buffer (then TCP's own flow control) or the tty's.
  receiveHeld_ = !rts;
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
  DrainStage();
  if (Pending() > 0) WriteSome();
  // Nothing more will come: no descriptor to wait on, so a closed socket
  // that is always readable cannot keep the machine thread spinning.
  if (atEnd_ || !CarrierUp()) return -1;
  // Output held back on a descriptor of its own: wait until it takes more.
  if (!oneObject_ && (OutputFull() || (writeBlocked_ && Pending() > 0))) return outFd_;
  return inFd_;
}

bool LineEndpoint::InputHeld() {
  std::lock_guard lock(mutex_);
  return InputHeldLocked();
}

bool LineEndpoint::OutputHeld() {
  std::lock_guard lock(mutex_);
  return writeBlocked_ && Pending() > 0 && CarrierUp();
}

void LineEndpoint::DescriptorWritable() {
  std::lock_guard lock(mutex_);
  writeBlocked_ = false;
  looksSinceWrite_ = 0;
}

bool LineEndpoint::Ended() {
  std::lock_guard lock(mutex_);
  return atEnd_ || !CarrierUp();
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
    if (poll(&p, 1, int(std::ceil(left * 1000))) > 0) writeBlocked_ = false;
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
