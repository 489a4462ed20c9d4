// Code page 437 glyphs.

#include "machine/cp437.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Cp437, GlyphsOfTheCharacterGenerator) {
  const struct {
    int code;
    char32_t glyph;
    const char* what;
  } cases[] = {
      {0, U' ', "NUL shows blank"},       {32, U' ', "space"},
      {1, U'\u263A', "smiling face"},     {16, U'\u25BA', "right-pointing pointer"},
      {127, U'\u2302', "house"},          {196, U'\u2500', "single horizontal line"},
      {219, U'\u2588', "full block"},     {227, U'\u03C0', "pi"},
      {254, U'\u25A0', "black square"},   {255, U'\u00A0', "no-break space"},
      {'A', U'A', "ASCII is itself"},     {128, U'\u00C7', "C cedilla"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cp437ToUnicode(uint8_t(c.code)), c.glyph) << c.what;
}

// Every code but 0 and 32 has its own glyph, and each glyph leads back to
// its code (what the sysop types is what the PC shows).
TEST(Cp437, GlyphsAreDistinctAndReversible) {
  std::set<char32_t> seen;
  for (int code = 1; code < 256; ++code) {
    char32_t glyph = Cp437ToUnicode(uint8_t(code));
    EXPECT_TRUE(seen.insert(glyph).second) << "code " << code << " repeats a glyph";
    EXPECT_EQ(UnicodeToCp437(glyph), code) << code;
  }
  EXPECT_EQ(seen.size(), 255u);
  EXPECT_EQ(UnicodeToCp437(U' '), 32) << "a typed blank is 32, never 0";
}

TEST(Cp437, GlyphsWithoutACode) {
  EXPECT_EQ(UnicodeToCp437(U'\u20AC'), -1) << "euro sign";
  EXPECT_EQ(UnicodeToCp437(U'\U0001F600'), -1) << "beyond the BMP";
  EXPECT_EQ(UnicodeToCp437(U'\u03B2'), 0xE1) << "beta: the PC's sharp s";
}

}  // namespace
