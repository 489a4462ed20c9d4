// The driver's residency: every way the program ends gives back every
// vector, mask bit and UART register; a child comes and goes and leaves the
// driver in place; the first use reads the PS/2 layout and the BIOS words;
// ports on IRQ 5 and on the slave controller work through real interrupts.
#include <array>
#include <functional>
#include <sstream>
#include <string>

#include "tests/serial/serial_fixture.h"

namespace {

struct Snapshot {
  std::array<FarPointer, 256> vectors;
  uint8_t masterMask, slaveMask;
  UartRegisters uart;
};

Snapshot Take(uint16_t base) {
  Snapshot s;
  for (int v = 0; v < 256; ++v) s.vectors[size_t(v)] = ReadVector(uint8_t(v));
  s.masterMask = In(0x21);
  s.slaveMask = In(0xA1);
  s.uart = ReadUart(base);
  return s;
}

// Empty when nothing differs; otherwise what does.
std::string Differences(const Snapshot& was, const Snapshot& now) {
  std::ostringstream out;
  for (int v = 0; v < 256; ++v) {
    const FarPointer &a = was.vectors[size_t(v)], &b = now.vectors[size_t(v)];
    if (!(a == b))
      out << std::hex << "vector " << v << ": " << a.segment << ":" << a.offset << " -> "
          << b.segment << ":" << b.offset << "; ";
  }
  if (was.masterMask != now.masterMask)
    out << std::hex << "21h " << int(was.masterMask) << " -> " << int(now.masterMask) << "; ";
  if (was.slaveMask != now.slaveMask)
    out << std::hex << "A1h " << int(was.slaveMask) << " -> " << int(now.slaveMask) << "; ";
  if (!(was.uart == now.uart)) out << "UART " << was.uart << " -> " << now.uart;
  return out.str();
}

// The program's own interrupt 21h call.
Registers Dos(uint16_t ax, uint16_t ds = 0, uint16_t dx = 0) {
  Registers r;
  r.ax = ax;
  r.ds = ds;
  r.dx = dx;
  r.carry = true;
  Int86(0x21, r);
  return r;
}

// 4Bh 00h: runs COMMAND.COM with an empty tail, as the shell does.
Registers ExecShell() {
  const char name[] = "C:\\COMMAND.COM";
  for (size_t i = 0; i < sizeof name; ++i) PokeByte(0x2000, uint16_t(i), uint8_t(name[i]));
  PokeWord(0x2000, 0x102, 0x0200);
  PokeWord(0x2000, 0x104, 0x2000);
  PokeByte(0x2000, 0x200, 0);
  PokeByte(0x2000, 0x201, '\r');
  Registers r;
  r.ax = 0x4B00;
  r.ds = 0x2000;
  r.dx = 0;
  r.es = 0x2000;
  r.bx = 0x100;
  Int86(0x21, r);
  return r;
}

void SomeoneElsesTick(Registers&) {}

struct Wiring {
  const char* name;
  int port, slot;
  uint16_t base;
  uint8_t irq;
};
const Wiring kWirings[] = {
    {"COM1 on IRQ 4", 1, 0, kCom1, 4},
    {"COM2 on IRQ 5", 2, 1, kCom2, 5},
    {"COM1 on IRQ 10", 1, 0, kCom1, 10},
};

class ResidencyTest : public SerialTest {
 protected:
  void StartWired(const Wiring& w, const std::function<void(MachineConfig&)>& adjust = nullptr) {
    Start({w.slot}, [&](MachineConfig& config) {
      config.comBase[w.slot] = w.base;
      config.comIrq[w.slot] = w.irq;
      if (adjust) adjust(config);
    });
    // The board's own settings, so that a register not put back shows.
    WriteUart(w.base, {6, 0x00, 0x1A, 0x09});
    Pump(2);
  }

  // Opens the port where the wiring put it, with bytes both ways and a few
  // held back by CTS when the program ends.
  void OpenAndUse(const Wiring& w) {
    int status = 99;
    ComSetPortAddress(w.port, w.base, w.irq, status);
    ASSERT_EQ(status, kComOk);
    ASSERT_EQ(Open(w.port, -384), kComOk);
    ComCtsFlowOn(w.port, status);
    Line(w.slot).Feed("hello");
    ASSERT_TRUE(PumpUntil([&] { return Waiting(w.port) == 5; }, 1000));
    Line(w.slot).SetModem({.dcd = true, .cts = false, .dsr = true, .ri = false});
    Pump(3);
    ASSERT_EQ(Send(w.port, "held back"), kComOk);
  }
};

TEST_F(ResidencyTest, EveryWayTheProgramEndsPutsTheMachineBackAsFound) {
  struct Ending {
    const char* name;
    std::function<void(const Wiring&)> end;
  };
  const Ending endings[] = {
      {"quit: the port closed, then the program's end",
       [](const Wiring& w) {
         int status = 99;
         ComCtsFlowOff(w.port, status);
         ComClose(w.port, status);
         EndProgram(0);
       }},
      {"the program's end with the port still open", [](const Wiring&) { EndProgram(0); }},
      {"DOS function 4Ch", [](const Wiring&) { Dos(0x4C00); }},
      {"DOS function 00h", [](const Wiring&) { Dos(0x0000); }},
      {"interrupt 20h",
       [](const Wiring&) {
         Registers r;
         Int86(0x20, r);
       }},
  };
  for (const Wiring& w : kWirings) {
    for (const Ending& e : endings) {
      SCOPED_TRACE(std::string(w.name) + ", " + e.name);
      StartWired(w);
      Snapshot found = Take(w.base);
      OpenAndUse(w);
      ASSERT_NE(Differences(found, Take(w.base)), "") << "the open changed nothing";
      EXPECT_THROW(e.end(w), ProgramEnded);
      EXPECT_EQ(Differences(found, Take(w.base)), "");
      EXPECT_NE(In(w.irq < 8 ? 0x21 : 0xA1) & (1 << (w.irq & 7)), 0) << "the IRQ line is masked";
      // A second uninstall finds nothing left to undo.
      UninstallAll();
      EXPECT_EQ(Differences(found, Take(w.base)), "");
    }
  }
}

// The door ends through its exit routine when the open fails, after the
// driver's first use has run and the binding has read the UART.
TEST_F(ResidencyTest, AFailedOpenLeavesNothingBehind) {
  struct Case {
    int port, speed;
    int status;
  };
  const Case cases[] = {{1, 28800, kComBadSpeed}, {2, 9600, kComNoUart}, {17, 9600, kComBadPort}};
  for (const Case& c : cases) {
    StartWired(kWirings[0]);
    Snapshot found = Take(kCom1);
    EXPECT_EQ(Open(c.port, c.speed), c.status);
    EXPECT_THROW(EndProgram(1), ProgramEnded);
    EXPECT_EQ(Differences(found, Take(kCom1)), "") << "status " << c.status;
  }
}

TEST_F(ResidencyTest, AChildComesAndGoesAndTheDriverStays) {
  struct Case {
    const char* name;
    bool childLoads;
  };
  const Case cases[] = {{"a child that runs", true},
                        {"a child that cannot be loaded", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool childTookTheTick = false;
    StartWired(kWirings[0], [&](MachineConfig& config) {
      if (!c.childLoads) return;
      config.exec = [&](const std::string&, const std::string&) {
        // A child may take the timer tick for itself, and give it back.
        Registers r = Dos(0x351C);
        FarPointer before{r.es, r.bx};
        FarPointer mine = RegisterHandler(SomeoneElsesTick);
        r = Dos(0x251C, mine.segment, mine.offset);
        childTookTheTick = ReadVector(0x1C) == mine;
        Dos(0x251C, before.segment, before.offset);
        return 0;
      };
    });
    Snapshot found = Take(kCom1);
    ASSERT_EQ(Open(1), kComOk);
    FarPointer driverTick = ReadVector(0x1C);
    ASSERT_NE(driverTick, found.vectors[0x1C]);

    Registers exec = ExecShell();
    EXPECT_EQ(exec.carry, !c.childLoads);
    EXPECT_EQ(childTookTheTick, c.childLoads) << "the child's request is carried out";

    // Still installed and serving.
    EXPECT_EQ(ReadVector(0x1C), driverTick);
    ASSERT_EQ(Send(1, "after the shell"), kComOk);
    ASSERT_TRUE(PumpUntil([] { return Queued(1) == 0; }, 1000));
    Pump(4);
    EXPECT_EQ(Line(0).Sent(), "after the shell");

    // The program's own request to take the tick is answered as done and
    // not carried out: no child is counted any more.
    FarPointer other = RegisterHandler(SomeoneElsesTick);
    Registers r = Dos(0x251C, other.segment, other.offset);
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(ReadVector(0x1C), driverTick);

    // And its own end is the program's end.
    EXPECT_THROW(Dos(0x4C00), ProgramEnded);
    EXPECT_EQ(Differences(found, Take(kCom1)), "");
  }
}

// The first use applies the PS/2 layout on the models that have it, and then
// the BIOS words, which win where the BIOS found a UART of its own.
TEST_F(ResidencyTest, FirstUseTakesThePs2LayoutAndThenTheBiosAddresses) {
  struct Case {
    const char* why;
    bool supported;
    uint8_t model, submodel;
    int slot;        // where COM3's UART is wired
    uint16_t base;   // and at what address
    int status;      // of opening COM3
    uint8_t vector;  // the driver's vector for COM3, when open
  };
  const Case cases[] = {
      {"PS/2 FCh/04h: COM3 at 3220h on IRQ 3", true, 0xFC, 0x04, 3, 0x3220, kComOk, 0x0B},
      {"PS/2 FCh/05h", true, 0xFC, 0x05, 3, 0x3220, kComOk, 0x0B},
      {"PS/2 FCh/09h", true, 0xFC, 0x09, 3, 0x3220, kComOk, 0x0B},
      {"PS/2 F8h", true, 0xF8, 0x00, 3, 0x3220, kComOk, 0x0B},
      {"PS/2 FAh", true, 0xFA, 0x00, 3, 0x3220, kComOk, 0x0B},
      {"an AT, FCh/01h: COM3 stays at 3E8h", true, 0xFC, 0x01, 3, 0x3220, kComNoUart, 0},
      {"no system configuration: no PS/2 check", false, 0xFC, 0x04, 3, 0x3220, kComNoUart, 0},
      {"PS/2, but the BIOS found COM3 at 3E8h", true, 0xFC, 0x04, 2, kCom3, kComOk, 0x0B},
      {"an AT with COM3 at 3E8h on IRQ 4", true, 0xFC, 0x01, 2, kCom3, kComOk, 0x0C},
  };
  for (const Case& c : cases) {
    // A UART wired in COM4's place at 3220h has COM4's BIOS word, not COM3's.
    Start({c.slot}, [&](MachineConfig& config) {
      config.systemConfigSupported = c.supported;
      config.modelByte = c.model;
      config.submodelByte = c.submodel;
      config.comBase[c.slot] = c.base;
    });
    Snapshot found = Take(c.base);
    EXPECT_EQ(Open(3, 2400), c.status) << c.why;
    if (c.status != kComOk) continue;
    EXPECT_EQ(ReadUart(c.base).divisor, 48) << c.why << ": the open reached this UART";
    Snapshot open = Take(c.base);
    for (int v = 0; v < 256; ++v) {
      bool changed = !(open.vectors[size_t(v)] == found.vectors[size_t(v)]);
      bool expected = v == c.vector || v == 0x1C || v == 0x20 || v == 0x21;
      EXPECT_EQ(changed, expected) << c.why << ": vector " << std::hex << v;
    }
  }
}

// The IRQ line's own interrupts carry the bytes both ways: no time passes,
// so the tick's watchdog cannot be what moves them. On the slave controller
// the end of interrupt must reach both chips, or the line stops after one.
TEST_F(ResidencyTest, PortsOnIrq5AndTheSlaveControllerWorkThroughTheirInterrupts) {
  const Wiring wirings[] = {kWirings[1], kWirings[2], {"COM1 on IRQ 15", 1, 0, kCom1, 15}};
  for (const Wiring& w : wirings) {
    SCOPED_TRACE(w.name);
    StartWired(w);
    bool slave = w.irq >= 8;
    if (slave) Out(0x21, In(0x21) | 0x04);  // the cascade masked: the open must unmask it
    Snapshot found = Take(w.base);
    int status = 99;
    ComSetPortAddress(w.port, w.base, w.irq, status);
    ASSERT_EQ(Open(w.port, -1152), kComOk);
    uint8_t vector = uint8_t(slave ? 0x68 + w.irq : 0x08 + w.irq);
    EXPECT_NE(ReadVector(vector), found.vectors[vector]);
    uint8_t bit = uint8_t(1 << (w.irq & 7));
    EXPECT_EQ(In(slave ? 0xA1 : 0x21) & bit, 0) << "the line unmasked";
    if (slave) {
      EXPECT_EQ(In(0x21) & 0x04, 0) << "the cascade unmasked";
    }

    std::string out = Pattern(3000, 1), in = Pattern(3000, 2), received;
    Line(w.slot).Feed(in);
    ASSERT_EQ(Send(w.port, out), kComOk);
    ASSERT_TRUE(PumpUntil([&] {
      received += ReadAll(w.port);
      return received.size() == in.size() && Queued(w.port) == 0;
    }, 100000));
    Pump(4);
    EXPECT_TRUE(received == in);
    EXPECT_TRUE(Line(w.slot).Sent() == out);

    ComClose(w.port, status);
    Snapshot closed = Take(w.base);
    EXPECT_EQ(closed.vectors[vector], found.vectors[vector]);
    EXPECT_NE((slave ? closed.slaveMask : closed.masterMask) & bit, 0) << "masked again";
    if (slave) {
      EXPECT_EQ(closed.masterMask & 0x04, 0) << "the cascade stays open for the slave's other devices";
    }
  }
}

}  // namespace
