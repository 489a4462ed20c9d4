// Terminal input to PC keys. A terminal sends bytes: plain characters,
// UTF-8 for characters beyond ASCII, and escape sequences for function and
// cursor keys (xterm, VT220, the Linux console and rxvt families). The PC's
// BIOS gives a character and the key's scan code; keys without a character
// (function keys, cursor keys, Alt combinations) come as character 0 with the
// scan code.
//
// The decoder is a total state machine: any byte sequence yields keys or
// nothing, never an error. Unknown sequences are swallowed whole, so no stray
// "[" or "~" reaches the door. A lone ESC is told from the start of a
// sequence by time: the reader calls KeyDecoderTimeout when no byte followed
// within the escape delay.
#pragma once

#include <cstdint>
#include <vector>

struct PcKey {
  uint8_t ascii = 0;
  uint8_t scan = 0;
  bool operator==(const PcKey&) const = default;
};

// Scan codes of the keys without a character (PC scan code set 1).
constexpr uint8_t kScanEsc = 1;
constexpr uint8_t kScanBackspace = 14;
constexpr uint8_t kScanEnter = 28;
constexpr uint8_t kScanF1 = 59;   // F1..F10 are 59..68
constexpr uint8_t kScanHome = 71;
constexpr uint8_t kScanUp = 72;
constexpr uint8_t kScanPgUp = 73;
constexpr uint8_t kScanLeft = 75;
constexpr uint8_t kScanRight = 77;
constexpr uint8_t kScanEnd = 79;
constexpr uint8_t kScanDown = 80;
constexpr uint8_t kScanPgDn = 81;
constexpr uint8_t kScanIns = 82;
constexpr uint8_t kScanDel = 83;
constexpr uint8_t kScanShiftF1 = 84;  // Shift-F1..F10 are 84..93
constexpr uint8_t kScanCtrlF1 = 94;   // Ctrl-F1..F10 are 94..103
constexpr uint8_t kScanAltF1 = 104;   // Alt-F1..F10 are 104..113
constexpr uint8_t kScanAlt1 = 120;    // Alt-1..Alt-9, Alt-0, Alt-minus, Alt-equals are 120..131
constexpr uint8_t kScanF11 = 133;     // F11, F12; Shift 135, 136; Ctrl 137, 138; Alt 139, 140

// The scan code of the key that types this ASCII character on a US
// keyboard (the letter's key for control characters), 0 when none does.
uint8_t AsciiScanCode(uint8_t ascii);

enum class KeyDecodeState : uint8_t {
  Ground,  // between keys
  Escape,  // ESC seen
  Csi,     // ESC [ seen: parameters, then a final byte
  CsiLinux,// ESC [ [ seen: the Linux console's F1..F5, one letter follows
  Ss3,     // ESC O seen: one final byte, maybe after modifier digits
  Utf8,    // inside a multi-byte UTF-8 character
};

struct KeyDecoder {
  KeyDecodeState state = KeyDecodeState::Ground;
  static constexpr int kMaxParams = 4;
  uint16_t params[kMaxParams] = {};  // numeric parameters; long digit runs saturate
  int paramCount = 0;
  bool csiPrivate = false;           // a '<', '=', '>' or '?' parameter byte: not a key
  char32_t codePoint = 0;            // UTF-8 character being collected
  int utf8Left = 0;                  // continuation bytes still expected
  int length = 0;                    // bytes in the current sequence, to cap runaway ones
};

// Feeds one byte; appends the keys it completes.
void KeyDecoderFeed(KeyDecoder& decoder, uint8_t byte, std::vector<PcKey>& keys);

// No byte followed within the escape delay: a pending ESC is the ESC key,
// ESC O is Alt-O and ESC [ is ESC followed by "["; a longer unfinished
// sequence or UTF-8 character is dropped. (ESC and a character that follows
// at once is that character's Alt key, decided without waiting.)
void KeyDecoderTimeout(KeyDecoder& decoder, std::vector<PcKey>& keys);

// True while the decoder waits for more bytes of a sequence.
bool KeyDecoderPending(const KeyDecoder& decoder);
