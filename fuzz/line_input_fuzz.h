// What the caller's line promises for any bytes a caller sends, through the
// telnet decoding and, on a ,utf8 line, the UTF-8 decoding that hand the
// caller's bytes to the UART:
//   - the same data, the same answers and the same window size and terminal
//     type however the bytes are split between reads;
//   - no control code comes out that the caller did not send (each comes out
//     no more often than it went in), and no more data than went in;
//   - answers to the caller's negotiation grow at most in step with it;
//   - what the door sends decodes back, at a client, to the door's bytes.
// The fuzz target stops on a broken promise; a unit test replays every input
// a run ever stopped on, and the seeds.
//
// The input: its first byte chooses the line (bit 0 telnet, bit 1 UTF-8), its
// second seeds where the bytes are cut; the rest is what the caller sends,
// and also what the door sends for the round trip.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// After <cstddef>: libtelnet's header uses size_t without including it.
#include <libtelnet.h>

#include "host/line_codec.h"

struct LineInputResult {
  std::string data, wire, terminalType;
  int columns = 0, rows = 0;
};

// The caller's bytes through the line's decoding, fed in pieces whose ends
// are the cuts (ascending offsets).
inline LineInputResult DecodeCallerBytes(bool telnet, bool utf8, const std::string& bytes,
                                         const std::vector<size_t>& cuts) {
  LineInputResult r;
  std::unique_ptr<TelnetCodec> codec = telnet ? std::make_unique<TelnetCodec>() : nullptr;
  Utf8Decoder decoder;
  std::string ignored;
  if (codec) codec->Start(ignored);
  size_t from = 0;
  auto feed = [&](size_t to) {
    std::string raw;
    const uint8_t* piece = reinterpret_cast<const uint8_t*>(bytes.data() + from);
    if (codec) {
      codec->Decode(piece, to - from, raw, r.wire);
    } else {
      raw.assign(reinterpret_cast<const char*>(piece), to - from);
    }
    if (utf8) {
      for (char c : raw) decoder.Feed(static_cast<uint8_t>(c), r.data);
    } else {
      r.data += raw;
    }
    from = to;
  };
  for (size_t cut : cuts) feed(cut);
  feed(bytes.size());
  if (codec) {
    r.terminalType = codec->TerminalType();
    r.columns = codec->Columns();
    r.rows = codec->Rows();
  }
  return r;
}

// The door's bytes as the line sends them, and as a telnet client (libtelnet
// with nothing negotiated) and a UTF-8 terminal read them again.
inline std::string DoorBytesAtTheClient(bool telnet, bool utf8, const std::string& door) {
  std::string wire;
  TelnetCodec codec;
  for (char c : door) {
    std::string one;
    if (utf8) {
      AppendCp437AsUtf8(static_cast<uint8_t>(c), one);
    } else {
      one.assign(1, c);
    }
    if (telnet) {
      codec.Encode(reinterpret_cast<const uint8_t*>(one.data()), one.size(), wire);
    } else {
      wire += one;
    }
  }
  std::string received = wire;
  if (telnet) {
    received.clear();
    auto onEvent = [](telnet_t*, telnet_event_t* event, void* out) {
      if (event->type == TELNET_EV_DATA)
        static_cast<std::string*>(out)->append(event->data.buffer, event->data.size);
    };
    telnet_t* client = telnet_init(nullptr, onEvent, 0, &received);
    telnet_recv(client, wire.data(), wire.size());
    telnet_free(client);
  }
  if (!utf8) return received;
  std::string back;
  Utf8Decoder decoder;
  for (char c : received) decoder.Feed(static_cast<uint8_t>(c), back);
  return back;
}

inline bool IsControl(uint8_t b) { return b < 0x20 || b == 0x7F; }

// The promise the input breaks, or nullptr when it keeps every one.
inline const char* BrokenLineInputPromise(const std::string& input) {
  if (input.size() < 2) return nullptr;
  const bool telnet = input[0] & 1, utf8 = input[0] & 2;
  uint32_t seed = static_cast<uint8_t>(input[1]) + 1u;
  const std::string bytes = input.substr(2);

  const LineInputResult whole = DecodeCallerBytes(telnet, utf8, bytes, {});
  std::vector<size_t> everyByte, seeded;
  for (size_t i = 1; i < bytes.size(); ++i) everyByte.push_back(i);
  for (size_t at = 0;;) {
    seed = seed * 1103515245u + 12345u;
    at += 1 + (seed >> 16) % 7;
    if (at >= bytes.size()) break;
    seeded.push_back(at);
  }
  for (const std::vector<size_t>* cuts : {&everyByte, &seeded}) {
    const LineInputResult split = DecodeCallerBytes(telnet, utf8, bytes, *cuts);
    if (split.data != whole.data) return "data that depends on how the input is split";
    if (split.wire != whole.wire) return "answers that depend on how the input is split";
    if (split.terminalType != whole.terminalType || split.columns != whole.columns || split.rows != whole.rows)
      return "a window size or terminal type that depends on how the input is split";
  }

  std::array<size_t, 256> sent{}, decoded{};
  for (char c : bytes) ++sent[static_cast<uint8_t>(c)];
  for (char c : whole.data) ++decoded[static_cast<uint8_t>(c)];
  for (int b = 0; b < 256; ++b)
    if (IsControl(static_cast<uint8_t>(b)) && decoded[b] > sent[b]) return "a control code the caller did not send";
  if (whole.data.size() > bytes.size()) return "more data out than the caller sent";
  if (whole.wire.size() > 4 * bytes.size() + 64) return "answers that grow faster than the caller's negotiation";

  if (DoorBytesAtTheClient(telnet, utf8, bytes) != bytes) return "door bytes that do not decode back";
  return nullptr;
}
