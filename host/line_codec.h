// What a caller's line does to the bytes between the UART and the wire:
// the telnet protocol (through libtelnet) and UTF-8 for callers whose
// terminal does not speak code page 437. Both are plain byte transforms with
// state, so a sequence split across two reads or two writes comes out whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct telnet_t;
union telnet_event_t;

// The server side of a telnet session. We echo and go character at a time
// (WILL ECHO, WILL SGA), pass 8-bit data both ways (BINARY), and ask for the
// caller's window size (NAWS) and terminal type (TTYPE), which are kept for
// later use. Every other option is refused, and a caller's start of
// compression (COMPRESS2), which libtelnet would act on unasked, never
// reaches it as one. Data bytes 255 are doubled on
// the way out and undoubled on the way in; the caller's CR NUL and CR LF,
// the two ways a telnet client sends its Enter key, both come in as one CR.
class TelnetCodec {
 public:
  TelnetCodec();
  ~TelnetCodec();
  TelnetCodec(const TelnetCodec&) = delete;
  TelnetCodec& operator=(const TelnetCodec&) = delete;

  // The opening negotiation, to go out before anything else.
  void Start(std::string& wire);

  // Bytes from the wire: the caller's data goes to data, our answers to the
  // caller's negotiation go to wire.
  void Decode(const uint8_t* bytes, size_t count, std::string& data, std::string& wire);

  // The door's bytes, escaped for the wire.
  void Encode(const uint8_t* bytes, size_t count, std::string& wire);

  // What the caller's client told us; empty or 0 until it has.
  const std::string& TerminalType() const { return terminalType_; }
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }

 private:
  static void OnEvent(telnet_t* telnet, telnet_event_t* event, void* self);
  void DataIn(const char* bytes, size_t count);
  const uint8_t* WithoutCompressStart(const uint8_t* bytes, size_t count);
  void Receive(const uint8_t* bytes, size_t count);  // to libtelnet, never inflating

  // Where the caller's stream stands between telnet commands, as libtelnet
  // sees it outside its recovery from a broken subnegotiation: enough to
  // know the byte that names a subnegotiation's option.
  enum class Command : uint8_t { Data, AfterIac, NegotiationOption, SubnegotiationOption };
  Command command_ = Command::Data;
  std::string filtered_;         // the input with a COMPRESS2 start made harmless

  telnet_t* telnet_ = nullptr;
  std::string* data_ = nullptr;  // where Decode's events put their output
  std::string* wire_ = nullptr;
  bool afterCr_ = false;         // the last data byte in was a CR
  bool afterIacByte_ = false;    // the last byte in was a 255
  bool inflating_ = false;       // libtelnet began inflating: it is begun afresh
  std::string terminalType_;
  int columns_ = 0, rows_ = 0;
};

// Code page 437 out as UTF-8: the glyphs the console shows for 80h-FFh. The
// control codes and ASCII (00h-7Fh) go unchanged, since on a line they are
// the door's CR, LF, ESC sequences and bell, not the pictures a PC screen
// draws for them.
void AppendCp437AsUtf8(uint8_t code, std::string& wire);

// UTF-8 in as code page 437. ASCII and control codes come in as themselves;
// any other character becomes the code page 437 byte (80h-FFh) that shows it,
// and a character with none, or a malformed sequence, becomes "?". A glyph
// that code page 437 draws for a control code (the smiling face, the note)
// is "?" too: a caller typing it must not send the door a control key.
class Utf8Decoder {
 public:
  void Feed(uint8_t byte, std::string& data);

 private:
  void Finish(std::string& data);
  uint32_t codePoint_ = 0;
  uint32_t minimum_ = 0;  // the smallest code point this length may carry
  int needed_ = 0;        // continuation bytes still to come
};
