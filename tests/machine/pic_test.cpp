// The 8259A pair at register level, then interrupt delivery through the
// machine: priority, nesting and the interrupt flag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/pic8259.h"
#include "machine/uart16550.h"
#include "tests/support/fake_line.h"
#include "tests/support/manual_machine.h"

namespace {

// Checks the interrupt controller pair twice: first by itself, as tables of steps run against a
// bare PicPair, then inside a machine where two UARTs raise IRQ 4 and IRQ 3 and real handlers run.
// In the second half a write to a UART's interrupt enable register starts the chain: the line
// rises, the controller picks a level, and the handler registered for its vector adds to gLog. The
// order of the entries in that shared log is what most delivery tests compare, so the fixture
// empties it before each one.
enum class Op { Raise, Lower, Pulse, Write, Ack, Read };
// What a and b mean depends on op: Raise, Lower and Pulse use a as a line from 0 to 15, Write and
// Read use it as a port, and Ack looks at b alone.
struct Step {
  Op op;
  int a = 0;      // line, or port (20h/21h/A0h/A1h)
  int b = 0;      // value written or expected (vector, -1 for none)
};

struct Case {
  const char* why;
  std::vector<Step> steps;
};

// Every case starts from a newly reset pair, so no request, mask or in-service level passes from
// one case to the next.
void RunCase(const Case& c) {
  PicPair pic;
  PicReset(pic);
  PicWrite(pic, 0, 1, 0x00);  // every line unmasked unless a case masks it
  PicWrite(pic, 1, 1, 0x00);
  int index = 0;
  for (const Step& s : c.steps) {
    SCOPED_TRACE(std::string(c.why) + ", step " + std::to_string(index++));
    // Splits a port into chip and register: A1h gives the slave's offset 1, 20h the master's
    // offset 0. For line operations the two values go unused.
    int chip = s.a >= 0xA0 ? 1 : 0, offset = s.a & 1;
    switch (s.op) {
      case Op::Raise: PicSetLine(pic, s.a, true); break;
      case Op::Lower: PicSetLine(pic, s.a, false); break;
      case Op::Pulse: PicPulseLine(pic, s.a); break;
      case Op::Write: PicWrite(pic, chip, offset, uint8_t(s.b)); break;
      case Op::Ack:
        // Asked before the acknowledge, which moves the request into service and so changes the
        // answer.
        EXPECT_EQ(PicInterruptPending(pic), s.b >= 0);
        EXPECT_EQ(PicAcknowledge(pic), s.b);
        break;
      case Op::Read: EXPECT_EQ(PicRead(pic, chip, offset), s.b); break;
    }
  }
}

TEST(Pic8259, RegisterLevelCases) {
  // Vectors are base plus level: IRQ 12 is the slave's level 4, so 70h + 4 = 74h. Register reads
  // are bit masks: 22h means levels 1 and 5. An EOI of 20h names no level, while 65h is 60h + 5
  // and ends level 5. In the cascade case IRQ 11 still waits after the slave's EOI, because the
  // master keeps level 2 in service until its own.
  const Case cases[] = {
      {"after the BIOS set-up the bases are 08h and 70h",
       {{Op::Raise, 0}, {Op::Ack, 0, 0x08}, {Op::Raise, 15}, {Op::Ack, 0, -1},
        {Op::Write, 0x20, 0x20}, {Op::Ack, 0, 0x77}}},
      {"fixed priority: IRQ 3 before IRQ 4, whatever the order raised",
       {{Op::Raise, 4}, {Op::Raise, 3}, {Op::Ack, 0, 0x0B}, {Op::Write, 0x20, 0x20},
        {Op::Ack, 0, 0x0C}}},
      {"a masked request waits in IRR until unmasked",
       {{Op::Write, 0x21, 0x10}, {Op::Raise, 4}, {Op::Ack, 0, -1}, {Op::Read, 0x20, 0x10},
        {Op::Write, 0x21, 0x00}, {Op::Ack, 0, 0x0C}}},
      {"in service blocks its own and lower lines, not higher ones",
       {{Op::Raise, 4}, {Op::Ack, 0, 0x0C}, {Op::Raise, 5}, {Op::Ack, 0, -1}, {Op::Raise, 3},
        {Op::Ack, 0, 0x0B}, {Op::Write, 0x20, 0x20}, {Op::Ack, 0, -1}, {Op::Write, 0x20, 0x20},
        {Op::Ack, 0, 0x0D}}},
      {"non-specific EOI ends the highest in-service level first",
       {{Op::Raise, 5}, {Op::Ack, 0, 0x0D}, {Op::Raise, 1}, {Op::Ack, 0, 0x09},
        {Op::Write, 0x20, 0x0B}, {Op::Read, 0x20, 0x22}, {Op::Write, 0x20, 0x20},
        {Op::Read, 0x20, 0x20}}},
      {"specific EOI ends the named level",
       {{Op::Raise, 5}, {Op::Ack, 0, 0x0D}, {Op::Raise, 1}, {Op::Ack, 0, 0x09},
        {Op::Write, 0x20, 0x65}, {Op::Write, 0x20, 0x0B}, {Op::Read, 0x20, 0x02}}},
      {"edge-triggered: a line held high requests once",
       {{Op::Raise, 4}, {Op::Ack, 0, 0x0C}, {Op::Write, 0x20, 0x20}, {Op::Raise, 4},
        {Op::Ack, 0, -1}, {Op::Lower, 4}, {Op::Raise, 4}, {Op::Ack, 0, 0x0C}}},
      {"a pulse (the timer's tick) leaves one edge request, and none in level mode",
       {{Op::Pulse, 0}, {Op::Pulse, 0}, {Op::Ack, 0, 0x08}, {Op::Write, 0x20, 0x20},
        {Op::Ack, 0, -1}, {Op::Write, 0x20, 0x19}, {Op::Write, 0x21, 0x08},
        {Op::Write, 0x21, 0x04}, {Op::Write, 0x21, 0x01}, {Op::Pulse, 0}, {Op::Ack, 0, -1}}},
      {"OCW3 selects IRR or ISR for command-port reads; the data port reads IMR",
       {{Op::Write, 0x21, 0xB8}, {Op::Raise, 0}, {Op::Raise, 3}, {Op::Read, 0x20, 0x09},
        {Op::Ack, 0, 0x08}, {Op::Write, 0x20, 0x0B}, {Op::Read, 0x20, 0x01},
        {Op::Write, 0x20, 0x0A}, {Op::Read, 0x20, 0x08}, {Op::Read, 0x21, 0xB8}}},
      {"cascade: a slave request comes through master IR2 and needs both EOIs",
       {{Op::Raise, 12}, {Op::Ack, 0, 0x74}, {Op::Raise, 11}, {Op::Ack, 0, -1},
        {Op::Write, 0xA0, 0x20}, {Op::Ack, 0, -1}, {Op::Write, 0x20, 0x20},
        {Op::Ack, 0, 0x73}}},
      {"masking IR2 at the master holds back every slave line",
       {{Op::Write, 0x21, 0x04}, {Op::Raise, 9}, {Op::Ack, 0, -1}, {Op::Write, 0x21, 0x00},
        {Op::Ack, 0, 0x71}}},
      {"a new ICW1 sequence reprograms the base and clears the mask",
       {{Op::Write, 0x21, 0xFF}, {Op::Write, 0x20, 0x11}, {Op::Write, 0x21, 0x50},
        {Op::Write, 0x21, 0x04}, {Op::Write, 0x21, 0x01}, {Op::Read, 0x21, 0x00},
        {Op::Raise, 6}, {Op::Ack, 0, 0x56}}},
  };
  for (const Case& c : cases) RunCase(c);
}

// Delivery through the machine, with two UARTs as the interrupt sources:
// writing IER with THRI set raises the line at once (THR is empty).
std::vector<std::string> gLog;
// A global because the handler is a plain function and can be given nothing else. It outlives a
// test, so whoever sets it must clear it again.
bool gNestInIrq4 = false;

void Irq4Entry(Registers&) {
  gLog.push_back("irq4 begin");
  // Make COM2 (IRQ 3, higher priority) interrupt while this one is in service.
  Out(0x2F9, kIerThri);
  // The pending IRQ 3 is delivered inside this call, which puts its entry between "begin" and
  // "end". Without the call it waits until this handler has returned.
  if (gNestInIrq4) EnableInterrupts();
  gLog.push_back("irq4 end");
  In(0x3FA);  // reading IIR takes the THRE interrupt away
  Out(0x20, kPicEoi);
}

void Irq3Entry(Registers&) {
  gLog.push_back("irq3");
  In(0x2FA);
  // Switches COM2's interrupts off again, so that the next write of kIerThri is a new enable and
  // raises the line anew.
  Out(0x2F9, 0);
  Out(0x20, kPicEoi);
}

class Delivery : public ::testing::Test {
 protected:
  // Options() runs before machine_ exists and takes the addresses of com1_ and com2_. That works
  // because both are declared ahead of machine_; they also outlive it.
  Delivery() : machine_(Options()) {
    gLog.clear();
    WriteVector(0x0C, RegisterHandler(Irq4Entry));
    WriteVector(0x0B, RegisterHandler(Irq3Entry));
      // 03h selects eight data bits, no parity and one stop bit with the divisor latch bit clear,
      // so that 2F9h reaches the interrupt enable register.
      Out(0x2FB, 0x03);
    // On a PC, OUT2 connects the UART's interrupt output to the controller; without it no request
    // arrives.
    Out(0x3FC, kMcrOut2);
    Out(0x2FC, kMcrOut2);
    // 18h covers bits 3 and 4, IRQ 3 and IRQ 4. Reading the mask first keeps the other lines as
    // they were, and the vectors are already in place when these two open.
    Out(0x21, In(0x21) & ~0x18);
  }
  ManualMachineOptions Options() {
    ManualMachineOptions o;
    o.com[0] = &com1_;
    o.com[1] = &com2_;
    return o;
  }
  FakeLine com1_, com2_;
  ManualMachine machine_;
};

TEST_F(Delivery, OutWithInterruptsEnabledDeliversAtOnce) {
  Out(0x3F9, kIerThri);
  // IRQ 3 outranks the IRQ 4 in service, so it is the cleared interrupt flag alone that holds it
  // back until the first handler ends.
  EXPECT_EQ(gLog, (std::vector<std::string>{"irq4 begin", "irq4 end", "irq3"}));
}

TEST_F(Delivery, AHandlerThatEnablesInterruptsIsInterruptedByAHigherLevel) {
  gNestInIrq4 = true;
  Out(0x3F9, kIerThri);
  gNestInIrq4 = false;
  EXPECT_EQ(gLog, (std::vector<std::string>{"irq4 begin", "irq3", "irq4 end"}));
}

// COM1 asks first, yet IRQ 3 must come first: priority decides among waiting requests, not their
// age.
TEST_F(Delivery, NothingRunsWhileDisabledAndEnablingDeliversInPriorityOrder) {
  DisableInterrupts();
  Out(0x3F9, kIerThri);
  Out(0x2F9, kIerThri);
  ManualAdvance(1.0);  // neither time nor line traffic delivers meanwhile
  EXPECT_TRUE(gLog.empty());
  EnableInterrupts();
  // Checks just the first two entries, because Irq4Entry enables COM2's interrupt again and the
  // log goes on after them.
  ASSERT_GE(gLog.size(), 2u);
  EXPECT_EQ(gLog[0], "irq3");
  EXPECT_EQ(gLog[1], "irq4 begin");
}

TEST_F(Delivery, HandlerRunsWithInterruptsDisabledAndTheFlagComesBack) {
  // Starts as true so that the test fails if the handler does not run at all. It is static because
  // the handler captures nothing.
  static bool insideEnabled = true;
  WriteVector(0x0C, RegisterHandler([](Registers&) {
                insideEnabled = InterruptsEnabled();
                In(0x3FA);
                Out(0x20, kPicEoi);
              }));
  Out(0x3F9, kIerThri);
  EXPECT_FALSE(insideEnabled);
  EXPECT_TRUE(InterruptsEnabled());
}

TEST_F(Delivery, ReceivedByteRaisesIrq4WhenPumped) {
  static int received;
  // -1 is no byte value, so it means that nothing has come in yet.
  received = -1;
  WriteVector(0x0C, RegisterHandler([](Registers&) {
                // The mask strips the bits of IIR that do not name the interrupt's cause. Reading
                // 3F8h takes the byte out of the receiver, which ends the request.
                if ((In(0x3FA) & kIirIdMask) == kIirRdi) received = In(0x3F8);
                Out(0x20, kPicEoi);
              }));
  Out(0x3F9, kIerRdi);
  com1_.Feed("A");
  EXPECT_EQ(received, -1);  // nothing moves until the machine pumps
  ManualPump();
  EXPECT_EQ(received, 'A');
}

}  // namespace
