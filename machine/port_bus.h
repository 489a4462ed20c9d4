// The ISA I/O port bus: 64K byte ports. Devices claim ranges; a port nobody
// claims reads FFh (the bus floats high) and ignores writes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct PortDevice {
  const char* name = "";
  uint8_t (*read)(void* context, uint16_t port) = nullptr;
  void (*write)(void* context, uint16_t port, uint8_t value) = nullptr;
  void* context = nullptr;
};

struct PortBus {
  std::vector<PortDevice> devices{PortDevice{}};  // index 0: nobody
  std::unique_ptr<uint8_t[]> owner{new uint8_t[65536]()};  // port -> device index
};

// Claims ports first..last (inclusive) for the device; later claims win.
void PortClaim(PortBus& bus, uint16_t first, uint16_t last, const PortDevice& device);
inline uint8_t PortRead(PortBus& bus, uint16_t port) {
  const PortDevice& device = bus.devices[bus.owner[port]];
  if (!device.read) return 0xFF;
  return device.read(device.context, port);
}
void PortWrite(PortBus& bus, uint16_t port, uint8_t value);
