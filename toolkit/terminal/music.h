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

// After ESC "[=2M" this visit, the client's music mode put back as clients
// start (ESC "[=0M": only ESC "[|" plays), so the board's own ESC "[M" is
// Delete Line again. Nothing on a call whose carrier is gone.
void PutMusicModeBack();

// A QUILLPOST_MUSIC value: unset or empty is ansi; ansi, enable and bar are
// the framings; anything else is refused with a one-line reason.
bool ParseMusicSetting(const char* value, MusicFraming& framing, std::string& error);
