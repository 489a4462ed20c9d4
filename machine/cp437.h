// Code page 437, the character set of the PC's text video memory, and the
// Unicode glyphs a terminal shows for it. The character generator of an IBM
// display adapter draws a glyph for every code, the control codes 1 to 31
// and 127 included (1 is a smiling face, 16 a right-pointing triangle).
#pragma once

#include <cstdint>
#include <string>

// The glyph for a video memory character. 0 and 32 are both blank (U+0020);
// every other code has a glyph of its own.
char32_t Cp437ToUnicode(uint8_t code);

// The code page 437 character that shows this glyph, or -1 when there is
// none. ASCII maps to itself; a few look-alikes (Greek small beta and mu)
// map to the glyphs the PC draws for them.
int UnicodeToCp437(char32_t glyph);

// Appends a glyph of the Basic Multilingual Plane (every glyph above is one)
// to out as UTF-8.
void AppendUtf8(char32_t glyph, std::string& out);
