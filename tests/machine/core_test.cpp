// Memory, ports, the vector table, program end and the DOS chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/machine.h"
#include "tests/support/fake_line.h"
#include "tests/support/manual_machine.h"

namespace {

TEST(Memory, WordsAreLittleEndianAndAddressesWrapAtOneMegabyte) {
  ManualMachine machine;
  PokeWord(0x1234, 0x0010, 0xBEEF);
  EXPECT_EQ(PeekByte(0x1234, 0x0010), 0xEF);
  EXPECT_EQ(PeekByte(0x1235, 0x0000), 0xEF);  // same linear address
  EXPECT_EQ(PeekWord(0x1234, 0x0010), 0xBEEF);
  PokeByte(0xFFFF, 0x0010, 0x5A);  // linear 100000h wraps to 0
  EXPECT_EQ(PeekByte(0x0000, 0x0000), 0x5A);
}

TEST(Ports, UnclaimedPortsReadFFAndIgnoreWrites) {
  ManualMachine machine;
  for (uint16_t port : {0x0000, 0x0100, 0x03F8, 0x02F8, 0xFFFF}) {
    Out(port, 0x12);
    EXPECT_EQ(In(port), 0xFF) << std::hex << port;
  }
}

// A CLI section keeps the UART it works and reads its status without the
// bus's lookups: the reads still show the chip as it is now, a byte that
// came in meanwhile, the modem change and its delta bit once, and a handler's
// reads and another device's access in between change none of that.
TEST(Ports, AKeptUartsStatusReadsShowTheChipAsItIsNow) {
  FakeLine line;
  ManualMachineOptions options;
  options.com[0] = &line;
  ManualMachine machine(options);
  Out(0x3FC, 0x0B);
  In(0x3F8);
  In(0x3FE);
  DisableInterrupts();
  EXPECT_EQ(In(0x3FD) & 0x01, 0);
  line.Feed("A");
  ManualPump();
  EXPECT_EQ(In(0x3FD) & 0x01, 0x01);
  EXPECT_EQ(In(0x3F8), 'A');
  EXPECT_EQ(In(0x3FD) & 0x01, 0);
  const uint8_t before = In(0x3FE);
  In(0x21);  // another device between two reads of the card
  In(0x3FD);
  line.SetModem({.dcd = false, .cts = true, .dsr = true, .ri = false});
  ManualPump();
  const uint8_t dropped = In(0x3FE);
  EXPECT_EQ(before & 0x80, 0x80);
  EXPECT_EQ(dropped & 0x88, 0x08) << "DCD low, its delta set";
  EXPECT_EQ(In(0x3FE) & 0x0F, 0) << "the delta is read once";
  EnableInterrupts();
}

int gCalls = 0;
FarPointer gSaved21;
void CountingHook(Registers& regs) {
  ++gCalls;
  CallHandler(gSaved21, regs);
}

TEST(Vectors, HookInstalledWith25hChainsToThe35hVector) {
  ManualMachine machine;
  gCalls = 0;
  Registers r;
  r.ax = 0x3521;
  Int86(0x21, r);
  gSaved21 = {r.es, r.bx};
  FarPointer hook = RegisterHandler(CountingHook);
  EXPECT_EQ(RegisterHandler(CountingHook), hook);
  r = {};
  r.ax = 0x2521;
  r.ds = hook.segment;
  r.dx = hook.offset;
  Int86(0x21, r);
  EXPECT_EQ(ReadVector(0x21), hook);
  EXPECT_EQ(gCalls, 0);  // the 25h itself ran before the hook was in place

  r = {};
  r.ax = 0x3000;  // version, through the hook
  Int86(0x21, r);
  EXPECT_EQ(gCalls, 1);
  EXPECT_EQ(r.al(), 5);
  EXPECT_EQ(r.ah(), 0);
}

TEST(Interrupts, Int86DisablesForTheHandlerAndRestores) {
  ManualMachine machine;
  static bool seen;
  seen = true;
  WriteVector(0x60, RegisterHandler([](Registers&) { seen = InterruptsEnabled(); }));
  Registers r;
  ASSERT_TRUE(InterruptsEnabled());
  Int86(0x60, r);
  EXPECT_FALSE(seen);
  EXPECT_TRUE(InterruptsEnabled());
  DisableInterrupts();
  Int86(0x60, r);
  EXPECT_FALSE(InterruptsEnabled());
  EnableInterrupts();
}

std::vector<int> gOrder;

TEST(ProgramEnd, ExitRoutinesRunLastFirstThenFourChThroughTheChain) {
  gOrder.clear();
  gCalls = 0;
  {
    MachineConfig config;
    int restored = 0;
    config.restoreTerminal = [&] { ++restored; };
    ManualMachine machine(config);
    AddExitRoutine([] { gOrder.push_back(1); });
    AddExitRoutine([] { gOrder.push_back(2); });
    gSaved21 = ReadVector(0x21);
    WriteVector(0x21, RegisterHandler([](Registers& regs) {
                  if (regs.ah() == 0x4C) gOrder.push_back(100 + regs.al());
                  CallHandler(gSaved21, regs);
                }));
    try {
      EndProgram(7);
      ADD_FAILURE() << "EndProgram returned";
    } catch (const ProgramEnded& end) {
      EXPECT_EQ(end.exitCode, 7);
    }
    EXPECT_EQ(gOrder, (std::vector<int>{2, 1, 107}));
    EXPECT_EQ(restored, 1);
    // The machine is usable after the throw: the flag is back.
    EXPECT_TRUE(InterruptsEnabled());
    Registers r;
    r.ax = 0x3000;
    Int86(0x21, r);
    EXPECT_EQ(r.al(), 5);
  }
}

TEST(ProgramEnd, TerminateRoutesAllEndTheProgram) {
  struct Case {
    uint8_t vector;
    uint16_t ax;
    int code;
  } cases[] = {{0x21, 0x4C03, 3}, {0x21, 0x0000, 0}, {0x20, 0x0000, 0}};
  for (const Case& c : cases) {
    ManualMachine machine;
    Registers r;
    r.ax = c.ax;
    try {
      Int86(c.vector, r);
      ADD_FAILURE() << "int " << int(c.vector) << " ax " << c.ax << " returned";
    } catch (const ProgramEnded& end) {
      EXPECT_EQ(end.exitCode, c.code);
    }
  }
}

int gChildSeen4C = 0;
void ExecWatcher(Registers& regs) {
  if (regs.ah() == 0x4C) ++gChildSeen4C;
  CallHandler(gSaved21, regs);
}

TEST(Dos, ExecEndsTheChildWithAFourChThatHooksSee) {
  MachineConfig config;
  std::string program, tail;
  bool childInterrupts = false;
  config.exec = [&](const std::string& p, const std::string& t) {
    program = p;
    tail = t;
    // The timer and the serial line keep being served while the child runs.
    childInterrupts = InterruptsEnabled();
    return 3;
  };
  ManualMachine machine(config);
  gChildSeen4C = 0;
  gSaved21 = ReadVector(0x21);
  WriteVector(0x21, RegisterHandler(ExecWatcher));
  const char name[] = "C:\\COMMAND.COM";
  for (size_t i = 0; i < sizeof name; ++i) PokeByte(0x2000, uint16_t(i), uint8_t(name[i]));
  PokeWord(0x2000, 0x102, 0x0200);  // parameter block at 2000:0100, tail at 2000:0200
  PokeWord(0x2000, 0x104, 0x2000);
  PokeByte(0x2000, 0x200, 3);
  PokeByte(0x2000, 0x201, ' ');
  PokeByte(0x2000, 0x202, '/');
  PokeByte(0x2000, 0x203, 'C');
  PokeByte(0x2000, 0x204, '\r');
  Registers r;
  r.ax = 0x4B00;
  r.ds = 0x2000;
  r.dx = 0;
  r.es = 0x2000;
  r.bx = 0x100;
  Int86(0x21, r);
  EXPECT_FALSE(r.carry);
  EXPECT_EQ(program, "C:\\COMMAND.COM");
  EXPECT_EQ(tail, " /C");
  EXPECT_TRUE(childInterrupts);
  EXPECT_EQ(gChildSeen4C, 1);
  r = {};
  r.ax = 0x4D00;
  Int86(0x21, r);
  EXPECT_EQ(r.al(), 3);
  // The program itself is still running; its own 4Ch ends it.
  r = {};
  r.ax = 0x4C00;
  EXPECT_THROW(Int86(0x21, r), ProgramEnded);
  EXPECT_EQ(gChildSeen4C, 2);
}

}  // namespace

namespace {

TEST(Wiring, OnlyConfiguredComPortsHaveAUartAndABiosWord) {
  FakeLine com1, com3;
  ManualMachineOptions options;
  options.com[0] = &com1;
  options.com[2] = &com3;
  ManualMachine machine(options);
  const uint16_t words[4] = {0x3F8, 0, 0x3E8, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(PeekWord(0x40, uint16_t(2 * i)), words[i]) << "COM" << i + 1;
  EXPECT_EQ((PeekWord(0x40, 0x10) >> 9) & 7, 2);
  // Line status bit 7 is clear where a UART answers, set (FFh) where none does.
  EXPECT_EQ(In(0x3FD) & 0x80, 0);
  EXPECT_EQ(In(0x3ED) & 0x80, 0);
  EXPECT_EQ(In(0x2FD), 0xFF);
  EXPECT_EQ(In(0x2ED), 0xFF);
  Out(0x3FF, 0xA5);  // scratch register
  EXPECT_EQ(In(0x3FF), 0xA5);
  EXPECT_EQ(In(0x3EF), 0x00);
}

}  // namespace

namespace {

// A UART placed by its card's jumpers: the BIOS word holds the base, the
// registers answer there, and a received byte reaches the vector of its IRQ
// line through one or both PICs. A second byte after the end of interrupt
// shows both controllers were released.
struct Placement {
  const char* why;
  uint16_t base;
  uint8_t irq;
  uint8_t vector;
};

struct PlacedCom {
  uint16_t base = 0;
  bool slave = false;
  std::string received;
};
PlacedCom gPlaced;

void PlacedComEntry(Registers&) {
  while (!(In(uint16_t(gPlaced.base + 2)) & 0x01))
    if (In(uint16_t(gPlaced.base + 5)) & 0x01) gPlaced.received += char(In(gPlaced.base));
  if (gPlaced.slave) Out(0xA0, 0x20);
  Out(0x20, 0x20);
}

TEST(Wiring, AUartAtAnyBaseAndIrqAnswersAndInterruptsOnItsVector) {
  const Placement cases[] = {
      {"IRQ 5, a sound card's neighbour", 0x2F8, 5, 0x0D},
      {"IRQ 10, through the slave and the cascade", 0x3E8, 10, 0x72},
      {"a PS/2 address", 0x3220, 3, 0x0B},
      {"IRQ 2 is IRQ 9 on an AT bus", 0x2E8, 2, 0x71},
  };
  for (const Placement& c : cases) {
    SCOPED_TRACE(c.why);
    FakeLine line;
    MachineConfig config;
    config.com[1] = &line;
    config.comBase[1] = c.base;
    config.comIrq[1] = c.irq;
    ManualMachine machine(config);
    EXPECT_EQ(PeekWord(0x40, 2), c.base);
    EXPECT_EQ(In(0x2FD), c.base == 0x2F8 ? 0x60 : 0xFF) << "the usual COM2 base answers only if used";
    Out(uint16_t(c.base + 7), 0x5A);
    EXPECT_EQ(In(uint16_t(c.base + 7)), 0x5A);

    gPlaced = {};
    gPlaced.base = c.base;
    gPlaced.slave = c.vector >= 0x70;
    WriteVector(c.vector, RegisterHandler(PlacedComEntry));
    Out(uint16_t(c.base + 3), 0x03);
    Out(uint16_t(c.base + 4), 0x0B);
    Out(uint16_t(c.base + 1), 0x01);
    int line8 = c.vector >= 0x70 ? c.vector - 0x70 : -1;
    if (line8 >= 0) {
      Out(0xA1, uint8_t(In(0xA1) & ~(1 << line8)));
      Out(0x21, uint8_t(In(0x21) & ~0x04));
    } else {
      Out(0x21, uint8_t(In(0x21) & ~(1 << (c.vector - 0x08))));
    }
    line.Feed("A");
    ManualPump();
    EXPECT_EQ(gPlaced.received, "A");
    line.Feed("B");
    ManualPump();
    EXPECT_EQ(gPlaced.received, "AB");
    EXPECT_EQ(In(0x20) & ~0x01, 0) << "no request left waiting at the master";
  }
}

}  // namespace

namespace {

// A line that a board left at its own speed.
class BoardLine : public FakeLine {
 public:
  explicit BoardLine(uint16_t divisor) : divisor_(divisor) {}
  uint16_t InitialDivisor() override { return divisor_; }

 private:
  uint16_t divisor_;
};

uint16_t ReadDivisor(uint16_t base) {
  uint8_t lcr = In(uint16_t(base + 3));
  Out(uint16_t(base + 3), uint8_t(lcr | 0x80));
  uint16_t divisor = uint16_t(In(base) | In(uint16_t(base + 1)) << 8);
  Out(uint16_t(base + 3), lcr);
  return divisor;
}

void WriteFormat(uint16_t base, uint16_t divisor, uint8_t lcr) {
  Out(uint16_t(base + 3), uint8_t(lcr | 0x80));
  Out(base, uint8_t(divisor));
  Out(uint16_t(base + 1), uint8_t(divisor >> 8));
  Out(uint16_t(base + 3), lcr);
}

// The UART starts as the board left it (DTR, RTS, OUT2; 8N1 at the line's
// speed), and the line hears nothing until the driver changes something: a
// driver that reads the registers at open and puts them back at close leaves
// the caller connected at the board's speed. A divisor of 0 (a line whose
// speed is unknown) is passed on as it is.
TEST(Wiring, AUartStartsAsTheBoardLeftItAndTheLineHearsOnlyChanges) {
  for (uint16_t boardDivisor : {3, 6, 0}) {
    SCOPED_TRACE("board divisor " + std::to_string(boardDivisor));
    BoardLine line(boardDivisor);
    ManualMachineOptions options;
    options.com[0] = &line;
    ManualMachine machine(options);
    EXPECT_EQ(In(0x3FC), 0x0B);
    EXPECT_EQ(In(0x3FB), 0x03);
    EXPECT_EQ(In(0x3FE) & 0x0F, 0) << "no modem status change at power-up";
    uint16_t found = ReadDivisor(0x3F8);
    EXPECT_EQ(found, boardDivisor);
    ManualPump();
    EXPECT_TRUE(line.Formats().empty());

    // Open at 115200 7E1 with the modem lines as found, then close.
    WriteFormat(0x3F8, 1, 0x1A);
    Out(0x3FC, 0x0B);
    ManualPump();
    WriteFormat(0x3F8, found, 0x03);
    Out(0x3FC, 0x0B);
    ManualPump();
    const std::vector<FakeLine::Format> formats = {{1, 0x1A}, {boardDivisor, 0x03}};
    EXPECT_EQ(line.Formats(), formats);
    EXPECT_TRUE(line.Controls().empty()) << "DTR never dropped";
  }
}

}  // namespace
