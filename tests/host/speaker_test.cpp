// The host's speakers: the WAV recording measured back from its samples,
// the bell's rate limit, the sound device and the setting.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/speaker.h"
#include "machine/machine.h"
#include "machine/music_player.h"
#include "tests/support/manual_machine.h"

namespace {

using namespace std::chrono_literals;

std::vector<int16_t> ReadWav(const std::string& path, SF_INFO& info) {
  info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return {};
  std::vector<int16_t> samples(static_cast<std::size_t>(info.frames));
  sf_read_short(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

// A stretch of the recording that sounds, measured back from its samples.
struct Measured {
  double start, seconds, hz;
};

// Tones are runs of non-zero samples; the frequency is the periods between
// the first and the last rising edge over the time between them.
std::vector<Measured> Tones(const std::vector<int16_t>& s) {
  std::vector<Measured> tones;
  std::size_t k = 0;
  while (k < s.size()) {
    if (s[k] == 0) {
      ++k;
      continue;
    }
    std::size_t begin = k;
    std::vector<std::size_t> rising;  // from low to high: one a period
    for (; k < s.size() && s[k] != 0; ++k) {
      if (k > begin && s[k] > 0 && s[k - 1] < 0) rising.push_back(k);
    }
    double seconds = double(k - begin) / kWavSampleRate;
    double hz = rising.size() < 2 ? 0
                                  : (rising.size() - 1) * double(kWavSampleRate) /
                                        double(rising.back() - rising.front());
    tones.push_back({double(begin) / kWavSampleRate, seconds, hz});
  }
  return tones;
}

class Wav : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillpost-wav-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path = dir_ + "/speaker.wav";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path;

 private:
  std::string dir_;
};

TEST_F(Wav, LengthAndTonesMeasureBackWithinOnePercent) {
  std::string error;
  std::unique_ptr<ToneSink> wav = MakeWavSpeaker(path, 1.0, error);
  ASSERT_TRUE(wav) << error;
  {
    ManualMachineOptions options;
    options.speaker = wav.get();
    ManualMachine machine(options);
    PlayMusicMacro("MNT120L4O2A");     // 440 Hz: 0.4375 s of 0.5
    PlayMusicMacro("MLL8O3CP16");      // 523.25 Hz for all of 0.25 s, a pause of 0.125 s
    SoundTone(800, 3);                 // 3 ticks
    ManualAdvance(5);                  // a long silence is kept as one second
    PlayMusicMacro("MSL2O0C");         // 65.41 Hz, 3/4 of 1 s
    PlayMusicMacro("MBMLL16O4G");      // in the background: 1568 Hz for 0.125 s
    ManualAdvance(1);

    // While the door runs, the file on disk already plays up to the last tone.
    SF_INFO info;
    std::vector<int16_t> sofar = ReadWav(path, info);
    EXPECT_EQ(info.samplerate, kWavSampleRate);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(Tones(sofar).size(), 5u) << "a crash now would leave a playable file";
  }
  wav.reset();

  SF_INFO info;
  std::vector<int16_t> samples = ReadWav(path, info);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const double tick = 65536 / 1193182.0;
  const struct {
    double start, seconds, hz;
  } expected[] = {
      {0, 0.4375, 440},
      {0.5, 0.25, 523.2511},
      {0.875, 3 * tick, 800},
      {0.875 + 3 * tick + 1.0, 0.75, 65.4064},
      {0.875 + 3 * tick + 1.0 + 1.0, 0.125, 1567.9817},
  };
  std::vector<Measured> tones = Tones(samples);
  ASSERT_EQ(tones.size(), 5u);
  for (std::size_t k = 0; k < tones.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(tones[k].start, expected[k].start, expected[k].start * 0.01 + 1e-3);
    EXPECT_NEAR(tones[k].seconds, expected[k].seconds, expected[k].seconds * 0.01);
    EXPECT_NEAR(tones[k].hz, expected[k].hz, expected[k].hz * 0.01);
  }
  EXPECT_NEAR(double(samples.size()) / kWavSampleRate, expected[4].start + 0.125, 0.01)
      << "the file ends with the last tone";
}

// A clock run faster by QUILLPOST_CLOCK: the recording keeps machine time.
TEST_F(Wav, TimesAreMachineTime) {
  std::string error;
  std::unique_ptr<ToneSink> wav = MakeWavSpeaker(path, 4.0, error);
  ASSERT_TRUE(wav) << error;
  wav->ToneStart(440, 10.0);
  wav->ToneStop(10.125);  // an eighth of a monotonic second: half a machine second
  wav->ToneStart(880, 10.25);
  wav->ToneStop(10.375);
  wav.reset();
  SF_INFO info;
  std::vector<Measured> tones = Tones(ReadWav(path, info));
  ASSERT_EQ(tones.size(), 2u);
  EXPECT_NEAR(tones[0].seconds, 0.5, 0.005);
  EXPECT_NEAR(tones[1].start, 1.0, 0.005);
  EXPECT_NEAR(tones[1].hz, 880, 8.8);
}

int gRings = 0;
void CountRing() { ++gRings; }

TEST(BellSpeaker, RingsOncePerToneStartAtMostTwiceASecond) {
  gRings = 0;
  std::unique_ptr<ToneSink> bell = MakeBellSpeaker(CountRing);
  for (int k = 0; k < 20; ++k) {
    bell->ToneStart(440, k);
    bell->ToneStop(k + 0.5);
  }
  EXPECT_EQ(gRings, 1) << "a tune's notes ring the bell once";
  std::this_thread::sleep_for(600ms);
  bell->ToneStart(440, 30);
  EXPECT_EQ(gRings, 2);
}

TEST(AudioSpeaker, PlaysWithoutBlockingOrGoesOnSilent) {
  std::string notice;
  // ALSA's own complaint about the device would land on standard error,
  // the sysop's log, beside the door's one line.
  std::FILE* captured = std::tmpfile();
  ASSERT_NE(captured, nullptr);
  std::fflush(stderr);
  int savedError = dup(STDERR_FILENO);
  dup2(fileno(captured), STDERR_FILENO);
  std::unique_ptr<ToneSink> missing = MakeAudioSpeaker("quillpost_no_such_device", notice);
  std::fflush(stderr);
  dup2(savedError, STDERR_FILENO);
  close(savedError);
  EXPECT_EQ(lseek(fileno(captured), 0, SEEK_END), 0) << "the sound library wrote to standard error";
  std::fclose(captured);
  EXPECT_FALSE(missing);
  EXPECT_NE(notice.find("the speaker stays silent"), std::string::npos) << notice;
  EXPECT_EQ(notice.find('\n'), std::string::npos) << "one line";

  notice.clear();
  std::unique_ptr<ToneSink> null = MakeAudioSpeaker("null", notice);
  if (!null) GTEST_SKIP() << "ALSA has no null device here: " << notice;
  auto before = std::chrono::steady_clock::now();
  double now = std::chrono::duration<double>(before.time_since_epoch()).count();
  for (int k = 0; k < 100; ++k) {
    null->ToneStart(440 + k, now + k * 0.01);
    null->ToneStop(now + k * 0.01 + 0.005);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "queued, not played, by the caller";
  null.reset();  // stops the player thread promptly
}

TEST(SpeakerSetting, ChoosesTheSinkOrRefuses) {
  const struct {
    const char* setting;
    bool console;
    bool ok, sink;
  } cases[] = {
      {nullptr, true, true, true},   // unset at a console: the bell
      {nullptr, false, true, false}, // unset, headless: nothing
      {"", true, true, true},
      {"none", true, true, false},
      {"bell", false, true, true},
      {"wav:", true, false, false},
      {"wav:/no/such/directory/x.wav", true, false, false},
      {"beep", true, false, false},
      {"WAV:x.wav", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    std::unique_ptr<ToneSink> sink;
    std::string error, notice;
    EXPECT_EQ(MakeSpeaker(c.setting, c.console, 1.0, sink, error, notice), c.ok);
    EXPECT_EQ(sink != nullptr, c.sink);
    EXPECT_EQ(error.empty(), c.ok);
    if (!c.ok) {
      EXPECT_NE(error.find("QUILLPOST_SPEAKER"), std::string::npos) << error;
    }
  }
}

}  // namespace
