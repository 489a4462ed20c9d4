// The set-up table that puts the chips on the bus: the PIC pair, timer
// channel 2 and port 61h, the CGA/MDA status port and the UARTs of
// COM1-COM4 at the base ports and IRQ lines of the configuration, with their
// BIOS words.
#include <algorithm>

#include "machine/bios_data.h"
#include "machine/machine_state.h"
#include "machine/trace.h"
#include "machine/uart_port.h"

namespace {

constexpr uint8_t kBoardLcr = 0x03;                          // 8 data bits, no parity, 1 stop bit
constexpr uint8_t kBoardMcr = kMcrDtr | kMcrRts | kMcrOut2;  // 0Bh

// The PIC input a card's IRQ jumper reaches. On an AT the bus pin IRQ 2 is
// routed to the slave's IR1 (IRQ 9): the master's IR2 carries the cascade.
int PicInputOf(uint8_t irq) {
  if (irq > 15) return kNoIrq;
  return irq == kCascadeLine ? 9 : irq;
}

Machine& Of(void* context) { return *static_cast<Machine*>(context); }

uint8_t PicPortRead(void* context, uint16_t port) {
  return PicRead(Of(context).pic, port >= 0xA0, port & 1);
}
void PicPortWrite(void* context, uint16_t port, uint8_t value) {
  PicWrite(Of(context).pic, port >= 0xA0, port & 1, value);
}

uint8_t PitPortRead(void* context, uint16_t port) {
  Machine& m = Of(context);
  return PitRead(m.pit, port, m.clock, m.config.speaker);
}
void PitPortWrite(void* context, uint16_t port, uint8_t value) {
  Machine& m = Of(context);
  PitWrite(m.pit, port, value, m.clock, m.config.speaker);
}

// CGA status (3DAh; 3BAh on the MDA): bit 0 display enable / horizontal
// retrace, bit 3 vertical retrace. Nothing scans here, so bit 0 toggles on
// every read and bit 3 every sixteen reads: a loop waiting for either edge ends.
uint8_t CrtStatusRead(void* context, uint16_t) {
  Machine& m = Of(context);
  uint8_t reads = ++m.retraceReads;
  return uint8_t((reads & 1) | ((reads & 0x10) ? 0x08 : 0));
}

}  // namespace

// Several UARTs may share an IRQ line (COM1 and COM3 on IRQ 4): the line is
// high while any of them drives it. A UART whose output did not change
// leaves the line as it is, unless the PIC takes requests by level (it then
// requests again while the input stays high).
void PutIrqLine(Machine& m, ComWiring& changed, bool out) {
  int irq = changed.irq;
  changed.irqOut = out;
  if (!changed.sharesIrq) {
    PicSetLine(m.pic, irq, out);
    return;
  }
  bool level = false;
  for (const ComWiring& c : m.com)
    if (c.present && c.irq == irq && UartIrqLine(c.uart)) level = true;
  PicSetLine(m.pic, irq, level);
}

void WireDevices(Machine& m) {
  PortClaim(m.ports, 0x20, 0x21, {"pic", PicPortRead, PicPortWrite, &m});
  PortClaim(m.ports, 0xA0, 0xA1, {"pic", PicPortRead, PicPortWrite, &m});
  PortClaim(m.ports, 0x40, 0x43, {"pit", PitPortRead, PitPortWrite, &m});
  PortClaim(m.ports, 0x61, 0x61, {"pit", PitPortRead, PitPortWrite, &m});
  uint16_t status = m.config.adapter == VideoAdapter::Mda ? 0x3BA : 0x3DA;
  PortClaim(m.ports, status, status, {"crt", CrtStatusRead, nullptr, &m});

  int comCount = 0;
  for (int i = 0; i < 4; ++i) {
    ComWiring& c = m.com[i];
    c.present = m.config.com[i] != nullptr;
    if (!c.present) continue;
    c.machine = &m;
    c.base = m.config.comBase[i];
    c.irq = PicInputOf(m.config.comIrq[i]);
    if (c.irq == kNoIrq)
      Trace("guest", "COM%d: IRQ %u does not exist; its interrupts go nowhere", i + 1,
            m.config.comIrq[i]);
    for (int j = 0; j < i; ++j) {
      if (m.com[j].present && m.com[j].irq == c.irq) c.sharesIrq = m.com[j].sharesIrq = true;
    }
    UartReset(c.uart, m.config.com[i]);
    // As the board leaves the line when it starts a door: DTR, RTS and OUT2
    // on, 8N1 at the line's own speed. A driver that puts back what it found
    // then leaves the caller connected.
    UartPreset(c.uart, m.config.com[i]->InitialDivisor(), kBoardLcr, kBoardMcr);
    uint16_t last = uint16_t(std::min(c.base + 7, 0xFFFF));
    PortClaim(m.ports, c.base, last, {"uart", UartPortRead, UartPortWrite, &c});
    // Each COM keeps its own word (0 when absent), so COM2 alone is still
    // COM2 and not moved up to COM1 as a POST would list it.
    PokeWord(kBiosSegment, uint16_t(kBdaComBase + 2 * i), c.base);
    ++comCount;
  }
  uint16_t equipment = PeekWord(kBiosSegment, kBdaEquipment);
  equipment = uint16_t((equipment & ~(7 << kEquipSerialShift)) | (comCount << kEquipSerialShift));
  PokeWord(kBiosSegment, kBdaEquipment, equipment);
}

void WriteOutLines(Machine& m) {
  std::lock_guard lock(m.bus);
  for (ComWiring& c : m.com)
    if (c.present && c.uart.line) c.uart.line->WriteOut();
}

bool PumpUarts(Machine& m) {
  std::lock_guard lock(m.bus);
  bool moved = false;
  for (ComWiring& c : m.com) {
    if (!c.present || !UartPump(c.uart)) continue;
    moved = true;
    UpdateIrqLine(m, c);
  }
  SyncInterruptPending(m);
  return moved;
}
