// The ROM BIOS: the data area and video memory at power-on, the default
// interrupt handlers, the timer interrupt (IRQ 0 -> INT 1Ch), video services
// (INT 10h), system services (INT 15h), keyboard services (INT 16h) and the
// time-of-day count (INT 1Ah), as an IBM PC/AT BIOS provides them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "machine/bios_data.h"
#include "machine/machine_state.h"
#include "machine/memory_access.h"
#include "machine/trace.h"

namespace {

Machine& M() { return *CurrentMachine(); }

bool Mono() { return M().config.adapter == VideoAdapter::Mda; }
uint16_t VideoSegment() { return Mono() ? kMonoVideoSegment : kColorVideoSegment; }

// The data area is below video memory: its bytes and words are read and
// stored in place, with no mark for the console. The cursor is placed twice
// for every line shown.
uint8_t Bda(uint16_t offset) {
  return At<uint8_t>(M(), Linear(kBiosSegment, offset)).load(std::memory_order_relaxed);
}
void SetBda(uint16_t offset, uint8_t value) {
  At<uint8_t>(M(), Linear(kBiosSegment, offset)).store(value, std::memory_order_relaxed);
}
uint16_t BdaWord(uint16_t offset) {
  if (offset % 2 != 0) return PeekWord(kBiosSegment, offset);  // as two bytes
  return At<uint16_t>(M(), Linear(kBiosSegment, offset)).load(std::memory_order_relaxed);
}
void SetBdaWord(uint16_t offset, uint16_t value) {
  if (offset % 2 != 0) return PokeWord(kBiosSegment, offset, value);
  At<uint16_t>(M(), Linear(kBiosSegment, offset)).store(value, std::memory_order_relaxed);
}

// The cursor and its shape live in the BIOS data area, and the console draws
// them as it draws video memory.
void CursorChanged() { VideoWritten(M()); }

// Unused vectors point here, as the BIOS points them at a lone IRET.
void DummyReturn(Registers&) {}

// Hardware interrupts nobody has taken: acknowledge them at the PIC so that
// an unexpected request does not block every lower-priority line.
void UnhandledMasterIrq(Registers&) { Out(0x20, kPicEoi); }
void UnhandledSlaveIrq(Registers&) {
  Out(0xA0, kPicEoi);
  Out(0x20, kPicEoi);
}

// IRQ 0, 18.2 times a second: count the tick (wrapping at midnight with the
// rollover flag set), let the user hook 1Ch run, then end the interrupt.
void TimerInterrupt(Registers&) {
  uint32_t ticks = uint32_t(BdaWord(kBdaTickCount)) | uint32_t(BdaWord(kBdaTickCount + 2)) << 16;
  if (++ticks >= kTicksPerDay) {
    ticks = 0;
    SetBda(kBdaMidnight, 1);
  }
  SetBdaWord(kBdaTickCount, uint16_t(ticks));
  SetBdaWord(kBdaTickCount + 2, uint16_t(ticks >> 16));
  Trace("timer", "tick %u", ticks);
  Registers user{};
  Int86(0x1C, user);
  Out(0x20, kPicEoi);
}

// INT 10h 06h: scroll the rectangle up by AL lines (0 = clear it), filling
// with blanks in attribute BH, on the active page. Rows move as blocks: the
// whole rectangle at once when it spans the screen's width, else row by row.
void ScrollUp(const Registers& regs) {
  int top = regs.ch(), left = regs.cl();
  int bottom = std::min<int>(regs.dh(), kTextRows - 1);
  int right = std::min<int>(regs.dl(), kTextColumns - 1);
  if (top > bottom || left > right) return;
  int height = bottom - top + 1, width = right - left + 1;
  int lines = regs.al();
  if (lines == 0 || lines > height) lines = height;
  uint32_t page = uint32_t(VideoSegment()) * 16 + (Mono() ? 0 : (Bda(kBdaActivePage) & 3) * kVideoPageBytes);
  auto cell = [&](int row, int col) { return page + uint32_t(row * kTextColumns + col) * 2; };
  uint16_t blank = uint16_t(regs.bh() << 8 | ' ');
  Machine& m = M();
  if (width == kTextColumns) {
    MoveWords(m, cell(top, 0), cell(top + lines, 0), uint32_t((height - lines) * kTextColumns));
    FillWords(m, cell(bottom - lines + 1, 0), blank, uint32_t(lines * kTextColumns));
    return;
  }
  for (int row = top; row <= bottom; ++row) {
    if (row + lines <= bottom) {
      MoveWords(m, cell(row, left), cell(row + lines, left), uint32_t(width));
    } else {
      FillWords(m, cell(row, left), blank, uint32_t(width));
    }
  }
}

void VideoService(Registers& regs) {
  Trace("bios", "int 10 ax=%04X bx=%04X cx=%04X dx=%04X", regs.ax, regs.bx, regs.cx, regs.dx);
  switch (regs.ah()) {
    case 0x01:  // cursor shape: CH start line (bit 5 hides the cursor), CL end line
      SetBdaWord(kBdaCursorShape, regs.cx);
      CursorChanged();
      break;
    case 0x02: {  // set cursor position of page BH to row DH, column DL
      uint16_t offset = uint16_t(kBdaCursorPos + (regs.bh() & 7) * 2);
      if (BdaWord(offset) != regs.dx) {
        SetBdaWord(offset, regs.dx);
        CursorChanged();
      }
      break;
    }
    case 0x03:  // get cursor position and shape of page BH
      regs.dx = BdaWord(uint16_t(kBdaCursorPos + (regs.bh() & 7) * 2));
      regs.cx = BdaWord(kBdaCursorShape);
      break;
    case 0x05:  // select the active page
      if (!Mono() && regs.al() < kVideoPages) {
        SetBda(kBdaActivePage, regs.al());
        SetBdaWord(kBdaPageStart, uint16_t(regs.al() * kVideoPageBytes));
        CursorChanged();
      }
      break;
    case 0x06:
      ScrollUp(regs);
      break;
    case 0x0F:  // mode in AL, columns in AH, active page in BH
      regs.setAl(Bda(kBdaVideoMode));
      regs.setAh(uint8_t(BdaWord(kBdaColumns)));
      regs.setBh(Bda(kBdaActivePage));
      break;
    case 0x12:
      // EGA information: an EGA/VGA BIOS answers with BH = 0 (colour), BL =
      // 3 (256 KiB); a CGA or MDA BIOS does not know the function and leaves
      // BL as it was, which is how programs tell them apart.
      if (regs.bl() == 0x10 && M().config.adapter == VideoAdapter::Vga) {
        regs.setBh(0x00);
        regs.setBl(0x03);
        regs.cx = 0x0009;
      }
      break;
    default:
      Trace("guest", "int 10 function %02X not provided", regs.ah());
      break;
  }
}

void SystemService(Registers& regs) {
  Machine& m = M();
  Trace("bios", "int 15 ax=%04X cx=%04X dx=%04X", regs.ax, regs.cx, regs.dx);
  switch (regs.ah()) {
    case 0xC0:  // system configuration: ES:BX -> table, carry clear
      if (m.config.systemConfigSupported) {
        regs.es = kConfigTableSegment;
        regs.bx = kConfigTableOffset;
        regs.setAh(0);
        regs.carry = false;
      } else {
        regs.setAh(0x86);
        regs.carry = true;
      }
      break;
    case 0x86: {  // wait CX:DX microseconds, interrupts enabled meanwhile
      double seconds = double(uint32_t(regs.cx) << 16 | regs.dx) / 1e6;
      EnableInterrupts();
      if (m.host)
        HostWait(m, seconds);
      else
        ManualAdvance(seconds);
      regs.carry = false;
      regs.setAh(0);
      break;
    }
    default:
      regs.setAh(0x86);
      regs.carry = true;
      break;
  }
}

bool TakeKey(Machine& m, bool remove, uint16_t& key) {
  std::lock_guard lock(m.keyMutex);
  if (m.keys.empty()) return false;
  key = m.keys.front();
  if (remove) m.keys.pop_front();
  return true;
}

void KeyboardService(Registers& regs) {
  Machine& m = M();
  uint16_t key = 0;
  switch (regs.ah()) {
    case 0x00:
    case 0x10:  // read a key, waiting for one
      EnableInterrupts();
      while (!TakeKey(m, true, key)) Idle();
      regs.ax = key;
      Trace("bios", "int 16 read -> %04X", key);
      break;
    case 0x01:
    case 0x11:  // check: ZF set when none waits, else AX = the key, left queued
      if (TakeKey(m, false, key)) {
        regs.ax = key;
        regs.zero = false;
      } else {
        regs.zero = true;
      }
      break;
    case 0x02:
    case 0x12:  // shift flags: none held
      regs.ax = uint16_t(regs.ax & 0xFF00);
      break;
    default:
      Trace("guest", "int 16 function %02X not provided", regs.ah());
      break;
  }
}

void TimeOfDayService(Registers& regs) {
  if (regs.ah() == 0x00) {  // tick count in CX:DX, AL = midnight flag (cleared by the read)
    regs.cx = BdaWord(kBdaTickCount + 2);
    regs.dx = BdaWord(kBdaTickCount);
    regs.setAl(Bda(kBdaMidnight));
    SetBda(kBdaMidnight, 0);
  } else {
    regs.carry = true;
  }
}

void SetVector(uint8_t vector, InterruptHandler handler) {
  WriteVector(vector, RegisterHandler(handler));
}

}  // namespace

void InstallBiosServices(Machine& m) {
  for (int v = 0; v < 256; ++v) SetVector(uint8_t(v), DummyReturn);
  for (int v = 0x08; v <= 0x0F; ++v) SetVector(uint8_t(v), UnhandledMasterIrq);
  for (int v = 0x70; v <= 0x77; ++v) SetVector(uint8_t(v), UnhandledSlaveIrq);
  SetVector(0x08, TimerInterrupt);
  SetVector(0x10, VideoService);
  SetVector(0x15, SystemService);
  SetVector(0x16, KeyboardService);
  SetVector(0x1A, TimeOfDayService);

  bool mono = m.config.adapter == VideoAdapter::Mda;
  SetBdaWord(kBdaEquipment, mono ? kEquipVideoMono : kEquipVideoColor80);
  SetBda(kBdaVideoMode, mono ? 0x07 : 0x03);
  SetBdaWord(kBdaColumns, kTextColumns);
  SetBdaWord(kBdaPageSize, kVideoPageBytes);
  SetBdaWord(kBdaPageStart, 0);
  SetBdaWord(kBdaCursorShape, mono ? 0x0B0C : 0x0607);
  SetBda(kBdaActivePage, 0);
  SetBdaWord(kBdaCrtcPort, mono ? 0x3B4 : 0x3D4);
  SetBda(kBdaRows, kTextRows - 1);

  // The POST sets the tick count from the real-time clock.
  double seconds = m.clock->Now().secondsOfDay;
  uint32_t ticks = std::min<uint32_t>(uint32_t(seconds * kTickHz), kTicksPerDay - 1);
  SetBdaWord(kBdaTickCount, uint16_t(ticks));
  SetBdaWord(kBdaTickCount + 2, uint16_t(ticks >> 16));

  uint16_t segment = mono ? kMonoVideoSegment : kColorVideoSegment;
  int bytes = mono ? kVideoPageBytes : kVideoPages * kVideoPageBytes;
  for (int offset = 0; offset < bytes; offset += 2) PokeWord(segment, uint16_t(offset), 0x0720);
  m.videoChanged.store(true);  // a console's first look draws the whole screen
  m.videoBurstOpen.store(false);

  // System configuration table: length 8, model, submodel, BIOS revision 0,
  // feature byte 1 (70h: second PIC, real-time clock, keyboard intercept).
  uint16_t t = kConfigTableOffset;
  PokeWord(kConfigTableSegment, t, 8);
  PokeByte(kConfigTableSegment, uint16_t(t + 2), m.config.modelByte);
  PokeByte(kConfigTableSegment, uint16_t(t + 3), m.config.submodelByte);
  PokeByte(kConfigTableSegment, uint16_t(t + 4), 0);
  PokeByte(kConfigTableSegment, uint16_t(t + 5), 0x70);
}
