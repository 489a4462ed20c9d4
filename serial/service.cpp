// The service routine that moves bytes between a UART and its unit's rings,
// the kick that runs it from the main flow or the tick, the tick demand told
// to the machine, and giving a UART back as it was found.
#include "serial/driver.h"

namespace {

bool timerDemand = false;  // as last told to the machine; changed with interrupts disabled

uint16_t NextRingPlace(uint16_t place) { return uint16_t((place + 1) % kRingSize); }

// What one service pass has moved: counted into the shared counts when the
// pass ends, so the main flow sees a pass whole, as on one processor, where
// it cannot run while the interrupt side works. On several processors this
// also keeps out of the loop a locked instruction per byte, which waits for
// every store before it.
struct PassCounts {
  uint16_t sent = 0;
  uint16_t received = 0;
};

void Transmit(PortUnit& unit, PassCounts& pass) {
  if (unit.ctsFlow.load(std::memory_order_relaxed) &&
      !(unit.lastMsr.load(std::memory_order_relaxed) & kMsrClearToSend)) {
    unit.retryTicks.store(1, std::memory_order_relaxed);  // CTS held low: the next tick tries again
    return;
  }
  uint8_t value = unit.txBuffer[unit.txTail];
  unit.txTail = NextRingPlace(unit.txTail);
  ++pass.sent;
  Out(unit.dataPort, value);
}

// A byte that finds the ring full is dropped, so the ring keeps the older
// bytes; RTS, dropped well before that, keeps a line that honours it from
// ever getting there. Errors and XON/XOFF are data like any other.
void Receive(PortUnit& unit, PassCounts& pass) {
  uint8_t value = In(unit.dataPort);
  int count = unit.rxCount.load(std::memory_order_acquire) + pass.received;
  if (count >= kRingSize) return;
  unit.rxBuffer[unit.rxHead] = value;
  unit.rxHead = NextRingPlace(unit.rxHead);
  ++pass.received;
  if (count + 1 >= kRxHoldAt && !unit.rtsHeld.load(std::memory_order_relaxed)) {
    unit.rtsHeld.store(true, std::memory_order_relaxed);
    Out(unit.mcrPort, kMcrDriverOn & uint8_t(~kMcrRequestToSend));
  }
}

}  // namespace

// One byte out and at most one in per pass, looping while the UART still
// reports an interrupt. A unit that is suspended, closed or never opened is
// left alone: after ComClose the UART is the board's again, and the bytes
// the close dropped must not trickle out on the tick.
void ServicePort(int index) {
  PortUnit& unit = units[index];
  serviceBusy = true;
  unit.ticksSinceService = 0;
  if (!unit.suspended.load(std::memory_order_relaxed) &&
      unit.isOpen.load(std::memory_order_relaxed) && unit.msrPort != 0) {
    PassCounts pass;
    for (;;) {
      unit.lastMsr.store(In(unit.msrPort), std::memory_order_relaxed);
      uint8_t lsr = In(unit.lsrPort);
      unit.lastLsr.store(lsr, std::memory_order_relaxed);
      if ((lsr & kLsrTransmitEmpty) && unit.txCount.load(std::memory_order_acquire) > pass.sent)
        Transmit(unit, pass);
      if (lsr & kLsrDataReady) Receive(unit, pass);
      if (In(unit.iirPort) & kIirNonePending) break;
    }
    if (pass.sent > 0) {
      unit.txCount.fetch_sub(pass.sent, std::memory_order_acq_rel);
      unit.sentCount.fetch_add(pass.sent, std::memory_order_relaxed);
    }
    if (pass.received > 0) unit.rxCount.fetch_add(pass.received, std::memory_order_acq_rel);
  }
  serviceBusy = false;
}

// The door has read the ring down: the line may send again. A suspended
// port keeps RTS as it is until it is resumed and read.
void ReleaseRts(int index) {
  PortUnit& unit = units[index];
  InterruptsOff off;
  if (!unit.rtsHeld.load(std::memory_order_relaxed) ||
      unit.rxCount.load(std::memory_order_relaxed) > kRxReleaseAt ||
      !unit.isOpen.load(std::memory_order_relaxed) ||
      unit.suspended.load(std::memory_order_relaxed))
    return;
  unit.rtsHeld.store(false, std::memory_order_relaxed);
  Out(unit.mcrPort, kMcrDriverOn);
}

void KickService(int unit) {
  InterruptsOff off;
  if (serviceBusy && currentUnit == unit) return;
  currentUnit = unit;
  ServicePort(unit);
  RefreshTimerDemand();
}

// The tick must come on time while a unit has bytes queued (a transmitter
// that went idle, CTS held low) or a retry due (just resumed); otherwise the
// machine may let ticks wait while the door idles.
void RefreshTimerDemand() {
  bool demand = false;
  for (const PortUnit& unit : units) {
    if (!unit.isOpen.load(std::memory_order_relaxed) ||
        unit.suspended.load(std::memory_order_relaxed))
      continue;
    if (unit.txCount.load(std::memory_order_relaxed) > 0 ||
        unit.retryTicks.load(std::memory_order_relaxed) != 0)
      demand = true;
  }
  if (demand == timerDemand) return;
  timerDemand = demand;
  TimerWorkPending(demand);
}

void ResetService() {
  timerDemand = false;
  TimerWorkPending(false);
}

// With interrupts disabled throughout: masking the IRQ line keeps the UART's
// own interrupt out, but the timer tick would still kick the unit, and a
// byte written while DLAB is set lands in the divisor latch.
void GiveUartBack(int index, bool maskLine) {
  PortUnit& unit = units[index];
  InterruptsOff off;
  if (maskLine) MaskIrq(unit.irq);
  Out(unit.lcrPort, In(unit.lcrPort) | kLcrDivisorLatch);
  Out(unit.dataPort, unit.savedDivisorLow);
  Out(unit.ierPort, unit.savedDivisorHigh);
  Out(unit.lcrPort, In(unit.lcrPort) & uint8_t(~kLcrDivisorLatch));
  Out(unit.ierPort, unit.savedIer);
  Out(unit.lcrPort, unit.savedLcr);
  Out(unit.mcrPort, unit.savedMcr);
  unit.isOpen = 0;
  unit.rtsHeld = false;
  RefreshTimerDemand();
}

FarPointer GetVector(uint8_t vector) {
  Registers regs;
  regs.ax = uint16_t(0x3500 | vector);
  Int86(0x21, regs);
  return {regs.es, regs.bx};
}

void SetVector(uint8_t vector, FarPointer target) {
  Registers regs;
  regs.ax = uint16_t(0x2500 | vector);
  regs.ds = target.segment;
  regs.dx = target.offset;
  Int86(0x21, regs);
}
