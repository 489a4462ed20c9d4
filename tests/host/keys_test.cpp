// Terminal byte sequences to PC keys.

#include "host/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds each part, then lets the escape delay pass (as a reader would when
// no more bytes come).
std::vector<PcKey> Decode(const std::vector<std::string>& parts) {
  // One decoder serves all the parts, so state left by one part would show up in the next.
  KeyDecoder d;
  std::vector<PcKey> keys;
  for (const std::string& part : parts) {
    // The unsigned type keeps bytes above 0x7F positive; 0xC3 held in a signed char would be -61.
    for (unsigned char b : part) KeyDecoderFeed(d, b, keys);
    // Runs after the last part too, and this is where a lone ESC finally becomes a key and an
    // unfinished sequence is dropped.
    KeyDecoderTimeout(d, keys);
  }
  // After a timeout nothing may be left waiting, whatever the input was. This has to be an EXPECT,
  // because the fatal ASSERT macros cannot be used in a function that returns a value.
  EXPECT_FALSE(KeyDecoderPending(d));
  return keys;
}

// Turns keys into text so that lists can be compared and a mismatch reads plainly: the letter a
// shows as "(97,30)". An empty list shows as "nothing".
std::string Show(const std::vector<PcKey>& keys) {
  std::string s;
  for (const PcKey& k : keys) s += "(" + std::to_string(k.ascii) + "," + std::to_string(k.scan) + ")";
  return s.empty() ? "nothing" : s;
}

// An extended key has character 0 and is known by its scan code alone, as the up arrow is by 72.
PcKey Ext(uint8_t scan) { return {0, scan}; }

struct Case {
  // The split is part of the input: ESC [ A in one part is the up arrow, while ESC in one part and
  // [A in the next are three typed keys.
  std::vector<std::string> parts;  // the escape delay passes after each part
  // An empty list means the bytes were consumed without giving a key.
  std::vector<PcKey> keys;
  const char* why;
};

TEST(KeyDecoder, TerminalSequencesGivePcKeys) {
  // Some literals are split, as in "\x1b" "1", because a hex escape would swallow a following hex
  // digit. The NUL row builds its string by length, since a plain literal would end at the NUL and
  // feed nothing. Modified function keys sit at a fixed distance from the plain code: F1 is 59 and
  // Ctrl-F1 94 (35 more), F10 is 68 and Shift-F10 93 (25 more), F5 is 63 and Alt-F5 108 (45 more).
  // The overlong row would decode to 0x41, the letter A, if its length were not checked.
  const Case cases[] = {
      // Plain characters carry their key's scan code.
      {{"a"}, {{'a', 0x1E}}, "letter"},
      {{"Z"}, {{'Z', 0x2C}}, "shifted letter: same key"},
      {{"1!"}, {{'1', 0x02}, {'!', 0x02}}, "digit and its shifted symbol"},
      {{" "}, {{' ', 0x39}}, "space bar"},
      // Control keys.
      {{"\r"}, {{13, 28}}, "ENTER"},
      {{"\x7f"}, {{8, 14}}, "DEL is the Backspace key"},
      {{"\b"}, {{8, 14}}, "^H is the Backspace key too"},
      {{"\t"}, {{9, 15}}, "Tab"},
      {{"\n"}, {{10, 0x24}}, "line feed stays a character of its own"},
      {{"\x03"}, {{3, 0x2E}}, "Ctrl-C is a key, not a signal"},
      {{std::string(1, '\0')}, {Ext(3)}, "NUL is Ctrl-2, an extended key"},
      // ESC, told apart from sequences by the delay.
      {{"\x1b"}, {{27, 1}}, "lone ESC after the delay"},
      {{"\x1b\x1b"}, {{27, 1}, {27, 1}}, "ESC twice"},
      {{"\x1b", "\x1b"}, {{27, 1}, {27, 1}}, "ESC, pause, ESC"},
      {{"\x1b", "[A"}, {{27, 1}, {'[', 0x1A}, {'A', 0x1E}}, "ESC then typed text after the delay"},
      {{"\x1b["}, {{27, 1}, {'[', 0x1A}}, "ESC [ typed by hand"},
      {{"\x1bO"}, {Ext(24)}, "ESC O alone is Alt-O"},
      // Function keys: VT100/xterm SS3, VT220 CSI ~, Linux console, modifiers.
      {{"\x1bOP", "\x1bOQ", "\x1bOR", "\x1bOS"}, {Ext(59), Ext(60), Ext(61), Ext(62)}, "F1-F4 (SS3)"},
      {{"\x1b[11~\x1b[12~\x1b[13~\x1b[14~"}, {Ext(59), Ext(60), Ext(61), Ext(62)}, "F1-F4 (rxvt)"},
      {{"\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~"},
       {Ext(63), Ext(64), Ext(65), Ext(66), Ext(67), Ext(68)}, "F5-F10"},
      {{"\x1b[[A\x1b[[E"}, {Ext(59), Ext(63)}, "Linux console F1, F5"},
      {{"\x1b[23~\x1b[24~"}, {Ext(133), Ext(134)}, "F11, F12"},
      {{"\x1b[1;5P"}, {Ext(94)}, "Ctrl-F1"},
      {{"\x1b[21;2~"}, {Ext(93)}, "Shift-F10"},
      {{"\x1b[15;3~"}, {Ext(108)}, "Alt-F5"},
      {{"\x1bO2R"}, {Ext(86)}, "Shift-F3 in the old SS3 form"},
      // Cursor and editing keys.
      {{"\x1b[A\x1b[B\x1b[D\x1b[C"}, {Ext(72), Ext(80), Ext(75), Ext(77)}, "arrows"},
      {{"\x1bOA\x1bOD"}, {Ext(72), Ext(75)}, "arrows in application mode"},
      {{"\x1b[1;2A"}, {Ext(72)}, "a modified arrow is still the arrow"},
      {{"\x1b[H\x1b[F\x1bOH\x1bOF"}, {Ext(71), Ext(79), Ext(71), Ext(79)}, "Home, End (xterm)"},
      {{"\x1b[1~\x1b[4~\x1b[7~\x1b[8~"}, {Ext(71), Ext(79), Ext(71), Ext(79)}, "Home, End (VT220, rxvt)"},
      {{"\x1b[5~\x1b[6~\x1b[2~\x1b[3~"}, {Ext(73), Ext(81), Ext(82), Ext(83)}, "PgUp PgDn Ins Del"},
      {{"\x1b[Z"}, {Ext(15)}, "Shift-Tab"},
      {{"\x1bOM\x1bOp\x1bOk"}, {{13, 28}, {'0', 0x0B}, {'+', 0x0D}}, "keypad in application mode"},
      // Alt keys: ESC and a character at once.
      {{"\x1bx\x1bn"}, {Ext(45), Ext(49)}, "Alt-X, Alt-N"},
      {{"\x1bX"}, {Ext(45)}, "Alt-Shift-X is Alt-X"},
      {{"\x1b" "1\x1b" "0\x1b-"}, {Ext(120), Ext(129), Ext(130)}, "Alt-1, Alt-0, Alt-minus"},
      {{"\x1b!"}, {{27, 1}, {'!', 0x02}}, "no Alt code: ESC, then the character"},
      // Sequences that are no key are swallowed whole.
      {{"\x1b[99~b"}, {{'b', 0x30}}, "unknown key number"},
      {{"\x1b[?1;2c"}, {}, "a terminal's report"},
      {{"\x1b[<0;10;5M"}, {}, "a mouse report"},
      {{"\x1b[99999999999999999999~"}, {}, "long digit runs saturate"},
      {{"\x1b[1;2;3;4;5;6;7A"}, {Ext(72)}, "extra parameters are ignored"},
      {{"\x1b[1", "x"}, {{'x', 0x2D}}, "a sequence torn off by the delay is dropped"},
      {{"\x1b[1\x1b[A"}, {Ext(72)}, "ESC restarts an unfinished sequence"},
      {{"\x1b[\r"}, {{13, 28}}, "a control character breaks a sequence off"},
      // UTF-8 back to code page 437.
      {{"\xc3\xa9"}, {{0x82, 0}}, "e acute"},
      {{"\xe2\x98\xba"}, {{1, 0}}, "smiling face"},
      {{"\xe2\x96\x88\xcf\x80"}, {{219, 0}, {227, 0}}, "full block, pi"},
      {{"\xc2\xa0"}, {{255, 0}}, "no-break space"},
      {{"\xe2\x82\xac"}, {}, "euro sign: no glyph on a PC"},
      {{"\xf0\x9f\x98\x80"}, {}, "beyond the BMP"},
      {{"\xa9\xff"}, {}, "stray continuation byte, invalid byte"},
      {{"\xc3" "a"}, {{'a', 0x1E}}, "a cut-short character is dropped, the next byte kept"},
      {{"\xc3", "\xa9"}, {}, "a character torn by the delay is dropped"},
      {{"\xe0\x81\x81"}, {}, "overlong form of an ASCII character"},
      {{"\x1b\xc3\xa9"}, {{27, 1}, {0x82, 0}}, "ESC then a UTF-8 character"},
  };
  for (const Case& c : cases) {
    std::vector<PcKey> got = Decode(c.parts);
    // Not fatal, so one wrong row does not hide the rows after it.
    EXPECT_EQ(Show(got), Show(c.keys)) << c.why;
  }
}

// Every printable ASCII character is typed as itself, with a key.
TEST(KeyDecoder, PrintableAsciiIsItself) {
  // Stops before 0x7F, which decodes to Backspace and not to itself.
  for (int ch = 0x20; ch < 0x7F; ++ch) {
    std::vector<PcKey> got = Decode({std::string(1, char(ch))});
    // Fatal, because the lines below index the first key.
    ASSERT_EQ(got.size(), 1u) << ch;
    EXPECT_EQ(got[0].ascii, ch);
    // A scan code of 0 is what characters decoded from UTF-8 carry; a typed ASCII character must
    // name a real key.
    EXPECT_NE(got[0].scan, 0) << ch;
  }
}

// Alt-letters use the scan codes of the PC keyboard's letter rows.
TEST(KeyDecoder, AltLettersFollowTheKeyboardRows) {
  // Scan codes run on from left to right within a row, so the first one is enough: x is second in
  // the row that starts at 44 and gives 45, n is sixth and gives 49.
  const struct {
    const char* row;
    int firstScan;
  } rows[] = {{"qwertyuiop", 16}, {"asdfghjkl", 30}, {"zxcvbnm", 44}};
  for (const auto& r : rows) {
    for (int i = 0; r.row[i]; ++i) {
      // ESC and the letter go in as one part, so no delay passes between them; as two parts they
      // would be ESC and a plain letter.
      std::vector<PcKey> got = Decode({std::string("\x1b") + r.row[i]});
      EXPECT_EQ(Show(got), Show({Ext(uint8_t(r.firstScan + i))})) << "Alt-" << r.row[i];
    }
  }
}

}  // namespace
