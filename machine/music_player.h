// The platform's music service, as BASIC's PLAY and SOUND statements give it
// to a DOS program: music-macro text and single tones on the PC speaker,
// through timer channel 2 and port 61h, so every tone goes through the
// speaker model to the tone sink.
//
// The notation is PLAY's:
//   A to G        a note, then one "+" or "#" (sharp) or "-" (flat), then an
//                 optional length 1-64 (as L), then dots (each x 3/2)
//   N n           note number n: N1 is O0 C, N84 is O6 B, N0 a rest
//   L n           note length 1/n, 1-64 (start 4)
//   O n           octave 0-6 (start 4); "<" and ">" one down, one up, stopping at 0 and 6
//   P n, R n      a pause of length 1/n (the current length without n), dots as for notes
//   T n           tempo, quarter notes a minute, 32-255 (start 120)
//   MN ML MS      music normal (7/8 of each note sounds), legato (all), staccato (3/4)
//   MF MB         foreground (the call returns when played) or background
// PLAY's octave n is scientific octave n + 2 (O2 A is 440 Hz), equal
// temperament. A 1/n note lasts 240 / (T x n) seconds. Anything else, and a
// command whose number is out of range, is skipped. Octave, length, tempo,
// style and mode carry over from one call to the next, as from one PLAY
// statement to the next.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class MusicStyle { Normal, Legato, Staccato };

struct MusicState {
  int octave = 4;
  int length = 4;
  int tempo = 120;
  MusicStyle style = MusicStyle::Normal;
  bool background = false;  // MB
};

// One note or rest: `seconds` in all, of which the first `soundSeconds`
// sound at hz (0 for a rest, which never sounds).
struct MusicNote {
  double hz = 0;
  double seconds = 0;
  double soundSeconds = 0;
};

// A piece never plays longer than this; notes beyond it are dropped, so a
// piece of any length ends in bounded time.
constexpr double kMaxPieceSeconds = 60;

// The notes of one piece, from the state left by the piece before; the
// state is left for the next. Pure: no machine needed.
std::vector<MusicNote> ParseMusicMacro(const std::string& text, MusicState& state);

// PLAY on the running machine, with the machine's own carried-over state.
// Foreground: returns when the piece has been played, or early, within a
// twentieth of a second, once the host asks for a hang-up (RequestHangup) or
// stop answers true: the rest of the piece is then dropped and the speaker is
// left off. Background (MB): the notes are written ahead on the speaker and
// the call returns at once.
void PlayMusicMacro(const std::string& text, const std::function<bool()>& stop = nullptr);

// SOUND: a tone of hz for a number of clock ticks (18.2 a second); returns
// when it has sounded, or early on a hang-up request as PlayMusicMacro does.
// hz 0 or less is silence for that time.
void SoundTone(double hz, double ticks);

// A step of a sound played in the background: a timer 2 divisor (0 for
// silence) for a number of seconds of machine time. The steps are written
// ahead on the speaker and the call returns at once.
struct SpeakerStep {
  uint16_t divisor = 0;
  double seconds = 0;
};
void PlayInBackground(const std::vector<SpeakerStep>& steps);

// True while steps played in the background are still sounding.
bool SpeakerBusy();
