// National Semiconductor PC16550D UART, register level, FIFOs never enabled
// (the chip then behaves as an 8250/16450 with a scratch register).
//
// The chip knows nothing of port numbers or IRQ lines: the machine wires it
// to a base port and a PIC input. Its far side is a HostLine, which it asks
// before it takes or gives a byte, so no byte is ever dropped by the model.
// Not thread-safe by itself: the machine serialises register access and pumping.
//
// Loop-back (MCR bit 4) is the chip's own: the shift register feeds the
// receiver, DTR/RTS/OUT1/OUT2 feed DSR/CTS/RI/DCD, and the output pins go to
// their inactive state. On a PC card the OUT2 pin gates the interrupt, so in
// loop-back no interrupt reaches the bus, as on the real card.
// The line sees DTR and RTS drop while loop-back is on.
//
// Registers (offset from the base port):
//
//   off  DLAB=0 read  DLAB=0 write  DLAB=1
//   0    RBR          THR           DLL (divisor low)
//   1    IER          IER           DLM (divisor high)
//   2    IIR          FCR
//   3    LCR          LCR
//   4    MCR          MCR
//   5    LSR          (ignored)
//   6    MSR          (ignored)
//   7    SCR          SCR
#pragma once

#include <cstdint>

#include "machine/host_interfaces.h"
#include "machine/trace.h"

// The line side, traced where the bus binding cannot see it.
#define UART_TRACE(...) \
  do { \
    if (gTraceAny && TraceOn("uart")) TraceLine("uart", __VA_ARGS__); \
  } while (0)

// Register offsets.
constexpr uint8_t kUartRbr = 0;  // receiver buffer (read), DLAB=0
constexpr uint8_t kUartThr = 0;  // transmitter holding (write), DLAB=0
constexpr uint8_t kUartDll = 0;  // divisor latch low, DLAB=1
constexpr uint8_t kUartIer = 1;  // interrupt enable, DLAB=0
constexpr uint8_t kUartDlm = 1;  // divisor latch high, DLAB=1
constexpr uint8_t kUartIir = 2;  // interrupt identification (read)
constexpr uint8_t kUartFcr = 2;  // FIFO control (write)
constexpr uint8_t kUartLcr = 3;  // line control
constexpr uint8_t kUartMcr = 4;  // modem control
constexpr uint8_t kUartLsr = 5;  // line status
constexpr uint8_t kUartMsr = 6;  // modem status
constexpr uint8_t kUartScr = 7;  // scratch

// IER: bit 0 received data available, 1 THR empty, 2 receiver line status,
// 3 modem status; bits 4-7 always read 0.
constexpr uint8_t kIerRdi = 0x01;
constexpr uint8_t kIerThri = 0x02;
constexpr uint8_t kIerRlsi = 0x04;
constexpr uint8_t kIerMsi = 0x08;
constexpr uint8_t kIerMask = 0x0F;

// IIR: bit 0 is 1 when no interrupt is pending; bits 1-3 the source, highest
// priority first: 06h line status, 04h received data, 02h THR empty, 00h modem
// status. Bits 6-7 would show the FIFOs enabled; they always read 0 here.
constexpr uint8_t kIirNoInt = 0x01;
constexpr uint8_t kIirRls = 0x06;
constexpr uint8_t kIirRdi = 0x04;
constexpr uint8_t kIirThri = 0x02;
constexpr uint8_t kIirMsi = 0x00;
constexpr uint8_t kIirIdMask = 0x0E;

// LCR: bits 0-1 word length (5-8), 2 stop bits, 3 parity enable, 4 even
// parity, 5 stick parity, 6 break, 7 DLAB (divisor latch access).
constexpr uint8_t kLcrWordMask = 0x03;
constexpr uint8_t kLcrStop = 0x04;
constexpr uint8_t kLcrParity = 0x08;
constexpr uint8_t kLcrEven = 0x10;
constexpr uint8_t kLcrStick = 0x20;
constexpr uint8_t kLcrBreak = 0x40;
constexpr uint8_t kLcrDlab = 0x80;

// MCR: bit 0 DTR, 1 RTS, 2 OUT1, 3 OUT2 (on a PC card, gates INTR onto the
// bus), 4 loop-back; bits 5-7 always read 0.
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrOut2 = 0x08;
constexpr uint8_t kMcrLoop = 0x10;
constexpr uint8_t kMcrMask = 0x1F;

// LSR: bit 0 data ready, 1 overrun, 2 parity error, 3 framing error, 4 break
// interrupt, 5 THR empty, 6 transmitter empty (THR and shift register),
// 7 error in FIFO (never set with FIFOs off).
constexpr uint8_t kLsrDr = 0x01;
constexpr uint8_t kLsrOe = 0x02;
constexpr uint8_t kLsrPe = 0x04;
constexpr uint8_t kLsrFe = 0x08;
constexpr uint8_t kLsrBi = 0x10;
constexpr uint8_t kLsrThre = 0x20;
constexpr uint8_t kLsrTemt = 0x40;
constexpr uint8_t kLsrErrors = kLsrOe | kLsrPe | kLsrFe | kLsrBi;

// MSR: bit 0 delta CTS, 1 delta DSR, 2 trailing edge of RI, 3 delta DCD,
// 4 CTS, 5 DSR, 6 RI, 7 DCD.
constexpr uint8_t kMsrDcts = 0x01;
constexpr uint8_t kMsrDdsr = 0x02;
constexpr uint8_t kMsrTeri = 0x04;
constexpr uint8_t kMsrDdcd = 0x08;
constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrRi = 0x40;
constexpr uint8_t kMsrDcd = 0x80;
constexpr uint8_t kMsrDeltas = 0x0F;

struct Uart16550 {
  // Registers by datasheet name.
  uint8_t rbr = 0;        // last byte received; holds its value after it is read
  uint8_t thr = 0;        // byte waiting to move to the shift register
  uint8_t ier = 0;
  uint8_t iir = kIirNoInt;  // derived: recomputed by the update function only
  uint8_t lcr = 0;
  uint8_t mcr = 0;
  uint8_t lsr = kLsrThre | kLsrTemt;
  uint8_t msr = 0;
  uint8_t scr = 0;
  uint16_t divisor = 0;   // DLM:DLL; the bit rate is 115200 / divisor

  // Latches a real chip keeps out of sight.
  uint8_t tsr = 0;             // transmit shift register contents
  bool tsrBusy = false;        // the shift register holds a byte not yet on the line
  bool thrIpending = false;    // THRE interrupt latched; reading IIR (as the source) or writing THR clears it
  ModemLines lastModem{};      // modem inputs as last sampled, for the delta bits
  bool breakSeen = false;      // loop-back: the break now held on the line has been received
  bool irq = false;            // INTR pin of the chip, before the OUT2 gate

  // What was last told to the line, so each change goes out once.
  bool sentControl = false;    // ControlChanged has been called at least once
  bool sentDtr = false, sentRts = false;
  bool sentFormat = false;     // FormatChanged has been called since reset
  bool formatPending = false;  // LCR or the divisor written since the line was last told
  uint16_t sentDivisor = 0;
  uint8_t sentLcr = 0;

  HostLine* line = nullptr;    // far side; null: the chip works on its registers alone
  TransmitStage* stage = nullptr;  // the line's stage, if it has one
};

// Power-on state (as after the MR pin), attached to a line (may be null).
void UartReset(Uart16550& uart, HostLine* line);

// The chip as software left it before the program started: divisor, LCR and
// MCR programmed, and the line already in that state, so nothing goes out to
// it until a register changes. The divisor is kept as given, 0 included.
void UartPreset(Uart16550& uart, uint16_t divisor, uint8_t lcr, uint8_t mcr);

// The 16550's interrupt priorities, highest first. Each source is only seen
// when its IER bit is set. Every change of state ends here, which derives IIR
// and the chip's INTR pin from the registers and latches; nothing else writes
// iir or irq.
inline void UartUpdate(Uart16550& uart) {
  uint8_t iir = kIirNoInt;
  if ((uart.ier & kIerRlsi) && (uart.lsr & kLsrErrors)) {
    iir = kIirRls;
  } else if ((uart.ier & kIerRdi) && (uart.lsr & kLsrDr)) {
    iir = kIirRdi;
  } else if ((uart.ier & kIerThri) && uart.thrIpending) {
    iir = kIirThri;
  } else if ((uart.ier & kIerMsi) && (uart.msr & kMsrDeltas)) {
    iir = kIirMsi;
  }
  uart.iir = iir;
  uart.irq = iir != kIirNoInt;
}

// Register access, reg 0..7 (higher bits ignored), DLAB-aware, with the
// side effects the chip has (reading RBR clears DR, reading LSR clears errors,
// reading MSR clears deltas, reading IIR clears a reported THRE interrupt).
// Inline, as a driver reads three registers for every byte it moves. Returns
// whether the read changed the chip's state; one that clears nothing leaves
// IIR and INTR as they are.
[[gnu::always_inline]] inline bool UartReadRegister(Uart16550& uart, uint8_t reg, uint8_t& value) {
  // LSR first: a driver's service loop reads it, IIR and MSR for every
  // byte it moves.
  reg &= 7;
  if (reg == kUartLsr) {
    value = uart.lsr;
    if (!(value & kLsrErrors)) [[likely]] return false;
    uart.lsr &= static_cast<uint8_t>(~kLsrErrors);
  } else if (reg == kUartIir) {
    value = uart.iir;
    // Reading IIR acknowledges a THRE interrupt, but only when it is the
    // one reported.
    if ((value & kIirIdMask) != kIirThri || (value & kIirNoInt)) return false;
    uart.thrIpending = false;
  } else if (reg == kUartMsr) {
    value = uart.msr;
    if (!(value & kMsrDeltas)) [[likely]] return false;
    uart.msr &= static_cast<uint8_t>(~kMsrDeltas);
  } else if (reg == kUartRbr) {
    if (uart.lcr & kLcrDlab) {
      value = uart.divisor & 0xFF;
      return false;
    }
    value = uart.rbr;
    if (!(uart.lsr & kLsrDr)) return false;
    uart.lsr &= static_cast<uint8_t>(~kLsrDr);
  } else {
    if (reg == kUartIer) {
      value = (uart.lcr & kLcrDlab) ? static_cast<uint8_t>(uart.divisor >> 8) : uart.ier;
    } else if (reg == kUartLcr) {
      value = uart.lcr;
    } else if (reg == kUartMcr) {
      value = uart.mcr;
    } else {
      value = uart.scr;
    }
    return false;
  }
  UartUpdate(uart);
  return true;
}

// The value of a read that changes nothing on the chip, or -1 for one that
// would (it clears a status bit, acknowledges THRE or takes a byte). A
// driver's service loop reads LSR and MSR for every byte it moves, and these
// nearly always come back quiet.
inline int UartQuietRead(const Uart16550& uart, uint8_t reg) {
  switch (reg & 7) {
    case kUartLsr:
      return (uart.lsr & kLsrErrors) ? -1 : uart.lsr;
    case kUartMsr:
      return (uart.msr & kMsrDeltas) ? -1 : uart.msr;
    case kUartIir:
      return ((uart.iir & kIirIdMask) == kIirThri && !(uart.iir & kIirNoInt)) ? -1 : uart.iir;
    default:
      return -1;
  }
}

inline uint8_t UartRead(Uart16550& uart, uint8_t reg) {
  uint8_t value;
  UartReadRegister(uart, reg, value);
  return value;
}

inline bool UartLoopback(const Uart16550& uart) { return uart.mcr & kMcrLoop; }

// The transmitter and receiver work on the word length the LCR sets (5 to 8
// bits): the bits above it are neither sent nor received, so a 7-bit line
// never shows the parity bit.
inline uint8_t UartWordMask(const Uart16550& uart) {
  return static_cast<uint8_t>(0xFF >> (3 - (uart.lcr & kLcrWordMask)));
}

// THR hands its byte to the shift register as soon as that is free; THRE
// rises and with it the THRE interrupt. Only the word length's bits go out.
inline void UartMoveThrToTsr(Uart16550& uart) {
  if ((uart.lsr & kLsrThre) || uart.tsrBusy) return;
  uart.tsr = uart.thr & UartWordMask(uart);
  uart.tsrBusy = true;
  uart.lsr |= kLsrThre;
  uart.thrIpending = true;
}

inline void UartUpdateTemt(Uart16550& uart) {
  if ((uart.lsr & kLsrThre) && !uart.tsrBusy) {
    uart.lsr |= kLsrTemt;
  } else {
    uart.lsr &= static_cast<uint8_t>(~kLsrTemt);
  }
}

// Writing THR with DLAB clear: the write a driver makes for every byte it
// sends, so it is inline. A write while THR is still full replaces the
// waiting byte, as on the chip; a driver that checks THRE never does this.
// On a buffered line the shift register empties as soon as it fills while
// the line has room: its byte goes out, THR's (if any) follows it in, and
// THRE rises again at once. Loop-back keeps its bytes for the receiver.
// Nearly always: the shift register is free and the line's stage has room,
// so the byte goes through at once and THR is empty again. Returns false,
// having changed nothing, where the whole write must run.
[[gnu::always_inline]] inline bool UartWriteThrThrough(Uart16550& uart, uint8_t value) {
  if (uart.tsrBusy || !uart.stage || UartLoopback(uart) || gTraceAny) return false;
  const uint8_t bits = value & UartWordMask(uart);
  if (!uart.stage->TryPut(bits)) return false;
  uart.thr = value;
  uart.tsr = bits;
  uart.lsr |= kLsrThre | kLsrTemt;
  uart.thrIpending = true;
  // Only THRE changed among the sources: with none reported before, it is
  // the one reported now if enabled; otherwise the priorities decide.
  if (uart.iir == kIirNoInt) {
    if (uart.ier & kIerThri) {
      uart.iir = kIirThri;
      uart.irq = true;
    }
  } else {
    UartUpdate(uart);
  }
  return true;
}

[[gnu::always_inline]] inline void UartWriteThr(Uart16550& uart, uint8_t value) {
  if (UartWriteThrThrough(uart, value)) [[likely]] return;
  uart.thr = value;
  uart.lsr &= static_cast<uint8_t>(~kLsrThre);
  uart.thrIpending = false;
  UartMoveThrToTsr(uart);
  if (uart.line && !UartLoopback(uart) && (uart.stage || uart.line->Buffered())) {
    while (uart.tsrBusy && ((uart.stage && uart.stage->TryPut(uart.tsr)) || uart.line->TransmitIfReady(uart.tsr))) {
      UART_TRACE("TSR -> line %02X", uart.tsr);
      uart.tsrBusy = false;
      UartMoveThrToTsr(uart);
    }
  }
  UartUpdateTemt(uart);
  UartUpdate(uart);
}

// Every other register write.
void UartWriteRegister(Uart16550& uart, uint8_t reg, uint8_t value);

[[gnu::always_inline]] inline void UartWrite(Uart16550& uart, uint8_t reg, uint8_t value) {
  if ((reg & 7) == kUartThr && !(uart.lcr & kLcrDlab)) [[likely]] {
    UartWriteThr(uart, value);
  } else {
    UartWriteRegister(uart, reg, value);
  }
}

// Line side: takes a waiting byte into RBR when RBR is free, hands a finished
// byte to the line when the line can take it, samples the modem lines.
// Returns true if anything changed.
bool UartPump(Uart16550& uart);

// INTR as the bus sees it on a PC card: the chip's interrupt gated by the
// OUT2 pin (MCR OUT2 set, and loop-back off, since loop-back holds the pin
// inactive).
inline bool UartIrqLine(const Uart16550& uart) {
  return uart.irq && (uart.mcr & kMcrOut2) && !(uart.mcr & kMcrLoop);
}

// A byte is waiting to go out to the line (in THR or the shift register).
inline bool UartTransmitting(const Uart16550& uart) { return !(uart.lsr & kLsrTemt); }

// RBR holds a byte not yet read.
inline bool UartReceiveWaiting(const Uart16550& uart) { return uart.lsr & kLsrDr; }
