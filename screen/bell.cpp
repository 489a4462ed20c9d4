// The local bell: two tones on the PC speaker, timer channel 2 in square-wave
// mode gated onto the speaker through port 61h, timed by the BIOS wait.
#include <cstdint>

#include "machine/machine.h"
#include "screen/window_cells.h"

namespace {

constexpr uint16_t kPitChannel2 = 0x42;
constexpr uint16_t kPitCommand = 0x43;
constexpr uint8_t kChannel2SquareWave = 0xB6;  // channel 2, low then high byte, mode 3, binary
constexpr uint16_t kSpeakerPort = 0x61;
constexpr uint8_t kSpeakerOn = 0x03;  // bit 0 gates timer 2, bit 1 drives the speaker from it

// Divisors of the 1193182 Hz timer clock: about 311 Hz, then about 117 Hz.
constexpr uint16_t kHighToneDivisor = 0x0F00;
constexpr uint16_t kLowToneDivisor = 0x2800;

constexpr uint32_t kToneMicros = 100'000;
constexpr uint32_t kPauseMicros = 50'000;

constexpr uint8_t kBiosSystem = 0x15;
constexpr uint8_t kSystemWait = 0x86;

// BIOS wait: CX:DX microseconds.
void Wait(uint32_t micros) {
  Registers r;
  r.setAh(kSystemWait);
  r.cx = static_cast<uint16_t>(micros >> 16);
  r.dx = static_cast<uint16_t>(micros & 0xFFFF);
  Int86(kBiosSystem, r);
}

void Tone(uint16_t divisor, uint32_t micros) {
  Out(kPitCommand, kChannel2SquareWave);
  Out(kPitChannel2, static_cast<uint8_t>(divisor & 0xFF));
  Out(kPitChannel2, static_cast<uint8_t>(divisor >> 8));
  const uint8_t old = In(kSpeakerPort);
  Out(kSpeakerPort, old | kSpeakerOn);
  Wait(micros);
  Out(kSpeakerPort, old);
}

}  // namespace

void SoundBell() {
  Tone(kHighToneDivisor, kToneMicros);
  Wait(kPauseMicros);
  Tone(kLowToneDivisor, kToneMicros);
}
