// A million seeded random port operations over the whole port space, with
// two UARTs on fake lines, the PIC pair, the timer and the CGA port wired,
// interrupts delivered as they come. Nothing the program writes to a port
// may crash or hang the machine.
#include <gtest/gtest.h>

#include <random>

#include "machine/machine.h"
#include "tests/support/fake_line.h"
#include "tests/support/manual_machine.h"

namespace {

int gHandled = 0;

// A handler that does what a driver does, so delivery is exercised too:
// it clears every source of both UARTs and ends the interrupt.
void Service(Registers&) {
  ++gHandled;
  for (uint16_t base : {0x3F8, 0x2F8}) {
    for (int i = 0; i < 4 && !(In(uint16_t(base + 2)) & 1); ++i) {
      In(uint16_t(base + 5));
      In(uint16_t(base + 6));
      In(base);
    }
  }
  Out(0xA0, 0x20);
  Out(0x20, 0x20);
}

TEST(BusFuzz, MillionRandomOperationsNeitherCrashNorHang) {
  FakeLine com1, com2;
  com1.SetEcho(true);
  com2.SetTransmitCapacity(64);
  ManualMachineOptions options;
  options.com[0] = &com1;
  options.com[1] = &com2;
  ManualMachine machine(options);
  // Random ICW2 writes move the PIC's vector bases anywhere, DOS's own
  // terminate vectors included: every vector gets the handler meanwhile.
  FarPointer service = RegisterHandler(Service);
  FarPointer dos = ReadVector(0x21);
  for (int v = 0; v < 256; ++v) WriteVector(uint8_t(v), service);

  // Most operations go where the devices are; the rest anywhere.
  static const uint16_t kHot[] = {0x20, 0x21, 0xA0, 0xA1, 0x40, 0x42, 0x43, 0x61, 0x3DA};
  std::mt19937 random(20240601);
  for (int i = 0; i < 1000000; ++i) {
    uint32_t r = random();
    uint16_t port;
    switch (r % 8) {
      case 0: port = uint16_t(random()); break;
      case 1: case 2: port = uint16_t(0x3F8 + (random() & 7)); break;
      case 3: case 4: port = uint16_t(0x2F8 + (random() & 7)); break;
      default: port = kHot[random() % (sizeof kHot / sizeof kHot[0])]; break;
    }
    uint8_t value = uint8_t(r >> 8);
    if (r & 0x10000) {
      Out(port, value);
    } else {
      In(port);
    }
    if ((r & 0xFF00000) == 0) com1.Feed(std::string(1, char(value)));
    if ((i & 1023) == 0) {
      com2.TakeSent();
      ManualAdvance(0.01);
    }
  }
  // Still a working machine afterwards.
  WriteVector(0x21, dos);
  Registers regs;
  regs.ax = 0x3000;
  Int86(0x21, regs);
  EXPECT_EQ(regs.al(), 5);
  EXPECT_TRUE(InterruptsEnabled());
  EXPECT_GT(gHandled, 0);
}

}  // namespace
