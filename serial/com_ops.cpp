// The Com operations the toolkit calls: open and close, queue and read,
// counts, modem status, flow control, suspend and resume.
#include <algorithm>

#include "serial/driver.h"

namespace {

struct SpeedEntry {
  int code;
  int divisor;
};

// Speeds above 32767 are given as minus the speed in hundreds.
constexpr SpeedEntry kSpeeds[] = {
    {50, 2304},   {75, 1536},   {110, 1047},  {134, 859},  {150, 768},  {300, 384},
    {600, 192},   {1200, 96},   {1800, 64},   {2000, 57},  {2400, 48},  {4800, 24},
    {9600, 12},   {14400, 8},   {19200, 6},   {-384, 3},   {-576, 2},   {-1152, 1},
};

constexpr uint8_t kParityBits[] = {0x00, 0x08, 0x18, 0x28, 0x38};  // none, odd, even, mark, space

// Binds the port and finds it open: 0, or the status that ends the operation.
int OpenUnit(int port, int& unit) {
  DriverFirstUse();
  int status = Bind(port, unit);
  if (status != kComOk) return status;
  return units[unit].isOpen ? kComOk : kComNotOpen;
}

// Saves the vector the line had before the driver took it. When another
// unit on the same line already holds it, the vector now points at the
// driver's own entry, and that must not be what comes back at close.
void SaveIrqVector(PortUnit& unit, int index) {
  if (unit.savedVector.segment != 0) return;
  uint8_t vector = IrqVector(unit.irq);
  FarPointer current = GetVector(vector);
  if (current == RegisterHandler(IrqEntryFor(unit.irq))) {
    for (int other = 0; other < kUnits; ++other) {
      if (other != index && units[other].savedVector.segment != 0 &&
          units[other].irq == unit.irq) {
        current = units[other].savedVector;
        break;
      }
    }
  }
  unit.savedVector = current;
}

// Reads the UART until it reports no interrupt pending, for at most 19
// ticks (about a second): whatever the line left waiting is read and dropped.
void Settle(PortUnit& unit) {
  unit.settleTicks.store(0, std::memory_order_relaxed);
  while (unit.settleTicks.load(std::memory_order_relaxed) <= 18) {
    unit.lastLsr.store(In(unit.lsrPort), std::memory_order_relaxed);
    unit.lastMsr.store(In(unit.msrPort), std::memory_order_relaxed);
    In(unit.dataPort);
    if (In(unit.iirPort) & kIirNonePending) break;
  }
}

}  // namespace

int SpeedDivisor(int speedCode) {
  for (const SpeedEntry& entry : kSpeeds)
    if (entry.code == speedCode) return entry.divisor;
  return 0;
}

uint8_t LineControlValue(int parity, int stopBits, int wordLength) {
  return uint8_t(kParityBits[parity] | (stopBits == 2 ? 0x04 : 0x00) | (wordLength - 5));
}

void ComOpen(int port, int speedCode, int parity, int stopBits, int wordLength, int& status) {
  DriverFirstUse();
  int index;
  status = Bind(port, index);
  if (status != kComOk) return;
  PortUnit& unit = units[index];
  unit.irq = portTable[port].irq;
  unit.basePort = portTable[port].base;

  // Every check before any register is touched.
  int divisor = SpeedDivisor(speedCode);
  if (divisor == 0) {
    status = kComBadSpeed;
    return;
  }
  if (parity < 0 || parity > 4) {
    status = kComBadParity;
    return;
  }
  if (stopBits != 1 && stopBits != 2) {
    status = kComBadStopBits;
    return;
  }
  if (wordLength < 5 || wordLength > 8) {
    status = kComBadWordLength;
    return;
  }
  unit.speedCode = int16_t(speedCode);
  unit.parity = uint8_t(parity);
  unit.stopBits = uint8_t(stopBits);
  unit.wordLength = uint8_t(wordLength);
  uint8_t lineControl = LineControlValue(parity, stopBits, wordLength);

  unit.dataPort = unit.basePort;
  unit.ierPort = uint16_t(unit.basePort + kRegIer);
  unit.iirPort = uint16_t(unit.basePort + kRegIir);
  unit.lcrPort = uint16_t(unit.basePort + kRegLcr);
  unit.mcrPort = uint16_t(unit.basePort + kRegMcr);
  unit.lsrPort = uint16_t(unit.basePort + kRegLsr);
  unit.msrPort = uint16_t(unit.basePort + kRegMsr);

  unit.savedMcr = In(unit.mcrPort);
  unit.savedIer = In(unit.ierPort);
  unit.savedLcr = In(unit.lcrPort);
  Out(unit.lcrPort, unit.savedLcr | kLcrDivisorLatch);
  unit.savedDivisorLow = In(unit.dataPort);
  unit.savedDivisorHigh = In(unit.ierPort);

  Out(unit.lcrPort, lineControl);
  Out(unit.lcrPort, lineControl | kLcrDivisorLatch);
  Out(unit.dataPort, uint8_t(divisor & 0xFF));
  Out(unit.ierPort, uint8_t(divisor >> 8));
  Out(unit.lcrPort, lineControl);

  SaveIrqVector(unit, index);
  AddToIrqLine(unit.irq, index);
  SetVector(IrqVector(unit.irq), RegisterHandler(IrqEntryFor(unit.irq)));
  if (!HooksInstalled()) InstallHooks();

  Out(unit.ierPort, kIerAll);
  Out(unit.mcrPort, kMcrDriverOn);

  Settle(unit);

  {
    // The tick may serve the unit as soon as it is open: the rings are
    // emptied with interrupts disabled so it never sees them half-way.
    InterruptsOff off;
    unit.isOpen = 1;
    unit.suspended = 0;
    unit.sentCount = 0;
    unit.rxHead = unit.rxTail = 0;
    unit.rxCount = 0;
    unit.rtsHeld = false;
    unit.txHead = unit.txTail = 0;
    unit.txCount = 0;
    In(unit.dataPort);
  }

  UnmaskIrq(unit.irq);
  status = kComOk;
}

void ComClose(int port, int& status) {
  int index;
  status = OpenUnit(port, index);
  if (status != kComOk) return;
  PortUnit& unit = units[index];
  // A line another open port still uses stays unmasked: masked, that port
  // would be served only by the tick's watchdog.
  GiveUartBack(index, !OtherUnitOnIrqLine(unit.irq, index));
  RemoveFromIrqLine(unit.irq, index);
  if (irqLines[unit.irq].count == 0) SetVector(IrqVector(unit.irq), unit.savedVector);
  status = kComOk;
}

void ComSendString(int port, const std::string& text, int& status) {
  int index;
  status = OpenUnit(port, index);
  if (status != kComOk || text.empty()) return;
  PortUnit& unit = units[index];
  uint16_t queued = unit.txCount.load(std::memory_order_acquire);
  bool transmitterIdle = queued == 0;
  if (queued + text.size() > size_t(kRingSize)) {
    status = kComNoRoom;
    return;
  }
  uint16_t head = unit.txHead;
  for (char c : text) {
    unit.txBuffer[head] = uint8_t(c);
    head = uint16_t((head + 1) % kRingSize);
  }
  unit.txHead = head;
  // Counted once the whole text is in the ring: the interrupt side only
  // ever finds the bytes later, never a byte it cannot yet see.
  unit.txCount.fetch_add(uint16_t(text.size()), std::memory_order_acq_rel);
  // An idle transmitter raises no interrupt of its own: the first byte is
  // written here and the THR-empty interrupts carry the rest.
  if (transmitterIdle) KickService(index);
}

std::string ComReadString(int port, int maxCount, int& status) {
  int index;
  int open = OpenUnit(port, index);
  status = kComOk;
  if (open != kComOk) return {};
  PortUnit& unit = units[index];
  int count = std::min({maxCount, kMaxReadCount, int(unit.rxCount.load(std::memory_order_acquire))});
  std::string text;
  if (count <= 0) {
    if (unit.rtsHeld.load(std::memory_order_relaxed)) ReleaseRts(index);  // read down while suspended
    return text;
  }
  text.resize(size_t(count));
  uint16_t tail = unit.rxTail;
  for (int i = 0; i < count; ++i) {
    text[size_t(i)] = char(unit.rxBuffer[tail]);
    tail = uint16_t((tail + 1) % kRingSize);
    unit.rxCount.fetch_sub(1, std::memory_order_acq_rel);
  }
  unit.rxTail = tail;
  if (unit.rtsHeld.load(std::memory_order_relaxed) &&
      unit.rxCount.load(std::memory_order_relaxed) <= kRxReleaseAt)
    ReleaseRts(index);
  return text;
}

void ComReceiveCount(int port, int& count, int& status) {
  int index;
  status = OpenUnit(port, index);
  count = status == kComOk ? units[index].rxCount.load(std::memory_order_acquire) : 0;
}

void ComTransmitCounts(int port, int& sent, int& queued, int& status) {
  int index;
  status = OpenUnit(port, index);
  if (status != kComOk) {
    sent = queued = 0;
    return;
  }
  PortUnit& unit = units[index];
  // One exchange, so a byte sent meanwhile is counted next time, not lost.
  sent = unit.sentCount.exchange(0, std::memory_order_relaxed);
  queued = unit.txCount.load(std::memory_order_acquire);
}

void ComModemStatusBits(int port, int& b7, int& b6, int& b5, int& b4, int& b3, int& b2,
                        int& b1, int& b0, int& status) {
  int index;
  status = OpenUnit(port, index);
  uint8_t msr = status == kComOk ? units[index].lastMsr.load(std::memory_order_relaxed) : 0;
  int* bits[8] = {&b0, &b1, &b2, &b3, &b4, &b5, &b6, &b7};
  for (int i = 0; i < 8; ++i) *bits[i] = (msr >> i) & 1;
}

void ComCtsFlowOn(int port, int& status) {
  DriverFirstUse();
  int index;
  status = Bind(port, index);
  if (status == kComOk) units[index].ctsFlow = 1;
}

void ComCtsFlowOff(int port, int& status) {
  DriverFirstUse();
  int index;
  status = Bind(port, index);
  if (status == kComOk) units[index].ctsFlow = 0;
}

void ComSuspend(int port, int& status) {
  int index;
  status = OpenUnit(port, index);
  if (status != kComOk) return;
  InterruptsOff off;
  units[index].suspended = 1;
  RefreshTimerDemand();
}

// The UART's interrupts went unanswered meanwhile and raise no new edge: the
// next tick serves the unit and transmission picks up from there.
void ComResume(int port, int& status) {
  int index;
  status = OpenUnit(port, index);
  if (status != kComOk) return;
  InterruptsOff off;
  units[index].suspended = 0;
  units[index].retryTicks = 1;
  ReleaseRts(index);  // the ring may have been read down meanwhile
  RefreshTimerDemand();
}
