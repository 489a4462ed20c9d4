// What the window writer, the ANSI interpreter and the bell share inside
// screen/. Not for use outside this folder: the toolkit goes through windows.h.
#pragma once

#include <cstdint>

#include "screen/windows.h"

// Cell-level operations on one window. Every one of them keeps writeOffset in
// step with the cursor; the ones named "Place" also move the BIOS cursor.
void ShowChar(TextWindow& w, uint8_t ch);  // cell at the cursor, then one right (wraps)
void CarriageReturn(TextWindow& w);
void LineFeed(TextWindow& w);              // down one row, scrolling on the bottom row
void ClearWindow(TextWindow& w);           // blanks in the attribute, cursor to top left
void EraseToRight(TextWindow& w);          // blanks from the cursor to the right edge
void PlaceCursor(TextWindow& w);           // writeOffset and the BIOS cursor from the cursor

// Clamp that tolerates an inverted range (the rectangle is not validated):
// lo wins when lo > hi.
inline int ClampInto(int v, int lo, int hi) {
  if (v > hi) v = hi;
  if (v < lo) v = lo;
  return v;
}

// The ANSI interpreter: one character that is not a control character.
void AnsiFeed(TextWindow& w, uint8_t ch);

// The PC speaker's two-tone bell.
void SoundBell();
