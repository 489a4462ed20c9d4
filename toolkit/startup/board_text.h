// Text a board wrote into a drop file, as the door shows it. Boards on Linux
// keep their users' names in UTF-8; the door's screens, its request file and
// the caller's line are code page 437.
#pragma once

#include <string>

// Valid UTF-8 holding characters beyond ASCII becomes code page 437: each
// character as its own glyph, else as the letter without its accent (Ł as
// L), else "?". Anything else (ASCII, code page 437 already, bytes that are
// not UTF-8) stays byte for byte.
std::string BoardText(const std::string& bytes);

// What goes back into the drop file for a text the door showed: the board's
// own bytes while the door's text is still what they gave, else the door's.
std::string BoardTextBack(const std::string& shown, const std::string& asRead);
