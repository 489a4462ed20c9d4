#include "toolkit/startup/board_text.h"

#include <cstdint>

#include "machine/cp437.h"

namespace {

// The letters of U+00C0 to U+017F without their accents, for those that
// code page 437 has no glyph of their own for; '?' where there is none.
constexpr char kLatinBase[] =
    "AAAAAA?CEEEEIIIIDNOOOOOxOUUUUY??aaaaaa?ceeeeiiiidnooooo?ouuuuy?y"
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiIiJjKkkLlLlLlL"
    "lLlNnNnNnnNnOoOoOoOoRrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";

char NearestGlyph(char32_t c) {
  int code = UnicodeToCp437(c);
  if (code > 0) return static_cast<char>(code);
  if (c >= 0xC0 && c <= 0x17F) return kLatinBase[c - 0xC0];
  switch (c) {
    case 0x2018: case 0x2019: case 0x201A: case 0x2032: return '\'';
    case 0x201C: case 0x201D: case 0x201E: case 0x2033: return '"';
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2212: return '-';
    default: return '?';
  }
}

// The code points of strict UTF-8 (no overlong forms, no surrogates, nothing
// past U+10FFFF); false for any other bytes.
bool DecodeUtf8(const std::string& bytes, std::u32string& out) {
  for (std::size_t i = 0; i < bytes.size();) {
    const uint8_t lead = static_cast<uint8_t>(bytes[i]);
    int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= bytes.size()) return false;
    char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const uint8_t next = static_cast<uint8_t>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (c < kLeast[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out.push_back(c);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

}  // namespace

std::string BoardText(const std::string& bytes) {
  bool beyondAscii = false;
  for (char b : bytes) beyondAscii |= static_cast<uint8_t>(b) > 127;
  std::u32string characters;
  if (!beyondAscii || !DecodeUtf8(bytes, characters)) return bytes;
  std::string shown;
  for (char32_t c : characters) shown += NearestGlyph(c);
  return shown;
}

std::string BoardTextBack(const std::string& shown, const std::string& asRead) {
  return shown == BoardText(asRead) ? asRead : shown;
}
