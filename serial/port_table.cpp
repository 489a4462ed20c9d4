// The port table (where each COM number's UART is expected), the two units
// and the binding of COM numbers to them.
#include <iterator>

#include "serial/driver.h"

namespace {

constexpr std::array<PortTableEntry, kComPorts + 1> kBuiltInTable = {{
    {0, 0},                                          // no COM0
    {0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3},  // COM1-COM4
    {0x3F8, 4}, {0x2F8, 4}, {0x3E8, 4}, {0x2E8, 4},  // COM5-COM8
    {0x3F8, 4}, {0x3F8, 4}, {0x3F8, 4}, {0x3F8, 4},  // COM9-COM16
    {0x3F8, 4}, {0x3F8, 4}, {0x3F8, 4}, {0x3F8, 4},
}};

constexpr std::array<int8_t, kComPorts + 1> NoBindings() {
  std::array<int8_t, kComPorts + 1> none{};
  none.fill(kNoUnit);
  return none;
}

// The PS/2's own addresses for COM3-COM8; COM1, COM2 and COM9-COM16 keep theirs.
constexpr uint16_t kPs2Bases[] = {0x3220, 0x3228, 0x4220, 0x4228, 0x5220, 0x5228};

bool ValidPort(int port) { return port >= 1 && port <= kComPorts; }

}  // namespace

std::array<PortTableEntry, kComPorts + 1> portTable = kBuiltInTable;
PortUnit units[kUnits];
std::array<int8_t, kComPorts + 1> unitOfPort = NoBindings();
std::array<IrqLineUnits, kIrqLines> irqLines;

void ResetUnit(PortUnit& unit) {
  unit.inUse = false;
  unit.irq = unit.basePort = 0;
  unit.dataPort = unit.ierPort = unit.iirPort = unit.lcrPort = unit.mcrPort = unit.lsrPort =
      unit.msrPort = 0;
  unit.speedCode = 0;
  unit.parity = unit.wordLength = unit.stopBits = 0;
  unit.savedDivisorLow = unit.savedDivisorHigh = unit.savedIer = unit.savedLcr =
      unit.savedMcr = 0;
  unit.savedVector = {};
  unit.isOpen = 0;
  unit.suspended = 0;
  unit.ctsFlow = 0;
  unit.lastLsr = 0;
  unit.lastMsr = 0;
  unit.rxHead = unit.rxTail = 0;
  unit.rxCount = 0;
  unit.txHead = unit.txTail = 0;
  unit.txCount = 0;
  unit.sentCount = 0;
  unit.ticksSinceService = 0;
  unit.retryTicks = 0;
  unit.settleTicks = 0;
}

int Bind(int port, int& unit) {
  unit = kNoUnit;
  if (!ValidPort(port)) return kComBadPort;
  if (unitOfPort[port] != kNoUnit) {
    unit = unitOfPort[port];
    return kComOk;
  }
  int free = kNoUnit;
  for (int u = 0; u < kUnits && free == kNoUnit; ++u)
    if (!units[u].inUse) free = u;
  if (free == kNoUnit) return kComNoUnit;
  if (In(uint16_t(portTable[port].base + kRegLsr)) & kLsrNoUart) return kComNoUart;
  units[free].inUse = true;
  unitOfPort[port] = int8_t(free);
  unit = free;
  return kComOk;
}

void ComUsePs2Ports() {
  for (int i = 0; i < int(std::size(kPs2Bases)); ++i) portTable[3 + i].base = kPs2Bases[i];
  for (int port = 2; port <= kComPorts; ++port) portTable[port].irq = 3;
}

void ComSetPortAddress(int port, int baseAddress, int irq, int& status) {
  DriverFirstUse();
  // The binding tests the address the entry held before this change; its
  // outcome does not matter here, so a port whose old address is empty can
  // still be moved to where its UART is.
  int unit;
  status = Bind(port, unit);
  if (status == kComBadPort) return;
  if (irq < 0 || irq >= kIrqLines) {
    status = kComBadIrq;
    return;
  }
  portTable[port].base = uint16_t(baseAddress);
  portTable[port].irq = uint16_t(irq);
  status = kComOk;
}

void DriverReset() {
  portTable = kBuiltInTable;
  for (PortUnit& unit : units) ResetUnit(unit);
  unitOfPort = NoBindings();
  irqLines = {};
  ResetResidency();
  ResetService();
}
