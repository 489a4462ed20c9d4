#include "machine/pit_speaker.h"

#include "machine/trace.h"

namespace {

double DivisorHz(uint16_t divisor) { return kPitHz / (divisor ? divisor : 65536); }

bool ToneMode(uint8_t control) {
  uint8_t mode = (control & kPitModeMask) >> 1;
  return (mode & 3) == 2 || (mode & 3) == 3;  // 2 rate generator, 3 square wave (6, 7 alias)
}

// One update function: the speaker sounds while gate and data are on with a
// loaded count in a periodic mode; a new frequency while sounding is a stop
// followed by a start.
void Update(PitSpeaker& pit, double now, ToneSink* speaker) {
  bool on = (pit.port61 & (kPort61Gate | kPort61Speaker)) == (kPort61Gate | kPort61Speaker) &&
            pit.divisorLoaded && ToneMode(pit.control);
  double hz = DivisorHz(pit.divisor);
  if (now < pit.aheadUntil) now = pit.aheadUntil;
  if (pit.sounding && (!on || hz != pit.hz)) {
    pit.sounding = false;
    Trace("speaker", "stop at %.3f", now);
    if (speaker) speaker->ToneStop(now);
  }
  if (on && !pit.sounding) {
    pit.sounding = true;
    pit.hz = hz;
    Trace("speaker", "start %.2f Hz at %.3f", hz, now);
    if (speaker) speaker->ToneStart(hz, now);
  }
}

// The register write itself; false when nothing the speaker hears changed.
bool WriteRegister(PitSpeaker& pit, uint16_t port, uint8_t value) {
  Trace("speaker", "out %02X <- %02X", port, value);
  if (port == 0x43) {
    if ((value & kPitChannelMask) != kPitChannel2) {
      Trace("timer", "channel %d command %02X ignored", value >> 6, value);
      return false;
    }
    if ((value & kPitAccessMask) == kPitAccessLatch) {
      pit.latched = true;
      pit.outputLatch = pit.divisor;
      pit.readLowNext = true;
      return false;
    }
    pit.control = value;
    pit.lowNext = true;
    pit.readLowNext = true;
  } else if (port == 0x42) {
    uint8_t access = pit.control & kPitAccessMask;
    if (access == kPitAccessLow) {
      pit.divisor = value;
      pit.divisorLoaded = true;
    } else if (access == kPitAccessHigh) {
      pit.divisor = uint16_t(value << 8);
      pit.divisorLoaded = true;
    } else if (pit.lowNext) {
      pit.lowByte = value;
      pit.lowNext = false;
      return false;
    } else {
      pit.divisor = uint16_t(pit.lowByte | (value << 8));
      pit.divisorLoaded = true;
      pit.lowNext = true;
    }
  } else if (port == 0x61) {
    pit.port61 = value & 0x0F;
  } else {
    return false;
  }
  return true;
}

}  // namespace

void PitReset(PitSpeaker& pit) { pit = PitSpeaker{}; }

uint8_t PitRead(PitSpeaker& pit, uint16_t port, ClockSource*, ToneSink*) {
  uint8_t value = 0xFF;
  if (port == 0x42) {
    // The count is not run down here; a read gives the latched or loaded count.
    uint16_t count = pit.latched ? pit.outputLatch : pit.divisor;
    uint8_t access = pit.control & kPitAccessMask;
    if (access == kPitAccessLow) {
      value = count & 0xFF;
    } else if (access == kPitAccessHigh) {
      value = count >> 8;
    } else {
      value = pit.readLowNext ? (count & 0xFF) : (count >> 8);
      if (!pit.readLowNext) pit.latched = false;
      pit.readLowNext = !pit.readLowNext;
    }
    if (access != kPitAccessBoth) pit.latched = false;
  } else if (port == 0x61) {
    // Refresh toggles on every read so that delay loops watching it end.
    pit.refresh = !pit.refresh;
    value = (pit.port61 & 0x0F) | (pit.refresh ? kPort61Refresh : 0) |
            ((pit.port61 & kPort61Gate) ? kPort61Out2 : 0);
  } else if (port == 0x40 || port == 0x41 || port == 0x43) {
    value = 0x00;
  }
  Trace("speaker", "in  %02X -> %02X", port, value);
  return value;
}

void PitWrite(PitSpeaker& pit, uint16_t port, uint8_t value, ClockSource* clock,
              ToneSink* speaker) {
  if (WriteRegister(pit, port, value)) Update(pit, clock ? clock->MonotonicSeconds() : 0, speaker);
}

void PitWriteAt(PitSpeaker& pit, uint16_t port, uint8_t value, double atSeconds,
                ToneSink* speaker) {
  if (atSeconds > pit.aheadUntil) pit.aheadUntil = atSeconds;
  if (WriteRegister(pit, port, value)) Update(pit, atSeconds, speaker);
}
