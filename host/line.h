// The caller's line: what QUILLPOST_COM1 .. QUILLPOST_COM4 wire to the UART
// of that COM port.
//
//   stdio                standard input and output (a board that starts native
//                        doors with redirected I/O, often on a pty)
//   fd:N                 an inherited, connected socket or terminal
//   tcp:HOST:PORT        a door server the board runs, connected to at start
//   listen:[HOST:]PORT   one caller who connects here (standalone use, tests)
//   /dev/...             a serial device or a pseudo-terminal, through termios
//
// with the suffixes ,telnet or ,raw (telnet on the line or not; listen:
// defaults to telnet, the others to raw) and ,utf8 (the caller's terminal
// speaks UTF-8).
//
// The line never drops a byte: what comes in waits in a buffer until the UART
// takes it, and the UART sends only while the output buffer has room. The
// buffer is written without blocking as it fills, whenever the machine thread
// is about to wait (it asks PollDescriptor first), and at the end; after a
// write that found no room, only once the machine has seen the descriptor
// writable. The line is the caller's modem with hardware flow control: while
// the UART's RTS is low, and while the output buffer is full, it reads
// nothing more, and the caller's bytes wait in the socket or the tty.
//
// Carrier (DCD) drops for good on every sign that the caller is gone: end of
// file, a reset or broken connection, EIO on a pty whose other side closed, a
// tty's DCD going low, or DropCarrier (the board's hang-up signal). After
// that, bytes the door still sends go nowhere, as into a UART whose modem has
// hung up.
#pragma once

#include <termios.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/line_codec.h"
#include "host/line_setting.h"
#include "host/line_termios.h"
#include "machine/host_interfaces.h"

class LineEndpoint : public HostLine {
 public:
  // The output buffer: the UART may send while this much is free. A byte can
  // grow to three on the wire (UTF-8) or two (a doubled IAC). Our answers to
  // the caller's telnet negotiation go into it too, and while it is full the
  // line reads nothing more from the caller: a caller who never reads costs
  // at most this and what one read's answers add.
  static constexpr size_t kOutCapacity = 64 * 1024;
  static constexpr size_t kMaxEncodedByte = 4;

  struct Options {
    bool ownsFds = false;  // close the descriptors at the end
    bool telnet = false;
    bool utf8 = false;
    bool device = false;   // a serial device: speed, format and DTR/RTS follow the UART
  };
  // A line on descriptors that are already open; inFd and outFd may be the
  // same. A terminal is set raw for the visit (no echo, no 8th-bit
  // stripping, no CR/LF translation either way, no signals from keys), the
  // descriptors non-blocking; Restore puts both back.
  LineEndpoint(int inFd, int outFd, const Options& options);
  ~LineEndpoint() override;
  LineEndpoint(const LineEndpoint&) = delete;
  LineEndpoint& operator=(const LineEndpoint&) = delete;

  // HostLine.
  bool ReceiveReady() override;
  uint8_t ReceiveByte() override;
  bool TransmitReady() override;
  void TransmitByte(uint8_t value) override;
  bool Buffered() override { return true; }
  TransmitStage* Stage() override { return &stage_; }
  bool TransmitIfReady(uint8_t value) override;
  void WriteOut() override;
  ModemLines Modem() override;
  void ControlChanged(bool dtr, bool rts) override;
  void FormatChanged(uint16_t divisor, uint8_t lcr) override;
  uint16_t InitialDivisor() override;
  int PollDescriptor() override;
  bool InputHeld() override;
  bool OutputHeld() override;
  void DescriptorWritable() override;
  bool Ended() override;

  // The board hung up (SIGHUP or SIGTERM): carrier down for good. Safe from
  // any thread.
  void DropCarrier();
  bool CarrierUp() const { return carrier_.load(std::memory_order_acquire); }
  // Modem() has told the UART that carrier is down.
  bool DropSeen() const { return dropSeen_.load(std::memory_order_acquire); }

  // Writes what is still buffered, waiting up to seconds for the caller to
  // take it (none once carrier is down).
  void Flush(double seconds);
  // Puts the terminal's modes and the descriptor's flags back as found and
  // closes what the line owns. Safe to call twice.
  void Restore();

  // What a telnet client told us of itself; empty or 0 when not known.
  std::string TerminalType();
  int Columns();
  int Rows();

  bool IsTerminal() const { return tty_; }

 private:
  void ReadSome();         // under mutex_
  void WriteSome();        // under mutex_
  void Lost();             // under mutex_: the caller is gone
  size_t Pending() const { return out_.size() - outPos_; }
  bool OutputFull() const { return Pending() + kMaxEncodedByte > kOutCapacity; }
  bool InputHeldLocked() const { return receiveHeld_ || OutputFull(); }
  void RefreshModem();     // under mutex_
  bool TransmitReadyLocked();           // under mutex_
  void TransmitByteLocked(uint8_t value);  // under mutex_
  void AppendEncoded(uint8_t value);       // under mutex_
  void DrainStage();                       // under mutex_

  std::mutex mutex_;
  int inFd_, outFd_;
  Options options_;
  bool oneObject_ = false;   // inFd_ and outFd_ reach the same file (one poll tells both ways)
  bool socket_ = false;    // send/recv without blocking, no flag changes needed
  bool tty_ = false;       // inFd_ (or outFd_) is a terminal
  int ttyFd_ = -1;
  bool modemLines_ = false;  // a tty that reports DCD and CTS (not a pty)
  termios savedTermios_{};
  bool haveTermios_ = false;
  termios current_{};
  int savedInFlags_ = -1, savedOutFlags_ = -1;
  bool restored_ = false;
  int signalSlot_ = -1;

  std::unique_ptr<TelnetCodec> telnet_;
  std::unique_ptr<Utf8Decoder> utf8_;

  std::string in_;         // decoded bytes for the UART
  size_t inPos_ = 0;
  std::string raw_;        // scratch for bytes in before decoding
  std::string out_;        // encoded bytes for the wire
  size_t outPos_ = 0;
  bool atEnd_ = false;     // no more input: end of file or an error
  bool readArmed_ = true;  // a read may find something (see ReadSome)
  int looksSinceRead_ = 0;
  bool writeBlocked_ = false;  // the descriptor took nothing last time: wait for room
  int looksSinceWrite_ = 0;
  bool receiveHeld_ = false;   // the UART's RTS is low: the caller's bytes wait

  ModemLines modem_{.dcd = true, .cts = true, .dsr = true, .ri = false};
  double modemCheckedAt_ = -1;
  bool dtr_ = true, rts_ = true;
  bool breakOn_ = false;
  std::string encoded_;    // scratch for one byte on its way out

  std::atomic<bool> carrier_{true};
  std::atomic<bool> dropSeen_{false};

  // Bytes the UART shifted out that are not yet encoded into out_, so a
  // byte out costs no lock while the output buffer has room. stage_.closed
  // mirrors OutputFull(); it may be a little late, which lets the stage's
  // bytes at most past the buffer's capacity.
  TransmitStage stage_;
};

// Opens what the setting names. listen: waits for its one caller: announce
// gets the line to show while it waits ("waiting for a caller on ..."). That
// wait, and tcp:'s for its connection, end early with hungUp set when stopFd
// becomes readable (the hang-up signal's descriptor; -1 for none). On failure
// returns nullptr with one line in error.
struct LineOpening {
  std::function<void(const std::string&)> announce;
  int stopFd = -1;
  double connectSeconds = 5;  // tcp: gives up after this long
  bool hungUp = false;
};
std::unique_ptr<LineEndpoint> OpenLine(const LineSetting& setting, LineOpening& opening, std::string& error);

// Async-signal-safe: puts back the terminal modes and descriptor flags of
// every line, for a signal that ends the program.
void LinesRestoreFromSignal();
