// OpenCommPort on the driver and the machine's UARTs: the line it opens is
// the one the drop file and the command tail describe, at the UART's own
// address and IRQ line.
#include <gtest/gtest.h>

#include <optional>

#include "screen/windows.h"
#include "tests/serial/serial_fixture.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/open_comm_port.h"
#include "toolkit/startup/start_door.h"

namespace {

// Each test starts a simulated machine, fills the global door state and calls OpenCommPort,
// catching ProgramEnded to learn whether the start was stopped. Success is judged from the UART
// registers, the interrupt mask and bytes sent; failure from the exit code and the text on screen.
class OpenCommPortLineTest : public SerialTest {};

TEST_F(OpenCommPortLineTest, OpensTheUartTheWordsDescribe) {
  struct Case {
    const char* irqWord;
    const char* addrWord;
    int comPort;
    int32_t baud, locked;
    int dataBits;
    uint16_t base;  // where COM2's card sits
    uint8_t irq;
    uint16_t divisor;
    uint8_t lcr;
    const char* why;
  };
  // The divisor is 115200 over the port speed: 57600 gives 2. In the second row the locked 38400
  // gives 3, where the caller's 2400 would give 48.
  const Case cases[] = {
      {"IRQ=5", "ADDR=&H2F8", 2, 57600, 0, 7, 0x2F8, 5, 2, 0x1A,
       "a card on IRQ 5, 57600 baud, 7 data bits with even parity"},
      {"", "", 2, 2400, 38400, 8, 0x2F8, 3, 3, 0x03, "the board's locked port speed, 8N1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Slots count from zero, so COM2 is slot 1 here and in Line(1), while Send takes the port
    // number 2.
    Start({1}, [&](MachineConfig& config) {
      config.comBase[1] = c.base;
      config.comIrq[1] = c.irq;
    });
    ResetDoorState();
    WinResetAll();
    DefineLocalWindows();
    door.comPort = static_cast<float>(c.comPort);
    door.baudRate = c.baud;
    door.lockedBaud = c.locked;
    door.dataBits = static_cast<float>(c.dataBits);

    // Stays empty if OpenCommPort returns, so even an exit with code 0 counts as a failed open.
    std::optional<int> exitCode;
    try {
      OpenCommPort(c.irqWord, c.addrWord);
    } catch (const ProgramEnded& end) {
      exitCode = end.exitCode;
    }
    ASSERT_FALSE(exitCode) << "the port opens";
    UartRegisters uart = ReadUart(c.base);
    EXPECT_EQ(uart.divisor, c.divisor);
    EXPECT_EQ(uart.lcr, c.lcr);
    EXPECT_EQ(uart.mcr, 0x0B) << "DTR, RTS and OUT2 on";
    EXPECT_EQ(In(0x21) & (1 << c.irq), 0) << "its IRQ line unmasked";
    EXPECT_EQ(Send(c.comPort, "hi"), kComOk);
    EXPECT_TRUE(PumpUntil([&] { return Line(1).Sent() == "hi"; })) << "served through that IRQ";
  }
}

TEST_F(OpenCommPortLineTest, NoUartAtThePortsAddressStopsTheStart) {
  Start({});
  ResetDoorState();
  WinResetAll();
  DefineLocalWindows();
  door.comPort = 1;
  door.baudRate = 9600;
  door.dataBits = 8;
  std::optional<int> exitCode;
  try {
    OpenCommPort("", "");
  } catch (const ProgramEnded& end) {
    exitCode = end.exitCode;
  }
  EXPECT_EQ(exitCode, 1);
  std::string row;
  // A text cell is a character byte then an attribute byte, hence the step of two; the expected
  // message is 26 characters long.
  for (int col = 0; col < 26; ++col) row += static_cast<char>(PeekByte(0xB800, col * 2));
  EXPECT_EQ(row, "Error -9 opening comm port");
}

}  // namespace
