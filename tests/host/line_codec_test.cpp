// Telnet and UTF-8 on the caller's line, as byte transforms: whole and split
// at every point.

#include "host/line_codec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/line_input_fuzz.h"

namespace {

// Exercises the two byte transforms on the caller's line. TelnetCodec separates the door's data
// from telnet commands, collects its own answers for the wire and keeps the window size and
// terminal type it was told; the UTF-8 half turns code page 437 into UTF-8 and back. Both keep
// state between calls, so many inputs are cut at every position, with a new codec for each cut.
// The last test replays stored inputs from disk through the check the fuzz target uses.
constexpr char IAC = char(255), DONT = char(254), DO = char(253), WONT = char(252), WILL = char(251),
               SB = char(250), SE = char(240);
// Binary is option 0, so a command naming it holds a zero byte. The tests build such commands from
// character lists, which keep that byte; a plain C string would end at it.
constexpr char kEcho = 1, kSga = 3, kTtype = 24, kNaws = 31, kLinemode = 34, kBinary = 0;

// Takes ints because a value such as 0x80 in a braced list of char is a narrowing error where char
// is signed.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(b));
  return s;
}

// Here data is what the door would read, and wire is what the codec wants sent back to the caller.
struct Decoded {
  std::string data, wire;
};

// Feeds input to a fresh codec in pieces cut at the given points.
Decoded Decode(TelnetCodec& codec, const std::string& input, std::initializer_list<size_t> cuts = {}) {
  // Both strings gather the output of all pieces, so a result can be compared without regard to
  // the cuts.
  Decoded d;
  size_t from = 0;
  // The argument is the position where the piece ends, not its length. Cuts must therefore ascend
  // and stay within the input, or the unsigned subtraction wraps. On a ten-byte input, cuts 3 and
  // 6 feed pieces of 3, 3 and 4 bytes.
  auto feed = [&](size_t to) {
    codec.Decode(reinterpret_cast<const uint8_t*>(input.data() + from), to - from, d.data, d.wire);
    from = to;
  };
  for (size_t cut : cuts) feed(cut);
  // Feeds the rest. After a cut at the very end this piece is empty, and so is the first piece
  // after a cut at 0; the codec must take both.
  feed(input.size());
  return d;
}

TEST(TelnetCodec, OpeningNegotiation) {
  TelnetCodec codec;
  std::string wire;
  codec.Start(wire);
  // Each offer is searched for on its own, so their order in the opening does not matter.
  for (const std::string& offer : {std::string{IAC, WILL, kEcho}, std::string{IAC, WILL, kSga},
                                   std::string{IAC, WILL, kBinary}, std::string{IAC, DO, kBinary},
                                   std::string{IAC, DO, kNaws}, std::string{IAC, DO, kTtype}}) {
    EXPECT_NE(wire.find(offer), std::string::npos) << "missing offer " << int(uint8_t(offer[1])) << " "
                                                   << int(offer[2]);
  }
}

// Both Enter forms, CR NUL and CR LF, must reach the door as one CR. Cut between the two bytes,
// the codec has to remember the CR until the next call. Rows with a zero byte pass their length,
// since the string would otherwise end there.
TEST(TelnetCodec, DataIn) {
  const struct {
    const char* why;
    std::string input;
    std::string data;
  } cases[] = {
      {"plain bytes", "hello", "hello"},
      {"a doubled IAC is one 255", std::string{'a', IAC, IAC, 'b'}, std::string{'a', IAC, 'b'}},
      {"CR NUL: the Enter key of a client", std::string("ab\r\0c", 5), "ab\rc"},
      {"CR LF: the Enter key of another client", "ab\r\nc", "ab\rc"},
      {"a lone CR stays", "\r", "\r"},
      {"LF alone stays", "a\nb", "a\nb"},
      {"CR CR LF: two Enters", "\r\r\n", "\r\r"},
      {"NUL not after CR stays", std::string("a\0", 2), std::string("a\0", 2)},
      {"a command between data is taken out", std::string{'a', IAC, char(241), 'b'}, "ab"},
      {"8-bit data passes", B({0x80, 0xB3, 0xFE}), B({0x80, 0xB3, 0xFE})},
  };
  for (const auto& c : cases) {
    // Whole, and cut at every single point.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      // New for each cut, so a CR or half a command left from one round cannot affect the next.
      TelnetCodec codec;
      EXPECT_EQ(Decode(codec, c.input, {cut}).data, c.data) << c.why << ", cut at " << cut;
    }
  }
}

// Only 255 changes on the way out: five bytes become six, and CR LF passes without a NUL added.
TEST(TelnetCodec, IacOutIsDoubled) {
  TelnetCodec codec;
  std::string wire;
  std::string door = B({'a', 0xFF, 'b', 0x0D, 0x0A});
  codec.Encode(reinterpret_cast<const uint8_t*>(door.data()), door.size(), wire);
  EXPECT_EQ(wire, B({'a', 0xFF, 0xFF, 'b', 0x0D, 0x0A}));
}

TEST(TelnetCodec, WindowSizeSplitAnywhere) {
  // Width and height are two bytes each, high byte first: 0 and 132 give 132 columns, 0 and 43
  // give 43 rows. The trailing x shows that data resumes right after SE.
  std::string naws{IAC, SB, kNaws, 0, char(132), 0, 43, IAC, SE, 'x'};
  for (size_t cut = 0; cut <= naws.size(); ++cut) {
    TelnetCodec codec;
    Decoded d = Decode(codec, naws, {cut});
    EXPECT_EQ(codec.Columns(), 132) << "cut at " << cut;
    EXPECT_EQ(codec.Rows(), 43) << "cut at " << cut;
    EXPECT_EQ(d.data, "x") << "cut at " << cut;
  }
}

TEST(TelnetCodec, TerminalTypeAskedForAndKept) {
  TelnetCodec codec;
  std::string opening;
  // The codec has to have asked for the terminal type first, so that the client's WILL below is an
  // agreement and not a new offer.
  codec.Start(opening);
  Decoded offer = Decode(codec, {IAC, WILL, kTtype});
  EXPECT_NE(offer.wire.find(std::string{IAC, SB, kTtype, 1, IAC, SE}), std::string::npos)
      << "TTYPE SEND after the client's WILL";
  // The 0 after the option marks the client's answer, as the 1 above marked the request; the name
  // runs up to the closing IAC SE.
  std::string is{IAC, SB, kTtype, 0, 'A', 'N', 'S', 'I', IAC, SE};
  // The second cut falls between N and S, so the name has to be put together from two calls.
  Decode(codec, is, {3, 6});
  EXPECT_EQ(codec.TerminalType(), "ANSI");
}

// WILL is refused with DONT and DO with WONT. The exact comparison also proves that one answer is
// sent and no more.
TEST(TelnetCodec, OptionsWeDoNotDoAreRefused) {
  const struct {
    const char* why;
    std::string request, answer;
  } cases[] = {
      {"client offers LINEMODE", {IAC, WILL, kLinemode}, {IAC, DONT, kLinemode}},
      {"client asks us for LINEMODE", {IAC, DO, kLinemode}, {IAC, WONT, kLinemode}},
      {"client asks us for TTYPE (we only ask)", {IAC, DO, kTtype}, {IAC, WONT, kTtype}},
      {"client offers ECHO (we echo)", {IAC, WILL, kEcho}, {IAC, DONT, kEcho}},
  };
  for (const auto& c : cases) {
    TelnetCodec codec;
    // The cut parts the IAC from its command, and the k after the request shows that data flows on
    // behind the refusal.
    Decoded d = Decode(codec, c.request + "k", {1});
    EXPECT_EQ(d.wire, c.answer) << c.why;
    EXPECT_EQ(d.data, "k") << c.why;
  }
}

TEST(TelnetCodec, AgreementIsNotAnsweredAgain) {
  // The client agreeing to what we offered must not start a loop of answers.
  TelnetCodec codec;
  std::string opening;
  // Without these offers the commands below would be new requests that call for answers. The
  // opening goes to a string of its own, so d.wire holds only what Decode produced.
  codec.Start(opening);
  Decoded d = Decode(codec, {IAC, DO, kEcho, IAC, DO, kSga, IAC, WILL, kBinary, IAC, DO, kBinary});
  EXPECT_EQ(d.wire, "");
}

// A caller's COMPRESS2 start (option 86) that we never asked for: libtelnet
// would inflate everything after it. It must stay plain bytes, wherever
// the input is cut, in every state a subnegotiation can start from; and the
// byte 86 as data, as an option of a negotiation or inside another
// subnegotiation is left alone.
TEST(TelnetCodec, UnaskedCompressionNeverStarts) {
  // The same value as the letter V, which is why V appears as data in the cases below.
  constexpr char kCompress2 = 86;
  // The length is given because the stream contains a zero byte. None of its bytes is 255 or CR,
  // so plain decoding must pass all 13 on unchanged.
  const std::string hello("\x78\x9C\xCB\x48\xCD\xC9\xC9\x07\x00\x06\x2C\x02\x15", 13);  // "hello", deflated
  const struct {
    const char* why;
    // What the codec has seen when the compression start arrives. In the row where IAC is itself
    // an option, that byte must not be paired with the next IAC as an escaped 255, or the SB
    // behind it would go unnoticed.
    std::string before;
  } starts[] = {
      {"after data", "ab"},
      {"after a doubled IAC", {'a', IAC, IAC}},
      {"after a negotiation whose option is IAC", {IAC, WILL, IAC}},
      {"after another subnegotiation", {IAC, SB, kNaws, 0, 80, 0, 24, IAC, SE}},
      {"inside another subnegotiation, which it ends", {IAC, SB, kTtype, 0, 'x'}},
  };
  for (const auto& start : starts) {
    std::string input = start.before + std::string{IAC, SB, kCompress2, IAC, SE} + hello + "V";
    for (size_t cut = 0; cut <= input.size(); ++cut) {
      TelnetCodec codec;
      Decoded d = Decode(codec, input, {cut});
      // The deflated bytes do not contain the word, so finding it means they were inflated; the
      // next check makes sure they were not simply lost.
      EXPECT_EQ(d.data.find("hello"), std::string::npos) << start.why << ", cut at " << cut;
      EXPECT_NE(d.data.find(hello), std::string::npos) << start.why << ", cut at " << cut << ": plain bytes";
    }
  }
  // libtelnet recovers from an IAC that neither ends nor escapes inside a
  // subnegotiation by taking what follows as a command: SB COMPRESS2 with no
  // IAC of its own. (Found by the fuzz target.)
  const std::string recovered =
      std::string{IAC, SB, 39, 1, IAC, '?', SB, kCompress2, IAC, SE} + hello + "V";
  // The SB before option 86 has no IAC directly in front of it, so watching for the pair IAC SB
  // alone would miss this start.
  for (size_t cut = 0; cut <= recovered.size(); ++cut) {
    TelnetCodec codec;
    Decoded d = Decode(codec, recovered, {cut});
    EXPECT_EQ(d.data.find("hello"), std::string::npos) << "after libtelnet's recovery, cut at " << cut;
    EXPECT_NE(d.data.find(hello), std::string::npos) << "after libtelnet's recovery, cut at " << cut;
  }
  // The opposite risk: a guard that reacts to any 86 would damage ordinary data, a negotiation or
  // a window size.
  const struct {
    const char* why;
    std::string input, data;
  } untouched[] = {
      {"86 as data", {'V', IAC, IAC, 'V'}, {'V', IAC, 'V'}},
      {"86 as a negotiation's option", {IAC, WILL, kCompress2, 'V'}, "V"},
      {"86 inside a subnegotiation", {IAC, SB, kNaws, 0, kCompress2, 0, 24, IAC, SE, 'V'}, "V"},
  };
  for (const auto& c : untouched) {
    TelnetCodec codec;
    EXPECT_EQ(Decode(codec, c.input).data, c.data) << c.why;
  }
  TelnetCodec codec;
  // Zero means that no window size has arrived yet.
  EXPECT_EQ(codec.Columns(), 0);
  Decode(codec, {IAC, SB, kNaws, 0, kCompress2, 0, 24, IAC, SE});
  EXPECT_EQ(codec.Columns(), kCompress2) << "a window 86 columns wide is still read";

  // A megabyte deflated into a kilobyte decodes as the kilobyte it is.
  const std::string bomb("\x78\xDA\xED\xC1\x31\x01\x00\x00\x00\xC2\xA0\x6C\xEB\x5F\xCA\x10\xBE\x40\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x7C\x06\xB1\x8C\x3C\xF1", 1040);
  TelnetCodec bombed;
  Decoded d = Decode(bombed, std::string{IAC, SB, kCompress2, IAC, SE} + bomb);
  // An upper bound is enough, since inflating would give about a megabyte against the 1040 bytes
  // sent.
  EXPECT_LE(d.data.size(), bomb.size());
}

// Control codes go out as themselves although the PC has glyphs for them: 0x7F stays DEL and does
// not become the house. From 0x80 up the glyph is encoded, so 0x81 becomes U+00FC, sent as C3 BC.
TEST(Utf8Line, Cp437Out) {
  const struct {
    int code;
    std::string wire;
    const char* why;
  } cases[] = {
      {'A', "A", "ASCII"},
      {0x0D, "\r", "CR is the door's, not a note glyph"},
      {0x1B, "\x1B", "ESC starts the door's ANSI sequences"},
      {0x07, "\x07", "bell"},
      {0x7F, "\x7F", "DEL"},
      {0x81, "\xC3\xBC", "u with diaeresis"},
      {0xB3, "\xE2\x94\x82", "box drawing, three bytes"},
      {0xFF, "\xC2\xA0", "no-break space"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop because the function appends to what is already there.
    std::string wire;
    AppendCp437AsUtf8(uint8_t(c.code), wire);
    EXPECT_EQ(wire, c.wire) << c.why;
  }
}

// Input that has no code page 437 byte turns into a question mark, and decoding goes on. A byte
// that breaks off a sequence is still handled itself, so C3 followed by a gives "?a". The overlong
// E0 80 AF costs one mark for the whole sequence, while C0 AF costs two. The note U+266A gives a
// mark and not 0x0D, or it would act as the Enter key.
TEST(Utf8Line, Utf8InSplitAnywhere) {
  const struct {
    const char* why;
    // The stray byte row writes its text as two literals, because a hex escape would otherwise
    // take the following a as another digit.
    std::string wire, data;
  } cases[] = {
      {"ASCII and controls", "a\r\x1B[A", "a\r\x1B[A"},
      {"two-byte letter", "\xC3\xBC", B({0x81})},
      {"three-byte box", "x\xE2\x94\x82y", B({'x', 0xB3, 'y'})},
      {"no code page 437 character: euro", "\xE2\x82\xAC", "?"},
      {"beyond the BMP", "\xF0\x9F\x98\x80!", "?!"},
      {"a glyph of a control code is not that control", "\xE2\x98\xBA\xE2\x99\xAA", "??"},
      {"stray continuation byte", "\x80" "a", "?a"},
      {"sequence broken off by ASCII", "\xC3" "a", "?a"},
      {"overlong encoding", "\xC0\xAF", "??"},
      {"overlong three-byte", "\xE0\x80\xAF", "?"},
      {"surrogate", "\xED\xA0\x80", "?"},
      {"never used in UTF-8", "\xFF", "?"},
  };
  for (const auto& c : cases) {
    // Byte by byte is every split at once; whole is none.
    Utf8Decoder whole, bytewise;
    std::string a, b;
    for (char ch : c.wire) whole.Feed(uint8_t(ch), a);
    for (char ch : c.wire) {
      // An empty string for every byte means that a half-read character must be held in the
      // decoder and not in the output.
      std::string piece;
      bytewise.Feed(uint8_t(ch), piece);
      b += piece;
    }
    EXPECT_EQ(a, c.data) << c.why;
    EXPECT_EQ(b, c.data) << c.why;
  }
}

// Every code page 437 character above ASCII goes out and comes back as itself.
TEST(Utf8Line, RoundTrip) {
  // One decoder serves all 128 codes, so each character must leave it ready for the next.
  Utf8Decoder decoder;
  for (int code = 0x80; code < 0x100; ++code) {
    std::string wire, back;
    AppendCp437AsUtf8(uint8_t(code), wire);
    for (char ch : wire) decoder.Feed(uint8_t(ch), back);
    EXPECT_EQ(back, std::string(1, char(code))) << code;
  }
}

// The fuzz run's seeds, and every input a run ever stopped on, keep every
// promise of the caller's input path.
TEST(LineInputFuzzFindings, KeepEveryPromise) {
  const std::string root = std::string(QUILLPOST_SOURCE_DIR) + "/tests/host/line_input/";
  int replayed = 0;
  // Either folder may be absent and is then skipped, since iterating over a missing directory
  // would throw.
  for (const char* folder : {"seeds", "fuzz"}) {
    if (!std::filesystem::is_directory(root + folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(root + folder)) {
      SCOPED_TRACE(entry.path().string());
      // Binary mode keeps every byte as stored, which matters for inputs made of CR, LF and
      // control bytes.
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      // Null means that every promise held; otherwise the text says which one was broken, and the
      // trace above adds the name of the input.
      const char* broken = BrokenLineInputPromise(bytes.str());
      EXPECT_EQ(broken, nullptr) << (broken ? broken : "");
      ++replayed;
    }
  }
  // Without this count the test would pass having checked nothing if both folders were missing or
  // empty.
  EXPECT_GT(replayed, 0) << "the seeds are there";
}

}  // namespace
