// A wired UART on the bus: its register accesses as the port bus makes
// them, with the card's IRQ line and the machine thread's wake-up kept in
// step. Inline, so the port entry points can call them without the bus's
// indirect call for the UART, the device a driver works hardest.
#pragma once

#include "machine/machine_state.h"
#include "machine/trace.h"

constexpr int kNoIrq = -1;  // a card whose interrupt reaches no PIC input

// Puts the card's new output on its PIC input (devices.cpp). Several UARTs
// may share an IRQ line (COM1 and COM3 on IRQ 4): the line is high while any
// of them drives it.
void PutIrqLine(Machine& m, ComWiring& changed, bool out);

// After every register access: most leave the card's output as it was.
[[gnu::always_inline]] inline void UpdateIrqLine(Machine& m, ComWiring& changed) {
  int irq = changed.irq;
  if (irq == kNoIrq) return;
  bool out = UartIrqLine(changed.uart);
  if (out == changed.irqOut && !((irq >= 8 ? m.pic.slave : m.pic.master).icw1 & kIcw1Level)) return;
  PutIrqLine(m, changed, out);
}

inline uint8_t UartPortRead(void* context, uint16_t port) {
  ComWiring& c = *static_cast<ComWiring*>(context);
  Machine& m = *c.machine;
  bool full = UartReceiveWaiting(c.uart);
  if (tHardwareDepth > 0) ++m.handlerUartAccesses;
  uint8_t value = UartRead(c.uart, uint8_t(port - c.base));
  UpdateIrqLine(m, c);
  // The receiver has room again: the next byte may come in.
  if (full && !UartReceiveWaiting(c.uart)) m.wakeHost = true;
  Trace("uart", "in  %03X -> %02X", port, value);
  return value;
}

inline void UartPortWrite(void* context, uint16_t port, uint8_t value) {
  ComWiring& c = *static_cast<ComWiring*>(context);
  Machine& m = *c.machine;
  Trace("uart", "out %03X <- %02X", port, value);
  if (tHardwareDepth > 0) ++m.handlerUartAccesses;
  UartWrite(c.uart, uint8_t(port - c.base), value);
  UpdateIrqLine(m, c);
  // A byte to move on. One that a buffered line took at once goes to the
  // wire when the program next idles or waits, or with the line's own
  // writes as its buffer fills: no wake-up per byte.
  if (UartTransmitting(c.uart)) m.wakeHost = true;
  // DTR or RTS may have changed: a line that held its caller back for RTS
  // takes bytes again, and the machine thread must look.
  if (uint8_t((port - c.base) & 7) == kUartMcr) m.wakeHost = true;
}

