// Intel 8259A programmable interrupt controller, the master/slave pair of a
// PC/AT: master at 20h/21h on vectors 08h-0Fh, slave at A0h/A1h on 70h-77h,
// cascaded on master input 2. Fixed priority (IR0 highest), edge-triggered
// requests, non-specific and specific EOI, OCW3 selection of IRR or ISR.
//
// Command port (20h, A0h), write:
//   bit 4 = 1        ICW1: bit 0 ICW4 needed, bit 1 single (no ICW3), bit 3 level mode
//   bits 4,3 = 0,0   OCW2: bits 7-5 R/SL/EOI (001 non-specific EOI, 011 specific), bits 2-0 level
//   bits 4,3 = 0,1   OCW3: bit 1 RR (read register), bit 0 RIS (1 = ISR, 0 = IRR), bit 2 poll
// Data port (21h, A1h): ICW2 (vector base, bits 7-3), ICW3, ICW4 (bit 1 AEOI)
// during initialisation; afterwards OCW1, the interrupt mask register.
#pragma once

#include <cstdint>

#include "machine/trace.h"

constexpr uint8_t kIcw1Init = 0x10;
constexpr uint8_t kIcw1Icw4 = 0x01;
constexpr uint8_t kIcw1Single = 0x02;
constexpr uint8_t kIcw1Level = 0x08;
constexpr uint8_t kIcw4Aeoi = 0x02;
constexpr uint8_t kOcw3Select = 0x08;  // with bit 4 clear: OCW3, else OCW2
constexpr uint8_t kOcw3Rr = 0x02;
constexpr uint8_t kOcw3Ris = 0x01;
constexpr uint8_t kOcw3Poll = 0x04;
constexpr uint8_t kOcw2Eoi = 0x20;
constexpr uint8_t kOcw2Sl = 0x40;
constexpr uint8_t kPicEoi = 0x20;  // non-specific EOI command
constexpr uint8_t kCascadeLine = 2;

struct Pic8259 {
  uint8_t irr = 0;   // interrupt request register
  uint8_t isr = 0;   // in-service register
  uint8_t imr = 0;   // interrupt mask register (OCW1)
  uint8_t icw1 = 0;
  uint8_t icw2 = 0;  // vector base in bits 7-3
  uint8_t icw3 = 0;
  uint8_t icw4 = 0;

  // Latches the chip keeps out of sight.
  uint8_t initStep = 0;    // next ICW expected on the data port (2-4), 0 when initialised
  bool readIsr = false;    // OCW3 RIS: the command port reads ISR instead of IRR
  bool pollNext = false;   // OCW3 poll: the next command-port read is a poll word
  uint8_t lines = 0;       // input levels, for edge detection
  bool intOut = false;     // derived: INT output to the CPU (or to the master's IR2)
};

struct PicPair {
  Pic8259 master;
  Pic8259 slave;
};

// Both chips programmed as a PC BIOS leaves them: ICW1 11h, bases 08h/70h,
// cascade on IR2, 8086 mode; every line unmasked except as the BIOS masks them.
void PicReset(PicPair& pic);

// Port access. chip 0 = master, 1 = slave; port offset 0 = command, 1 = data.
uint8_t PicRead(PicPair& pic, int chip, int offset);
void PicWrite(PicPair& pic, int chip, int offset, uint8_t value);

// A device drives IRQ line 0-15. A rising edge sets the request bit.
void PicChangeLine(PicPair& pic, int irq, bool level);

// The same, inline for what most changes are: a UART's line falls and rises
// once for every byte it moves, and with edge-triggered requests a falling
// edge, or a rising one while the request still waits, leaves the requests
// and so the chips' outputs as they were.
inline void PicSetLine(PicPair& pic, int irq, bool level) {
  if (irq < 0 || irq > 15) return;
  Pic8259& c = irq >= 8 ? pic.slave : pic.master;
  const uint8_t bit = uint8_t(1u << (irq & 7));
  if ((c.icw1 & kIcw1Level) || (level && !(c.irr & bit))) return PicChangeLine(pic, irq, level);
  if (bool(c.lines & bit) == level) return;
  c.lines = level ? uint8_t(c.lines | bit) : uint8_t(c.lines & ~bit);
  Trace("pic", "irq %d %s", irq, level ? "raised" : "lowered");
}

// A device pulses line 0-15 (the timer's output at each count): high, then
// low again. An edge request stays in IRR; in level mode none is left.
void PicPulseLine(PicPair& pic, int irq);

// An edge-triggered input of one chip changing level where no request
// changes: a falling edge, or a rising one while its request still waits.
// Returns false, having done nothing, when the edge would latch a request
// (PicSetLine does that). The caller knows the input takes edges.
inline bool PicEdgeWithoutRequest(Pic8259& chip, uint8_t bit, bool level) {
  if (level && !(chip.irr & bit)) return false;
  chip.lines = level ? uint8_t(chip.lines | bit) : uint8_t(chip.lines & ~bit);
  return true;
}

// The INT output: an unmasked request above the in-service level waits.
inline bool PicInterruptPending(const PicPair& pic) { return pic.master.intOut; }

// INTA: moves the highest waiting request to in-service and returns its
// vector, or -1 when nothing is waiting.
int PicAcknowledge(PicPair& pic);
