// The driver's operations on a manual machine: opening, binding, the rings,
// flow control, suspension, the watchdog and closing, against the machine's
// 16550 and a fake line.
#include <functional>
#include <string>
#include <vector>

#include "tests/serial/serial_fixture.h"

namespace {

using ComOpenTest = SerialTest;

// The divisor is 115200 divided by the speed, with the fraction dropped: 2000 gives 57.6 and so
// 57. Negative codes are the speed in hundreds, negated: -384 stands for 38400 and gives 3.
TEST_F(ComOpenTest, EveryListedSpeedCodeSetsItsDivisor) {
  struct Case {
    int code;
    uint16_t divisor;
  };
  const Case cases[] = {
      {50, 2304}, {75, 1536}, {110, 1047}, {134, 859}, {150, 768},  {300, 384},
      {600, 192}, {1200, 96}, {1800, 64},  {2000, 57}, {2400, 48},  {4800, 24},
      {9600, 12}, {14400, 8}, {19200, 6},  {-384, 3},  {-576, 2},   {-1152, 1},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh machine, so a divisor left by the case before cannot make this one
    // pass. The list counts ports from 0: {0} is COM1 alone.
    Start({0});
    ASSERT_EQ(Open(1, c.code), kComOk) << "code " << c.code;
    EXPECT_EQ(ReadUart(kCom1).divisor, c.divisor) << "code " << c.code;
    Pump(2);  // the line learns the format once DLAB is closed
    EXPECT_EQ(LineFormat(Line(0)), (FakeLine::Format{c.divisor, 0x03})) << "code " << c.code;
  }
}

// Refused settings leave the UART untouched; the checks come in a fixed order.
TEST_F(ComOpenTest, SettingsAreCheckedInOrderBeforeAnyRegisterIsTouched) {
  struct Case {
    int speed, parity, stopBits, wordLength;
    int status;
    uint8_t lcr;  // when opened
    const char* why;
  };
  // The line control values are sums of bits: word length less 5, plus 0x04 for two stop bits,
  // plus the parity bits. 7E1 is 2 + 0x18 = 0x1A; five data bits, odd parity and two stop bits are
  // 0 + 0x08 + 0x04 = 0x0C. The last three rows have several bad settings at once and fix which
  // one is reported.
  const Case cases[] = {
      {9600, 0, 1, 8, kComOk, 0x03, "8N1"},
      {9600, 2, 1, 7, kComOk, 0x1A, "7E1, the other format callers use"},
      {9600, 1, 2, 5, kComOk, 0x0C, "odd parity, two stop bits, five data bits"},
      {9600, 3, 1, 6, kComOk, 0x29, "mark parity"},
      {9600, 4, 1, 8, kComOk, 0x3B, "space parity"},
      {28800, 0, 1, 8, kComBadSpeed, 0, "a modem speed the table does not list"},
      {57600, 0, 1, 8, kComBadSpeed, 0, "57600 as a plain number, not the code -576"},
      {57600 - 65536, 0, 1, 8, kComBadSpeed, 0, "57600's low 16 bits as a signed word"},
      {-768, 0, 1, 8, kComBadSpeed, 0, "76800 in hundreds is not listed"},
      {115200, 0, 1, 8, kComBadSpeed, 0, "115200 is only the code -1152"},
      {0, 0, 1, 8, kComBadSpeed, 0, "zero"},
      {9600, 5, 1, 8, kComBadParity, 0, "parity code above 4"},
      {9600, -1, 1, 8, kComBadParity, 0, "negative parity code"},
      {9600, 0, 0, 8, kComBadStopBits, 0, "no stop bits"},
      {9600, 0, 3, 8, kComBadStopBits, 0, "three stop bits"},
      {9600, 0, 1, 4, kComBadWordLength, 0, "four data bits"},
      {9600, 0, 1, 9, kComBadWordLength, 0, "nine data bits"},
      {28800, 5, 3, 4, kComBadSpeed, 0, "speed first"},
      {9600, 5, 3, 4, kComBadParity, 0, "then parity"},
      {9600, 0, 3, 4, kComBadStopBits, 0, "then stop bits"},
  };
  // The order is divisor, interrupt enable, line control, modem control. These are settings a
  // board could have left, so that a refused open that had written anything different would show
  // in the comparison.
  const UartRegisters board{3, 0x00, 0x03, 0x0B};
  for (const Case& c : cases) {
    Start({0});
    WriteUart(kCom1, board);
    EXPECT_EQ(Open(1, c.speed, c.parity, c.stopBits, c.wordLength), c.status) << c.why;
    if (c.status == kComOk) {
      EXPECT_EQ(ReadUart(kCom1).lcr, c.lcr) << c.why;
    } else {
      EXPECT_EQ(ReadUart(kCom1), board) << c.why;
    }
  }
}

TEST_F(ComOpenTest, OpenRaisesDtrRtsOut2AndEnablesEveryUartInterrupt) {
  Start({0});
  // Modem control starts at 0, so the lines found raised afterwards were raised by the open.
  WriteUart(kCom1, {3, 0x00, 0x03, 0x00});
  uint8_t mask = In(0x21);
  ASSERT_EQ(Open(1, 2400), kComOk);
  // 2400 baud is divisor 48. 0x0F enables all four kinds of UART interrupt, and 0x0B is DTR (1),
  // RTS (2) and OUT2 (8); on a PC, OUT2 lets the UART's interrupt through to the controller.
  EXPECT_EQ(ReadUart(kCom1), (UartRegisters{48, 0x0F, 0x03, 0x0B}));
  // A set bit in the controller's mask blocks its line, so opening clears bit 4 and must keep the
  // other seven as they were.
  EXPECT_EQ(In(0x21), mask & ~0x10) << "IRQ 4 unmasked, nothing else changed";
  Pump(2);
  EXPECT_EQ(LineControl(Line(0)), (FakeLine::Control{true, true}));
}

TEST_F(ComOpenTest, OpenDropsWhatTheLineLeftWaiting) {
  Start({0});
  Line(0).Feed("x");
  Pump(1);  // the byte sits in the receive buffer register
  ASSERT_EQ(Open(1), kComOk);
  EXPECT_EQ(Waiting(1), 0);
  // A second byte shows that receiving works after the open, and reading "y" alone shows that the
  // "x" was dropped and not merely late.
  Line(0).Feed("y");
  ASSERT_TRUE(PumpUntil([] { return Waiting(1) == 1; }));
  int status = 99;
  EXPECT_EQ(ComReadString(1, 1, status), "y");
}

TEST_F(ComOpenTest, BindingNeedsAUartAndAFreeUnit) {
  Start({0, 2, 3});  // COM1, COM3, COM4; nothing at 2F8h
  struct Step {
    int port;
    int status;
    const char* why;
  };
  // The steps run on one machine and build on each other. There are two units, so COM1 and COM3
  // can both succeed only if the four failures before them took none.
  const Step steps[] = {
      {0, kComBadPort, "COM0"},
      {17, kComBadPort, "COM17"},
      {2, kComNoUart, "no UART answers at 2F8h"},
      {2, kComNoUart, "a failed binding is not kept: tested again"},
      {1, kComOk, "first unit"},
      {3, kComOk, "second unit: the failures took none"},
      {4, kComNoUnit, "a third port finds no free unit"},
  };
  for (const Step& s : steps) EXPECT_EQ(Open(s.port), s.status) << s.why;
  int status = 99;
  // Not only Open binds a port: switching flow control on needs a unit as well and reports the
  // same status when none is free.
  ComCtsFlowOn(4, status);
  EXPECT_EQ(status, kComNoUnit) << "any operation that binds";
}

// A port moved with ComSetPortAddress is tested at its new address at open.
TEST_F(ComOpenTest, SetPortAddressMovesAPortWhoseTableAddressIsEmpty) {
  Start({0});
  int status = 99;
  ComSetPortAddress(5, kCom1, 4, status);  // COM5's table address is 3F8h: binds, then moves
  EXPECT_EQ(status, kComOk);
  ComSetPortAddress(2, kCom1, 4, status);  // nothing at 2F8h: the failed binding is ignored
  EXPECT_EQ(status, kComOk);
  // COM2 now opens although nothing answers at its table address, because the UART test is made
  // again at the address it was moved to.
  EXPECT_EQ(Open(2), kComOk);
  // The valid interrupt lines are 0 to 15, so 16 and -1 are the nearest values on either side.
  ComSetPortAddress(2, kCom1, 16, status);
  EXPECT_EQ(status, kComBadIrq);
  ComSetPortAddress(2, kCom1, -1, status);
  EXPECT_EQ(status, kComBadIrq);
  ComSetPortAddress(17, kCom1, 4, status);
  EXPECT_EQ(status, kComBadPort);
}

using ClosedPortTest = SerialTest;

TEST_F(ClosedPortTest, OperationsThatNeedAnOpenPortReportNotOpen) {
  struct Op {
    const char* name;
    // Each entry presets its own status to 99, so an operation that forgets to set it cannot pass
    // by luck.
    std::function<int(int)> run;  // returns the status
    int closedStatus;             // on a port that is not open
    int noPortStatus;             // on COM0, as the local door's shell calls it
  };
  // Three operations succeed on a port that is not open: reading gives an empty string, while flow
  // control and the port address may be set before opening. The read entry returns -100 if any
  // text comes back, so that leftover bytes cannot hide behind a good status.
  const Op ops[] = {
      {"ComSendString", [](int p) { return Send(p, "x"); }, kComNotOpen, kComBadPort},
      {"ComReceiveCount", [](int p) { int c = 0, s = 99; ComReceiveCount(p, c, s); return s; }, kComNotOpen, kComBadPort},
      {"ComTransmitCounts", [](int p) { int a = 0, b = 0, s = 99; ComTransmitCounts(p, a, b, s); return s; }, kComNotOpen, kComBadPort},
      {"ComModemStatusBits", [](int p) { int b[8], s = 99; ComModemStatusBits(p, b[7], b[6], b[5], b[4], b[3], b[2], b[1], b[0], s); return s; }, kComNotOpen, kComBadPort},
      {"ComSuspend", [](int p) { int s = 99; ComSuspend(p, s); return s; }, kComNotOpen, kComBadPort},
      {"ComResume", [](int p) { int s = 99; ComResume(p, s); return s; }, kComNotOpen, kComBadPort},
      {"ComClose", [](int p) { int s = 99; ComClose(p, s); return s; }, kComNotOpen, kComBadPort},
      {"ComReadString", [](int p) { int s = 99; return ComReadString(p, 10, s).empty() ? s : -100; }, kComOk, kComOk},
      {"ComCtsFlowOn", [](int p) { int s = 99; ComCtsFlowOn(p, s); return s; }, kComOk, kComBadPort},
      {"ComCtsFlowOff", [](int p) { int s = 99; ComCtsFlowOff(p, s); return s; }, kComOk, kComBadPort},
      {"ComSetPortAddress", [](int p) { int s = 99; ComSetPortAddress(p, kCom1, 4, s); return s; }, kComOk, kComBadPort},
  };
  // Each operation is tried in two states, never opened and opened then closed. The second Start
  // is needed because the first call may already have bound the port.
  for (const Op& op : ops) {
    Start({0});
    EXPECT_EQ(op.run(1), op.closedStatus) << op.name << " on a port never opened";
    EXPECT_EQ(op.run(0), op.noPortStatus) << op.name << " on COM0";
    Start({0});
    ASSERT_EQ(Open(1), kComOk);
    int status = 99;
    ComClose(1, status);
    ASSERT_EQ(status, kComOk);
    // A byte that arrives after the close must not reach the ring, or the read entry would return
    // it.
    Line(0).Feed("after the close");
    Pump(20);
    EXPECT_EQ(op.run(1), op.closedStatus) << op.name << " after ComClose";
  }
}

using TransmitRingTest = SerialTest;

// CTS held low keeps every queued byte in the ring, so the counts are exact.
TEST_F(TransmitRingTest, AStringFitsWholeOrIsRefusedWhole) {
  struct Case {
    size_t first, second;
    int secondStatus;
    int queued;
    const char* why;
  };
  // With 100 bytes queued there is room for 8192 - 100 = 8092 more. 8093 bytes are refused as a
  // whole and the count stays 100, not 8192.
  const Case cases[] = {
      {8192, 0, kComOk, 8192, "exactly the ring into an empty ring"},
      {8192, 1, kComNoRoom, 8192, "a full ring takes not one byte more"},
      {100, 8093, kComNoRoom, 100, "one byte more than the free space: nothing of it"},
      {100, 8092, kComOk, 8192, "exactly the free space"},
      {0, 8193, kComNoRoom, 0, "more than the ring into an empty ring"},
  };
  for (const Case& c : cases) {
    Start({0});
    ASSERT_EQ(Open(1), kComOk);
    int status = 99;
    ComCtsFlowOn(1, status);
    Line(0).SetModem({.dcd = true, .cts = false, .dsr = true, .ri = false});
    // Gives the driver time to see CTS go low; bytes sent before that could leave for the line and
    // spoil the exact counts.
    Pump(3);
    // Both pieces are cut from one pattern, so a byte lost or swapped at the seam shows up in the
    // comparison.
    std::string text = Pattern(c.first + c.second);
    EXPECT_EQ(Send(1, text.substr(0, c.first)), kComOk) << c.why;
    EXPECT_EQ(Send(1, text.substr(c.first)), c.secondStatus) << c.why;
    EXPECT_EQ(Queued(1), c.queued) << c.why;
    EXPECT_EQ(Line(0).Sent(), "") << c.why;

    // CTS up: the ring drains whole and in order, and every byte is counted.
    Line(0).SetModem({.dcd = true, .cts = true, .dsr = true, .ri = false});
    ASSERT_TRUE(PumpUntil([] { return Queued(1) == 0; })) << c.why;
    // An empty ring does not mean an idle line: the last bytes may still be in the UART and need a
    // little longer to come out.
    Pump(4);
    // As the second string is taken whole or not at all, the bytes expected are simply the first
    // ones of the text, as many as were queued.
    std::string expected = text.substr(0, size_t(c.queued));
    EXPECT_TRUE(Line(0).Sent() == expected) << c.why << ": " << Line(0).Sent().size() << " bytes";
  }
}

TEST_F(TransmitRingTest, SentCountsEveryByteOnce) {
  Start({0});
  ASSERT_EQ(Open(1), kComOk);
  std::string text = Pattern(20000);
  int counted = 0;
  size_t done = 0;
  // The limit makes a stalled transmitter fail the test instead of looping for ever.
  for (int pass = 0; pass < 100000; ++pass) {
    int sent = 0, queued = 0, status = 0;
    ComTransmitCounts(1, sent, queued, status);
    // Each call reports only the bytes sent since the one before, so the reports have to be added
    // up. Leaving the loop only after this addition keeps the last report in the total.
    counted += sent;
    if (done == text.size() && queued == 0) break;
    // Asks for no more than the free space, since a longer string would be refused whole. The
    // 20000 bytes are more than twice the ring's 8192, so the ring passes its end on the way.
    size_t piece = std::min(text.size() - done, size_t(kRingSize - queued));
    if (piece > 0 && Send(1, text.substr(done, piece)) == kComOk) done += piece;
    Pump(1);
  }
  EXPECT_EQ(counted, 20000);
  Pump(4);
  EXPECT_TRUE(Line(0).Sent() == text);
}

using ReceiveRingTest = SerialTest;

TEST_F(ReceiveRingTest, AFullRingKeepsTheOldestBytesInOrder) {
  Start({0});
  ASSERT_EQ(Open(1), kComOk);
  std::string incoming = Pattern(kRingSize + 700);
  Line(0).Feed(incoming);
  // The driver has to go on reading the UART even when its ring is full; otherwise the line would
  // never run empty here.
  ASSERT_TRUE(PumpUntil([&] { return Line(0).Waiting() == 0; }));
  Pump(4);
  EXPECT_EQ(Waiting(1), kRingSize);
  // 700 bytes more than the ring holds were fed. What can be read is the first 8192, so a full
  // ring drops new arrivals and does not overwrite old ones.
  EXPECT_TRUE(ReadAll(1) == incoming.substr(0, kRingSize)) << "the newest bytes are the ones lost";

  // The ring goes on across its end.
  std::string more = Pattern(5000, 2);
  Line(0).Feed(more);
  ASSERT_TRUE(PumpUntil([&] { return Waiting(1) == 5000; }));
  EXPECT_TRUE(ReadAll(1) == more);
}

// Receive flow control: RTS drops once, when the ring is three quarters
// full, and rises once, when the door has read it down to a quarter; bytes
// that were on their way meanwhile still find room and keep their order.
TEST_F(ReceiveRingTest, RtsDropsAtThreeQuartersFullAndRisesAtAQuarter) {
  Start({0});
  ASSERT_EQ(Open(1), kComOk);
  auto RtsChanges = [&] {
    int changes = 0;
    bool rts = true;
    for (const FakeLine::Control& c : Line(0).Controls()) {
      if (c.rts != rts) ++changes;
      rts = c.rts;
    }
    return changes;
  };
  const std::string incoming = Pattern(kRxHoldAt + 500);
  Line(0).Feed(incoming.substr(0, kRxHoldAt - 1));
  ASSERT_TRUE(PumpUntil([&] { return Waiting(1) == kRxHoldAt - 1; }));
  EXPECT_TRUE(LineControl(Line(0)).rts) << "one byte short of three quarters";
  Line(0).Feed(incoming.substr(kRxHoldAt - 1));  // this line ignores RTS: bytes in flight
  ASSERT_TRUE(PumpUntil([&] { return Line(0).Waiting() == 0; }));
  Pump(4);
  EXPECT_FALSE(LineControl(Line(0)).rts) << "three quarters full";
  EXPECT_EQ(LineControl(Line(0)).dtr, true) << "DTR stays up: nobody hangs up";
  EXPECT_EQ(Waiting(1), int(incoming.size())) << "what was on its way still found room";

  std::string read;
  int status = 0;
  while (Waiting(1) > kRxReleaseAt + 1)
    read += ComReadString(1, std::min(1024, Waiting(1) - kRxReleaseAt - 1), status);
  EXPECT_FALSE(LineControl(Line(0)).rts) << "a quarter and one byte left";
  read += ComReadString(1, 1, status);
  EXPECT_TRUE(LineControl(Line(0)).rts) << "read down to a quarter";
  EXPECT_EQ(RtsChanges(), 2) << "one drop and one rise, no chatter";
  read += ReadAll(1);
  EXPECT_TRUE(read == incoming);
  EXPECT_TRUE(LineControl(Line(0)).rts);
}

// RTS dropped before a shell, and the ring read empty while the port was
// suspended: RTS rises at the resume, or the caller would wait for ever.
TEST_F(ReceiveRingTest, RtsHeldThroughAShellRisesAtTheResume) {
  Start({0});
  ASSERT_EQ(Open(1), kComOk);
  Line(0).Feed(Pattern(kRxHoldAt));
  ASSERT_TRUE(PumpUntil([&] { return Waiting(1) == kRxHoldAt; }));
  Pump(4);
  ASSERT_FALSE(LineControl(Line(0)).rts);
  int status = 99;
  ComSuspend(1, status);
  ReadAll(1);
  EXPECT_FALSE(LineControl(Line(0)).rts) << "the UART is left alone while suspended";
  ComResume(1, status);
  EXPECT_TRUE(LineControl(Line(0)).rts);
}

TEST_F(ReceiveRingTest, ReadStringTakesAtMostWhatWasAskedAndAtMost1024) {
  Start({0});
  ASSERT_EQ(Open(1), kComOk);
  int status = 99;
  EXPECT_EQ(ComReadString(1, 1, status), "");
  EXPECT_EQ(status, kComOk) << "nothing waiting";

  Line(0).Feed("abc");
  ASSERT_TRUE(PumpUntil([] { return Waiting(1) == 3; }));
  EXPECT_EQ(ComReadString(1, 1, status), "a");
  EXPECT_EQ(Waiting(1), 2) << "the oldest byte first, the rest left";
  EXPECT_EQ(ComReadString(1, 5, status), "bc");

  std::string burst = Pattern(1500);
  Line(0).Feed(burst);
  ASSERT_TRUE(PumpUntil([] { return Waiting(1) == 1500; }));
  // A request for 2000 is cut to 1024 without an error. The second read then returns the remaining
  // 476, so nothing is lost by the cut.
  std::string first = ComReadString(1, 2000, status);
  EXPECT_EQ(first.size(), 1024u) << "more than 1024 counts as 1024";
  EXPECT_TRUE(first + ComReadString(1, 2000, status) == burst);

  ComClose(1, status);
  Line(0).Feed("z");
  Pump(10);
  // Reading has no error for a closed or invalid port: it gives an empty string and a good status,
  // just like an open port with nothing waiting.
  EXPECT_EQ(ComReadString(1, 1, status), "");
  EXPECT_EQ(status, kComOk) << "a closed port";
  EXPECT_EQ(ComReadString(17, 1, status), "");
  EXPECT_EQ(status, kComOk) << "a COM number outside 1 to 16";
}

// XON, XOFF and every other byte value are data in both directions.
TEST_F(ReceiveRingTest, EveryByteValueGoesThroughBothWays) {
  Start({0});
  ASSERT_EQ(Open(1), kComOk);
  std::string all;
  // The zero byte is part of the text as well, so a string that ended at a zero anywhere on the
  // way would come out short.
  for (int v = 0; v < 256; ++v) all += char(v);
  Line(0).Feed(all);
  ASSERT_EQ(Send(1, all), kComOk);
  // Both directions run at the same time, so each interrupt source has to be served without
  // starving the other.
  ASSERT_TRUE(PumpUntil([] { return Waiting(1) == 256 && Queued(1) == 0; }));
  Pump(4);
  EXPECT_TRUE(ReadAll(1) == all);
  EXPECT_TRUE(Line(0).Sent() == all);
}

using FlowControlTest = SerialTest;

TEST_F(FlowControlTest, CtsHeldLowKeepsBytesQueuedUntilItRises) {
  Start({0});
  ASSERT_EQ(Open(1), kComOk);
  int status = 99;
  ComCtsFlowOn(1, status);
  Line(0).SetModem({.dcd = true, .cts = false, .dsr = true, .ri = false});
  Pump(3);
  ASSERT_EQ(Send(1, "ABC"), kComOk);
  // Five ticks give the retry of a held-back byte several chances, and it must still respect CTS
  // each time.
  Ticks(5);
  EXPECT_EQ(Line(0).Sent(), "");
  EXPECT_EQ(Queued(1), 3);

  // Rising CTS raises a modem status interrupt: sending resumes at once.
  Line(0).SetModem({.dcd = true, .cts = true, .dsr = true, .ri = false});
  // Pumping does not bring a timer tick, so only the interrupt can have restarted the sending.
  ASSERT_TRUE(PumpUntil([] { return Queued(1) == 0; }, 100));
  Pump(4);
  // Takes the bytes out of the record, so that the last check sees only what was sent with flow
  // control off.
  EXPECT_EQ(Line(0).TakeSent(), "ABC");

  // Flow control off: CTS no longer holds anything back.
  ComCtsFlowOff(1, status);
  // CTS drops again to show that it is now ignored; had it stayed high, the bytes would have gone
  // out in either mode.
  Line(0).SetModem({.dcd = true, .cts = false, .dsr = true, .ri = false});
  Pump(3);
  ASSERT_EQ(Send(1, "GHI"), kComOk);
  ASSERT_TRUE(PumpUntil([] { return Queued(1) == 0; }, 100));
  Pump(4);
  EXPECT_EQ(Line(0).TakeSent(), "GHI");
}

// With no interrupt to announce CTS, the retry falls due on the very next
// tick, before the watchdog's second.
TEST_F(FlowControlTest, HeldBackByteIsRetriedOnTheNextTick) {
  Start({0});
  ASSERT_EQ(Open(1), kComOk);
  int status = 99;
  ComCtsFlowOn(1, status);
  Line(0).SetModem({.dcd = true, .cts = false, .dsr = true, .ri = false});
  Pump(3);
  // Bit 4 masks IRQ 4 at the interrupt controller. The UART still notices the rise of CTS, but the
  // driver is not told.
  Out(0x21, In(0x21) | 0x10);  // no interrupt from here on
  Ticks(1);
  ASSERT_EQ(Send(1, "DEF"), kComOk);
  Line(0).SetModem({.dcd = true, .cts = true, .dsr = true, .ri = false});
  Pump(20);
  EXPECT_EQ(Line(0).Sent(), "") << "nothing without an interrupt or a tick";
  Ticks(1);
  Pump(2);
  // One tick need not empty the ring; this only asks that sending has begun. The rest has eight
  // more ticks.
  EXPECT_NE(Line(0).Sent(), "") << "the retry one tick later";
  Ticks(8);
  EXPECT_EQ(Line(0).Sent(), "DEF");
}

using SuspendTest = SerialTest;

TEST_F(SuspendTest, NothingMovesWhileSuspendedAndSendingResumesWithinATick) {
  Start({0});
  ASSERT_EQ(Open(1), kComOk);
  Line(0).Feed("before");
  ASSERT_TRUE(PumpUntil([] { return Waiting(1) == 6; }));
  // Empties the ring, so that the count of 0 during the suspension means that nothing new came in.
  EXPECT_EQ(ReadAll(1), "before");
  EXPECT_EQ(Carrier(1), 1);

  int status = 99;
  ComSuspend(1, status);
  ASSERT_EQ(status, kComOk);
  Line(0).Feed("during");
  Line(0).SetModem({.dcd = false, .cts = true, .dsr = true, .ri = false});
  // Queueing is still allowed while suspended; only the transfer to the UART stops. The text waits
  // in the ring until the port resumes.
  EXPECT_EQ(Send(1, "queued while suspended"), kComOk);
  Pump(50);
  Ticks(10);
  EXPECT_EQ(Line(0).Sent(), "") << "nothing sent";
  EXPECT_EQ(Waiting(1), 0) << "nothing received";
  EXPECT_EQ(Carrier(1), 1) << "the modem status from before the suspension";

  ComResume(1, status);
  ASSERT_EQ(status, kComOk);
  Ticks(1);
  Pump(2);
  EXPECT_NE(Line(0).Sent(), "") << "transmission resumes within one tick";
  // The six bytes fed during the suspension were not lost either: they are read once the driver
  // serves the UART again.
  ASSERT_TRUE(PumpUntil([] { return Queued(1) == 0 && Waiting(1) == 6; }));
  Pump(4);
  EXPECT_EQ(Line(0).Sent(), "queued while suspended");
  EXPECT_EQ(ReadAll(1), "during");
  // The carrier dropped during the suspension, and only now does the driver report it.
  EXPECT_EQ(Carrier(1), 0);
}

// The tick's watchdog serves a port whose interrupts never arrive, at least
// once every two ticks, both ways.
TEST_F(SuspendTest, DeadInterruptLineStillMovesBytesEveryTwoTicks) {
  struct Case {
    const char* why;
    // Has to run after the open, because opening unmasks the IRQ and would undo it.
    std::function<void()> killLine;  // after the open
    int irq;                         // where the driver expects the UART
  };
  const Case cases[] = {
      {"the IRQ masked at the controller", [] { Out(0x21, In(0x21) | 0x10); }, 4},
      {"the UART's IRQ is not the one the driver serves", [] {}, 3},
  };
  for (const Case& c : cases) {
    Start({0});
    int status = 99;
    // Must come before Open so that the driver sets itself up for this line. In the second case it
    // serves IRQ 3 while COM1's UART raises IRQ 4.
    ComSetPortAddress(1, kCom1, c.irq, status);
    ASSERT_EQ(Open(1), kComOk);
    c.killLine();
    std::string out = Pattern(24, 1), in = Pattern(24, 2);
    Line(0).Feed(in);
    ASSERT_EQ(Send(1, out), kComOk);
    std::string received;
    size_t lastSent = Line(0).Sent().size();
    // Each round is one window of two ticks. The limit of 40 rounds keeps a dead port from looping
    // for ever.
    for (int window = 0; window < 40 && (Line(0).Sent().size() < out.size() || received.size() < in.size()); ++window) {
      Ticks(2);
      received += ReadAll(1);
      size_t sent = Line(0).Sent().size();
      // Progress is demanded only while bytes remain; after the last one the count rightly stands
      // still.
      if (sent < out.size()) {
        EXPECT_GT(sent, lastSent) << c.why << ": nothing sent in two ticks";
      }
      lastSent = sent;
    }
    EXPECT_TRUE(Line(0).Sent() == out) << c.why;
    EXPECT_TRUE(received == in) << c.why;
  }
}

// The watchdog's threshold exactly: a unit left unserved for two ticks is
// served on the second, never on the first, for every byte of a burst that
// no interrupt announces.
TEST_F(SuspendTest, WatchdogServesOnTheSecondTickWithoutService) {
  Start({0});
  int status = 99;
  ComSetPortAddress(1, kCom1, 3, status);  // the UART is on IRQ 4
  ASSERT_EQ(Open(1), kComOk);
  Line(0).Feed("abcd");
  std::vector<int> pickedUpAt;
  for (int tick = 1; tick <= 12 && Waiting(1) < 4; ++tick) {
    int before = Waiting(1);
    Ticks(1);
    if (Waiting(1) > before) pickedUpAt.push_back(tick);
    EXPECT_LE(Waiting(1) - before, 1) << "one byte per pass, tick " << tick;
  }
  EXPECT_EQ(pickedUpAt, (std::vector<int>{2, 4, 6, 8}));
  EXPECT_EQ(ReadAll(1), "abcd");
}

using ComCloseTest = SerialTest;

TEST_F(ComCloseTest, CloseGivesTheUartBackAsTheBoardLeftIt) {
  struct Case {
    // The register values set before the open, which the close has to bring back, divisor
    // included.
    UartRegisters board;
    const char* why;
  };
  const Case cases[] = {
      {{3, 0x00, 0x03, 0x0B}, "DTR, RTS and OUT2 up at 38400 8N1: the caller stays on"},
      {{12, 0x00, 0x1A, 0x01}, "DTR alone at 9600 7E1"},
      {{96, 0x00, 0x07, 0x00}, "everything down at 1200, 8 data bits, 2 stop bits"},
      {{1, 0x05, 0x03, 0x03}, "a board that left two interrupts enabled"},
      {{384, 0x00, 0x03, 0x0B}, "300 baud: the divisor's high byte"},
  };
  for (const Case& c : cases) {
    Start({0});
    WriteUart(kCom1, c.board);
    Pump(2);
    // The masks of both interrupt controllers and the vector are noted before the open. Vector
    // 0x0C belongs to IRQ 4, as the first controller's lines start at 8.
    uint8_t masks[2] = {In(0x21), In(0xA1)};
    FarPointer vector = ReadVector(0x0C);
    // 19200 is divisor 6, which none of the cases has, so the divisor is changed every time and
    // restoring it is really tested.
    ASSERT_EQ(Open(1, 19200), kComOk);
    ASSERT_EQ(Send(1, "bye"), kComOk);
    int status = 99;
    ComClose(1, status);
    EXPECT_EQ(status, kComOk);
    // Compares all the registers at once. In the first case DTR must also still be up afterwards,
    // as dropping it would make a modem hang up.
    EXPECT_EQ(ReadUart(kCom1), c.board) << c.why;
    EXPECT_EQ(In(0x21), masks[0]) << c.why << ": IRQ 4 masked again";
    EXPECT_EQ(In(0xA1), masks[1]) << c.why;
    EXPECT_EQ(ReadVector(0x0C), vector) << c.why;
    Pump(4);
    // Bit 0 of modem control is DTR; this checks that the line itself sees the restored state, not
    // just the register.
    EXPECT_EQ(LineControl(Line(0)).dtr, (c.board.mcr & 1) != 0) << c.why;
  }
}

// After the close the UART is the board's: the tick no longer sends what
// the close dropped, nor reads what comes in.
TEST_F(ComCloseTest, TheTickLeavesAClosedPortAlone) {
  Start({0});
  ASSERT_EQ(Open(1), kComOk);
  int status = 99;
  // Flow control with CTS low keeps the text in the ring until the close. Once CTS rises, nothing
  // but the close itself prevents a tick from sending it.
  ComCtsFlowOn(1, status);
  Line(0).SetModem({.dcd = true, .cts = false, .dsr = true, .ri = false});
  Pump(3);
  ASSERT_EQ(Send(1, "dropped"), kComOk);
  ComClose(1, status);
  Line(0).SetModem({.dcd = true, .cts = true, .dsr = true, .ri = false});
  Line(0).Feed("board's");
  Ticks(20);
  EXPECT_EQ(Line(0).Sent(), "");
  // Base plus 5 is the line status register, and its bit 0 says that a received byte is waiting.
  // Had the tick read the byte, the bit would be clear.
  EXPECT_EQ(In(kCom1 + 5) & 0x01, 0x01) << "the board's byte waits in the UART";
}

// Two ports on one IRQ line (COM1 and COM3 on IRQ 4) are both served by the
// one entry; closing one keeps the other served by interrupts, and the
// line's vector comes back only when the last one closes.
TEST_F(ComCloseTest, TwoPortsShareOneIrqLine) {
  Start({0, 2});
  // Vector and mask are saved before the first open, to be compared once the second port has
  // closed.
  FarPointer original = ReadVector(0x0C);
  uint8_t mask = In(0x21);
  int status = 99;
  ComCtsFlowOn(3, status);  // COM3 binds the first unit, COM1 the second
  ASSERT_EQ(Open(1), kComOk);
  ASSERT_EQ(Open(3), kComOk);
  Line(0).Feed("one");
  Line(2).Feed("three");
  ASSERT_EQ(Send(1, "to one"), kComOk);
  ASSERT_EQ(Send(3, "to three"), kComOk);
  // Neither port may hide the other's interrupts: both rings have to fill and both queues to empty
  // without a single tick.
  ASSERT_TRUE(PumpUntil([] { return Waiting(1) == 3 && Waiting(3) == 5 && Queued(1) + Queued(3) == 0; }, 1000));
  EXPECT_EQ(ReadAll(1), "one");
  EXPECT_EQ(ReadAll(3), "three");

  ComClose(1, status);
  // A clear mask bit means that the line is still enabled. Restoring it together with COM1's
  // registers would cut off COM3.
  EXPECT_EQ(In(0x21) & 0x10, 0) << "COM3 still needs IRQ 4";
  EXPECT_NE(ReadVector(0x0C), original);
  Line(2).Feed("still");
  ASSERT_TRUE(PumpUntil([] { return Waiting(3) == 5; }, 1000)) << "served by its interrupts, no tick";
  EXPECT_EQ(ReadAll(3), "still");

  ComClose(3, status);
  // With the last user of the line gone, both the vector and the mask return to their values from
  // before the first open.
  EXPECT_EQ(ReadVector(0x0C), original);
  EXPECT_EQ(In(0x21), mask);
  Pump(4);
  EXPECT_EQ(Line(0).Sent(), "to one");
  EXPECT_EQ(Line(2).Sent(), "to three");
}

}  // namespace
