// The sysop's log keeps each line one line, whatever the text holds.
#include "machine/sysop_log.h"

#include <gtest/gtest.h>

namespace {

// Each case pairs a raw text with the form VisibleText must give it. ASCII control bytes become a
// caret and the byte plus 0x40, so 0x1B shows as ^[, and C1 controls or bytes that form no valid
// UTF-8 become \x and two hex digits.
TEST(SysopLogVisibleText, OnlyPrintableTextGoesThroughAsItIs) {
  struct Case {
    const char* why;
    // A std::string rather than a char pointer, since one case carries a NUL inside its five
    // bytes.
    std::string text, shown;
  } cases[] = {
      {"plain text", "visit ended: Ann on node 3", "visit ended: Ann on node 3"},
      {"a line end would make two lines", "Ann\r\nquillpost: forged", "Ann^M^Jquillpost: forged"},
      {"a terminal sequence from a caller's name", "\x1b[2J\x07", "^[[2J^G"},
      {"DEL and NUL", std::string("a\x7f" "b\0c", 5), "a^?b^@c"},
      {"UTF-8 text a board wrote", "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x8e\xb5", "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x8e\xb5"},
      {"code page 437 from a DOS board", "M\x81ller", "M\\x81ller"},
      // CSI as one 8-bit byte, and encoded in UTF-8: both terminal controls.
      {"C1 controls", "\x9b" "2J \xc2\x9b" "2J", "\\x9B2J \\xC2\\x9B2J"},
      {"a sequence cut short", "ab\xe2\x82", "ab\\xE2\\x82"},
      {"overlong and surrogate forms", "\xc0\xaf \xed\xa0\x80", "\\xC0\\xAF \\xED\\xA0\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(VisibleText(c.text), c.shown) << c.why;
}

class RecordingSink : public SysopLogSink {
 public:
  void WriteLine(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

TEST(SysopLog, LinesGoToTheSinkSetMadeVisible) {
  RecordingSink sink;
  SetSysopLogSink(&sink);
  SysopLog("node 2: a\nb");
  // Unset before the first ASSERT, which may return early: the sink is a local and must not stay
  // registered.
  SetSysopLogSink(nullptr);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0], "node 2: a^Jb");
}

}  // namespace
