#include "machine/pic8259.h"

#include <bit>

#include "machine/trace.h"

namespace {

// The line a chip would present next, or -1: scanning from IR0 down, a set
// ISR bit blocks itself and everything below it.
int HighestRequest(const Pic8259& chip) {
  unsigned candidates = chip.isr | (chip.irr & ~chip.imr);
  if (!candidates) return -1;
  int line = std::countr_zero(candidates);
  return (chip.isr >> line) & 1 ? -1 : line;
}

// One update function: the slave's INT drives the master's cascade input
// (as a level, so requests queued behind one another on the slave all come
// through), then each chip's INT output is recomputed.
void Update(PicPair& pic) {
  pic.slave.intOut = HighestRequest(pic.slave) >= 0;
  uint8_t cascade = 1u << kCascadeLine;
  if (pic.slave.intOut)
    pic.master.irr |= cascade;
  else
    pic.master.irr &= ~cascade;
  pic.master.intOut = HighestRequest(pic.master) >= 0;
}

void Initialise(Pic8259& chip, uint8_t icw1) {
  chip.icw1 = icw1;
  chip.icw4 = 0;
  chip.imr = 0;
  chip.isr = 0;
  chip.irr = 0;
  chip.readIsr = false;
  chip.pollNext = false;
  chip.initStep = 2;
}

void NextInitStep(Pic8259& chip) {
  if (chip.initStep == 2) {
    chip.initStep = (chip.icw1 & kIcw1Single) ? 4 : 3;
  } else {
    ++chip.initStep;
  }
  if (chip.initStep == 4 && !(chip.icw1 & kIcw1Icw4)) chip.initStep = 0;
  if (chip.initStep > 4) chip.initStep = 0;
}

void EndOfInterrupt(Pic8259& chip, uint8_t ocw2) {
  if (ocw2 & kOcw2Sl) {
    chip.isr &= ~(1u << (ocw2 & 7));
    return;
  }
  for (int line = 0; line < 8; ++line) {
    uint8_t bit = 1u << line;
    if (chip.isr & bit) {
      chip.isr &= ~bit;
      return;
    }
  }
}

const char* ChipName(int chip) { return chip ? "slave" : "master"; }

}  // namespace

void PicReset(PicPair& pic) {
  pic = PicPair{};
  PicWrite(pic, 0, 0, kIcw1Init | kIcw1Icw4);
  PicWrite(pic, 0, 1, 0x08);
  PicWrite(pic, 0, 1, 1u << kCascadeLine);
  PicWrite(pic, 0, 1, 0x01);
  PicWrite(pic, 1, 0, kIcw1Init | kIcw1Icw4);
  PicWrite(pic, 1, 1, 0x70);
  PicWrite(pic, 1, 1, kCascadeLine);
  PicWrite(pic, 1, 1, 0x01);
  // The BIOS leaves the timer, keyboard and cascade unmasked and every
  // other line masked until a driver takes it.
  PicWrite(pic, 0, 1, 0xF8);
  PicWrite(pic, 1, 1, 0xFF);
}

uint8_t PicRead(PicPair& pic, int chip, int offset) {
  Pic8259& c = chip ? pic.slave : pic.master;
  uint8_t value;
  if (offset == 1) {
    value = c.imr;
  } else if (c.pollNext) {
    // Poll word: bit 7 set when a request waits, bits 2-0 its level; the
    // read acknowledges it as an INTA would.
    c.pollNext = false;
    int line = HighestRequest(c);
    if (line >= 0) {
      c.irr &= ~(1u << line);
      if (!(c.icw4 & kIcw4Aeoi)) c.isr |= 1u << line;
      value = 0x80 | line;
      Update(pic);
    } else {
      value = 0;
    }
  } else {
    value = c.readIsr ? c.isr : c.irr;
  }
  Trace("pic", "in  %s %d -> %02X", ChipName(chip), offset, value);
  return value;
}

void PicWrite(PicPair& pic, int chip, int offset, uint8_t value) {
  Trace("pic", "out %s %d <- %02X", ChipName(chip), offset, value);
  Pic8259& c = chip ? pic.slave : pic.master;
  if (offset == 0) {
    if (value & kIcw1Init) {
      Initialise(c, value);
    } else if (value & kOcw3Select) {
      if (value & kOcw3Rr) c.readIsr = value & kOcw3Ris;
      c.pollNext = value & kOcw3Poll;
    } else if (value & kOcw2Eoi) {
      EndOfInterrupt(c, value);
    }
  } else if (c.initStep == 2) {
    c.icw2 = value & 0xF8;
    NextInitStep(c);
  } else if (c.initStep == 3) {
    c.icw3 = value;
    NextInitStep(c);
  } else if (c.initStep == 4) {
    c.icw4 = value;
    c.initStep = 0;
  } else {
    c.imr = value;
  }
  Update(pic);
}

void PicChangeLine(PicPair& pic, int irq, bool level) {
  if (irq < 0 || irq > 15) return;
  Pic8259& c = irq >= 8 ? pic.slave : pic.master;
  uint8_t bit = 1u << (irq & 7);
  bool was = c.lines & bit;
  const uint8_t irrBefore = c.irr;
  if (level) {
    c.lines |= bit;
    // Level mode (ICW1 LTIM) requests while the input is high.
    if (!was || (c.icw1 & kIcw1Level)) c.irr |= bit;
  } else {
    c.lines &= ~bit;
    if (c.icw1 & kIcw1Level) c.irr &= ~bit;
  }
  if (was != level) Trace("pic", "irq %d %s", irq, level ? "raised" : "lowered");
  // What the chips put out follows from the requests, the in-service bits
  // and the masks alone: an input that changed no request changes nothing.
  if (c.irr != irrBefore) Update(pic);
}

void PicPulseLine(PicPair& pic, int irq) {
  if (irq < 0 || irq > 15) return;
  Pic8259& c = irq >= 8 ? pic.slave : pic.master;
  uint8_t bit = 1u << (irq & 7);
  bool level = c.icw1 & kIcw1Level;
  if (!(c.lines & bit) && !level) c.irr |= bit;
  if (level) c.irr &= ~bit;
  c.lines &= ~bit;
  Trace("pic", "irq %d pulsed", irq);
  Update(pic);
}

int PicAcknowledge(PicPair& pic) {
  int line = HighestRequest(pic.master);
  if (line < 0) return -1;
  Pic8259& m = pic.master;
  uint8_t bit = 1u << line;
  if (!(m.icw4 & kIcw4Aeoi)) m.isr |= bit;
  int vector;
  if (line == kCascadeLine) {
    Pic8259& s = pic.slave;
    int sline = HighestRequest(s);
    if (sline < 0) sline = 7;  // the slave's request went away: spurious IR7
    uint8_t sbit = 1u << sline;
    if (s.irr & sbit) {
      s.irr &= ~sbit;
      if (!(s.icw4 & kIcw4Aeoi)) s.isr |= sbit;
    }
    vector = s.icw2 + sline;
  } else {
    m.irr &= ~bit;
    vector = m.icw2 + line;
  }
  Update(pic);
  Trace("pic", "ack irq line %d -> vector %02X", line, vector);
  return vector;
}
