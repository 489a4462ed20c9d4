// ANSI music for the caller, played on the local speaker too.
#pragma once

#include <string>

#include "toolkit/startup/door_state.h"

// Sends one piece of music-macro text to the caller as an ANSI music frame
// (ESC "[", the piece, shift out; framed as door.musicFraming says) and, with
// the page bell on, plays it on the local speaker, returning when it has been
// played. Nothing happens without ANSI graphics, for an empty piece or with
// play 0.
void PlayMusic(const std::string& piece, float play);

// A QUILLPOST_MUSIC value: unset or empty is ansi; ansi, enable and bar are
// the framings; anything else is refused with a one-line reason.
bool ParseMusicSetting(const char* value, MusicFraming& framing, std::string& error);
