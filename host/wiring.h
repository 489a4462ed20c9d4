// The virtual PC's serial cards, wired before the machine is built, as a PC's
// cards are jumpered before it is switched on: for each COM port the line its
// UART is wired to (a QUILLPOST_COMn value), where the card sits (base port
// and IRQ line), and why. The program builds its machine from the answer;
// `--probe` reports the same answer.
//
// COM1, the first rule that applies:
//   QUILLPOST_COM1 holds a line                     that line
//   the drop file is a DOOR32.SYS                   the line it names (see door32_line.h)
//   a DOOR.SYS whose line 1 is COM<n> with n an     fd:n (the board handed the caller's socket
//   inherited, connected socket (n > 2)             as a descriptor of its own: Maximus)
//   no LOCAL word, and standard input and output    stdio: boards that start native doors on a
//   each a terminal or a connected socket           pty or a socket need no setting at all
//   otherwise                                       nothing wired
// A QUILLPOST_COM1 of options only (",telnet") adds them to the line the
// rules give. COM2 to COM4 are wired by their variable alone.
//
// IRQ= and ADDR= (both, as the door reads them, IRQ 0 to 15) move the card
// of the caller's port there, so the driver, told the same, finds its UART:
// the card at that usual address when one is wired there, else the only card
// wired. A pair that names no wired card, or an address no ISA serial card
// can take (outside 100h-3FFh, or on the video adapters' ports), stops the
// start with one line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/door32_line.h"
#include "host/line.h"
#include "toolkit/startup/start_door.h"

// What the command line and configuration say, as the door will settle them.
struct WiringRequest {
  bool localWord = false;    // the command line holds LOCAL (and no later kind word)
  std::string dropKind;      // "DOORSYS", "DOOR32", ...; empty when the configuration cannot be read
  std::string dropFilePath;  // the drop file as the door will open it
  int irq = 0;               // IRQ= and ADDR= as the door reads them; 0 when absent
  int address = 0;
  std::string irqWord, addrWord;  // as given, for messages
};

// One COM port's card.
struct PortWiring {
  bool wired = false;
  std::string value;    // the line as a QUILLPOST_COMn value ("stdio", "fd:12")
  LineSetting setting;  // value, parsed
  uint16_t base = 0;    // where the card sits
  uint8_t irq = 0;
  std::string reason;   // why it is wired so, or why not
};

struct Wiring {
  PortWiring com[4];
  std::vector<std::string> notices;  // lines for standard error: a fallback taken
  std::string failure;               // the start cannot go on: this one line says why
};

// Everything the decision reads; GatherWiringFacts takes it from the process,
// tests give their own.
struct WiringFacts {
  WiringRequest request;
  std::string sysopCom[4];  // QUILLPOST_COM1..4; empty when unset
  bool dropRead = false;    // dropBytes holds the drop file's start
  std::string dropBytes;
  DescriptorKind standardInput = DescriptorKind::NotOpen;
  DescriptorKind standardOutput = DescriptorKind::NotOpen;
  std::function<DescriptorKind(int)> probe;  // what an inherited descriptor is
};

// What the command line and the configuration say about the serial cards,
// as StartDoor will settle them: the drop file as it will be found, its kind,
// the LOCAL word, IRQ= and ADDR=.
WiringRequest StartWiringRequest(const CommandTailWords& words);

WiringFacts GatherWiringFacts(const WiringRequest& request);
Wiring DecideWiring(const WiringFacts& facts);

// Both at once, as the program does it.
inline Wiring WireMachine(const WiringRequest& request) { return DecideWiring(GatherWiringFacts(request)); }
