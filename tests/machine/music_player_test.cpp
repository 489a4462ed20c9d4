// The music-macro player and SOUND: every tone through timer 2 and port 61h
// to the tone sink, against figures worked out from the notation's rules:
// O2 A is 440 Hz, a 1/n note lasts 240 / (T x n) s, a dot x 3/2, MN sounds
// 7/8 of a note, MS 3/4, ML all; start values O4 L4 T120 MN.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/music_player.h"
#include "tests/support/manual_machine.h"

namespace {

// Plays notation strings and SOUND calls on a machine with a hand-driven clock and compares the
// tones that reach the speaker sink with worked-out figures. The fixture builds a fresh machine
// for each test and plugs in a recorder, which turns start and stop events into a list of tones;
// the tests read that list together with the clock. Recorded starts are absolute machine seconds,
// so the time at which playing began has to be taken off before they are compared. The length test
// also calls the parser directly and adds up the seconds of its notes.
struct Tone {
  double hz, start, length;
};

// A start adds an entry with length -1 and the next stop replaces it by the real length, so a
// negative length marks a tone still sounding. Event times may be equal but not go back: a stop at
// 0.5 s followed by a start at 0.5 s passes.
class ToneRecorder : public ToneSink {
 public:
  void ToneStart(double hz, double at) override {
    tones.push_back({hz, at, -1});
    EXPECT_LE(last, at) << "events in time order";
    last = at;
  }
  void ToneStop(double at) override {
    // Leaves the method on an empty list, where back() would be undefined.
    ASSERT_FALSE(tones.empty());
    EXPECT_LT(tones.back().length, 0) << "a stop without a start";
    tones.back().length = at - tones.back().start;
    EXPECT_LE(last, at);
    last = at;
  }
  std::vector<Tone> tones;
  double last = 0;
};

class Player : public ::testing::Test {
 protected:
  // The old machine goes first, because it was given a pointer to recorder_. The blank recorder
  // also sets last back to 0, so the new machine's times are not held against the old one's.
  void Fresh() {
    machine_.reset();
    recorder_ = ToneRecorder{};
    ManualMachineOptions options;
    options.speaker = &recorder_;
    machine_.emplace(options);
  }
  void SetUp() override { Fresh(); }
  double Now() { return ManualClock().MonotonicSeconds(); }

  // Plays the pieces one after the other; tone starts are counted from the first piece.
  std::vector<Tone> Play(const std::vector<std::string>& pieces, double* took = nullptr) {
    double start = Now();
    for (const std::string& piece : pieces) PlayMusicMacro(piece);
    if (took) *took = Now() - start;
    // The copy holds every tone since the last Fresh, not just those of these pieces. Shifting the
    // copy leaves the recorder's own absolute times as they were.
    std::vector<Tone> tones = recorder_.tones;
    for (Tone& t : tones) t.start -= start;
    return tones;
  }

  // Declared before machine_ so that it is destroyed after it: the machine's options point here.
  ToneRecorder recorder_;
  std::optional<ManualMachine> machine_;
};

// Equal temperament from A 440 (PLAY octave n = scientific octave n + 2).
constexpr double kC2 = 65.4064, kA3 = 220, kA4 = 440, kA5 = 880, kCs4 = 277.1826, kC5 = 523.2511,
                 kC6 = 1046.5023, kA8 = 7040, kB8 = 7902.1328;

TEST_F(Player, ToneEventsFollowTheNotation) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<Tone> expected;  // hz, start, sounding length
    double took;                 // the whole pieces' time
    const char* why;
  } cases[] = {
      {{"C"}, {{kC6, 0, 0.4375}}, 0.5, "start values: O4 L4 T120 MN, 7/8 of 0.5 s sounds"},
      {{"O2A"}, {{kA4, 0, 0.4375}}, 0.5, "O2 A is 440 Hz"},
      {{"O2A8"}, {{kA4, 0, 0.21875}}, 0.25, "a length after the note"},
      {{"L8O2A."}, {{kA4, 0, 0.328125}}, 0.375, "a dot: x 3/2"},
      {{"O2A.."}, {{kA4, 0, 0.984375}}, 1.125, "two dots: x 9/4"},
      {{"MLO2A"}, {{kA4, 0, 0.5}}, 0.5, "legato sounds all of it"},
      {{"MSO2A"}, {{kA4, 0, 0.375}}, 0.5, "staccato 3/4"},
      {{"T240O2A"}, {{kA4, 0, 0.21875}}, 0.25, "tempo 240: a quarter is 0.25 s"},
      {{"T32L1O2A"}, {{kA4, 0, 6.5625}}, 7.5, "the slowest whole note"},
      {{"O2C#O2C+O2D-"}, {{kCs4, 0, 0.4375}, {kCs4, 0.5, 0.4375}, {kCs4, 1.0, 0.4375}}, 1.5,
       "#, + and - name the same key"},
      {{"O0CO6B"}, {{kC2, 0, 0.4375}, {kB8, 0.5, 0.4375}}, 1.0, "the scale's ends"},
      {{"N1N84N0N34"}, {{kC2, 0, 0.4375}, {kB8, 0.5, 0.4375}, {kA4, 1.5, 0.4375}}, 2.0,
       "N1 is O0 C, N84 O6 B, N0 a rest"},
      {{"P4O2AP8O2AP4.O2AR8O2A"},
       {{kA4, 0.5, 0.4375}, {kA4, 1.25, 0.4375}, {kA4, 2.5, 0.4375}, {kA4, 3.25, 0.4375}},
       3.75, "pauses with lengths and dots, R as P"},
      {{"O2A<A>>A"}, {{kA4, 0, 0.4375}, {kA3, 0.5, 0.4375}, {kA5, 1.0, 0.4375}}, 1.5,
       "< and > step an octave"},
      {{"O6>BO0<C"}, {{kB8, 0, 0.4375}, {kC2, 0.5, 0.4375}}, 1.0, "> stops at 6, < at 0"},
      {{"O2 A x;Z9 L0 T20 O7 L65 A"}, {{kA4, 0, 0.4375}, {kA4, 0.5, 0.4375}}, 1.0,
       "blanks, unknown letters and out-of-range numbers are skipped"},
      {{"O2C0C65O0C-O6B+A"}, {{kA8, 0, 0.4375}}, 0.5,
       "C0, C65, O0 C- and O6 B+ are skipped; the A is O6's"},
      {{"MBMFO2A"}, {{kA4, 0, 0.4375}}, 0.5, "MB then MF: foreground again"},
      {{"T200L8O3MS", "C", "MN>C"}, {{kC5, 0, 0.1125}, {kC6, 0.15, 0.13125}}, 0.3,
       "tempo, length, octave and style carry over to the next piece"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Tempo, length, octave and style carry over between pieces, so without a new machine one case
    // would change the next.
    Fresh();
    double took = 0;
    std::vector<Tone> tones = Play(c.pieces, &took);
    EXPECT_NEAR(took, c.took, 1e-5);
    // Stops the test on a wrong count, since the loop indexes both lists by the same k.
    ASSERT_EQ(tones.size(), c.expected.size());
    for (std::size_t k = 0; k < tones.size(); ++k) {
      SCOPED_TRACE("tone " + std::to_string(k));
      // The timer's divisor is a whole number: within 0.1% below 2 kHz, 0.4% at 7.9 kHz.
      EXPECT_NEAR(tones[k].hz, c.expected[k].hz, c.expected[k].hz * 0.004);
      EXPECT_NEAR(tones[k].start, c.expected[k].start, 1e-5);
      EXPECT_NEAR(tones[k].length, c.expected[k].length, 1e-5);
    }
    // Bit 0 gates timer 2 and bit 1 lets its output through to the speaker; both must be clear.
    EXPECT_EQ(In(0x61) & 0x03, 0) << "the speaker is off after the piece";
  }
}

TEST_F(Player, APieceOfAnyLengthEndsInBoundedTime) {
  MusicState state;
  // A whole note at T32 takes 7.5 s, and 1.5 to the power 100000 is far beyond a double, so the
  // limit has to hold even when the plain product would be infinite.
  std::string dotted = "T32L1O2A" + std::string(100000, '.');
  std::vector<MusicNote> notes = ParseMusicMacro(dotted, state);
  double total = 0;
  for (const MusicNote& n : notes) total += n.seconds;
  EXPECT_LE(total, kMaxPieceSeconds) << "dots cannot make a note last for ever";

  std::string many;
  for (int k = 0; k < 20000; ++k) many += "C1";
  // Asks for 20000 x 7.5 = 150000 s. The total must come within one such note of the limit, so
  // cutting the piece much too early fails as well.
  notes = ParseMusicMacro("T32" + many, state);
  total = 0;
  for (const MusicNote& n : notes) total += n.seconds;
  EXPECT_LE(total, kMaxPieceSeconds);
  EXPECT_GT(total, kMaxPieceSeconds - 7.5);

  std::string garbage;
  // 7919 is odd, so each run of 256 steps yields every byte value once, zero included. Unsigned
  // wrap-around does no harm, as 256 divides the wrap.
  for (unsigned k = 0; k < (1u << 20); ++k) garbage += char(k * 7919u % 256u);
  garbage += "9999999999999999999999";  // a digit run longer than any number
  double took = 0;
  Play({garbage}, &took);
  EXPECT_LE(took, kMaxPieceSeconds);
}

TEST_F(Player, BackgroundMusicReturnsAtOnceAndSoundsAhead) {
  double start = Now();
  PlayMusicMacro("MBO2AA");
  // Compared exactly: background play must not move the clock at all. Both tones, stops included,
  // are already recorded with times that lie ahead of it.
  EXPECT_EQ(Now(), start) << "no time passed";
  EXPECT_TRUE(SpeakerBusy());
  ASSERT_EQ(recorder_.tones.size(), 2u);
  EXPECT_NEAR(recorder_.tones[1].start - start, 0.5, 1e-9);
  EXPECT_NEAR(recorder_.tones[1].length, 0.4375, 1e-9);
  // A foreground tone while the background sounds follows it.
  PlayMusicMacro("MFO2A");
  // The two background quarters fill 0 to 1.0 s, so the foreground note starts there rather than
  // at the present time.
  EXPECT_NEAR(recorder_.tones.back().start - start, 1.0, 1e-9);
  ManualAdvance(1.0);
  EXPECT_FALSE(SpeakerBusy());
}

TEST_F(Player, SoundLastsItsClockTicks) {
  double start = Now();
  SoundTone(200, 3);
  SoundTone(800, 1);
  ASSERT_EQ(recorder_.tones.size(), 2u);
  // About 0.0549 s, so three ticks are about 0.165 s. SOUND has no 7/8 gap: the second tone starts
  // just where the first ends.
  const double tick = 65536 / 1193182.0;
  EXPECT_NEAR(recorder_.tones[0].hz, 200, 0.1);
  EXPECT_NEAR(recorder_.tones[0].length, 3 * tick, 1e-5);
  EXPECT_NEAR(recorder_.tones[1].start - start, 3 * tick, 1e-5);
  // The tolerance leaves room for the whole-number divisor: 1193182 / 800 is 1491.5, and 1491
  // gives 800.26 Hz.
  EXPECT_NEAR(recorder_.tones[1].hz, 800, 0.5);
  EXPECT_NEAR(Now() - start, 4 * tick, 1e-5);
}

// A door that must end (the caller gone, the board's SIGTERM) is not held
// by a tune: the piece stops within a slice of the wait, the speaker left
// off, and the rest of the piece is dropped.
TEST_F(Player, AGoneCallerOrAHangupStopsThePieceAtOnce) {
  const std::string kLong = "T32L1O2CDEFGAB";  // 7.5 s a note, 52.5 s in all
  const double kAfter = 0.3;
  enum How { Stop, Hangup };
  for (How how : {Stop, Hangup}) {
    Fresh();
    double start = Now();
    auto stop = [&] {
      if (Now() - start < kAfter) return false;
      if (how == Hangup) RequestHangup();
      return how == Stop;
    };
    PlayMusicMacro(kLong, stop);
    const char* name = how == Stop ? "stop" : "hang-up";
    EXPECT_LT(Now() - start, kAfter + 0.1) << name;
    ASSERT_EQ(recorder_.tones.size(), 1u) << name << ": no note after the first";
    EXPECT_GE(recorder_.tones[0].length, 0) << name << ": the speaker was turned off";
    // With a hang-up pending, the next piece and a SOUND do not wait at all.
    double before = Now();
    PlayMusicMacro(kLong, stop);
    if (how == Hangup) {
      SoundTone(440, 100);
    }
    EXPECT_LT(Now() - before, 0.01) << name;
  }
}

}  // namespace
