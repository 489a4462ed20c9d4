// What the virtual PC's speaker drives at the host (QUILLPOST_SPEAKER):
//
//   none       nothing
//   bell       the console's bell, once per tone start, at most twice a second
//   wav:PATH   a 16-bit mono WAV file of every tone: square waves at the
//              timer's frequency, timed by the machine's clock (a clock run
//              faster by QUILLPOST_CLOCK plays at machine pace in the file).
//              The file begins at the first tone, and silence longer than a
//              second between tones is kept as one second, so a long visit
//              makes a small file. The header is brought up to date with every
//              write, so a file cut short by a crash still plays.
//   audio      the sound device through ALSA, never blocking the door: a
//              missing or busy device gives one line at start-up and the
//              speaker stays silent
//
// Unset (or empty), the speaker rings the console's bell when the door has a
// console and drives nothing without one.
#pragma once

#include <memory>
#include <string>

#include "machine/host_interfaces.h"

// The tone sink for the setting (null for none). clockRate: machine seconds
// per monotonic second. False with one line in error for a setting that is
// not one of the above or a WAV file that cannot be created; notice gets one
// line for the sysop when the door goes on silent.
bool MakeSpeaker(const char* setting, bool haveConsole, double clockRate,
                 std::unique_ptr<ToneSink>& speaker, std::string& error, std::string& notice);

// The sinks themselves, for tests.
constexpr int kWavSampleRate = 44100;
std::unique_ptr<ToneSink> MakeWavSpeaker(const std::string& path, double clockRate,
                                         std::string& error);
std::unique_ptr<ToneSink> MakeAudioSpeaker(const std::string& device, std::string& notice);
// ring: what rings the bell (the console's in the program).
std::unique_ptr<ToneSink> MakeBellSpeaker(void (*ring)());
