/*
 * Keeps both directions of a pretend serial line in memory, for the UART on one side and the test
 * on the other. Each method takes the same mutex, and the getters return copies, so a result stays
 * valid while the other thread goes on.
 */
#include "tests/support/fake_line.h"

void FakeLine::Feed(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
}

size_t FakeLine::Waiting() {
  std::lock_guard lock(mutex_);
  return incoming_.size();
}

std::string FakeLine::Sent() {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::string FakeLine::TakeSent() {
  std::lock_guard lock(mutex_);
  std::string out;
  // Copying and emptying happen under one lock, so a byte sent meanwhile is neither lost nor
  // returned twice.
  out.swap(sent_);
  return out;
}

void FakeLine::SetTransmitCapacity(size_t bytes) {
  std::lock_guard lock(mutex_);
  capacity_ = bytes;
}

void FakeLine::SetEcho(bool on) {
  std::lock_guard lock(mutex_);
  echo_ = on;
}

void FakeLine::SetModem(const ModemLines& lines) {
  std::lock_guard lock(mutex_);
  modem_ = lines;
}

std::vector<FakeLine::Control> FakeLine::Controls() {
  std::lock_guard lock(mutex_);
  return controls_;
}

std::vector<FakeLine::Format> FakeLine::Formats() {
  std::lock_guard lock(mutex_);
  return formats_;
}

bool FakeLine::ReceiveReady() {
  std::lock_guard lock(mutex_);
  return !incoming_.empty();
}

uint8_t FakeLine::ReceiveByte() {
  std::lock_guard lock(mutex_);
  // An empty line also yields 0, the same as a real zero byte; ReceiveReady tells them apart.
  if (incoming_.empty()) return 0;
  const uint8_t value = incoming_.front();
  incoming_.pop_front();
  return value;
}

void FakeLine::SetBuffered(bool on) {
  std::lock_guard lock(mutex_);
  buffered_ = on;
}

bool FakeLine::Buffered() {
  std::lock_guard lock(mutex_);
  return buffered_;
}

bool FakeLine::TransmitReady() {
  std::lock_guard lock(mutex_);
  // Echoed bytes never enter sent_, so the limit applies to incoming_ then. With a capacity of 4,
  // three held bytes leave the line ready and four do not.
  return (echo_ ? incoming_.size() : sent_.size()) < capacity_;
}

void FakeLine::TransmitByte(uint8_t value) {
  std::lock_guard lock(mutex_);
  if (echo_) {
    incoming_.push_back(value);
  } else {
    sent_.push_back(static_cast<char>(value));
  }
}

ModemLines FakeLine::Modem() {
  std::lock_guard lock(mutex_);
  return modem_;
}

void FakeLine::ControlChanged(bool dtr, bool rts) {
  std::lock_guard lock(mutex_);
  controls_.push_back({dtr, rts});
}

void FakeLine::FormatChanged(uint16_t divisor, uint8_t lcr) {
  std::lock_guard lock(mutex_);
  formats_.push_back({divisor, lcr});
}
