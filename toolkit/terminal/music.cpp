#include "toolkit/terminal/music.h"

#include <cstring>

#include "machine/music_player.h"
#include "toolkit/terminal/carrier.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/output.h"

namespace {
constexpr char kEscape = 27;
constexpr char kShiftOut = 14;  // ends the music text
// Clients that read ESC "[M" as Delete Line play it as music after this.
constexpr char kMusicModeOn[] = "\x1b[=2M";
constexpr char kMusicModeAsClientsStart[] = "\x1b[=0M";
}  // namespace

void PutMusicModeBack() {
  if (door.musicModeSent == 0 || door.baudRate == 1) return;
  door.musicModeSent = 0;
  door.localEchoOff = 1;
  ColorPrint(kMusicModeAsClientsStart, 0, 0, -5);
  door.localEchoOff = 0;
}

void PlayMusic(const std::string& piece, float play) {
  if (door.ansiGraphics == 0 || piece.empty() || play == 0) return;
  std::string frame;
  if (door.musicFraming == MusicFraming::Enable && door.musicModeSent == 0) {
    frame = kMusicModeOn;
    door.musicModeSent = 1;
  }
  frame += std::string{kEscape} + (door.musicFraming == MusicFraming::Bar ? "[|" : "[") + piece + kShiftOut;
  // The frame is for the caller's terminal; the local window would show it
  // as text.
  door.localEchoOff = 1;
  ColorPrint(frame, 0, 0, -5);
  door.localEchoOff = 0;
  if (door.pageBell != -1) return;
  // The local playing stops as soon as the caller is gone or the board hangs
  // up, and the visit then ends as for any lost carrier.
  auto callerGone = [] {
    int flag = 1;
    CarrierPresent(flag);
    return flag == 0;
  };
  PlayMusicMacro(piece, callerGone);
  if (callerGone()) CarrierLost();
}

bool ParseMusicSetting(const char* value, MusicFraming& framing, std::string& error) {
  struct Word {
    const char* name;
    MusicFraming framing;
  };
  static const Word kWords[] = {
      {"ansi", MusicFraming::Ansi}, {"enable", MusicFraming::Enable}, {"bar", MusicFraming::Bar}};
  if (!value || !*value) {
    framing = MusicFraming::Ansi;
    return true;
  }
  for (const Word& w : kWords) {
    if (std::strcmp(value, w.name) == 0) {
      framing = w.framing;
      return true;
    }
  }
  error = std::string("QUILLPOST_MUSIC=") + value + ": must be ansi, enable or bar";
  return false;
}
