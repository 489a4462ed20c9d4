// Intel 8253/8254 programmable interval timer, channel 2, and the PC speaker
// gate at port 61h. Channel 0 (IRQ 0, 18.2 Hz) runs at the BIOS's divisor of
// 65536 and is kept by the machine's timer, not here; channel 0/1 commands
// are accepted and ignored.
//
// Port 43h, mode/command:
//   bits 7-6 channel (10b = channel 2), bits 5-4 access (00b latch, 01b low
//   byte, 10b high byte, 11b low then high), bits 3-1 mode, bit 0 BCD.
// Port 42h: channel 2 count (divisor), 0 meaning 65536.
// Port 61h (8255 port B):
//   bit 0 timer 2 gate, bit 1 speaker data (connects OUT2 to the speaker),
//   bit 4 refresh request (toggles), bit 5 OUT2 level.
// The speaker sounds OUT2's square wave when both bits 0 and 1 are set:
// 1193182 / divisor Hz in modes 2 and 3.
#pragma once

#include <cstdint>

#include "machine/host_interfaces.h"

constexpr double kPitHz = 1193182.0;
constexpr uint8_t kPitChannelMask = 0xC0;
constexpr uint8_t kPitChannel2 = 0x80;
constexpr uint8_t kPitAccessMask = 0x30;
constexpr uint8_t kPitAccessLatch = 0x00;
constexpr uint8_t kPitAccessLow = 0x10;
constexpr uint8_t kPitAccessHigh = 0x20;
constexpr uint8_t kPitAccessBoth = 0x30;
constexpr uint8_t kPitModeMask = 0x0E;
constexpr uint8_t kPort61Gate = 0x01;
constexpr uint8_t kPort61Speaker = 0x02;
constexpr uint8_t kPort61Refresh = 0x10;
constexpr uint8_t kPort61Out2 = 0x20;

struct PitSpeaker {
  uint8_t control = 0xB6;     // channel 2 mode/command as last written
  uint16_t divisor = 0;       // channel 2 count register
  uint8_t port61 = 0;         // bits 0-3 as written to port 61h

  // Latches the chip keeps out of sight.
  bool divisorLoaded = false; // a full count has been written since power-on
  bool lowNext = true;        // low/high flip-flop for access mode 11b
  uint8_t lowByte = 0;        // low byte written, waiting for the high byte
  bool readLowNext = true;    // flip-flop for reads
  bool latched = false;       // a counter-latch command holds outputLatch
  uint16_t outputLatch = 0;
  bool refresh = false;       // refresh toggle seen in port 61h bit 4

  // What the speaker is doing, so each change goes out once.
  bool sounding = false;
  double hz = 0;
  // The time of the last change written ahead (PitWriteAt): the speaker's
  // changes go to the tone sink in time order, so a write that comes before
  // that time takes effect at it.
  double aheadUntil = 0;
};

// speaker may be null: tones go nowhere. Times come from the clock.
void PitReset(PitSpeaker& pit);
uint8_t PitRead(PitSpeaker& pit, uint16_t port, ClockSource* clock, ToneSink* speaker);
void PitWrite(PitSpeaker& pit, uint16_t port, uint8_t value, ClockSource* clock,
              ToneSink* speaker);
// A write that takes effect at a later time of the machine's monotonic clock,
// for tones played in the background: the register changes at once, and the
// tone sink hears the change at its time.
void PitWriteAt(PitSpeaker& pit, uint16_t port, uint8_t value, double atSeconds,
                ToneSink* speaker);
