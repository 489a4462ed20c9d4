#include "machine/music_player.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "machine/machine_state.h"
#include "machine/trace.h"

namespace {

constexpr uint16_t kPitCommandPort = 0x43;
constexpr uint16_t kPitChannel2Port = 0x42;
constexpr uint16_t kSpeakerPort = 0x61;
constexpr uint8_t kChannel2SquareWave = 0xB6;  // channel 2, low then high byte, mode 3, binary
constexpr uint8_t kSpeakerOn = kPort61Gate | kPort61Speaker;

// O2 A, 440 Hz, is note 33 counted from O0 C.
constexpr int kA440Index = 2 * 12 + 9;
// Octave 6 B, index 83. The N command counts from 1, so its highest note is 84.
constexpr int kHighestIndex = 6 * 12 + 11;

// Semitones of the note letters A to G above C.
constexpr int kSemitone[7] = {9, 11, 0, 2, 4, 5, 7};

// Equal temperament: twelve steps double the frequency, so index 33 gives 440 Hz and index 45
// gives 880 Hz.
double IndexHz(int index) { return 440.0 * std::pow(2.0, (index - kA440Index) / 12.0); }

// The clamp keeps the result in 16 bits and above 0, which callers use to mean silence. 440 Hz
// gives about 2712.
uint16_t DivisorFor(double hz) {
  double divisor = std::round(kPitHz / hz);
  return static_cast<uint16_t>(std::clamp(divisor, 1.0, 65535.0));
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// A number after a command: digits, saturating so that a long run cannot
// overflow. False when no digit follows.
bool ReadNumber(const std::string& text, std::size_t& at, int& value) {
  // Position and value stay untouched here, so a caller's default length survives when no number
  // follows.
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
  long v = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    // The cap lies above every range the commands accept, so an overlong number is still rejected,
    // and its digits are all consumed.
    v = std::min(v * 10 + (text[at] - '0'), 100000L);
    ++at;
  }
  value = static_cast<int>(v);
  return true;
}

int ReadDots(const std::string& text, std::size_t& at) {
  int dots = 0;
  while (at < text.size() && text[at] == '.') {
    ++dots;
    ++at;
  }
  return dots;
}

double NoteSeconds(const MusicState& state, int length, int dots) {
  // A whole note is four beats of 60/tempo seconds: tempo 120 and length 4 give 240/480 = 0.5 s.
  // Each dot multiplies by 1.5, so one gives 0.75 s and two give 1.125 s. Tempo and length must
  // not be zero.
  double seconds = 240.0 / (state.tempo * length);
  // Past the piece's bound a note cannot be heard whole anyway.
  for (int k = 0; k < dots && seconds <= kMaxPieceSeconds; ++k) seconds *= 1.5;
  return seconds;
}

double SoundingShare(MusicStyle style) {
  switch (style) {
    case MusicStyle::Legato:
      return 1.0;
    case MusicStyle::Staccato:
      return 0.75;
    case MusicStyle::Normal:
      break;
  }
  return 0.875;
}

// Notes are kept while the piece stays within its bound.
struct Piece {
  std::vector<MusicNote> notes;
  double total = 0;

  // A negative index is a rest: it takes up time but leaves pitch and sounding time at their
  // defaults.
  void Add(const MusicState& state, int index, double seconds) {
    if (total + seconds > kMaxPieceSeconds) {
      // Pinning the total to the bound also shuts out later, shorter notes, so the piece ends here
      // instead of going on with a gap.
      total = kMaxPieceSeconds;
      return;
    }
    total += seconds;
    MusicNote note;
    note.seconds = seconds;
    if (index >= 0) {
      note.hz = IndexHz(index);
      note.soundSeconds = seconds * SoundingShare(state.style);
    }
    notes.push_back(note);
  }
};

// Machine time runs Rate() times faster than the monotonic clock the tone
// sink is timed by.
double MonotonicFor(Machine& m, double machineSeconds) {
  // The floor avoids dividing by zero when the clock's rate is 0.
  return machineSeconds / std::max(m.clock->Rate(), 1e-6);
}

// The BIOS wait, INT 15h 86h: CX:DX microseconds of machine time.
void Wait(double seconds) {
  if (seconds <= 0) return;
  // The count has to fit 32 bits, which caps one wait at about 71 minutes. 0.5 s is 500000
  // microseconds, passed as CX = 7 and DX = A120h.
  double micros = std::min(std::round(seconds * 1e6), 4294967295.0);
  uint32_t count = static_cast<uint32_t>(micros);
  Registers r;
  r.setAh(0x86);
  r.cx = static_cast<uint16_t>(count >> 16);
  r.dx = static_cast<uint16_t>(count & 0xFFFF);
  Int86(0x15, r);
}

void LoadDivisor(uint16_t divisor) {
  Out(kPitCommandPort, kChannel2SquareWave);
  Out(kPitChannel2Port, static_cast<uint8_t>(divisor & 0xFF));
  Out(kPitChannel2Port, static_cast<uint8_t>(divisor >> 8));
}

// Foreground playing keeps to a timeline: each wait lasts until the next
// boundary of the piece, so waits that run a little long (a loaded host)
// do not add up over a tune. The waits are cut into short slices, and
// between two slices the timeline looks for a hang-up request and asks
// `stop` (the caller gone): then it stops, and what is left of the piece is
// not played, so a door that must end is not held by a tune.
constexpr double kSliceSeconds = 0.05;  // of the host's time

class Timeline {
 public:
  Timeline(Machine& m, const std::function<bool()>& stop)
      : m_(m), stop_(stop), due_(m.clock->MonotonicSeconds()) {}
  void WaitFor(double machineSeconds) {
    due_ += MonotonicFor(m_, machineSeconds);
    while (!stopped_) {
      const double now = m_.clock->MonotonicSeconds();
      const double left = due_ - now;
      if (left <= 0) return;
      if (HangupRequested() || (stop_ && stop_())) {
        stopped_ = true;
        return;
      }
      Wait(std::min(left, kSliceSeconds) * std::max(m_.clock->Rate(), 1e-6));
      if (m_.clock->MonotonicSeconds() <= now) return;  // a clock that does not move
    }
  }
  bool Stopped() const { return stopped_; }

 private:
  Machine& m_;
  const std::function<bool()>& stop_;
  double due_;
  bool stopped_ = false;
};

// A tone in the foreground: the speaker on for the sounding part, then off.
void ToneThenSilence(Timeline& timeline, uint16_t divisor, double soundSeconds,
                     double silenceSeconds) {
  if (divisor != 0 && soundSeconds > 0) {
    LoadDivisor(divisor);
    // Only the low four bits are written back; the upper ones are status bits on a PC.
    const uint8_t old = In(kSpeakerPort) & 0x0F;
    Out(kSpeakerPort, old | kSpeakerOn);
    timeline.WaitFor(soundSeconds);
    Out(kSpeakerPort, old & ~kSpeakerOn);
  } else {
    // Without a tone the sounding part still passes as silence, so the notes after it keep their
    // place.
    silenceSeconds += soundSeconds;
  }
  timeline.WaitFor(silenceSeconds);
}

}  // namespace

std::vector<MusicNote> ParseMusicMacro(const std::string& text, MusicState& state) {
  Piece piece;
  std::size_t at = 0;
  int value = 0;
  while (at < text.size()) {
    const char command = Upper(text[at++]);
    switch (command) {
      case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': case 'G': {
        int index = state.octave * 12 + kSemitone[command - 'A'];
        if (at < text.size() && (text[at] == '+' || text[at] == '#')) {
          ++index;
          ++at;
        } else if (at < text.size() && text[at] == '-') {
          --index;
          ++at;
        }
        int length = state.length;
        bool lengthOk = true;
        // A length outside 1 to 64 drops the note, but its digits and dots are still consumed, so
        // parsing resumes after them.
        if (ReadNumber(text, at, value)) {
          lengthOk = value >= 1 && value <= 64;
          length = value;
        }
        const int dots = ReadDots(text, at);
        // C- of octave 0 and B+ of octave 6 lie outside the scale.
        if (lengthOk && index >= 0 && index <= kHighestIndex) {
          piece.Add(state, index, NoteSeconds(state, length, dots));
        }
        break;
      }
      case 'N':
        if (ReadNumber(text, at, value)) {
          const int dots = ReadDots(text, at);
          // N0 becomes index -1, a rest; N34 becomes index 33, 440 Hz. The digits name the note,
          // so its length is the current L setting.
          if (value >= 0 && value <= kHighestIndex + 1) {
            piece.Add(state, value - 1, NoteSeconds(state, state.length, dots));
          }
        }
        break;
      case 'P':
      case 'R': {
        int length = state.length;
        bool lengthOk = true;
        if (ReadNumber(text, at, value)) {
          lengthOk = value >= 1 && value <= 64;
          length = value;
        }
        const int dots = ReadDots(text, at);
        if (lengthOk) piece.Add(state, -1, NoteSeconds(state, length, dots));
        break;
      }
      case 'L':
        if (ReadNumber(text, at, value) && value >= 1 && value <= 64) state.length = value;
        break;
      case 'O':
        if (ReadNumber(text, at, value) && value <= 6) state.octave = value;
        break;
      case '<':
        if (state.octave > 0) --state.octave;
        break;
      case '>':
        if (state.octave < 6) ++state.octave;
        break;
      case 'T':
        if (ReadNumber(text, at, value) && value >= 32 && value <= 255) state.tempo = value;
        break;
      case 'M': {
        const char mode = at < text.size() ? Upper(text[at]) : '\0';
        // Only a known mode letter is consumed; in "MA" the A is then read as a note.
        if (mode == 'N' || mode == 'L' || mode == 'S' || mode == 'F' || mode == 'B') ++at;
        if (mode == 'N') state.style = MusicStyle::Normal;
        if (mode == 'L') state.style = MusicStyle::Legato;
        if (mode == 'S') state.style = MusicStyle::Staccato;
        if (mode == 'F') state.background = false;
        if (mode == 'B') state.background = true;
        break;
      }
      default:
        break;  // blanks and anything unknown
    }
  }
  return piece.notes;
}

void PlayMusicMacro(const std::string& text, const std::function<bool()>& stop) {
  Machine* m = CurrentMachine();
  if (!m) return;
  Trace("speaker", "play \"%s\"", text.c_str());
  std::vector<MusicNote> notes = ParseMusicMacro(text, m->music);
  if (m->music.background) {
    std::vector<SpeakerStep> steps;
    for (const MusicNote& note : notes) {
      if (note.hz > 0 && note.soundSeconds > 0) {
        steps.push_back({DivisorFor(note.hz), note.soundSeconds});
        steps.push_back({0, note.seconds - note.soundSeconds});
      } else {
        steps.push_back({0, note.seconds});
      }
    }
    PlayInBackground(steps);
    return;
  }
  Timeline timeline(*m, stop);
  for (const MusicNote& note : notes) {
    if (timeline.Stopped()) break;
    ToneThenSilence(timeline, note.hz > 0 ? DivisorFor(note.hz) : 0, note.soundSeconds,
                    note.seconds - note.soundSeconds);
  }
}

void SoundTone(double hz, double ticks) {
  Machine* m = CurrentMachine();
  if (!m) return;
  double seconds = std::max(ticks, 0.0) * 65536.0 / kPitHz;
  static const std::function<bool()> kNoStop;
  Timeline timeline(*m, kNoStop);
  ToneThenSilence(timeline, hz > 0 ? DivisorFor(hz) : 0, seconds, 0);
}

void PlayInBackground(const std::vector<SpeakerStep>& steps) {
  Machine* m = CurrentMachine();
  if (!m) return;
  std::lock_guard lock(m->bus);
  PitSpeaker& pit = m->pit;
  ToneSink* sink = m->config.speaker;
  // A new piece queues behind one still playing: at time 10.0 with sound written ahead until 12.5,
  // it starts at 12.5.
  double at = std::max(m->clock->MonotonicSeconds(), pit.aheadUntil);
  const uint8_t old = pit.port61 & ~kSpeakerOn;
  for (const SpeakerStep& step : steps) {
    if (step.divisor != 0) {
      PitWriteAt(pit, kPitCommandPort, kChannel2SquareWave, at, sink);
      PitWriteAt(pit, kPitChannel2Port, static_cast<uint8_t>(step.divisor & 0xFF), at, sink);
      PitWriteAt(pit, kPitChannel2Port, static_cast<uint8_t>(step.divisor >> 8), at, sink);
      PitWriteAt(pit, kSpeakerPort, old | kSpeakerOn, at, sink);
    } else {
      PitWriteAt(pit, kSpeakerPort, old, at, sink);
    }
    at += MonotonicFor(*m, std::max(step.seconds, 0.0));
  }
  // Switches the speaker off at the end time, which matters when the last step is a tone.
  PitWriteAt(pit, kSpeakerPort, old, at, sink);
}

bool SpeakerBusy() {
  Machine* m = CurrentMachine();
  if (!m) return false;
  std::lock_guard lock(m->bus);
  // Compares with the same mark PlayInBackground starts from, so true means a new piece would have
  // to queue.
  return m->clock->MonotonicSeconds() < m->pit.aheadUntil;
}
