#include "host/speaker.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host/console.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int16_t kAmplitude = 8000;  // a quarter of full scale: loud enough, never clipping

// One square wave sample: high for the first half of each period.
int16_t SquareSample(double hz, int64_t sinceStart, int rate) {
  double phase = hz * double(sinceStart) / rate;
  return phase - std::floor(phase) < 0.5 ? kAmplitude : int16_t(-kAmplitude);
}

double MonotonicNow() {
  return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// The sound libraries are loaded when a setting first asks for one (wav: or
// audio), not with the program: a door that never plays a tune would
// otherwise carry them, with the codecs libsndfile brings along, in every
// process (over a MiB of its memory).

template <typename Function>
bool Bind(void* library, const char* name, Function*& function) {
  function = library ? reinterpret_cast<Function*>(dlsym(library, name)) : nullptr;
  return function != nullptr;
}

struct SoundFileLibrary {
  decltype(&::sf_open) open = nullptr;
  decltype(&::sf_close) close = nullptr;
  decltype(&::sf_write_short) writeShort = nullptr;
  decltype(&::sf_command) command = nullptr;
  decltype(&::sf_strerror) strerror = nullptr;
};

// Null when libsndfile cannot be loaded.
const SoundFileLibrary* SoundFile() {
  static const SoundFileLibrary* loaded = [] () -> const SoundFileLibrary* {
    static SoundFileLibrary api;
    void* library = dlopen("libsndfile.so.1", RTLD_NOW | RTLD_LOCAL);
    bool all = Bind(library, "sf_open", api.open) && Bind(library, "sf_close", api.close) &&
               Bind(library, "sf_write_short", api.writeShort) && Bind(library, "sf_command", api.command) &&
               Bind(library, "sf_strerror", api.strerror);
    return all ? &api : nullptr;
  }();
  return loaded;
}

struct AlsaLibrary {
  decltype(&::snd_pcm_open) open = nullptr;
  decltype(&::snd_pcm_set_params) setParams = nullptr;
  decltype(&::snd_pcm_close) close = nullptr;
  decltype(&::snd_pcm_prepare) prepare = nullptr;
  decltype(&::snd_pcm_drop) drop = nullptr;
  decltype(&::snd_pcm_writei) writei = nullptr;
  decltype(&::snd_pcm_wait) wait = nullptr;
  decltype(&::snd_pcm_recover) recover = nullptr;
  decltype(&::snd_strerror) strerror = nullptr;
  decltype(&::snd_lib_error_set_handler) setErrorHandler = nullptr;
};

// ALSA prints its own complaints on standard error unless given a handler;
// that is the sysop's log, which gets the door's one line instead.
void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// Null when the ALSA library cannot be loaded.
const AlsaLibrary* Alsa() {
  static const AlsaLibrary* loaded = [] () -> const AlsaLibrary* {
    static AlsaLibrary api;
    void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    bool all = Bind(library, "snd_pcm_open", api.open) && Bind(library, "snd_pcm_set_params", api.setParams) &&
               Bind(library, "snd_pcm_close", api.close) && Bind(library, "snd_pcm_prepare", api.prepare) &&
               Bind(library, "snd_pcm_drop", api.drop) && Bind(library, "snd_pcm_writei", api.writei) &&
               Bind(library, "snd_pcm_wait", api.wait) && Bind(library, "snd_pcm_recover", api.recover) &&
               Bind(library, "snd_strerror", api.strerror) &&
               Bind(library, "snd_lib_error_set_handler", api.setErrorHandler);
    if (all) api.setErrorHandler(IgnoreAlsaError);
    return all ? &api : nullptr;
  }();
  return loaded;
}

// ---------------------------------------------------------------------------
// bell

class BellSpeaker : public ToneSink {
 public:
  explicit BellSpeaker(void (*ring)()) : ring_(ring) {}
  void ToneStart(double, double) override {
    auto now = SteadyClock::now();
    if (rung_ && now - last_ < kMinInterval) return;
    rung_ = true;
    last_ = now;
    if (ring_) ring_();
  }
  void ToneStop(double) override {}

 private:
  // A tune's notes, the page's three tones and the bell's two would be a
  // rattle of bells: at most two a second.
  static constexpr auto kMinInterval = std::chrono::milliseconds(500);
  void (*ring_)();
  bool rung_ = false;
  SteadyClock::time_point last_{};
};

// ---------------------------------------------------------------------------
// wav:PATH

class WavSpeaker : public ToneSink {
 public:
  WavSpeaker(const SoundFileLibrary& sf, SNDFILE* file, double clockRate) : sf_(sf), file_(file), rate_(clockRate) {}
  ~WavSpeaker() override {
    std::lock_guard lock(mutex_);
    if (sounding_) WriteUntil(lastEvent_);
    sf_.close(file_);
  }

  void ToneStart(double hz, double at) override {
    std::lock_guard lock(mutex_);
    const double t = at * rate_;
    if (!started_) {
      started_ = true;
      origin_ = t;
    } else {
      WriteUntil(t);
    }
    sounding_ = true;
    hz_ = hz;
    toneStart_ = written_;
    lastEvent_ = t;
  }

  void ToneStop(double at) override {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    const double t = at * rate_;
    WriteUntil(t);
    sounding_ = false;
    lastEvent_ = t;
  }

 private:
  static constexpr double kMaxSilenceSeconds = 1.0;

  // The file's sample for machine time t.
  int64_t SampleAt(double t) const {
    return int64_t(std::llround((t - origin_ - skipped_) * kWavSampleRate));
  }

  // Writes the tone or the silence up to machine time t.
  void WriteUntil(double t) {
    if (!sounding_) {
      double gap = t - origin_ - skipped_ - double(written_) / kWavSampleRate;
      if (gap > kMaxSilenceSeconds) skipped_ += gap - kMaxSilenceSeconds;
    }
    const int64_t end = SampleAt(t);
    std::vector<int16_t> chunk;
    while (written_ < end) {
      const int64_t n = std::min<int64_t>(end - written_, 8192);
      chunk.resize(size_t(n));
      for (int64_t k = 0; k < n; ++k) {
        chunk[size_t(k)] =
            sounding_ ? SquareSample(hz_, written_ + k - toneStart_, kWavSampleRate) : int16_t(0);
      }
      if (sf_.writeShort(file_, chunk.data(), n) != n) return;  // a full disk: the file ends there
      written_ += n;
    }
  }

  std::mutex mutex_;
  const SoundFileLibrary& sf_;
  SNDFILE* file_;
  double rate_;
  bool started_ = false;
  double origin_ = 0;    // machine time of the file's first sample
  double skipped_ = 0;   // seconds of long silences left out
  int64_t written_ = 0;  // samples in the file
  bool sounding_ = false;
  double hz_ = 0;
  int64_t toneStart_ = 0;
  double lastEvent_ = 0;
};

// ---------------------------------------------------------------------------
// audio

// The door's thread only queues events; a thread of our own renders them
// into the device, which it starts when a tone comes and stops again once
// the last tone has played out, so an idle door keeps no stream running.
class AudioSpeaker : public ToneSink {
 public:
  AudioSpeaker(const AlsaLibrary& alsa, snd_pcm_t* pcm) : alsa_(alsa), pcm_(pcm), thread_([this] { Run(); }) {}
  ~AudioSpeaker() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    alsa_.close(pcm_);
  }
  void ToneStart(double hz, double at) override { Queue({at, hz}); }
  void ToneStop(double at) override { Queue({at, 0}); }

  // Samples rendered since start (tests).
  int64_t rendered() const { return rendered_.load(); }

 private:
  struct Event {
    double at;  // monotonic seconds
    double hz;  // 0: silence from here on
  };
  static constexpr int kChunk = kWavSampleRate / 100;  // 10 ms
  static constexpr double kTailSeconds = 0.2;          // played out after the last stop

  void Queue(Event e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    }
    changed_.notify_all();
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || !events_.empty(); });
      if (stop_) return;
      lock.unlock();
      Play();
      lock.lock();
    }
  }

  // One stretch of sound, from the first queued event until silence has
  // lasted kTailSeconds with nothing more queued.
  void Play() {
    if (alsa_.prepare(pcm_) < 0) return;
    double streamStart = MonotonicNow();
    int64_t samples = 0;
    double hz = 0;
    int64_t toneStart = 0;
    double silentSince = streamStart;
    std::vector<int16_t> chunk(kChunk);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) break;
        const double now = streamStart + double(samples) / kWavSampleRate;
        while (!events_.empty() && events_.front().at <= now) {
          hz = events_.front().hz;
          events_.pop_front();
          toneStart = samples;
          if (hz == 0) silentSince = now;
        }
        if (hz == 0 && events_.empty() && now - silentSince > kTailSeconds) break;
      }
      for (int k = 0; k < kChunk; ++k) {
        chunk[size_t(k)] = hz > 0 ? SquareSample(hz, samples + k - toneStart, kWavSampleRate) : 0;
      }
      if (!Write(chunk, streamStart, samples)) break;
      samples += kChunk;
      rendered_.fetch_add(kChunk);
    }
    alsa_.drop(pcm_);
  }

  // Writes one chunk, waiting for room on the device; an underrun starts the
  // stream again from now. False on a device that fails.
  bool Write(const std::vector<int16_t>& chunk, double& streamStart, int64_t& samples) {
    std::size_t done = 0;
    while (done < chunk.size()) {
      snd_pcm_sframes_t n =
          alsa_.writei(pcm_, chunk.data() + done, snd_pcm_uframes_t(chunk.size() - done));
      if (n == -EAGAIN) {
        alsa_.wait(pcm_, 50);
        continue;
      }
      if (n == -EPIPE || n == -ESTRPIPE) {
        if (alsa_.recover(pcm_, int(n), 1) < 0) return false;
        streamStart = MonotonicNow() - double(samples) / kWavSampleRate;
        continue;
      }
      if (n < 0) return false;
      done += std::size_t(n);
    }
    return true;
  }

  const AlsaLibrary& alsa_;
  snd_pcm_t* pcm_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
  bool stop_ = false;
  std::atomic<int64_t> rendered_{0};
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace

std::unique_ptr<ToneSink> MakeBellSpeaker(void (*ring)()) {
  return std::make_unique<BellSpeaker>(ring);
}

std::unique_ptr<ToneSink> MakeWavSpeaker(const std::string& path, double clockRate,
                                         std::string& error) {
  const SoundFileLibrary* sf = SoundFile();
  if (sf == nullptr) {
    error = "QUILLPOST_SPEAKER=wav:" + path + ": the sound file library (libsndfile.so.1) cannot be loaded";
    return nullptr;
  }
  SF_INFO info = {};
  info.samplerate = kWavSampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf->open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    error = "QUILLPOST_SPEAKER=wav:" + path + ": cannot create the file: " + sf->strerror(nullptr);
    return nullptr;
  }
  // The header follows every write, so a crash leaves a playable file.
  sf->command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  return std::make_unique<WavSpeaker>(*sf, file, clockRate > 0 ? clockRate : 1.0);
}

std::unique_ptr<ToneSink> MakeAudioSpeaker(const std::string& device, std::string& notice) {
  const AlsaLibrary* alsa = Alsa();
  if (alsa == nullptr) {
    notice = "no sound device for QUILLPOST_SPEAKER=audio (the ALSA library, libasound.so.2, cannot be "
             "loaded): the speaker stays silent";
    return nullptr;
  }
  snd_pcm_t* pcm = nullptr;
  int rc = alsa->open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc >= 0) {
    rc = alsa->setParams(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kWavSampleRate, 1, 100000);
    if (rc < 0) alsa->close(pcm);
  }
  if (rc < 0) {
    notice = "no sound device for QUILLPOST_SPEAKER=audio (" + std::string(alsa->strerror(rc)) +
             "): the speaker stays silent";
    return nullptr;
  }
  return std::make_unique<AudioSpeaker>(*alsa, pcm);
}

bool MakeSpeaker(const char* setting, bool haveConsole, double clockRate,
                 std::unique_ptr<ToneSink>& speaker, std::string& error, std::string& notice) {
  speaker.reset();
  std::string value = setting ? setting : "";
  if (value.empty()) value = haveConsole ? "bell" : "none";
  if (value == "none") return true;
  if (value == "bell") {
    speaker = MakeBellSpeaker(ConsoleBell);
    return true;
  }
  if (value == "audio") {
    speaker = MakeAudioSpeaker("default", notice);
    return true;
  }
  if (value.rfind("wav:", 0) == 0 && value.size() > 4) {
    speaker = MakeWavSpeaker(value.substr(4), clockRate, error);
    return speaker != nullptr;
  }
  error = "QUILLPOST_SPEAKER=" + value + ": not none, bell, wav:PATH or audio";
  return false;
}
