// Opening the caller's line: the IRQ and address override, the speed code,
// the data format, and the two ways the start stops.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "machine/machine.h"
#include "serial/com.h"
#include "tests/support/door_fixture.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/open_comm_port.h"

namespace {

// Runs OpenCommPort against the fake serial driver, one table row for each start. A row puts the
// COM number, speeds and data bits into the shared door state, passes the two port words, and
// names the driver calls that must follow and how the start must end. The fake records the address
// override and the open separately, which tells a start stopped before the open from one the open
// refused. A failing start leaves OpenCommPort as a ProgramEnded exception, and the loop turns it
// into an exit code.
class OpenCommPortTest : public DoorFixture {};

// The ComOpen settings that differ between rows. A speed code is the speed itself for 2400, 9600
// or 28800, but the negated hundredth for 38400, 57600 and 115200: 38400 becomes -384. Parity 0
// goes with 8 data bits and 2, even, with 7.
struct Expected {
  int speedCode, parity, wordLength;
};
// Any code the driver refuses: which one is the door's business.
constexpr int kNotListed = 99999;

// An empty portAddress or open is an expectation too: that call must not be made at all.
struct Case {
  const char* irqWord;
  const char* addrWord;
  float comPort;
  // A locked speed of 0 means that none is set and the caller's own speed is used.
  int32_t baud, locked;
  float dataBits;
  int driverStatus;  // what the fake driver's ComOpen answers (0: it checks as the driver does)
  std::optional<FakeComState::PortAddressCall> portAddress;  // the override asked for, if any
  std::optional<Expected> open;                               // ComOpen's settings, if it is called
  const char* message;  // the line on the local screen when the start stops, "" when it goes on
  int32_t baudAfter;
  const char* why;
};

TEST_F(OpenCommPortTest, OverrideSpeedFormatAndFailures) {
  const Case cases[] = {
      {"IRQ=5", "", 1, 2400, 0, 8, 0, {}, Expected{2400, 0, 8}, "", 2400,
       "an IRQ without an address changes nothing"},
      {"", "ADDR=&H2F8", 1, 2400, 0, 8, 0, {}, Expected{2400, 0, 8}, "", 2400,
       "an address without an IRQ changes nothing"},
      {"IRQ=5", "ADDR=&H2F8", 2, 2400, 0, 8, 0, FakeComState::PortAddressCall{2, 0x2F8, 5},
       Expected{2400, 0, 8}, "", 2400, "both: the UART at 2F8h on IRQ 5, read as hexadecimal"},
      {"IRQ=16", "ADDR=&H2F8", 2, 2400, 0, 8, 0, FakeComState::PortAddressCall{2, 0x2F8, 16}, {},
       "Not able to set new IRQ and Address", 2400, "an IRQ the driver refuses"},
      {"IRQ=X", "ADDR=&H2F8", 2, 2400, 0, 8, 0, {}, Expected{2400, 0, 8}, "", 2400,
       "an IRQ word with no number reads 0"},
      {"", "", 1, 2400, 38400, 8, 0, {}, Expected{-384, 0, 8}, "", 38400,
       "a locked speed replaces the caller's for the visit"},
      {"", "", 1, 2400, 0, 7, 0, {}, Expected{2400, 2, 7}, "", 2400, "7 data bits: even parity"},
      {"", "", 1, 9600, 0, 8, 0, {}, Expected{9600, 0, 8}, "", 9600, "a listed speed"},
      {"", "", 1, 28800, 0, 8, 0, {}, Expected{28800, 0, 8}, "Error -2 opening comm port", 28800,
       "a speed the driver does not list"},
      {"", "", 1, 57600, 0, 8, 0, {}, Expected{-576, 0, 8}, "", 57600,
       "57600, which boards write for telnet callers"},
      {"", "", 1, 115200, 0, 8, 0, {}, Expected{-1152, 0, 8}, "", 115200, "115200"},
      {"", "", 1, 76800, 0, 8, 0, {}, Expected{kNotListed, 0, 8}, "Error -2 opening comm port", 76800,
       "76800 is not a speed the driver has"},
      {"", "", 1, 65536 + 2400, 0, 8, 0, {}, Expected{kNotListed, 0, 8}, "Error -2 opening comm port",
       65536 + 2400, "an unlisted speed never opens at the one its low 16 bits spell"},
      {"", "", 1, 65536 - 384, 0, 8, 0, {}, Expected{kNotListed, 0, 8}, "Error -2 opening comm port",
       65536 - 384, "nor at 38400 through a negative 16-bit value"},
      {"", "", 1, 2400, 0, 8, kComNoUart, {}, Expected{2400, 0, 8}, "Error -9 opening comm port",
       2400, "no UART at the port's address"},
      {"", "", 17, 2400, 0, 8, 0, {}, Expected{2400, 0, 8}, "Error -1 opening comm port", 2400,
       "a COM number outside 1 to 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The checks below count exactly one override and one open, so calls recorded for an earlier
    // row must not linger.
    Fresh();
    door.comPort = c.comPort;
    door.baudRate = c.baud;
    door.lockedBaud = c.locked;
    door.dataBits = c.dataBits;
    FakeCom().openStatus = c.driverStatus;

    // Stays empty when OpenCommPort returns, which keeps a normal return apart from an end with
    // any exit code, 0 included.
    std::optional<int> exitCode;
    try {
      OpenCommPort(c.irqWord, c.addrWord);
    } catch (const ProgramEnded& ended) {
      exitCode = ended.exitCode;
    }

    const FakeComState& com = FakeCom();
    if (c.portAddress) {
      ASSERT_EQ(com.portAddresses.size(), 1u);
      EXPECT_EQ(com.portAddresses[0].port, c.portAddress->port);
      EXPECT_EQ(com.portAddresses[0].baseAddress, c.portAddress->baseAddress);
      EXPECT_EQ(com.portAddresses[0].irq, c.portAddress->irq);
    } else {
      EXPECT_TRUE(com.portAddresses.empty());
    }
    if (c.open) {
      ASSERT_EQ(com.opens.size(), 1u);
      EXPECT_EQ(com.opens[0].port, static_cast<int>(c.comPort));
      // For a speed the driver lacks only the refusal counts, not the code. The two rows near
      // 65536 guard against narrowing: 65536 + 2400 has 2400 in its low 16 bits, and 65536 - 384
      // read as a signed 16-bit value is -384, the code for 38400. Either would open the port if
      // cut to 16 bits, and the expected Error -2 would be missing.
      if (c.open->speedCode != kNotListed) {
        EXPECT_EQ(com.opens[0].speedCode, c.open->speedCode);
      }
      EXPECT_EQ(com.opens[0].parity, c.open->parity);
      EXPECT_EQ(com.opens[0].stopBits, 1);
      EXPECT_EQ(com.opens[0].wordLength, c.open->wordLength);
    } else {
      EXPECT_TRUE(com.opens.empty());
    }
    // Checked for failed starts too: the locked speed is already in the state when the open is
    // tried.
    EXPECT_EQ(door.baudRate, c.baudAfter);
    if (std::string(c.message).empty()) {
      EXPECT_FALSE(exitCode) << "returns with the port open";
      EXPECT_TRUE(com.open);
      EXPECT_TRUE(com.ctsFlow) << "CTS flow control on";
      EXPECT_EQ(RowTextTrimmed(1), "") << "nothing shown";
    } else {
      EXPECT_EQ(exitCode, 1) << "a start that fails ends with 1";
      EXPECT_FALSE(com.open);
      EXPECT_EQ(RowTextTrimmed(1), c.message);
      if (c.open) {
        EXPECT_EQ(Attribute(1, 1), 0x0C) << "light red on black";
      }
      // A port with no card says which variable wires one.
      EXPECT_EQ(RowTextTrimmed(2), c.driverStatus == kComNoUart
                                       ? "COM1 has no line: set QUILLPOST_COM1, or start on the caller's pty or socket"
                                       : "")
          << "one line";
      EXPECT_TRUE(com.sent.empty()) << "the caller hears nothing";
    }
  }
}

}  // namespace
