// A board's UTF-8 text as the door shows it in code page 437, and the board's
// own bytes going back.
#include <gtest/gtest.h>

#include <string>

#include "toolkit/startup/board_text.h"

namespace {

// Every row runs both ways: the board's bytes become what the door shows, and the shown text goes
// back to the bytes. Rows that are not valid UTF-8, such as the overlong and surrogate ones,
// expect the input unchanged.
TEST(BoardText, Utf8BecomesCodePage437) {
  struct Case {
    const char* why;
    std::string bytes, shown;
  } cases[] = {
      {"ASCII as it is", "JOHN Q PUBLIC", "JOHN Q PUBLIC"},
      {"a glyph of its own", "Z\xC3\xBCrich", "Z\x81rich"},
      {"two-byte letters with glyphs", "Jos\xC3\xA9 Mu\xC3\xB1oz", "Jos\x82 Mu\xA4oz"},
      {"Greek and a box corner", "\xCE\xB1\xE2\x94\x8C", "\xE0\xDA"},
      {"an accent the PC has not: the bare letter", "\xC5\x81\xC3\xB3" "d\xC5\xBA", "L\xA2" "dz"},
      {"Latin Extended-A", "Dvo\xC5\x99\xC3\xA1k", "Dvor\xA0k"},
      {"typographic quotes and dashes", "\xE2\x80\x9CHi\xE2\x80\x9D \xE2\x80\x93 it\xE2\x80\x99s",
       "\"Hi\" - it's"},
      {"no glyph near it", "Li \xE6\x98\x8E \xF0\x9F\x98\x80", "Li ? ?"},
      {"code page 437 already (not UTF-8)", "Z\x81rich", "Z\x81rich"},
      {"a sequence cut short", "Z\xC3", "Z\xC3"},
      {"an overlong form", "\xC0\xAF", "\xC0\xAF"},
      {"a UTF-16 surrogate", "\xED\xA0\x80", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(BoardText(c.bytes), c.shown);
    // The original is passed along because the shown text alone can't lead back: "Li ? ?" no
    // longer tells which characters the two marks stood for.
    EXPECT_EQ(BoardTextBack(BoardText(c.bytes), c.bytes), c.bytes) << "back as the board wrote it";
  }
  // SAM is not what the old bytes would show as, so they are not restored.
  EXPECT_EQ(BoardTextBack("SAM", "Z\xC3\xBCrich"), "SAM") << "a text the door changed goes back as it is";
}

}  // namespace
