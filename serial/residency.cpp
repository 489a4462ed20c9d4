// What keeps the driver safe inside the program's own process: the one-time
// set-up, the timer tick that keeps every port moving when an interrupt is
// lost, and the DOS hooks that take the driver out of the machine however
// the program ends, while child programs (a DOS shell) come and go.
#include "machine/machine.h"
#include "serial/driver.h"

uint16_t execDepth = 0;  // children started through 4Bh 00h and not yet ended
bool serviceBusy = false;
int currentUnit = 0;
std::atomic<bool> tickBusy{false};
bool uninstalling = false;  // set while the vectors go back and after the program's own end
FarPointer savedTimerVector, savedTerminateVector, savedDosVector;

namespace {

constexpr uint8_t kTimerVector = 0x1C;
constexpr uint8_t kTerminateVector = 0x20;
constexpr uint8_t kDosVector = 0x21;
constexpr uint16_t kMasterCommand = 0x20;
constexpr uint8_t kNonSpecificEoi = 0x20;

bool firstUseDone = false;

// PS/2 models that put COM3 and up at their own addresses.
bool Ps2Model(uint8_t model, uint8_t submodel) {
  if (model == 0xFA || model == 0xF8) return true;
  return model == 0xFC && (submodel == 0x04 || submodel == 0x05 || submodel == 0x09);
}

// 18.2 times a second. The timer interrupt is acknowledged first, so UART
// interrupts are served while the tick works; the watchdog then serves any
// unit that has gone two ticks without a service pass (a lost interrupt, or
// a transmitter that went idle with bytes queued).
void TimerTick(Registers& regs) {
  if (serviceBusy || tickBusy.load(std::memory_order_relaxed)) {
    CallHandler(savedTimerVector, regs);
    return;
  }
  tickBusy.store(true, std::memory_order_relaxed);
  Out(kMasterCommand, kNonSpecificEoi);
  EnableInterrupts();
  Registers chained;
  CallHandler(savedTimerVector, chained);
  for (int index = 0; index < kUnits; ++index) {
    PortUnit& unit = units[index];
    if (!unit.inUse.load(std::memory_order_relaxed)) continue;
    ++unit.ticksSinceService;
    unit.settleTicks.fetch_add(1, std::memory_order_relaxed);
    uint16_t retry = unit.retryTicks.load(std::memory_order_relaxed);
    if (retry != 0) {
      unit.retryTicks.store(--retry, std::memory_order_relaxed);
      if (retry == 0) {
        KickService(index);
        continue;
      }
    }
    if (unit.ticksSinceService >= 2) KickService(index);
  }
  {
    InterruptsOff off;
    RefreshTimerDemand();
  }
  tickBusy.store(false, std::memory_order_relaxed);
}

// Every DOS call of the program and of its children passes here.
void DosFunctionHook(Registers& regs) {
  // Kept aside: the program's own end forgets the saved vectors before the
  // request goes on.
  FarPointer previous = savedDosVector;
  switch (regs.ah()) {
    case 0x4B:
      if (regs.al() == 0x00) {
        ++execDepth;
        CallHandler(previous, regs);
        // A child that could not be loaded never ends: it must not stay
        // counted, or the program's own end would pass for a child's.
        if (regs.carry && execDepth > 0) --execDepth;
        return;
      }
      break;
    case 0x4C:
    case 0x00:
      if (execDepth == 0) {
        UninstallAll();
        uninstalling = true;
      } else {
        --execDepth;
      }
      break;
    case 0x25:
      // The program's own request would unhook the tick: it is answered as
      // done and not carried out. A child's is carried out.
      if (regs.al() == kTimerVector && execDepth == 0 && !uninstalling) {
        regs.carry = false;
        EnableInterrupts();
        return;
      }
      break;
    default:
      break;
  }
  CallHandler(previous, regs);
}

void DosTerminateHook(Registers& regs) {
  FarPointer previous = savedTerminateVector;
  if (execDepth != 0)
    --execDepth;
  else
    UninstallAll();
  CallHandler(previous, regs);
}

}  // namespace

// The timer first and DOS last: once the 21h hook is in, the program's own
// request to set 1Ch is no longer carried out.
void InstallHooks() {
  savedTimerVector = GetVector(kTimerVector);
  savedTerminateVector = GetVector(kTerminateVector);
  savedDosVector = GetVector(kDosVector);
  SetVector(kTimerVector, RegisterHandler(TimerTick));
  SetVector(kTerminateVector, RegisterHandler(DosTerminateHook));
  SetVector(kDosVector, RegisterHandler(DosFunctionHook));
}

bool HooksInstalled() { return savedTerminateVector.segment != 0; }

void UninstallAll() {
  for (int index = kUnits - 1; index >= 0; --index) {
    PortUnit& unit = units[index];
    if (unit.savedVector.segment == 0) continue;
    GiveUartBack(index, true);
    SetVector(IrqVector(unit.irq), unit.savedVector);
    unit.savedVector = {};
  }
  if (HooksInstalled()) {
    tickBusy.store(true, std::memory_order_relaxed);
    uninstalling = true;
    SetVector(kTimerVector, savedTimerVector);
    SetVector(kTerminateVector, savedTerminateVector);
    SetVector(kDosVector, savedDosVector);
    savedTimerVector = savedTerminateVector = savedDosVector = {};
    tickBusy.store(false, std::memory_order_relaxed);
  }
  for (int index = 0; index < kUnits; ++index) {
    PortUnit& unit = units[index];
    unit.basePort = 0;
    unit.irq = 0;
    unit.inUse = false;
  }
  unitOfPort.fill(kNoUnit);
  irqLines = {};
  InterruptsOff off;
  RefreshTimerDemand();
}

void DriverFirstUse() {
  // Without a machine there is no BIOS to ask; the set-up waits for one.
  if (firstUseDone || !MachineRunning()) return;
  firstUseDone = true;
  AddExitRoutine(UninstallAll);

  Registers regs;
  regs.ax = 0xC000;
  Int86(0x15, regs);
  if (!regs.carry &&
      Ps2Model(PeekByte(regs.es, uint16_t(regs.bx + 2)), PeekByte(regs.es, uint16_t(regs.bx + 3))))
    ComUsePs2Ports();

  // The BIOS found these UARTs at power-on; IRQs stay as the table has them.
  for (int port = 1; port <= 4; ++port) {
    uint16_t base = PeekWord(0x0040, uint16_t(2 * (port - 1)));
    if (base != 0) portTable[port].base = base;
  }
  for (PortUnit& unit : units) ResetUnit(unit);
}

void ResetResidency() {
  execDepth = 0;
  serviceBusy = false;
  currentUnit = 0;
  tickBusy = false;
  uninstalling = false;
  savedTimerVector = savedTerminateVector = savedDosVector = {};
  firstUseDone = false;
}
