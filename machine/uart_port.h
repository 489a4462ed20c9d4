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
  if (changed.sharesIrq) return PutIrqLine(m, changed, out);
  changed.irqOut = out;
  PicSetLine(m.pic, irq, out);
}

[[gnu::always_inline]] inline uint8_t UartPortRead(void* context, uint16_t port) {
  ComWiring& c = *static_cast<ComWiring*>(context);
  Machine& m = *c.machine;
  const bool full = UartReceiveWaiting(c.uart);
  if (tHardwareDepth > 0) ++m.handlerUartAccesses;
  uint8_t value;
  if (UartReadRegister(c.uart, uint8_t(port - c.base), value)) {
    UpdateIrqLine(m, c);
    // The receiver has room again: the next byte may come in.
    if (full && !UartReceiveWaiting(c.uart)) m.wakeHost = true;
  } else if (c.irq != kNoIrq && ((c.irq >= 8 ? m.pic.slave : m.pic.master).icw1 & kIcw1Level)) [[unlikely]] {
    // A PIC taking requests by level requests again while the line stays high.
    UpdateIrqLine(m, c);
  }
  Trace("uart", "in  %03X -> %02X", port, value);
  return value;
}

[[gnu::always_inline]] inline void UartPortWrite(void* context, uint16_t port, uint8_t value) {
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

// The same register work for a card whose bus this thread keeps, when the
// card has its PIC input to itself, that input takes edges and nothing is
// traced (UartKeptSimple): a driver's service loop makes four of these
// accesses for every byte it moves. The IRQ line's change then touches only
// the input's level, or latches one request, and the machine thread is told
// of work at once rather than through wakeHost.
[[gnu::always_inline]] inline bool UartKeptSimple(const Machine& m, const ComWiring& c) {
  return !gTraceAny && c.irq >= 0 && !c.sharesIrq &&
         !((c.irq >= 8 ? m.pic.slave : m.pic.master).icw1 & kIcw1Level);
}

[[gnu::noinline]] inline void KeptIrqRequest(Machine& m, ComWiring& c, bool out) {
  PicSetLine(m.pic, c.irq, out);
  SyncInterruptPending(m);
}

[[gnu::always_inline]] inline void KeptIrqLine(Machine& m, ComWiring& c) {
  const bool out = UartIrqLine(c.uart);
  if (out == c.irqOut) return;
  c.irqOut = out;
  Pic8259& chip = c.irq >= 8 ? m.pic.slave : m.pic.master;
  if (PicEdgeWithoutRequest(chip, uint8_t(1u << (c.irq & 7)), out)) return;
  KeptIrqRequest(m, c, out);
}

// The two accesses of every byte a service loop sends that change the chip,
// done without a call outside a handler: IIR read as it acknowledges THRE,
// and THR written as the byte goes through to the line's stage. Each returns
// false, having done nothing, where UartKeptRead or UartKeptWrite must run.
[[gnu::always_inline]] inline bool UartKeptAcknowledgeThre(Machine& m, ComWiring& c, uint8_t reg, uint8_t& value) {
  Uart16550& u = c.uart;
  if (reg != kUartIir || tHardwareDepth > 0 || (u.iir & (kIirIdMask | kIirNoInt)) != kIirThri) return false;
  value = u.iir;
  u.thrIpending = false;
  // THRE was the one reported, so no line status or received data waits:
  // what remains is a modem status change, if enabled.
  u.iir = ((u.ier & kIerMsi) && (u.msr & kMsrDeltas)) ? kIirMsi : kIirNoInt;
  u.irq = u.iir != kIirNoInt;
  KeptIrqLine(m, c);
  return true;
}

[[gnu::always_inline]] inline bool UartKeptSendThrough(Machine& m, ComWiring& c, uint8_t reg, uint8_t value) {
  if (reg != kUartThr || (c.uart.lcr & kLcrDlab) || tHardwareDepth > 0 || !UartWriteThrThrough(c.uart, value))
    return false;
  KeptIrqLine(m, c);
  return true;
}

[[gnu::noinline]] inline uint8_t UartKeptRead(Machine& m, ComWiring& c, uint16_t port) {
  const bool full = UartReceiveWaiting(c.uart);
  if (tHardwareDepth > 0) ++m.handlerUartAccesses;
  uint8_t value;
  if (UartReadRegister(c.uart, uint8_t(port - c.base), value)) {
    KeptIrqLine(m, c);
    if (full && !UartReceiveWaiting(c.uart) && m.host) HostWake(m);
  }
  return value;
}

[[gnu::noinline]] inline void UartKeptWrite(Machine& m, ComWiring& c, uint16_t port, uint8_t value) {
  if (tHardwareDepth > 0) ++m.handlerUartAccesses;
  const uint8_t reg = uint8_t(port - c.base);
  UartWrite(c.uart, reg, value);
  KeptIrqLine(m, c);
  if ((UartTransmitting(c.uart) || (reg & 7) == kUartMcr) && m.host) HostWake(m);
}
