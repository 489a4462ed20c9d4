// ANSI music for the caller, played on the local speaker too.
#pragma once

#include <string>

// Sends one piece of music-macro text to the caller as an ANSI music frame
// (ESC "[", the piece, shift out) and, with the page bell on, plays it on the
// local speaker, returning when it has been played. Nothing happens without
// ANSI graphics, for an empty piece or with play 0.
void PlayMusic(const std::string& piece, float play);
