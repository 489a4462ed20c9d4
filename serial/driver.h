// The UART driver's own state and internal routines, shared by its files:
// the port table, the binding of COM numbers to the two units, the units
// with their rings, the per-IRQ-line unit lists and the residency flags.
// Nothing outside serial/ includes this header except the driver's tests and
// its benchmark.
//
// Two flows touch a unit. The main flow (the Com operations) owns txHead and
// rxTail; the interrupt side (IRQ entries, the timer tick and the kick, all
// of which run ServicePort with interrupts disabled) owns txTail and rxHead.
// The counts they share change by one indivisible step at a time: the main
// flow only ever finds more room to send or more bytes to read than it
// counted, so its decision stays valid while it copies. A field the other
// flow reads while interrupts are enabled is an atomic; the rest is changed
// either with interrupts disabled or by one flow alone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "machine/machine.h"
#include "serial/com.h"

constexpr int kComPorts = 16;
constexpr int kUnits = 2;
constexpr int kIrqLines = 16;
constexpr int kNoUnit = -1;
constexpr int kMaxReadCount = 1024;

// UART registers, as offsets from the base address. DLAB (line control bit
// 7) turns offsets 0 and 1 into the divisor latch.
constexpr uint16_t kRegData = 0;       // receive buffer / transmit holding; divisor low
constexpr uint16_t kRegIer = 1;        // interrupt enable; divisor high
constexpr uint16_t kRegIir = 2;        // interrupt identification
constexpr uint16_t kRegLcr = 3;        // line control
constexpr uint16_t kRegMcr = 4;        // modem control
constexpr uint16_t kRegLsr = 5;        // line status
constexpr uint16_t kRegMsr = 6;        // modem status
constexpr uint8_t kLcrDivisorLatch = 0x80;
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrTransmitEmpty = 0x20;
constexpr uint8_t kLsrNoUart = 0x80;   // an empty I/O address reads FFh
constexpr uint8_t kMsrClearToSend = 0x10;
constexpr uint8_t kIirNonePending = 0x01;
constexpr uint8_t kIerAll = 0x0F;      // received data, THR empty, line status, modem status
constexpr uint8_t kMcrDriverOn = 0x0B; // DTR, RTS, OUT2 (the card's interrupt gate)
constexpr uint8_t kMcrRequestToSend = 0x02;

// Receive flow control, as modems and their drivers have always done it: RTS
// drops when the ring is three quarters full and rises again once the door
// has read it down to a quarter. The quarter still free when RTS drops takes
// what the line had on its way (a byte in the receiver, one in the shift
// register, whatever a modem sends before it stops).
constexpr int kRxHoldAt = kRingSize * 3 / 4;
constexpr int kRxReleaseAt = kRingSize / 4;

struct PortTableEntry {
  uint16_t base;
  uint16_t irq;
};

struct PortUnit {
  std::atomic<bool> inUse{false};  // bound to a COM number; the timer tick serves it

  uint16_t irq = 0;
  uint16_t basePort = 0;
  // Register addresses, derived at open; all 0 on a unit never opened.
  uint16_t dataPort = 0, ierPort = 0, iirPort = 0, lcrPort = 0, mcrPort = 0, lsrPort = 0,
           msrPort = 0;

  int16_t speedCode = 0;
  uint8_t parity = 0, wordLength = 0, stopBits = 0;

  // The UART as found at open, put back at close and at program end.
  uint8_t savedDivisorLow = 0, savedDivisorHigh = 0, savedIer = 0, savedLcr = 0, savedMcr = 0;
  FarPointer savedVector{};  // the IRQ line's vector before the driver took it; segment 0: none

  std::atomic<uint8_t> isOpen{0};
  std::atomic<uint8_t> suspended{0};
  std::atomic<uint8_t> ctsFlow{0};
  std::atomic<uint8_t> lastLsr{0}, lastMsr{0};  // as the service routine last read them

  uint8_t rxBuffer[kRingSize] = {};
  uint16_t rxHead = 0;  // interrupt side: the next byte received is stored here
  uint16_t rxTail = 0;  // main flow: the next byte read is taken from here
  std::atomic<uint16_t> rxCount{0};
  // RTS dropped by the interrupt side for a nearly full ring; raised by the
  // main flow once it has read the ring down. Changed with interrupts disabled.
  std::atomic<bool> rtsHeld{false};

  uint8_t txBuffer[kRingSize] = {};
  uint16_t txHead = 0;  // main flow: the next byte queued goes here
  uint16_t txTail = 0;  // interrupt side: the next byte to send
  std::atomic<uint16_t> txCount{0};

  std::atomic<uint16_t> sentCount{0};  // bytes written to the UART since the last ComTransmitCounts

  uint16_t ticksSinceService = 0;      // interrupt side only
  std::atomic<uint16_t> retryTicks{0}; // ticks until the tick kicks the unit again; 0: none due
  std::atomic<uint16_t> settleTicks{0};
};

// The units served on one IRQ line, in the order they were opened; the
// first kNoUnit ends the list.
struct IrqLineUnits {
  int8_t units[kUnits] = {kNoUnit, kNoUnit};
  uint8_t count = 0;
};

// Port table and units (port_table.cpp).
extern std::array<PortTableEntry, kComPorts + 1> portTable;  // by COM number; entry 0 unused
extern PortUnit units[kUnits];
extern std::array<int8_t, kComPorts + 1> unitOfPort;  // kNoUnit: not bound
extern std::array<IrqLineUnits, kIrqLines> irqLines;

// Residency state (residency.cpp).
extern uint16_t execDepth;
extern bool serviceBusy;  // changed only with interrupts disabled
extern int currentUnit;
extern std::atomic<bool> tickBusy;
extern bool uninstalling;
extern FarPointer savedTimerVector, savedTerminateVector, savedDosVector;

// Binds a COM number to a unit if it has none yet; returns the status
// (0, -1, -26 or -9) and the unit.
int Bind(int port, int& unit);
void ResetUnit(PortUnit& unit);

// The speed table: the divisor of 115200 for a speed code, 0 for a code it
// does not list. The line control value for parity, stop bits and data bits.
int SpeedDivisor(int speedCode);
uint8_t LineControlValue(int parity, int stopBits, int wordLength);

// Interrupt controller and IRQ lines (irq_lines.cpp).
uint8_t IrqVector(int irq);
void UnmaskIrq(int irq);
void MaskIrq(int irq);
InterruptHandler IrqEntryFor(int irq);
void AddToIrqLine(int irq, int unit);
void RemoveFromIrqLine(int irq, int unit);
bool OtherUnitOnIrqLine(int irq, int unit);

// Service (service.cpp). ServicePort and RefreshTimerDemand run with
// interrupts disabled.
void ServicePort(int unit);
void ReleaseRts(int unit);  // main flow, interrupts enabled or not
void KickService(int unit);
void RefreshTimerDemand();
void ResetService();
void GiveUartBack(int unit, bool maskLine);

// Vectors through DOS 35h and 25h.
FarPointer GetVector(uint8_t vector);
void SetVector(uint8_t vector, FarPointer target);

// Residency (residency.cpp).
void InstallHooks();
bool HooksInstalled();
void UninstallAll();
void ResetResidency();

// Interrupts disabled for a scope, then the flag as it was.
class InterruptsOff {
 public:
  InterruptsOff() : wasEnabled_(InterruptsEnabled()) { DisableInterrupts(); }
  ~InterruptsOff() {
    if (wasEnabled_) EnableInterrupts();
  }
  InterruptsOff(const InterruptsOff&) = delete;
  InterruptsOff& operator=(const InterruptsOff&) = delete;

 private:
  bool wasEnabled_;
};

// Back to the state at program load. Tests start a fresh machine for each
// case in one process, and the driver must meet each as a new program does.
void DriverReset();
