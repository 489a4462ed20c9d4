// Telnet and UTF-8 on a caller's line.

#include "host/line_codec.h"

#include <libtelnet.h>

#include <cstring>

#include "machine/cp437.h"

namespace {

// What we do (us) and what we ask the client to do (him). libtelnet answers
// the client's requests from this table and refuses everything else.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

constexpr uint8_t kCr = '\r';
// An option number nobody has: a caller's COMPRESS2 subnegotiation is handed
// to libtelnet under it, and libtelnet ignores it like any other.
constexpr uint8_t kInertOption = 200;
constexpr uint8_t kLf = '\n';

}  // namespace

TelnetCodec::TelnetCodec() { telnet_ = telnet_init(kOptions, OnEvent, 0, this); }

TelnetCodec::~TelnetCodec() {
  if (telnet_) telnet_free(telnet_);
}

void TelnetCodec::Start(std::string& wire) {
  wire_ = &wire;
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_NAWS);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_TTYPE);
  wire_ = nullptr;
}

// libtelnet built with zlib starts inflating the rest of the stream at
// IAC SB COMPRESS2 whether or not compression was agreed, so a caller could
// make a kilobyte into a gigabyte. The option byte of a plain IAC SB
// COMPRESS2 is changed before libtelnet sees it, so such a caller costs the
// session nothing. This follows libtelnet's commands only as far as data
// goes; the rarer starts that come out of its recovery from a broken
// subnegotiation are caught in Decode below.
const uint8_t* TelnetCodec::WithoutCompressStart(const uint8_t* bytes, size_t count) {
  const uint8_t* out = bytes;
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    switch (command_) {
      case Command::Data:
        if (b == TELNET_IAC) command_ = Command::AfterIac;
        break;
      case Command::AfterIac:
        if (b == TELNET_SB) {
          command_ = Command::SubnegotiationOption;
        } else if (b == TELNET_WILL || b == TELNET_WONT || b == TELNET_DO || b == TELNET_DONT) {
          command_ = Command::NegotiationOption;
        } else {
          command_ = Command::Data;  // IAC IAC (a data 255) or a command of its own
        }
        break;
      case Command::NegotiationOption:
        command_ = Command::Data;
        break;
      case Command::SubnegotiationOption:
        command_ = Command::Data;
        if (b != TELNET_TELOPT_COMPRESS2) break;
        if (out == bytes) {
          filtered_.assign(reinterpret_cast<const char*>(bytes), count);
          out = reinterpret_cast<const uint8_t*>(filtered_.data());
        }
        filtered_[i] = static_cast<char>(kInertOption);
        break;
    }
  }
  return out;
}

// libtelnet's recovery from a protocol error inside a subnegotiation (an IAC
// followed by neither SE nor IAC) goes its own way, and a COMPRESS2 start can
// come out of it that the filter above does not see. So libtelnet is fed in
// pieces that end at every byte after a 255, the only place a subnegotiation
// can end, and a session in which it started inflating all the same is
// begun afresh before it takes a byte of the rest.
void TelnetCodec::Decode(const uint8_t* bytes, size_t count, std::string& data, std::string& wire) {
  data_ = &data;
  wire_ = &wire;
  const uint8_t* safe = WithoutCompressStart(bytes, count);
  size_t from = 0;
  for (size_t i = 0; i < count; ++i) {
    const bool mayEnd = afterIacByte_;
    afterIacByte_ = safe[i] == TELNET_IAC;
    if (!mayEnd) continue;
    Receive(safe + from, i + 1 - from);
    from = i + 1;
  }
  if (from < count) Receive(safe + from, count - from);
  data_ = nullptr;
  wire_ = nullptr;
}

void TelnetCodec::Receive(const uint8_t* bytes, size_t count) {
  telnet_recv(telnet_, reinterpret_cast<const char*>(bytes), count);
  if (!inflating_) return;
  telnet_free(telnet_);
  telnet_ = telnet_init(kOptions, OnEvent, 0, this);
  inflating_ = false;
}

void TelnetCodec::Encode(const uint8_t* bytes, size_t count, std::string& wire) {
  wire_ = &wire;
  telnet_send(telnet_, reinterpret_cast<const char*>(bytes), count);
  wire_ = nullptr;
}

void TelnetCodec::DataIn(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    // The NUL or LF that a client sends after the CR of its Enter key.
    bool follower = afterCr_ && (b == 0 || b == kLf);
    afterCr_ = b == kCr;
    if (!follower) data_->push_back(static_cast<char>(b));
  }
}

void TelnetCodec::OnEvent(telnet_t* telnet, telnet_event_t* event, void* self) {
  auto& codec = *static_cast<TelnetCodec*>(self);
  switch (event->type) {
    case TELNET_EV_DATA:
      if (codec.data_) codec.DataIn(event->data.buffer, event->data.size);
      break;
    case TELNET_EV_SEND:
      if (codec.wire_) codec.wire_->append(event->data.buffer, event->data.size);
      break;
    case TELNET_EV_WILL:
      // The client offers its terminal type: ask for it.
      if (event->neg.telopt == TELNET_TELOPT_TTYPE) telnet_ttype_send(telnet);
      break;
    case TELNET_EV_TTYPE:
      if (event->ttype.cmd == TELNET_TTYPE_IS && event->ttype.name) codec.terminalType_ = event->ttype.name;
      break;
    case TELNET_EV_COMPRESS:
      if (event->compress.state == 1) codec.inflating_ = true;
      break;
    case TELNET_EV_SUBNEGOTIATION:
      if (event->sub.telopt == TELNET_TELOPT_NAWS && event->sub.size == 4) {
        auto b = reinterpret_cast<const uint8_t*>(event->sub.buffer);
        codec.columns_ = b[0] << 8 | b[1];
        codec.rows_ = b[2] << 8 | b[3];
      }
      break;
    default:
      // Commands (AYT, IP, NOP...), refusals, warnings: nothing for the door.
      // A protocol error resets libtelnet's parser, which then goes on.
      break;
  }
}

void AppendCp437AsUtf8(uint8_t code, std::string& wire) {
  if (code < 0x80) {
    wire.push_back(static_cast<char>(code));
    return;
  }
  AppendUtf8(Cp437ToUnicode(code), wire);
}

void Utf8Decoder::Finish(std::string& data) {
  uint32_t c = codePoint_;
  bool valid = c >= minimum_ && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
  int code = valid ? UnicodeToCp437(c) : -1;
  data.push_back(code >= 0x80 ? static_cast<char>(code) : '?');
}

void Utf8Decoder::Feed(uint8_t byte, std::string& data) {
  if (needed_ > 0) {
    if ((byte & 0xC0) == 0x80) {
      codePoint_ = codePoint_ << 6 | (byte & 0x3F);
      if (--needed_ == 0) Finish(data);
      return;
    }
    // The sequence broke off: one "?" for it, and this byte starts afresh.
    data.push_back('?');
    needed_ = 0;
  }
  if (byte < 0x80) {
    data.push_back(static_cast<char>(byte));
  } else if (byte >= 0xC2 && byte <= 0xDF) {
    codePoint_ = byte & 0x1F;
    minimum_ = 0x80;
    needed_ = 1;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    codePoint_ = byte & 0x0F;
    minimum_ = 0x800;
    needed_ = 2;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    codePoint_ = byte & 0x07;
    minimum_ = 0x10000;
    needed_ = 3;
  } else {
    data.push_back('?');  // a stray continuation byte, or one never used in UTF-8
  }
}
