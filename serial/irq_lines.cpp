// The IRQ lines: their vectors, the interrupt controller's masks and end of
// interrupt, the list of units served on each line, and one interrupt entry
// per line.
//
// The PC/AT's two 8259As: IRQ 0-7 on the master (mask register 21h, command
// port 20h, vectors 08h-0Fh); IRQ 8-15 on the slave (A1h, A0h, vectors
// 70h-77h), whose output enters the master on its input 2, the cascade.
// - Unmasking a slave line clears its bit (irq - 8) at A1h and the cascade
//   bit 2 at 21h, or its requests never reach the processor.
// - Masking a slave line at close sets its bit at A1h only: the cascade
//   stays open, since other devices on the slave (the clock, a disk) use it.
// - A slave interrupt is in service on both chips, so it ends with a
//   non-specific end of interrupt to the slave (A0h) and then to the master
//   (20h); a master interrupt ends with one to the master alone.
#include "serial/driver.h"

namespace {

constexpr uint16_t kMasterCommand = 0x20;
constexpr uint16_t kMasterMask = 0x21;
constexpr uint16_t kSlaveCommand = 0xA0;
constexpr uint16_t kSlaveMask = 0xA1;
constexpr uint8_t kCascadeBit = 1u << 2;
constexpr uint8_t kNonSpecificEoi = 0x20;

bool OnSlave(int irq) { return irq >= 8; }
uint8_t MaskBit(int irq) { return uint8_t(1u << (irq & 7)); }

void EndOfInterrupt(int irq) {
  if (OnSlave(irq)) Out(kSlaveCommand, kNonSpecificEoi);
  Out(kMasterCommand, kNonSpecificEoi);
}

// Interrupt entry for line n, entered with interrupts disabled: each unit on
// the line in the order they were opened, then the end of interrupt. The
// return puts the interrupted flow's flags back, interrupts enabled with them.
void ServeIrqLine(int irq) {
  const IrqLineUnits& line = irqLines[irq];
  for (int place = 0; place < kUnits; ++place) {
    int unit = line.units[place];
    if (unit == kNoUnit) break;
    currentUnit = unit;
    ServicePort(unit);
  }
  RefreshTimerDemand();
  EndOfInterrupt(irq);
}

template <int kIrq>
void IrqEntry(Registers&) {
  ServeIrqLine(kIrq);
}

constexpr InterruptHandler kIrqEntries[kIrqLines] = {
    IrqEntry<0>, IrqEntry<1>, IrqEntry<2>,  IrqEntry<3>,  IrqEntry<4>,  IrqEntry<5>,
    IrqEntry<6>, IrqEntry<7>, IrqEntry<8>,  IrqEntry<9>,  IrqEntry<10>, IrqEntry<11>,
    IrqEntry<12>, IrqEntry<13>, IrqEntry<14>, IrqEntry<15>,
};

}  // namespace

uint8_t IrqVector(int irq) { return uint8_t(OnSlave(irq) ? 0x68 + irq : 0x08 + irq); }

InterruptHandler IrqEntryFor(int irq) { return kIrqEntries[irq]; }

void UnmaskIrq(int irq) {
  if (OnSlave(irq)) {
    Out(kSlaveMask, In(kSlaveMask) & uint8_t(~MaskBit(irq)));
    Out(kMasterMask, In(kMasterMask) & uint8_t(~kCascadeBit));
  } else {
    Out(kMasterMask, In(kMasterMask) & uint8_t(~MaskBit(irq)));
  }
}

void MaskIrq(int irq) {
  uint16_t port = OnSlave(irq) ? kSlaveMask : kMasterMask;
  Out(port, In(port) | MaskBit(irq));
}

// The lists change with interrupts disabled, so an interrupt entry never
// walks a list half-way through a change.
void AddToIrqLine(int irq, int unit) {
  InterruptsOff off;
  IrqLineUnits& line = irqLines[irq];
  if (line.count >= kUnits) return;
  line.units[line.count++] = int8_t(unit);
}

void RemoveFromIrqLine(int irq, int unit) {
  InterruptsOff off;
  IrqLineUnits& line = irqLines[irq];
  for (int place = 0; place < line.count; ++place) {
    if (line.units[place] != unit) continue;
    for (int later = place + 1; later < line.count; ++later)
      line.units[later - 1] = line.units[later];
    line.units[--line.count] = kNoUnit;
    return;
  }
}

bool OtherUnitOnIrqLine(int irq, int unit) {
  const IrqLineUnits& line = irqLines[irq];
  for (int place = 0; place < line.count; ++place)
    if (line.units[place] != unit) return true;
  return false;
}
