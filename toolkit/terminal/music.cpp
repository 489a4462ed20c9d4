#include "toolkit/terminal/music.h"

#include "machine/music_player.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/output.h"

namespace {
constexpr char kEscape = 27;
constexpr char kShiftOut = 14;  // ends the music text
}  // namespace

void PlayMusic(const std::string& piece, float play) {
  if (door.ansiGraphics == 0 || piece.empty() || play == 0) return;
  const std::string frame = std::string{kEscape} + "[" + piece + kShiftOut;
  // The frame is for the caller's terminal; the local window would show it
  // as text.
  door.localEchoOff = 1;
  ColorPrint(frame, 0, 0, -5);
  door.localEchoOff = 0;
  if (door.pageBell == -1) PlayMusicMacro(piece);
}
