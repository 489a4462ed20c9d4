// Terminal byte sequences to PC keys.

#include "host/keys.h"

#include <algorithm>

#include "machine/cp437.h"

namespace {

// Scan codes of the US keyboard's character keys, indexed by ASCII. Shifted
// and unshifted characters share their key's code; control characters carry
// their letter's code, as Ctrl plus that letter sends them.
constexpr uint8_t kAsciiScan[128] = {
    // 00-1F: Ctrl-@ (the 2 key), Ctrl-A..Ctrl-Z (BS, Tab, Enter on their own
    // keys), ESC, Ctrl-\, Ctrl-], Ctrl-^ (the 6 key), Ctrl-_ (the minus key)
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x0E, 0x0F, 0x24, 0x25, 0x26, 0x1C, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x01, 0x2B, 0x1B, 0x07, 0x0C,
    // 20-3F: space ! " # $ % & ' ( ) * + , - . / 0-9 : ; < = > ?
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,
    // 40-5F: @ A-Z [ \ ] ^ _
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,
    // 60-7F: ` a-z { | } ~ DEL (the Backspace key)
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29, 0x0E,
};

// Modifier bits of an xterm "CSI 1 ; m" parameter, m = 1 + bits.
constexpr int kModShift = 1;
constexpr int kModAlt = 2;
constexpr int kModCtrl = 4;

void Emit(std::vector<PcKey>& keys, uint8_t ascii, uint8_t scan) { keys.push_back({ascii, scan}); }

void EmitExtended(std::vector<PcKey>& keys, uint8_t scan) { Emit(keys, 0, scan); }

// A plain byte typed at the terminal. DEL and ^H are both the Backspace key
// (terminals differ in which one that key sends); NUL is Ctrl-2, which the
// BIOS reports as an extended key.
void EmitAscii(std::vector<PcKey>& keys, uint8_t byte) {
  switch (byte) {
    case 0x00: EmitExtended(keys, 0x03); return;
    case 0x08:
    case 0x7F: Emit(keys, 8, kScanBackspace); return;
    case 0x0D: Emit(keys, 13, kScanEnter); return;
    default: Emit(keys, byte, kAsciiScan[byte]); return;
  }
}

// The BIOS's Alt key codes for letters, digits, minus and equals; 0 for
// characters that have none.
uint8_t AltScan(uint8_t byte) {
  if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) return kAsciiScan[byte];
  if (byte >= '1' && byte <= '9') return kScanAlt1 + (byte - '1');
  if (byte == '0') return kScanAlt1 + 9;
  if (byte == '-') return kScanAlt1 + 10;
  if (byte == '=') return kScanAlt1 + 11;
  return 0;
}

// Function key n (1..12) with xterm modifier bits. The BIOS gives Alt
// precedence over Ctrl over Shift.
uint8_t FunctionScan(int n, int mods) {
  if (n <= 10) {
    if (mods & kModAlt) return kScanAltF1 + n - 1;
    if (mods & kModCtrl) return kScanCtrlF1 + n - 1;
    if (mods & kModShift) return kScanShiftF1 + n - 1;
    return kScanF1 + n - 1;
  }
  int base = kScanF11 + (n - 11);
  if (mods & kModAlt) return base + 6;
  if (mods & kModCtrl) return base + 4;
  if (mods & kModShift) return base + 2;
  return base;
}

void ResetSequence(KeyDecoder& d) {
  d.state = KeyDecodeState::Ground;
  std::fill(std::begin(d.params), std::end(d.params), 0);
  d.paramCount = 0;
  d.csiPrivate = false;
  d.codePoint = 0;
  d.utf8Left = 0;
  d.length = 0;
}

int Modifiers(const KeyDecoder& d, int index) {
  if (d.paramCount <= index || d.params[index] == 0) return 0;
  return d.params[index] - 1;
}

// The finals that ESC [ and ESC O share: arrows, Home, End and F1..F4
// (xterm's modified F1..F4 come as ESC [ 1 ; m P). True when it was one.
bool ArrowOrF1ToF4(uint8_t final, int mods, std::vector<PcKey>& keys) {
  switch (final) {
    case 'A': EmitExtended(keys, kScanUp); return true;
    case 'B': EmitExtended(keys, kScanDown); return true;
    case 'C': EmitExtended(keys, kScanRight); return true;
    case 'D': EmitExtended(keys, kScanLeft); return true;
    case 'H': EmitExtended(keys, kScanHome); return true;
    case 'F': EmitExtended(keys, kScanEnd); return true;
    case 'P': case 'Q': case 'R': case 'S':
      EmitExtended(keys, FunctionScan(final - 'P' + 1, mods)); return true;
    default: return false;
  }
}

// The final byte of ESC [ params final.
void DispatchCsi(const KeyDecoder& d, uint8_t final, std::vector<PcKey>& keys) {
  int mods = Modifiers(d, 1);
  if (ArrowOrF1ToF4(final, mods, keys)) return;
  switch (final) {
    case 'Z': EmitExtended(keys, 0x0F); return;  // Shift-Tab
    case '~': break;
    default: return;
  }
  int number = d.paramCount > 0 ? d.params[0] : 0;
  switch (number) {
    case 1: case 7: EmitExtended(keys, kScanHome); return;  // VT220 Find / rxvt Home
    case 2: EmitExtended(keys, kScanIns); return;
    case 3: EmitExtended(keys, kScanDel); return;
    case 4: case 8: EmitExtended(keys, kScanEnd); return;   // VT220 Select / rxvt End
    case 5: EmitExtended(keys, kScanPgUp); return;
    case 6: EmitExtended(keys, kScanPgDn); return;
    case 11: case 12: case 13: case 14: case 15:
      EmitExtended(keys, FunctionScan(number - 10, mods)); return;
    case 17: case 18: case 19: case 20: case 21:
      EmitExtended(keys, FunctionScan(number - 11, mods)); return;
    case 23: case 24:
      EmitExtended(keys, FunctionScan(number - 12, mods)); return;
    default: return;
  }
}

// The final byte of ESC O final: VT100 application keys.
void DispatchSs3(const KeyDecoder& d, uint8_t final, std::vector<PcKey>& keys) {
  int mods = Modifiers(d, 0);
  if (ArrowOrF1ToF4(final, mods, keys)) return;
  switch (final) {
    case 'M': Emit(keys, 13, kScanEnter); return;  // keypad Enter
    default: break;
  }
  // Keypad in application mode: ESC O p..y are 0..9, and the operators.
  static constexpr char kKeypad[] = "*+,-./0123456789";  // ESC O j .. ESC O y
  if (final >= 'j' && final <= 'y') EmitAscii(keys, kKeypad[final - 'j']);
}

// A parameter byte of CSI or SS3: digits build the current parameter and
// saturate; ';' moves to the next; parameters past the last are ignored.
void AddParameterByte(KeyDecoder& d, uint8_t byte) {
  if (d.paramCount == 0) d.paramCount = 1;
  if (byte == ';') {
    if (d.paramCount <= KeyDecoder::kMaxParams) ++d.paramCount;
    return;
  }
  if (d.paramCount > KeyDecoder::kMaxParams) return;
  uint16_t& p = d.params[d.paramCount - 1];
  p = static_cast<uint16_t>(std::min(9999, p * 10 + (byte - '0')));
}

bool IsFinal(uint8_t byte) { return byte >= 0x40 && byte <= 0x7E; }

}  // namespace

uint8_t AsciiScanCode(uint8_t ascii) { return ascii < 128 ? kAsciiScan[ascii] : 0; }

void KeyDecoderFeed(KeyDecoder& d, uint8_t byte, std::vector<PcKey>& keys) {
  if (d.length < 1000) ++d.length;  // only small counts matter
  switch (d.state) {
    case KeyDecodeState::Ground:
      d.length = 0;
      if (byte == 0x1B) {
        d.state = KeyDecodeState::Escape;
        d.length = 1;
      } else if (byte < 0x80) {
        EmitAscii(keys, byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        d.state = KeyDecodeState::Utf8, d.codePoint = byte & 0x1F, d.utf8Left = 1;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        d.state = KeyDecodeState::Utf8, d.codePoint = byte & 0x0F, d.utf8Left = 2;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        d.state = KeyDecodeState::Utf8, d.codePoint = byte & 0x07, d.utf8Left = 3;
      }
      // A stray continuation byte or an invalid lead byte is dropped.
      return;

    case KeyDecodeState::Utf8:
      if ((byte & 0xC0) != 0x80) {  // the character was cut short
        ResetSequence(d);
        KeyDecoderFeed(d, byte, keys);
        return;
      }
      d.codePoint = (d.codePoint << 6) | (byte & 0x3F);
      if (--d.utf8Left == 0) {
        char32_t cp = d.codePoint;
        ResetSequence(d);
        int code = cp >= 0x80 ? UnicodeToCp437(cp) : -1;  // below 80h: an overlong form
        // Characters typed beyond ASCII (the control-code pictures among them)
        // have no key of their own: scan code 0, as the BIOS gives for
        // Alt-numpad entry.
        if (code >= 0) Emit(keys, static_cast<uint8_t>(code), 0);
      }
      return;

    case KeyDecodeState::Escape:
      if (byte == '[') {
        d.state = KeyDecodeState::Csi;
      } else if (byte == 'O') {
        d.state = KeyDecodeState::Ss3;
      } else if (byte == 0x1B) {  // ESC pressed twice: the first one is a key
        Emit(keys, 27, kScanEsc);
        d.length = 1;
      } else if (uint8_t alt = byte < 0x80 ? AltScan(byte) : 0) {
        ResetSequence(d);
        EmitExtended(keys, alt);
      } else {  // ESC, then a character the Alt key does not change
        ResetSequence(d);
        Emit(keys, 27, kScanEsc);
        KeyDecoderFeed(d, byte, keys);
      }
      return;

    case KeyDecodeState::Csi:
      if (byte == '[' && d.length == 3) {
        d.state = KeyDecodeState::CsiLinux;
      } else if ((byte >= '0' && byte <= '9') || byte == ';') {
        AddParameterByte(d, byte);
      } else if ((byte >= 0x3C && byte <= 0x3F) || (byte >= 0x20 && byte <= 0x2F) || byte == ':') {
        d.csiPrivate = true;  // private or intermediate bytes: a report, not a key
      } else if (IsFinal(byte)) {
        KeyDecoder done = d;
        ResetSequence(d);
        if (!done.csiPrivate) DispatchCsi(done, byte, keys);
      } else {  // a control character or a high byte breaks the sequence off
        ResetSequence(d);
        KeyDecoderFeed(d, byte, keys);
      }
      return;

    case KeyDecodeState::CsiLinux:
      ResetSequence(d);
      if (byte >= 'A' && byte <= 'E') {
        EmitExtended(keys, kScanF1 + (byte - 'A'));
      } else if (!IsFinal(byte)) {
        KeyDecoderFeed(d, byte, keys);
      }
      return;

    case KeyDecodeState::Ss3:
      if (byte >= '0' && byte <= '9') {
        AddParameterByte(d, byte);
      } else if (IsFinal(byte)) {
        KeyDecoder done = d;
        ResetSequence(d);
        DispatchSs3(done, byte, keys);
      } else {
        ResetSequence(d);
        KeyDecoderFeed(d, byte, keys);
      }
      return;
  }
}

void KeyDecoderTimeout(KeyDecoder& d, std::vector<PcKey>& keys) {
  KeyDecoder pending = d;
  ResetSequence(d);
  switch (pending.state) {
    case KeyDecodeState::Escape:
      Emit(keys, 27, kScanEsc);
      return;
    case KeyDecodeState::Ss3:
      if (pending.paramCount == 0) EmitExtended(keys, kAsciiScan['O']);  // Alt-O
      return;
    case KeyDecodeState::Csi:
      if (pending.length == 2) {  // ESC then "[" typed by hand
        Emit(keys, 27, kScanEsc);
        Emit(keys, '[', kAsciiScan['[']);
      }
      return;
    default:
      return;
  }
}

bool KeyDecoderPending(const KeyDecoder& d) { return d.state != KeyDecodeState::Ground; }
