// PC16550D UART with its FIFOs off. See uart16550.h for the register map.
//
// Every change of state ends in UartUpdate, which derives IIR and the chip's
// INTR pin from the registers and latches; nothing else writes iir or irq.
// Register traffic is traced by the bus binding (with port numbers); the
// trace here shows what the bus cannot see: the line side.
#include "machine/uart16550.h"


namespace {

// What drives the four modem inputs: the chip's own outputs in loop-back, the
// line otherwise; with nothing attached the inputs are inactive.
ModemLines ModemInputs(const Uart16550& uart) {
  if (UartLoopback(uart)) {
    ModemLines looped;
    looped.dsr = uart.mcr & kMcrDtr;
    looped.cts = uart.mcr & kMcrRts;
    looped.ri = uart.mcr & kMcrOut1;
    looped.dcd = uart.mcr & kMcrOut2;
    return looped;
  }
  if (uart.line) return uart.line->Modem();
  return ModemLines{};
}

uint8_t ModemStateBits(const ModemLines& lines) {
  uint8_t state = 0;
  if (lines.cts) state |= kMsrCts;
  if (lines.dsr) state |= kMsrDsr;
  if (lines.ri) state |= kMsrRi;
  if (lines.dcd) state |= kMsrDcd;
  return state;
}

// Latches changes of the modem inputs into the MSR delta bits. RI sets its
// bit only on the trailing edge (ring indicator going inactive).
bool SampleModem(Uart16550& uart) {
  const ModemLines now = ModemInputs(uart);
  const ModemLines& was = uart.lastModem;
  if (now == was) return false;
  uint8_t deltas = 0;
  if (now.cts != was.cts) deltas |= kMsrDcts;
  if (now.dsr != was.dsr) deltas |= kMsrDdsr;
  if (was.ri && !now.ri) deltas |= kMsrTeri;
  if (now.dcd != was.dcd) deltas |= kMsrDdcd;
  uart.msr = static_cast<uint8_t>(ModemStateBits(now) | ((uart.msr | deltas) & kMsrDeltas));
  uart.lastModem = now;
  UART_TRACE("modem inputs -> MSR %02X", uart.msr);
  return true;
}

// DTR and RTS as the line sees them: the pins go inactive in loop-back.
void SendControl(Uart16550& uart) {
  if (!uart.line) return;
  const bool dtr = !UartLoopback(uart) && (uart.mcr & kMcrDtr);
  const bool rts = !UartLoopback(uart) && (uart.mcr & kMcrRts);
  if (uart.sentControl && dtr == uart.sentDtr && rts == uart.sentRts) return;
  uart.sentControl = true;
  uart.sentDtr = dtr;
  uart.sentRts = rts;
  UART_TRACE("line control DTR %d RTS %d", dtr, rts);
  uart.line->ControlChanged(dtr, rts);
}

// Speed and format go out once the divisor latch is closed again, so the
// driver's LCR / DLL / DLM / LCR sequence reaches the line as one change.
// The first format after reset goes out even if it matches the reset values:
// the line's own settings are not known.
bool SendFormat(Uart16550& uart) {
  if (!uart.line || !uart.formatPending || (uart.lcr & kLcrDlab)) return false;
  uart.formatPending = false;
  const uint8_t lcr = uart.lcr & static_cast<uint8_t>(~kLcrDlab);
  if (uart.sentFormat && uart.divisor == uart.sentDivisor && lcr == uart.sentLcr) return false;
  uart.sentFormat = true;
  uart.sentDivisor = uart.divisor;
  uart.sentLcr = lcr;
  UART_TRACE("line format divisor %u LCR %02X", uart.divisor, lcr);
  uart.line->FormatChanged(uart.divisor, lcr);
  return true;
}

void Receive(Uart16550& uart, uint8_t value, uint8_t status) {
  uart.rbr = value & UartWordMask(uart);
  uart.lsr |= static_cast<uint8_t>(kLsrDr | status);
}

// Receiver side of one pump. A byte is taken only when RBR is free, so the
// line (or, in loop-back, the shift register) keeps it until the driver has
// read the one before: the model never overruns.
bool PumpReceive(Uart16550& uart) {
  if (UartLoopback(uart)) {
    if (!(uart.lcr & kLcrBreak)) uart.breakSeen = false;
    if (uart.lsr & kLsrDr) return false;
    if ((uart.lcr & kLcrBreak) && !uart.breakSeen) {
      // The receiver sees the spacing line as one zero character with BI.
      uart.breakSeen = true;
      Receive(uart, 0, kLsrBi);
      return true;
    }
    if (uart.tsrBusy && !(uart.lcr & kLcrBreak)) {
      uart.tsrBusy = false;
      Receive(uart, uart.tsr, 0);
      return true;
    }
    return false;
  }
  uart.breakSeen = false;
  if ((uart.lsr & kLsrDr) || !uart.line || !uart.line->ReceiveReady()) return false;
  Receive(uart, uart.line->ReceiveByte(), 0);
  UART_TRACE("line -> RBR %02X", uart.rbr);
  return true;
}

// Transmitter side of one pump: the shift register's byte goes out when the
// line can take it (with no line, to an unconnected pin); then THR refills it.
bool PumpTransmit(Uart16550& uart) {
  bool changed = false;
  if (uart.tsrBusy) {
    if (UartLoopback(uart)) {
      // A break holds the looped line at spacing: the byte never arrives.
      if (uart.lcr & kLcrBreak) {
        uart.tsrBusy = false;
        changed = true;
      }
    } else if (!uart.line) {
      uart.tsrBusy = false;
      changed = true;
    } else if (uart.line->TransmitReady()) {
      uart.line->TransmitByte(uart.tsr);
      UART_TRACE("TSR -> line %02X", uart.tsr);
      uart.tsrBusy = false;
      changed = true;
    }
  }
  if (!uart.tsrBusy && !(uart.lsr & kLsrThre)) {
    UartMoveThrToTsr(uart);
    changed = true;
  }
  return changed;
}

void WriteIer(Uart16550& uart, uint8_t value) {
  const uint8_t old = uart.ier;
  uart.ier = value & kIerMask;
  // Enabling the THRE interrupt while THR is empty raises it at once; drivers
  // start transmission this way.
  if (!(old & kIerThri) && (uart.ier & kIerThri) && (uart.lsr & kLsrThre)) {
    uart.thrIpending = true;
  }
}

void WriteMcr(Uart16550& uart, uint8_t value) {
  uart.mcr = value & kMcrMask;
  SampleModem(uart);
  SendControl(uart);
}

}  // namespace

void UartReset(Uart16550& uart, HostLine* line) {
  uart = Uart16550{};
  uart.line = line;
  uart.stage = line ? line->Stage() : nullptr;
  // The chip leaves the divisor undefined after reset; 12 is 9600 bit/s.
  uart.divisor = 12;
  // The inputs are what they are at power-on; no deltas yet.
  uart.lastModem = ModemInputs(uart);
  uart.msr = ModemStateBits(uart.lastModem);
  UartUpdate(uart);
}

void UartPreset(Uart16550& uart, uint16_t divisor, uint8_t lcr, uint8_t mcr) {
  uart.divisor = divisor;
  uart.lcr = lcr & static_cast<uint8_t>(~kLcrDlab);
  uart.mcr = mcr & kMcrMask;
  uart.formatPending = false;
  uart.sentFormat = true;
  uart.sentDivisor = uart.divisor;
  uart.sentLcr = uart.lcr;
  uart.sentControl = true;
  uart.sentDtr = !UartLoopback(uart) && (uart.mcr & kMcrDtr);
  uart.sentRts = !UartLoopback(uart) && (uart.mcr & kMcrRts);
  // The inputs as they stand, with no deltas: nothing changed since start.
  uart.lastModem = ModemInputs(uart);
  uart.msr = ModemStateBits(uart.lastModem);
  UartUpdate(uart);
}

void UartWriteRegister(Uart16550& uart, uint8_t reg, uint8_t value) {
  reg &= 7;
  switch (reg) {
    case kUartThr:
      if (!(uart.lcr & kLcrDlab)) return UartWriteThr(uart, value);
      uart.divisor = static_cast<uint16_t>((uart.divisor & 0xFF00) | value);
      uart.formatPending = true;
      break;
    case kUartIer:
      if (uart.lcr & kLcrDlab) {
        uart.divisor = static_cast<uint16_t>((uart.divisor & 0x00FF) | (value << 8));
        uart.formatPending = true;
      } else {
        WriteIer(uart, value);
      }
      break;
    case kUartFcr:
      // FIFO control: the FIFOs stay off whatever is written.
      break;
    case kUartLcr:
      uart.lcr = value;
      uart.formatPending = true;
      break;
    case kUartMcr:
      WriteMcr(uart, value);
      break;
    case kUartLsr:
    case kUartMsr:
      // Factory test registers on the chip; writes are ignored here.
      break;
    case kUartScr:
      uart.scr = value;
      break;
  }
  UartUpdate(uart);
}

bool UartPump(Uart16550& uart) {
  bool changed = SampleModem(uart);
  changed |= PumpReceive(uart);
  changed |= PumpTransmit(uart);
  UartUpdateTemt(uart);
  changed |= SendFormat(uart);
  UartUpdate(uart);
  return changed;
}
