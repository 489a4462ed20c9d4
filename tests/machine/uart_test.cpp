// The 16550 model at register level: no bus, no machine, a fake line.
#include "machine/uart16550.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fake_line.h"

namespace {

// Turns register values into text, so that a failed comparison shows the whole sequence: {0x04,
// 0x01} becomes "04 01 ".
std::string Hex(const std::vector<uint8_t>& values) {
  std::string out;
  // Two digits, the space and the terminating NUL fill the buffer exactly.
  char buffer[4];
  for (uint8_t v : values) {
    std::snprintf(buffer, sizeof buffer, "%02X ", v);
    out += buffer;
  }
  return out;
}

// Gives each test a chip freshly reset onto its own fake line. A test plays the driver through In
// and Out, changes the far end through the line, and calls Pump to let the two exchange bytes and
// modem signals. Register reads can have side effects, so the order of the In calls is part of
// what is tested.
class UartTest : public ::testing::Test {
 protected:
  void SetUp() override { UartReset(uart, &line); }

  uint8_t In(uint8_t reg) { return UartRead(uart, reg); }
  void Out(uint8_t reg, uint8_t value) { UartWrite(uart, reg, value); }
  // A pump shifts out one byte at a time here, so emptying both the shift register and THR takes
  // two.
  void Pump(int times = 1) {
    for (int i = 0; i < times; ++i) UartPump(uart);
  }

  // Reads IIR, then clears whatever it reported the way a driver's service
  // routine does, until no interrupt is left (at most 8 rounds).
  std::vector<uint8_t> DrainInterrupts() {
    std::vector<uint8_t> seen;
    for (int round = 0; round < 8; ++round) {
      const uint8_t iir = In(kUartIir);
      // Stored before the test for the end, so a full drain closes with 0x01. A source that never
      // clears fills all eight rounds instead, and the comparison fails without hanging.
      seen.push_back(iir);
      switch (iir) {
        case kIirRls: In(kUartLsr); break;
        case kIirRdi: In(kUartRbr); break;
        case kIirMsi: In(kUartMsr); break;
        default: break;  // THRE: the IIR read itself cleared it
      }
      if (iir == kIirNoInt) break;
    }
    return seen;
  }

  FakeLine line;
  Uart16550 uart;
};

// The expected MSR of 0xB0 is DCD 0x80, DSR 0x20 and CTS 0x10 added up. The low four bits, the
// deltas, are 0 because reset takes the line's present state as its starting point.
TEST_F(UartTest, PowerOnState) {
  struct Case {
    uint8_t reg;
    uint8_t expected;
    const char* what;
  };
  // FakeLine starts with DCD, CTS and DSR up.
  const Case cases[] = {
      {kUartIer, 0x00, "IER"},
      {kUartIir, 0x01, "IIR: nothing pending, FIFO bits 6-7 clear"},
      {kUartLcr, 0x00, "LCR"},
      {kUartMcr, 0x00, "MCR"},
      {kUartLsr, 0x60, "LSR: THRE and TEMT"},
      {kUartMsr, 0xB0, "MSR: the line's DCD, DSR, CTS, no deltas"},
  };
  for (const Case& c : cases) EXPECT_EQ(In(c.reg), c.expected) << c.what;
  EXPECT_FALSE(UartIrqLine(uart));
  EXPECT_FALSE(UartTransmitting(uart));
  EXPECT_FALSE(UartReceiveWaiting(uart));
  EXPECT_TRUE(line.Controls().empty()) << "reset drives nothing out";
  EXPECT_TRUE(line.Formats().empty());
}

TEST_F(UartTest, DivisorLatchAndFormatReachTheLineOncePerChange) {
  // The driver's open sequence: LCR, LCR|DLAB, DLL, DLM, LCR.
  Out(kUartLcr, 0x03);
  // 0x83 is the same 8N1 format with DLAB added. From here offsets 0 and 1 reach the divisor's two
  // bytes.
  Out(kUartLcr, 0x83);
  Out(kUartDll, 0x80);
  Out(kUartDlm, 0x01);
  EXPECT_EQ(In(kUartDll), 0x80);
  EXPECT_EQ(In(kUartDlm), 0x01);
  Pump();
  EXPECT_TRUE(line.Formats().empty()) << "nothing goes out while the latch is open";
  Out(kUartLcr, 0x03);
  // High byte 0x01 and low byte 0x80 make 0x180, which is 384: 115200 / 384 is 300 baud.
  EXPECT_EQ(uart.divisor, 0x180);

  // With DLAB clear the same offsets are THR/RBR and IER again, and the
  // divisor writes above sent nothing.
  Out(kUartIer, 0xFF);
  EXPECT_EQ(In(kUartIer), 0x0F) << "IER bits 4-7 read 0";
  Out(kUartIer, 0);
  Pump(3);
  EXPECT_EQ(line.Sent(), "");
  ASSERT_EQ(line.Formats().size(), 1u);
  EXPECT_EQ(line.Formats()[0], (FakeLine::Format{0x180, 0x03}));

  // Rewriting the same values is no change; 7E1 at 38400 is.
  Out(kUartLcr, 0x83);
  // Only the low byte is written again; the high byte keeps its 0x01, so the divisor is still
  // 0x180.
  Out(kUartDll, 0x80);
  Out(kUartLcr, 0x03);
  Pump();
  EXPECT_EQ(line.Formats().size(), 1u);
  // 0x9A is DLAB (0x80) with 0x1A: seven data bits, parity on, even. Divisor 3 gives 115200 / 3 =
  // 38400.
  Out(kUartLcr, 0x9A);
  Out(kUartDll, 0x03);
  Out(kUartDlm, 0x00);
  Out(kUartLcr, 0x1A);
  Pump();
  ASSERT_EQ(line.Formats().size(), 2u);
  EXPECT_EQ(line.Formats()[1], (FakeLine::Format{3, 0x1A}));

  // After a reset the line's settings are unknown: the first format written
  // goes out even when it equals the power-on values.
  UartReset(uart, &line);
  Pump();
  EXPECT_EQ(line.Formats().size(), 2u) << "reset alone tells the line nothing";
  Out(kUartLcr, 0x00);
  Pump();
  ASSERT_EQ(line.Formats().size(), 3u);
  // The 12 was not written by this test: it is the divisor that reset leaves, 9600 baud.
  EXPECT_EQ(line.Formats()[2], (FakeLine::Format{12, 0x00}));
}

TEST_F(UartTest, DivisorReadsLeaveAWaitingByteAndIerAlone) {
  // A driver saves the divisor at open while a caller's byte may be waiting.
  Out(kUartLcr, 0x03);
  Out(kUartIer, kIerRdi);
  line.Feed("k");
  Pump();
  // DLAB alone also sets the word-length bits to five. 'k' (0x6B) is already in RBR and must still
  // come back whole, not cut to 0x0B.
  Out(kUartLcr, kLcrDlab);
  Out(kUartDlm, 0x00);  // the divisor's high byte, not IER
  In(kUartDll);
  In(kUartDlm);
  Out(kUartLcr, 0x03);
  EXPECT_EQ(In(kUartIer), kIerRdi);
  // Still pending, which shows that the read at offset 0 fetched the divisor's low byte and did
  // not take the character from RBR.
  EXPECT_EQ(In(kUartIir), kIirRdi);
  EXPECT_EQ(In(kUartRbr), 'k');
}

// Sources are made with real register traffic in loop-back: a looped byte
// (received data), a looped break (line status, with its zero byte), DTR
// toggled (modem status, via DSR), and IER written last (THRE).
struct PriorityCase {
  const char* what;
  // Which sources to raise. A break brings its own zero byte, so with lineStatus set there is
  // received data whatever the data flag says.
  bool lineStatus, data, modem;
  uint8_t ier;
  std::vector<uint8_t> expected;  // IIR values as each reported source is cleared
};

// GoogleTest finds this by argument type and prints the case's description instead of its raw
// bytes.
void PrintTo(const PriorityCase& c, std::ostream* out) { *out << c.what; }

class UartPriorityTest : public UartTest, public ::testing::WithParamInterface<PriorityCase> {};

// With IER 0x0B, for example, bit 2 is off, so the break is not reported. Its zero byte gives
// 0x04, the empty THR 0x02, the DTR toggle 0x00, and then 0x01 says nothing is left. 0x00 is thus
// a real report, modem status, and not the idle value.
TEST_P(UartPriorityTest, ReportsHighestFirstAndClearsEach) {
  const PriorityCase& c = GetParam();
  Out(kUartMcr, kMcrLoop);
  if (c.lineStatus) {
    Out(kUartLcr, kLcrBreak);
    Pump();
    Out(kUartLcr, 0);
  } else if (c.data) {
    Out(kUartThr, 'x');
    Pump();
  }
  if (c.modem) {
    // DSR rises and falls back with DTR. The level ends where it began, but the delta stays
    // latched until MSR is read.
    Out(kUartMcr, kMcrLoop | kMcrDtr);
    Out(kUartMcr, kMcrLoop);
  }
  Out(kUartIer, c.ier);
  EXPECT_EQ(Hex(DrainInterrupts()), Hex(c.expected)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Iir, UartPriorityTest,
    ::testing::Values(
        PriorityCase{"every source, all enabled", true, true, true, 0x0F, {0x06, 0x04, 0x02, 0x00, 0x01}},
        PriorityCase{"every source, none enabled", true, true, true, 0x00, {0x01}},
        PriorityCase{"received data masked: its DR stays but is not reported", true, true, true, 0x0E,
                     {0x06, 0x02, 0x00, 0x01}},
        PriorityCase{"line status masked", true, true, true, 0x0B, {0x04, 0x02, 0x00, 0x01}},
        PriorityCase{"data, then THRE below it", false, true, false, 0x03, {0x04, 0x02, 0x01}},
        PriorityCase{"THRE above modem status", false, false, true, 0x0F, {0x02, 0x00, 0x01}},
        PriorityCase{"modem status alone", false, false, true, 0x08, {0x00, 0x01}}));

TEST_F(UartTest, ThreInterruptAfterIerAndAfterEachByteLeavesThr) {
  Out(kUartLcr, 0x03);  // 8 data bits: the letters go out whole
  // UartIrqLine is gated by OUT2; without it the checks on that line below would see false
  // whatever is pending.
  Out(kUartMcr, kMcrOut2);
  Out(kUartIer, kIerThri);
  EXPECT_EQ(In(kUartIir), kIirThri) << "enabling THRI with THR empty raises it";
  EXPECT_EQ(In(kUartIir), kIirNoInt) << "the IIR read that reported it cleared it";
  Out(kUartIer, kIerThri);
  EXPECT_EQ(In(kUartIir), kIirNoInt) << "only a 0->1 change of IER bit 1 raises it";

  // With no room on the line the shift register cannot empty, so each step of the two-byte path
  // can be looked at.
  line.SetTransmitCapacity(0);
  Out(kUartThr, 'A');
  EXPECT_EQ(In(kUartIir), kIirThri) << "THR passed 'A' to the idle shift register at once";
  // THRE without TEMT: THR can take another byte while 'A' still sits in the shift register.
  EXPECT_EQ(In(kUartLsr) & (kLsrThre | kLsrTemt), kLsrThre);
  Out(kUartThr, 'B');
  EXPECT_FALSE(UartIrqLine(uart)) << "writing THR clears the THRE interrupt";
  EXPECT_EQ(In(kUartLsr) & (kLsrThre | kLsrTemt), 0);
  Pump(3);
  EXPECT_EQ(In(kUartLsr) & kLsrThre, 0) << "a full line holds both bytes in the chip";
  EXPECT_TRUE(UartTransmitting(uart));

  line.SetTransmitCapacity(100);
  Pump();
  // Asks the interrupt line and not IIR, because an IIR read would clear the THRE interrupt that
  // is checked further down.
  EXPECT_TRUE(UartIrqLine(uart)) << "'B' moved into the shift register";
  EXPECT_EQ(In(kUartLsr) & (kLsrThre | kLsrTemt), kLsrThre);
  // The first pump sent 'A' and moved 'B' up; this one sends 'B' and leaves both registers empty.
  Pump();
  EXPECT_EQ(In(kUartLsr) & (kLsrThre | kLsrTemt), kLsrThre | kLsrTemt);
  EXPECT_FALSE(UartTransmitting(uart));
  EXPECT_EQ(line.Sent(), "AB");

  // A THRE interrupt masked off and enabled again while THR is empty is
  // raised again: a driver restarts transmission that way.
  EXPECT_EQ(In(kUartIir), kIirThri);
  Out(kUartIer, 0);
  Out(kUartIer, kIerThri);
  EXPECT_EQ(In(kUartIir), kIirThri);
}

// 'A' goes straight to the shift register, so the second byte is needed to keep THR full. Enabling
// THRI then raises nothing; the interrupt comes when the pump sends 'A' and 'B' leaves THR.
TEST_F(UartTest, ThreEnabledWhileThrFullWaitsForItToEmpty) {
  line.SetTransmitCapacity(0);
  Out(kUartThr, 'A');
  Out(kUartThr, 'B');
  Out(kUartIer, kIerThri);
  EXPECT_EQ(In(kUartIir), kIirNoInt);
  line.SetTransmitCapacity(10);
  Pump();
  EXPECT_EQ(In(kUartIir), kIirThri);
}

// A line that buffers on the host takes each byte as THR is written while it
// has room, so THRE rises again at once; a full one leaves the bytes in the
// chip for the pump, as any line does; loop-back keeps them inside.
TEST_F(UartTest, ABufferedLineTakesEachByteAsThrIsWritten) {
  line.SetBuffered(true);
  Out(kUartLcr, 0x03);  // 8 data bits
  Out(kUartMcr, kMcrOut2);
  Out(kUartIer, kIerThri);
  EXPECT_EQ(In(kUartIir), kIirThri);
  for (char c : std::string("ABC")) {
    Out(kUartThr, uint8_t(c));
    // This read also clears the interrupt, so the next round can only pass if its own write raised
    // a new one.
    EXPECT_EQ(In(kUartIir), kIirThri) << c << ": THRE rose again at once";
    EXPECT_EQ(In(kUartLsr) & (kLsrThre | kLsrTemt), kLsrThre | kLsrTemt);
  }
  EXPECT_EQ(line.Sent(), "ABC") << "no pump needed";

  // Three bytes have gone out already, so a capacity of 3 leaves no room for 'D'.
  line.SetTransmitCapacity(3);
  Out(kUartThr, 'D');
  Out(kUartThr, 'E');
  EXPECT_EQ(In(kUartLsr) & (kLsrThre | kLsrTemt), 0) << "D in the shift register, E in THR";
  EXPECT_EQ(line.Sent(), "ABC");
  line.SetTransmitCapacity(100);
  Pump(2);
  EXPECT_EQ(line.Sent(), "ABCDE");
  // Once the chip has drained, writes go straight through to the line again without a pump.
  Out(kUartThr, 'F');
  EXPECT_EQ(line.Sent(), "ABCDEF");

  Out(kUartMcr, kMcrLoop);
  Out(kUartThr, 'G');
  EXPECT_EQ(line.Sent(), "ABCDEF") << "loop-back sends nothing out";
  Pump();
  EXPECT_EQ(In(kUartLsr) & kLsrDr, kLsrDr);
  EXPECT_EQ(In(kUartRbr), 'G');
}

TEST_F(UartTest, LoopbackReturnsBytesInsideTheChip) {
  Out(kUartLcr, 0x03);
  Out(kUartMcr, kMcrDtr | kMcrRts | kMcrOut2);
  // DTR and RTS were raised first so that entering loop-back has something to drop; the line then
  // records both the rise and the fall.
  Out(kUartMcr, kMcrLoop | kMcrDtr | kMcrRts | kMcrOut2);
  line.Feed("z");
  Out(kUartIer, kIerRdi);
  std::string got;
  for (char ch : std::string("hi!")) {
    Out(kUartThr, static_cast<uint8_t>(ch));
    Pump();
    ASSERT_TRUE(UartReceiveWaiting(uart)) << ch;
    EXPECT_EQ(In(kUartIir), kIirRdi);
    EXPECT_FALSE(UartIrqLine(uart)) << "OUT2's pin is held inactive in loop-back, so the card's gate is shut";
    got += static_cast<char>(In(kUartRbr));
  }
  EXPECT_EQ(got, "hi!");
  EXPECT_EQ(line.Sent(), "") << "nothing goes out to the line";
  EXPECT_EQ(line.Waiting(), 1u) << "the line's input is disconnected";
  ASSERT_GE(line.Controls().size(), 2u);
  EXPECT_EQ(line.Controls().back(), (FakeLine::Control{false, false})) << "DTR/RTS pins go inactive";

  Out(kUartMcr, kMcrDtr | kMcrRts | kMcrOut2);
  // Checked before the pump: the control lines follow the MCR write itself, whereas 'z' needs the
  // pump to come in.
  EXPECT_EQ(line.Controls().back(), (FakeLine::Control{true, true}));
  Pump();
  EXPECT_EQ(In(kUartRbr), 'z') << "line reconnected";
}

TEST_F(UartTest, LoopbackHoldsTheShiftRegisterUntilRbrIsRead) {
  Out(kUartLcr, 0x03);
  Out(kUartMcr, kMcrLoop);
  Out(kUartThr, '1');
  Out(kUartThr, '2');
  Pump();
  // By now '1' is in RBR and '2' in the shift register, so '3' fills THR. Every place is taken,
  // and four more pumps must neither move nor lose a byte.
  Out(kUartThr, '3');
  Pump(4);
  EXPECT_EQ(In(kUartLsr) & kLsrOe, 0) << "no overrun: the looped byte waits";
  std::string got;
  for (int i = 0; i < 3; ++i) {
    // Each read frees RBR, and the pump after it brings in the next byte.
    got += static_cast<char>(In(kUartRbr));
    Pump();
  }
  EXPECT_EQ(got, "123");
  EXPECT_FALSE(UartTransmitting(uart));
}

TEST_F(UartTest, LoopbackModemOutputsDriveModemInputs) {
  struct Case {
    uint8_t mcr;
    uint8_t msr;  // after the change from MCR = loop only, deltas included
    const char* what;
  };
  const Case cases[] = {
      {kMcrDtr, kMsrDsr | kMsrDdsr, "DTR -> DSR"},
      {kMcrRts, kMsrCts | kMsrDcts, "RTS -> CTS"},
      {kMcrOut1, kMsrRi, "OUT1 -> RI; a rising RI sets no delta"},
      {kMcrOut2, kMsrDcd | kMsrDdcd, "OUT2 -> DCD"},
      {kMcrDtr | kMcrRts | kMcrOut1 | kMcrOut2, 0xF0 | kMsrDdsr | kMsrDcts | kMsrDdcd, "all four"},
  };
  for (const Case& c : cases) {
    // No line is attached, so the modem inputs can come only from MCR.
    UartReset(uart, nullptr);
    Out(kUartMcr, kMcrLoop);
    // Discards any deltas left by entering loop-back, so that the next read shows this case's
    // change alone.
    In(kUartMsr);
    Out(kUartMcr, kMcrLoop | c.mcr);
    EXPECT_EQ(In(kUartMsr), c.msr) << c.what;
    // For DTR the first read gives 0x22 and this one 0x20: the level stays, the delta is gone.
    EXPECT_EQ(In(kUartMsr), c.msr & 0xF0) << c.what << ": reading MSR cleared the deltas";
  }
  Out(kUartMcr, kMcrLoop | kMcrOut1);
  // Going from all four outputs to OUT1 alone sets deltas for DSR, CTS and DCD. They are read away
  // here so that only RI's fall is left to see.
  In(kUartMsr);
  Out(kUartMcr, kMcrLoop);
  EXPECT_EQ(In(kUartMsr), kMsrTeri) << "RI's trailing edge";
}

TEST_F(UartTest, ModemDeltasFromTheLine) {
  struct Case {
    ModemLines to;
    uint8_t msr;
    const char* what;
  };
  const ModemLines up{.dcd = true, .cts = true, .dsr = true, .ri = false};
  const Case cases[] = {
      {up, 0xB0, "no change, no delta"},
      {{.dcd = true, .cts = false, .dsr = true, .ri = false}, 0xA0 | kMsrDcts, "CTS drops"},
      {{.dcd = true, .cts = true, .dsr = false, .ri = false}, 0x90 | kMsrDdsr, "DSR drops"},
      {{.dcd = true, .cts = true, .dsr = true, .ri = true}, 0xF0, "RI rises: no delta"},
      {{.dcd = false, .cts = true, .dsr = true, .ri = false}, 0x30 | kMsrDdcd, "carrier lost"},
  };
  for (const Case& c : cases) {
    line.SetModem(up);
    // Reset comes after the line is set to its starting state, otherwise that change itself would
    // count as a delta.
    UartReset(uart, &line);
    Out(kUartMcr, kMcrDtr | kMcrRts | kMcrOut2);
    Out(kUartIer, kIerMsi);
    line.SetModem(c.to);
    EXPECT_EQ(In(kUartMsr), 0xB0) << c.what << ": the chip sees the lines when it is pumped";
    Pump();
    const bool delta = (c.msr & kMsrDeltas) != 0;
    // Must come before the MSR read, which clears the deltas and the interrupt with them.
    EXPECT_EQ(UartIrqLine(uart), delta) << c.what;
    EXPECT_EQ(In(kUartMsr), c.msr) << c.what;
    EXPECT_EQ(In(kUartIir), kIirNoInt) << c.what << ": reading MSR cleared the interrupt";
  }
  // RI falling after it rose.
  line.SetModem({.dcd = true, .cts = true, .dsr = true, .ri = true});
  Pump();
  // The last case left the carrier down, so this step also raised a DCD delta; the read removes it
  // before RI falls.
  In(kUartMsr);
  line.SetModem(up);
  Pump();
  EXPECT_EQ(In(kUartMsr), 0xB0 | kMsrTeri);
}

TEST_F(UartTest, DeltasAccumulateUntilMsrIsRead) {
  line.SetModem({.dcd = true, .cts = false, .dsr = true, .ri = false});
  // Each change needs its own pump: the chip samples the line only then, and a blip between two
  // pumps would go unseen.
  Pump();
  line.SetModem({.dcd = false, .cts = false, .dsr = true, .ri = false});
  Pump();
  line.SetModem({.dcd = true, .cts = false, .dsr = true, .ri = false});
  Pump();
  EXPECT_EQ(In(kUartMsr), 0xA0 | kMsrDcts | kMsrDdcd)
      << "a CTS drop and a carrier blip between two reads are both still seen";
}

TEST_F(UartTest, ReceiveBackpressureDeliversEveryByteInOrder) {
  Out(kUartLcr, 0x03);
  Out(kUartIer, kIerRdi);
  line.Feed("abc");
  std::string got;
  for (int i = 0; i < 3; ++i) {
    // More pumps than bytes waiting, so a chip that ignored a full RBR would overwrite it and show
    // an overrun.
    Pump(5);
    EXPECT_EQ(line.Waiting(), 2u - i) << "the line keeps a byte until RBR is free";
    EXPECT_EQ(In(kUartLsr) & (kLsrDr | kLsrOe), kLsrDr);
    EXPECT_EQ(In(kUartIir), kIirRdi);
    got += static_cast<char>(In(kUartRbr));
    EXPECT_EQ(In(kUartIir), kIirNoInt) << "reading RBR cleared the data interrupt";
  }
  EXPECT_EQ(got, "abc");
  Pump();
  EXPECT_FALSE(UartReceiveWaiting(uart));
  EXPECT_EQ(In(kUartRbr), 'c') << "RBR keeps its last byte";
}

// The chip shifts only the bits of its word length, both ways: a caller's
// 7-bit line with parity never shows bit 7, and a door on 7E1 never sends it.
TEST_F(UartTest, DataBothWaysIsMaskedToTheWordLength) {
  // The test byte 0xE1 is 1110 0001 in binary. Its top three bits are set, so each word length
  // cuts it to a different value.
  struct Case {
    uint8_t lcr;
    uint8_t expected;
    const char* what;
  };
  const Case cases[] = {
      {0x00, 0x01, "5 bits"},
      {0x01, 0x21, "6 bits"},
      {0x1A, 0x61, "7 bits, even parity"},
      {0x03, 0xE1, "8 bits"},
  };
  for (const Case& c : cases) {
    UartReset(uart, &line);
    Out(kUartLcr, c.lcr);
    line.Feed("\xE1");
    Pump();
    EXPECT_EQ(In(kUartRbr), c.expected) << c.what << " from the line";
    Out(kUartMcr, kMcrLoop);
    Out(kUartThr, 0xE1);
    Pump();
    EXPECT_EQ(In(kUartRbr), c.expected) << c.what << " in loop-back";
    Out(kUartMcr, 0);
    // Empties the record of sent bytes, so that the comparison below sees this case's byte only.
    line.TakeSent();
    Out(kUartThr, 0xE1);
    Pump(2);
    EXPECT_EQ(line.Sent(), std::string(1, char(c.expected))) << c.what << " to the line";
  }
}

TEST_F(UartTest, BreakIsOneZeroCharacterWithBiClearedByLsrRead) {
  Out(kUartMcr, kMcrLoop);
  Out(kUartIer, kIerRlsi | kIerRdi);
  Out(kUartThr, 'q');
  // The break starts before any pump, while 'q' is still in the shift register, so 'q' is lost.
  Out(kUartLcr, kLcrBreak | 0x03);
  Pump(4);
  EXPECT_EQ(In(kUartIir), kIirRls);
  // BI and DR are taken from one read, because that read clears BI.
  EXPECT_EQ(In(kUartLsr) & (kLsrBi | kLsrDr), kLsrBi | kLsrDr);
  EXPECT_EQ(In(kUartLsr) & kLsrBi, 0) << "reading LSR cleared BI";
  EXPECT_EQ(In(kUartRbr), 0);
  Pump(4);
  EXPECT_FALSE(UartReceiveWaiting(uart)) << "a break held on is received once, the byte sent into it is lost";
  Out(kUartLcr, 0x03);
  Out(kUartThr, 'r');
  Pump();
  EXPECT_EQ(In(kUartRbr), 'r');
}

TEST_F(UartTest, ControlLinesGoOutOncePerChange) {
  Out(kUartMcr, kMcrDtr | kMcrRts | kMcrOut2);
  Out(kUartMcr, kMcrDtr | kMcrRts | kMcrOut2);
  Out(kUartMcr, kMcrDtr | kMcrRts);  // OUT2 is not a line signal
  Out(kUartMcr, kMcrRts);            // DTR drop: hang up
  const std::vector<FakeLine::Control> expected = {{true, true}, {false, true}};
  // Four writes give two entries, DTR first in each: both lines up, then DTR down with RTS still
  // up.
  EXPECT_EQ(line.Controls(), expected);
}

TEST_F(UartTest, Out2GatesTheIrqLine) {
  struct Case {
    uint8_t mcr;
    bool irq;
    const char* what;
  };
  const Case cases[] = {
      {0x00, false, "OUT2 off"},
      {kMcrDtr | kMcrRts | kMcrOut1, false, "everything but OUT2"},
      {kMcrOut2, true, "OUT2 on"},
      {kMcrDtr | kMcrRts | kMcrOut2, true, "the driver's 0Bh"},
  };
  Out(kUartIer, kIerThri);
  for (const Case& c : cases) {
    Out(kUartMcr, c.mcr);
    EXPECT_EQ(UartIrqLine(uart), c.irq) << c.what;
    EXPECT_EQ(In(kUartIir), kIirThri) << c.what << ": the chip's own interrupt is pending regardless";
    // The IIR read above cleared the THRE interrupt. Switching THRI off and on raises it again for
    // the next case.
    Out(kUartIer, 0);
    Out(kUartIer, kIerThri);
  }
}

TEST_F(UartTest, WithoutALineTheRegistersStillWork) {
  UartReset(uart, nullptr);
  Out(kUartScr, 0x5A);
  EXPECT_EQ(In(kUartScr), 0x5A);
  Out(kUartThr, 'A');
  Out(kUartThr, 'B');
  Pump(2);
  EXPECT_FALSE(UartTransmitting(uart)) << "bytes shift out to an unconnected pin";
  EXPECT_EQ(In(kUartMsr), 0x00) << "unconnected inputs are inactive";
  Out(kUartMcr, kMcrDtr);
  EXPECT_FALSE(UartPump(uart));
}

// Whatever the door writes, the model stays consistent; the seeds keep any
// failure reproducible.
TEST_F(UartTest, RandomRegisterTrafficKeepsInvariants) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    FakeLine fuzzLine;
    // About one seed in four gets a line that never takes a byte, which keeps the transmit side
    // full.
    fuzzLine.SetTransmitCapacity(random() % 4 == 0 ? 0 : 1000);
    // Odd seeds run with the line attached, even ones with none; there, feeding the line or
    // changing its modem signals does not reach the chip.
    UartReset(uart, seed % 2 ? &fuzzLine : nullptr);
    for (int step = 0; step < 4000; ++step) {
      const uint32_t r = random();
      // Register number, action and value all come from one random word, so a seed alone replays a
      // run.
      const uint8_t reg = (r >> 8) & 0xFF;  // offsets above 7 included
      switch (r % 5) {
        case 0: Out(reg, static_cast<uint8_t>(r >> 16)); break;
        case 1: In(reg); break;
        case 2: Pump(); break;
        case 3: fuzzLine.Feed(std::string(1, static_cast<char>(r >> 16))); break;
        case 4:
          fuzzLine.SetModem({.dcd = (r & 0x100) != 0, .cts = (r & 0x200) != 0,
                             .dsr = (r & 0x400) != 0, .ri = (r & 0x800) != 0});
          break;
      }
      // Read from the struct and not through In, since a register read could clear an interrupt
      // and disturb the run being checked.
      const uint8_t iir = uart.iir;
      ASSERT_EQ(iir & 0xF0, 0) << "seed " << seed << " step " << step;
      ASSERT_EQ(uart.irq, iir != kIirNoInt) << "seed " << seed << " step " << step;
      ASSERT_EQ(uart.ier & ~kIerMask, 0) << "seed " << seed << " step " << step;
      ASSERT_EQ(uart.mcr & ~kMcrMask, 0) << "seed " << seed << " step " << step;
      // TEMT means both transmit registers are empty, so it can never be set while THRE is clear.
      ASSERT_FALSE((uart.lsr & kLsrTemt) && !(uart.lsr & kLsrThre)) << "seed " << seed << " step " << step;
      // An overrun must not occur either: a byte waits on the line, or in the shift register in
      // loop-back, until RBR is free.
      ASSERT_EQ(uart.lsr & kLsrOe, 0) << "seed " << seed << " step " << step;
    }
  }
}

}  // namespace
