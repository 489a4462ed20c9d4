// The local bell: two tones on the PC speaker, timer channel 2 in square-wave
// mode gated onto the speaker through port 61h, played in the background so
// that text goes on at its own speed. A bell that comes while the last one
// is still sounding is not sounded again: a text full of BELs rings once.
#include <cstdint>

#include "machine/music_player.h"
#include "screen/window_cells.h"

namespace {

// Divisors of the 1193182 Hz timer clock: about 311 Hz, then about 117 Hz.
constexpr uint16_t kHighToneDivisor = 0x0F00;
constexpr uint16_t kLowToneDivisor = 0x2800;

constexpr double kToneSeconds = 0.1;
constexpr double kPauseSeconds = 0.05;

}  // namespace

void SoundBell() {
  if (SpeakerBusy()) return;
  PlayInBackground({{kHighToneDivisor, kToneSeconds},
                    {0, kPauseSeconds},
                    {kLowToneDivisor, kToneSeconds}});
}
