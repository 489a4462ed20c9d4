// DOS 5.0 as the door meets it: INT 21h functions 00h, 25h, 2Ah, 2Ch, 30h,
// 35h, 44h/0Bh, 4Bh, 4Ch, 4Dh; INT 20h; the multiplex INT 2Fh answering that
// nothing (SHARE) is installed. Every terminate request reaches the base
// handler only through the vector table, so hooks in the chain see it.
#include <cmath>
#include <string>

#include "machine/clock.h"
#include "machine/machine_state.h"
#include "machine/trace.h"

namespace {

Machine& M() { return *CurrentMachine(); }

constexpr uint16_t kErrorInvalidFunction = 0x0001;
constexpr uint16_t kErrorFileNotFound = 0x0002;

// DOS functions 4Ch and 00h, and INT 20h. While a child started by 4Bh
// runs, its terminate only ends the child; otherwise the program ends.
void Terminate(uint8_t exitCode) {
  Machine& m = M();
  if (m.childDepth > 0) {
    --m.childDepth;
    m.childExitCode = exitCode;
    Trace("dos", "child ends with code %d", exitCode);
    return;
  }
  ProgramEndNow(m, exitCode);
}

std::string ReadAsciiz(uint16_t segment, uint16_t offset) {
  std::string text;
  for (int i = 0; i < 128; ++i) {
    char c = char(PeekByte(segment, uint16_t(offset + i)));
    if (c == 0) break;
    text += c;
  }
  return text;
}

// 4Bh 00h: DS:DX program name (ASCIIZ), ES:BX parameter block whose dword
// at offset 2 points at the command tail (count byte, text, CR).
void Execute(Registers& regs) {
  Machine& m = M();
  if (regs.al() != 0x00 || !m.config.exec) {
    regs.carry = true;
    regs.ax = regs.al() != 0x00 ? kErrorInvalidFunction : kErrorFileNotFound;
    return;
  }
  std::string program = ReadAsciiz(regs.ds, regs.dx);
  uint16_t tailOffset = PeekWord(regs.es, uint16_t(regs.bx + 2));
  uint16_t tailSegment = PeekWord(regs.es, uint16_t(regs.bx + 4));
  std::string tail;
  if (tailSegment || tailOffset) {
    uint8_t count = PeekByte(tailSegment, tailOffset);
    for (int i = 0; i < count && i < 127; ++i)
      tail += char(PeekByte(tailSegment, uint16_t(tailOffset + 1 + i)));
  }
  Trace("dos", "exec \"%s\" \"%s\"", program.c_str(), tail.c_str());

  // The child runs with interrupts enabled, as under DOS, and ends as a DOS
  // child does: with its own terminate request through the vector table.
  EnableInterrupts();
  int depth = ++m.childDepth;
  int code;
  try {
    code = m.config.exec(program, tail);
  } catch (...) {
    if (m.childDepth >= depth) m.childDepth = depth - 1;
    throw;
  }
  Registers child;
  child.ax = uint16_t(0x4C00 | (code & 0xFF));
  Int86(0x21, child);
  // A hook that swallowed the child's terminate leaves it counted: DOS
  // would have ended it all the same.
  if (m.childDepth >= depth) m.childDepth = depth - 1;
  regs.carry = false;
}

void DosFunction(Registers& regs) {
  Machine& m = M();
  Trace("dos", "int 21 ax=%04X bx=%04X cx=%04X dx=%04X", regs.ax, regs.bx, regs.cx, regs.dx);
  switch (regs.ah()) {
    case 0x00:
      Terminate(0);
      break;
    case 0x25:
      WriteVector(regs.al(), {regs.ds, regs.dx});
      break;
    case 0x35: {
      FarPointer vector = ReadVector(regs.al());
      regs.es = vector.segment;
      regs.bx = vector.offset;
      break;
    }
    case 0x2A: {  // date: CX year, DH month, DL day, AL day of week
      DateTime now = m.clock->Now();
      regs.cx = uint16_t(now.year);
      regs.setDh(uint8_t(now.month));
      regs.setDl(uint8_t(now.day));
      regs.setAl(uint8_t(DayOfWeek(now.year, now.month, now.day)));
      break;
    }
    case 0x2C: {  // time: CH hour, CL minute, DH second, DL hundredths
      double s = m.clock->Now().secondsOfDay;
      long hundredths = long(std::floor(s * 100.0 + 1e-6));
      if (hundredths >= 8640000) hundredths = 8639999;
      if (hundredths < 0) hundredths = 0;
      long whole = hundredths / 100;
      regs.setCh(uint8_t(whole / 3600));
      regs.setCl(uint8_t(whole / 60 % 60));
      regs.setDh(uint8_t(whole % 60));
      regs.setDl(uint8_t(hundredths % 100));
      break;
    }
    case 0x30:  // version 5.0, OEM IBM, no serial number
      regs.ax = 0x0005;
      regs.bx = 0x0000;
      regs.cx = 0x0000;
      break;
    case 0x44:
      if (regs.al() == 0x0B) {  // sharing retry count DX, delay CX
        regs.carry = false;
      } else {
        regs.carry = true;
        regs.ax = kErrorInvalidFunction;
      }
      break;
    case 0x4B:
      Execute(regs);
      break;
    case 0x4C:
      Terminate(regs.al());
      break;
    case 0x4D:  // return code of the last child, normal termination
      regs.ax = m.childExitCode;
      break;
    default:
      Trace("guest", "int 21 function %02X not provided", regs.ah());
      regs.carry = true;
      regs.ax = kErrorInvalidFunction;
      break;
  }
}

void TerminateInterrupt(Registers&) { Terminate(0); }

// Multiplex: no resident program answers, so every installation check
// (AL = 00h, SHARE's 1000h among them) comes back with AL = 00h, not installed.
void Multiplex(Registers& regs) { Trace("dos", "int 2F ax=%04X: not installed", regs.ax); }

}  // namespace

void InstallDosServices(Machine&) {
  WriteVector(0x20, RegisterHandler(TerminateInterrupt));
  WriteVector(0x21, RegisterHandler(DosFunction));
  WriteVector(0x2F, RegisterHandler(Multiplex));
}
