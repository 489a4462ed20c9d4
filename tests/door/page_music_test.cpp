// Paging the sysop and the ANSI music menu, on a manual machine whose
// speaker is recorded.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "door/door.h"
#include "machine/machine.h"
#include "tests/support/door_fixture.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/music.h"

namespace {

const std::string E = "\x1b";

// The speaker's tones; onStart runs at each start with the tone's number (1-based).
class Speaker : public ToneSink {
 public:
  struct Tone {
    double hz, start, stop;
  };
  void ToneStart(double hz, double at) override {
    tones.push_back({hz, at, -1});
    // The tone is stored before the hook runs, so size() is already its number, and a key pushed
    // by the hook arrives while that tone sounds.
    if (onStart) onStart(static_cast<int>(tones.size()));
  }
  // Closes the latest tone, so a start must come before each stop: back() needs a tone to return.
  void ToneStop(double at) override { tones.back().stop = at; }
  std::vector<Tone> tones;
  std::function<void(int)> onStart;
};

// The door's fixture on a machine whose speaker is recorded.
class WithSpeaker : public DoorFixture {
 protected:
  // Holds the member's address, which stays the same when SetUp assigns a new Speaker into it, so
  // setting it once is enough.
  WithSpeaker() { speaker = &speaker_; }
  void SetUp() override {
    speaker_ = Speaker{};
    DoorFixture::SetUp();
  }
  Speaker speaker_;
};

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A caller without graphics meets a door whose page bell is on; the tones and the prompt are the
// tests' own, so bytes, colours and frequencies can be traced back to these fields.
class Page : public WithSpeaker {
 protected:
  void SetUp() override {
    WithSpeaker::SetUp();
    Remote(false);
    door.pageBell = -1;
    // The @X codes come back as the screen attributes 0x0A and 0x0C. They take no columns and are
    // not sent to this caller, so kBanner is the same text without them.
    door.pagePrompt = "@X0A\xEC\xC4\xEC@X0CPAGING THE MIGHTY KING@X0A\xEC\xC4\xEC";
    door.pageTone1 = 200;
    door.pageTone2 = 300;
    door.pageTone3 = 800.4f;
    door.inputText = "P";  // the menu's answer is still there
  }
  const std::string kBanner = "\xEC\xC4\xEC" "PAGING THE MIGHTY KING" "\xEC\xC4\xEC";
};

TEST_F(Page, BellOffRefusesWithoutATone) {
  door.pageBell = 0;
  EXPECT_EQ(PageSysop(), 0);
  EXPECT_EQ(FakeCom().sent, "Sorry, the sysop isn't around right now!\r\n\r\n");
  EXPECT_TRUE(speaker_.tones.empty());
}

// A call is three tones and one dot, so thirty calls give 90 tones and 30 dots. No key comes, and
// the page ends by itself with 0.
TEST_F(Page, UnansweredRunsThirtyCallsOfThreeTones) {
  const double start = ManualClock().MonotonicSeconds();
  EXPECT_EQ(PageSysop(), 0);
  EXPECT_EQ(FakeCom().sent, kBanner + std::string(30, '.')) << "the first call does not stop on the P";
  ASSERT_EQ(speaker_.tones.size(), 90u);
  // The PC timer counts at 1193182 Hz and ticks every 65536 counts, about 0.0549 s, so a tone of
  // three ticks lasts about 0.165 s.
  const double tick = 65536 / 1193182.0;
  const double hz[3] = {200, 300, 800};  // rounded to whole hertz
  for (std::size_t k = 0; k < 90; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(speaker_.tones[k].hz, hz[k % 3], hz[k % 3] * 0.001);
    EXPECT_NEAR(speaker_.tones[k].stop - speaker_.tones[k].start, 3 * tick, 1e-6);
  }
  // Index 3 is the first tone of the second call. The three tones before it sound for about 0.49 s
  // together, and the rest of that second is silent.
  EXPECT_NEAR(speaker_.tones[3].start - start, 1.0, 1e-6) << "a call a second";
  EXPECT_EQ(RowTextTrimmed(1), kBanner + std::string(30, '.'));
  EXPECT_EQ(Attribute(1, 1), 0x0A);
  EXPECT_EQ(Attribute(1, 4), 0x0C);
  // The banner is 28 characters long, so the first dot stands in column 29.
  EXPECT_EQ(Attribute(1, kBanner.size() + 1), 0x0F) << "dots in white";
}

// Each key is pushed from inside a tone, which fixes the call it falls into: tone n belongs to
// call (n - 1) / 3 + 1, so tone 7 opens the third call and tone 4 the second. The dots then show
// how many calls were made before the key took effect.
TEST_F(Page, KeysThatEndIt) {
  struct Case {
    int atTone;      // the key comes while this tone sounds
    bool fromCaller;
    uint8_t ascii, scan;
    int dots;
    int answered;
    const char* why;
  } cases[] = {
      {7, true, ' ', 0, 3, 0, "the caller's space bar stops the page after that call's dot"},
      {7, true, 'x', 0, 30, 0, "the caller's other keys are read and ignored"},
      {4, false, ' ', 0, 3, 0, "the sysop's space bar stops it one call later"},
      {4, false, 'x', 0, 2, 1, "any other key of the sysop's answers with a chat"},
      {1, false, 0, 59, 1, 1, "an extended key (F1) answers too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    speaker_.onStart = [&c](int tone) {
      if (tone != c.atTone) return;
      if (c.fromCaller) {
        FakeComType(std::string(1, static_cast<char>(c.ascii)));
        return;
      }
      PushKey(c.ascii, c.scan);
      if (c.ascii != ' ') PushKey(27, 0);  // the sysop's ESC ends the chat it starts
    };
    EXPECT_EQ(PageSysop(), c.answered);
    const std::string& sent = FakeCom().sent;
    const std::string dots = kBanner + std::string(c.dots, '.');
    if (c.answered) {
      // The 24 bytes are three CR LF pairs, 6, and the 18 characters of "Sysop started chat".
      EXPECT_EQ(sent.substr(0, dots.size() + 24), dots + "\r\n\r\n\r\nSysop started chat");
      EXPECT_NE(sent.find("Sysop ended chat at"), std::string::npos);
    } else {
      // A page cut short ends its row of dots with CR LF; one that runs through its thirty calls
      // adds nothing.
      EXPECT_EQ(sent, dots + (c.dots < 30 ? "\r\n" : ""));
    }
  }
}

// ---------------------------------------------------------------------------

class Music : public WithSpeaker {};

TEST_F(Music, TunesKeepTheTableAndPlayAlikeEverywhere) {
  struct Case {
    char key;
    std::vector<std::size_t> lengths;
    const char* header;
  } cases[] = {
      {'B', {54, 54, 54, 54, 55, 56, 53}, "MNT150L8O2"},
      {'D', {53, 55, 54, 54, 53, 53, 12}, "MNT150L4O4"},
      {'H', {54, 53, 53, 54, 12}, "MNT150L8O3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.key));
    const std::vector<std::string>& pieces = TunePieces(c.key);
    ASSERT_EQ(pieces.size(), c.lengths.size());
    // Kept across the pieces, since an octave set in one still holds in the next. The 4 is
    // replaced by the header's O before the first note is met.
    int octave = 4;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const std::string& p = pieces[k];
      SCOPED_TRACE(p);
      EXPECT_EQ(p.size(), c.lengths[k]);
      EXPECT_EQ(p.substr(0, 2), "MN") << "every piece starts as music, never as a cursor sequence";
      if (k == 0) {
        EXPECT_EQ(p.substr(0, 10), c.header);
      }
      EXPECT_EQ(p.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-+#<>"),
                std::string::npos)
          << "letters, digits and . - + # < > only";
      EXPECT_EQ(p.find(".."), std::string::npos) << "single dots";
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == 'N') {
          EXPECT_TRUE(i > 0 && p[i - 1] == 'M') << "no N notes";
        }
        if (p[i] == '+' || p[i] == '#' || p[i] == '-') {
          // The character before must be a note letter, so in C## the second sign fails, because
          // it follows a sign.
          EXPECT_TRUE(i > 0 && p[i - 1] >= 'A' && p[i - 1] <= 'G') << "one accidental, on a note";
        }
        // Takes one digit. An O at the end of a piece would read the string's terminator and give
        // -48, far outside the range checked at the notes.
        if (p[i] == 'O') octave = p[i + 1] - '0';
        if (p[i] == '<') --octave;
        if (p[i] == '>') ++octave;
        if (p[i] >= 'A' && p[i] <= 'G') {
          EXPECT_TRUE(octave >= 1 && octave <= 4) << "octave " << octave << " at " << i;
        }
      }
    }
  }
}

TEST_F(Music, MenuSendsOneFrameAPieceAndShowsNoneOfThemLocally) {
  Remote(true);
  door.pageBell = -1;
  FakeComType("b\rq\r");
  MusicMenu();
  const std::string& sent = FakeCom().sent;
  const std::vector<std::string>& pieces = TunePieces('B');
  std::string frames;
  for (const std::string& p : pieces) frames += E + "[" + p + "\x0e";
  const std::string prompt = E + "[0;34;40mCommand (B,D,Q): " + E + "[1;36;40m" + E + "[1;36;40m";
  EXPECT_NE(sent.find(prompt + "b\r\n" + frames + "\r\n"), std::string::npos)
      << "the 7 frames right after the answer, byte for byte, then the menu again";
  EXPECT_EQ(Count(sent, E + "[MN"), 7);
  // Each piece starts with MN, so a row without these letters shows that no frame was drawn there.
  for (int row = 1; row <= 23; ++row) {
    EXPECT_EQ(RowText(row).find("MN"), std::string::npos) << "row " << row;
  }
  EXPECT_EQ(RowTextTrimmed(2), "Welcome To AnsiMusic Menu!");
  EXPECT_GT(speaker_.tones.size(), 50u) << "the page bell is on: the tune plays locally too";
}

TEST_F(Music, MenuAnswers) {
  struct Case {
    std::string keys;
    bool ansi;
    float pageBell;
    // 7 + 5 in the first row are the pieces of D and of H. wrong counts refused answers: an empty
    // one, x, and B with a blank make 3.
    int frames, wrong;
    bool tones;
    const char* why;
  } cases[] = {
      {"d\rH\rq\r", true, -1, 7 + 5, 0, true, "lower case acts as upper case; H works though unnamed"},
      {"\rx\rB \rQ\r", true, -1, 0, 3, false, "empty, unknown and a letter with a blank are wrong"},
      {"b\rq\r", false, -1, 0, 0, false, "without graphics nothing plays on either side"},
      {"b\rq\r", true, 0, 7, 0, false, "page bell off: the caller's terminal plays, the speaker not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    Remote(c.ansi);
    door.pageBell = c.pageBell;
    FakeComType(c.keys);
    MusicMenu();
    const std::string& sent = FakeCom().sent;
    EXPECT_EQ(Count(sent, E + "[MN"), c.frames);
    EXPECT_EQ(Count(sent, "Wrong button my friend!\r\n"), c.wrong);
    EXPECT_EQ(!speaker_.tones.empty(), c.tones);
    EXPECT_TRUE(FakeCom().incoming.empty());
  }
}

// One tune, played twice in a visit, under each QUILLPOST_MUSIC value: the
// bytes the caller receives between the answer's echo and the menu.
TEST_F(Music, FramingSettingsTable) {
  const std::vector<std::string>& pieces = TunePieces('D');
  auto frames = [&](const std::string& introducer) {
    std::string all;
    for (const std::string& p : pieces) all += E + introducer + p + "\x0e";
    return all;
  };
  struct Case {
    const char* value;
    // The two differ only for enable, where the mode switch goes out ahead of the first play and
    // must not be repeated.
    std::string first, second;  // the two plays' bytes
    const char* why;
  } cases[] = {
      {"", frames("["), frames("["), "unset: bytes exactly as ever"},
      {"ansi", frames("["), frames("["), "ansi is the default"},
      {"enable", E + "[=2M" + frames("["), frames("["), "ESC [=2M once, before the visit's first frame"},
      {"bar", frames("[|"), frames("[|"), "every frame introduced by ESC [|"},
  };
  const std::string prompt = E + "[0;34;40mCommand (B,D,Q): " + E + "[1;36;40m" + E + "[1;36;40m";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    Remote(true);
    std::string error;
    ASSERT_TRUE(ParseMusicSetting(c.value, door.musicFraming, error)) << error;
    FakeComType("d\rd\rq\r");
    MusicMenu();
    const std::string& sent = FakeCom().sent;
    const std::size_t first = sent.find(prompt + "d\r\n");
    ASSERT_NE(first, std::string::npos);
    const std::size_t second = sent.find(prompt + "d\r\n", first + 1);
    ASSERT_NE(second, std::string::npos);
    // The 3 steps over the echoed d and its CR LF. The 2 takes in the CR LF after the tune, so a
    // stray byte behind the last frame would be noticed too.
    EXPECT_EQ(sent.substr(first + prompt.size() + 3, c.first.size() + 2), c.first + "\r\n");
    EXPECT_EQ(sent.substr(second + prompt.size() + 3, c.second.size() + 2), c.second + "\r\n");
    EXPECT_EQ(RowText(2).find("=2M"), std::string::npos) << "nothing of it on the local screen";
    // The visit's end puts the mode back once, and only after ESC [=2M.
    const std::size_t before = sent.size();
    // sent is a reference, so what these calls send appears after the old size. The comparison
    // takes the whole tail, so a second ESC [=0M would fail it.
    PutMusicModeBack();
    PutMusicModeBack();
    EXPECT_EQ(sent.substr(before), c.first.rfind(E + "[=2M", 0) == 0 ? E + "[=0M" : "");
    EXPECT_EQ(RowText(2).find("=0M"), std::string::npos);
  }
  // After the carrier is gone nothing is sent.
  Fresh();
  Remote(true);
  door.musicFraming = MusicFraming::Enable;
  // Set by hand as if the mode switch had gone out, so that the baud rate of 1 is what has to hold
  // ESC [=0M back.
  door.musicModeSent = 1;
  door.baudRate = 1;
  PutMusicModeBack();
  EXPECT_EQ(FakeCom().sent, "");

  // Without graphics nothing is sent, the mode switch neither; unknown words are refused.
  Fresh();
  Remote(false);
  door.musicFraming = MusicFraming::Enable;
  FakeComType("d\rq\r");
  MusicMenu();
  EXPECT_EQ(Count(FakeCom().sent, E + "["), 0);
  // Words are matched whole: "Bar" fails on its capital and "ansi " on its blank, and the error
  // repeats the word as it was given.
  for (const char* bad : {"loud", "Bar", "ansi "}) {
    std::string error;
    MusicFraming framing = MusicFraming::Bar;
    EXPECT_FALSE(ParseMusicSetting(bad, framing, error)) << bad;
    EXPECT_EQ(error, std::string("QUILLPOST_MUSIC=") + bad + ": must be ansi, enable or bar");
  }
}

TEST_F(Music, PlayMusicDoesNothingWithoutAPieceOrThePlayFlag) {
  Remote(true);
  door.pageBell = -1;
  PlayMusic("", 1);
  // Here there is a piece but the second argument is 0; the call above has the flag but no piece.
  // Either one missing is enough to stop both the frame and the tone.
  PlayMusic("MNC", 0);
  EXPECT_EQ(FakeCom().sent, "");
  EXPECT_TRUE(speaker_.tones.empty());
  EXPECT_EQ(door.localEchoOff, 0);
  PlayMusic("MNC", 1);
  EXPECT_EQ(FakeCom().sent, E + "[MNC\x0e");
  EXPECT_EQ(speaker_.tones.size(), 1u);
  EXPECT_EQ(door.localEchoOff, 0) << "the local echo is on again";
}

}  // namespace
