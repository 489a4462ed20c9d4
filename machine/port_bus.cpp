/*
 * Routes port writes through a byte table that claims fill in.
 */
#include "machine/port_bus.h"

#include "machine/trace.h"

void PortClaim(PortBus& bus, uint16_t first, uint16_t last, const PortDevice& device) {
  bus.devices.push_back(device);
  uint8_t index = uint8_t(bus.devices.size() - 1);
  // A 16-bit counter would wrap at last = FFFFh and never end the loop.
  for (uint32_t port = first; port <= last; ++port) bus.owner[port] = index;
}

void PortWrite(PortBus& bus, uint16_t port, uint8_t value) {
  const PortDevice& device = bus.devices[bus.owner[port]];
  if (!device.write) {
    Trace("guest", "out %04X <- %02X: no device", port, value);
    return;
  }
  device.write(device.context, port, value);
}
