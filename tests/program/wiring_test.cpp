// The serial cards of the virtual PC, decided before it is built: which line
// COM1 gets for each way boards hand a door its caller, where IRQ= and ADDR=
// put the card, and the one line when the start cannot go on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "program/wiring.h"

namespace {

using K = DescriptorKind;

// Only the first two lines, comm type and handle, vary between cases; the other nine are fixed.
// The handle is passed as text so that a case can also give "-1". Lines end in a bare LF here,
// while DoorSys ends them in CR LF.
std::string Door32(const std::string& type, const std::string& handle) {
  std::string bytes = type + "\n" + handle + "\n";
  for (const char* line : {"38400", "Board", "1", "JOHN DOE", "JD", "20", "30", "1", "1"}) bytes += std::string(line) + "\n";
  return bytes;
}

// The first line is the one the cases vary: "COM1:" names an ordinary port, while "COM12:" can
// carry the number of an inherited descriptor.
std::string DoorSys(const std::string& line1) { return line1 + "\r\n38400\r\n8\r\n1\r\n"; }

WiringFacts Facts(const std::string& kind, const std::string& bytes, K in, K out) {
  WiringFacts f;
  f.request.dropKind = kind;
  // The path is never opened in these cases, but a failure message quotes it, so it has to suit
  // the kind.
  f.request.dropFilePath = "/bbs/node1/" + std::string(kind == "DOOR32" ? "door32.sys" : "door.sys");
  f.dropRead = !bytes.empty();
  f.dropBytes = bytes;
  f.standardInput = in;
  f.standardOutput = out;
  // Descriptor 12 is an inherited socket, 5 a file; nothing else is open.
  f.probe = [](int fd) { return fd == 12 ? K::ConnectedSocket : fd == 5 ? K::File : K::NotOpen; };
  return f;
}

TEST(HostWiring, Com1ForEachHandOff) {
  struct Case {
    const char* why;
    std::string kind, bytes;
    K in, out;
    const char* sysop;  // QUILLPOST_COM1
    bool local;
    const char* com1;   // "" nothing wired
  } cases[] = {
      {"a cooked pty, no variable (Synchronet Standard, ENiGMA½ stdio, WWIV STDIO)", "DOORSYS",
       DoorSys("COM1:"), K::Terminal, K::Terminal, "", false, "stdio"},
      {"a socket as standard input and output", "DOORSYS", DoorSys("COM1:"), K::ConnectedSocket,
       K::ConnectedSocket, "", false, "stdio"},
      {"the sysop's variable wins over the pty", "DOORSYS", DoorSys("COM1:"), K::Terminal, K::Terminal,
       "tcp:127.0.0.1:9", false, "tcp:127.0.0.1:9"},
      {"options alone add to the default line", "DOORSYS", DoorSys("COM1:"), K::Terminal, K::Terminal,
       ",telnet", false, "stdio,telnet"},
      {"LOCAL: the sysop's own terminal is no caller's line", "DOORSYS", DoorSys("COM1:"), K::Terminal,
       K::Terminal, "", true, ""},
      {"/dev/null and a pipe: nobody there", "DOORSYS", DoorSys("COM0:"), K::Other, K::Other, "", false,
       ""},
      {"only one side a terminal", "DOORSYS", DoorSys("COM1:"), K::Terminal, K::Other, "", false, ""},
      {"an unconnected socket is nobody", "DOORSYS", DoorSys("COM1:"), K::UnconnectedSocket,
       K::UnconnectedSocket, "", false, ""},
      {"Maximus: COM12: names its inherited socket", "DOORSYS", DoorSys("COM12:"), K::Other, K::Other,
       "", false, "fd:12"},
      {"Maximus with telnet added", "DOORSYS", DoorSys("COM12:"), K::Other, K::Other, ",telnet", false,
       "fd:12,telnet"},
      {"Maximus's pty relay: COM5: is a file of the board's, the caller on the pty", "DOORSYS",
       DoorSys("COM5:"), K::Terminal, K::Terminal, "", false, "stdio"},
      {"COM13: naming no socket and nothing on stdio", "DOORSYS", DoorSys("COM13:"), K::Other, K::Other,
       "", false, ""},
      {"DOOR32 names its socket", "DOOR32", Door32("2", "12"), K::Other, K::Other, "", false, "fd:12"},
      {"DOOR32 comm type 0 (WWIV) with the caller on the pty", "DOOR32", Door32("0", "12"), K::Terminal,
       K::Terminal, "", false, "stdio"},
      {"DOOR32 comm type 0 and nobody on stdio", "DOOR32", Door32("0", "-1"), K::Other, K::Other, "",
       false, ""},
      {"DOOR32 with no handle falls back to the pty", "DOOR32", Door32("2", "-1"), K::Terminal,
       K::Terminal, "", false, "stdio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WiringFacts f = Facts(c.kind, c.bytes, c.in, c.out);
    // An empty string stands for a variable that is not set. A value starting with a comma holds
    // options only, which are added to the line found without it: ",telnet" on a pty gives
    // "stdio,telnet".
    f.sysopCom[0] = c.sysop;
    f.request.localWord = c.local;
    Wiring w = DecideWiring(f);
    // Finding nobody to serve is no failure: the cases that expect "" must pass here too, with
    // COM1 left unwired.
    ASSERT_EQ(w.failure, "");
    EXPECT_EQ(w.com[0].wired, *c.com1 != '\0');
    EXPECT_EQ(w.com[0].value, c.com1);
    EXPECT_FALSE(w.com[0].reason.empty()) << "every decision says why";
    // The card keeps its usual address and IRQ whether or not a line is wired to it.
    EXPECT_EQ(w.com[0].base, 0x3F8);
    EXPECT_EQ(w.com[0].irq, 4);
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(w.com[i].wired);
  }
}

TEST(HostWiring, StopsWithOneLine) {
  // expected is only the start of the message, so a case can leave out the wording that follows,
  // as the ",telnet" one does.
  struct Case {
    const char* why;
    std::string kind, bytes;
    const char* com1;
    const char* com2;
    const char* expected;
  } cases[] = {
      {"a bad value names its variable", "DOORSYS", DoorSys("COM1:"), "", "fd:x",
       "QUILLPOST_COM2=fd:x: fd: needs a descriptor number, as in fd:3"},
      {"options with nothing to add them to", "DOORSYS", DoorSys("COM1:"), ",telnet", "",
       "QUILLPOST_COM1=,telnet: "},
      {"a DOOR32 handle that is a file, and no caller on stdio", "DOOR32", Door32("2", "5"), "", "",
       "/bbs/node1/door32.sys line 2: handle 5 is a file, not the connected socket comm type 2 asks "
       "for, and standard input and output are no socket or terminal to serve the caller on instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Neither side of standard input and output can serve a caller, so there is no default line:
    // ",telnet" has nothing to extend, and the DOOR32 handle has nothing to fall back on.
    WiringFacts f = Facts(c.kind, c.bytes, K::Other, K::Other);
    f.sysopCom[0] = c.com1;
    f.sysopCom[1] = c.com2;
    Wiring w = DecideWiring(f);
    // rfind with position 0 can match only at the very start, so this is a prefix test; the whole
    // message is printed when it fails.
    EXPECT_EQ(w.failure.rfind(c.expected, 0), 0u) << w.failure;
    EXPECT_EQ(w.failure.find('\n'), std::string::npos);
  }
}

TEST(HostWiring, IrqAndAddrMoveTheCallersCard) {
  // A case expects either a failure or a layout. With failure empty, card is the index of the one
  // card that takes the new values, 0 for COM1 and 1 for COM2.
  struct Case {
    const char* why;
    int irq, address;
    const char* com2;  // QUILLPOST_COM2, besides COM1 on the pty
    int card;          // which card moved, -1 none
    const char* failure;
  } cases[] = {
      {"the only card moves", 5, 0x2A0, "", 0, ""},
      {"the card at that usual address keeps it and takes the IRQ", 5, 0x2F8, "/dev/ttyS1", 1, ""},
      {"IRQ 15 reaches the slave controller", 15, 0x3E8, "", 0, ""},
      {"one word alone changes nothing", 5, 0, "", -1, ""},
      {"an IRQ above 15 is the door's to refuse", 16, 0x2F8, "", -1, ""},
      {"two cards and an address that is neither's", 5, 0x2A0, "/dev/ttyS1",
       -1, "IRQ=5 ADDR=&H2A0 name no wired COM port: with several lines wired"},
      {"the interrupt controller's ports", 5, 0x20, "", -1,
       "IRQ=5 ADDR=&H20: 20h is no address a serial card can take"},
      {"the video adapter's ports", 5, 0x3D8, "", -1,
       "IRQ=5 ADDR=&H3D8: 3D8h is no address a serial card can take"},
      {"past the ISA range", 5, 0x3FC, "", -1, "IRQ=5 ADDR=&H3FC: 3FCh is no address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The pty always wires COM1, so an empty com2 means one card and "/dev/ttyS1" means two. That
    // decides whether an address nobody uses, such as 2A0h, moves the only card or is refused.
    WiringFacts f = Facts("DOORSYS", DoorSys("COM1:"), K::Terminal, K::Terminal);
    f.sysopCom[1] = c.com2;
    f.request.irq = c.irq;
    f.request.address = c.address;
    // The words repeat the numbers as the caller would have typed them, because the failure
    // messages quote the words: address 0x2A0 becomes "ADDR=&H2A0".
    f.request.irqWord = "IRQ=" + std::to_string(c.irq);
    char hex[16];
    std::snprintf(hex, sizeof hex, "ADDR=&H%X", c.address);
    f.request.addrWord = hex;
    Wiring w = DecideWiring(f);
    EXPECT_EQ(w.failure.rfind(c.failure, 0), 0u) << w.failure;
    // After an expected failure the start does not go on, so the cards' places are not compared.
    if (*c.failure) continue;
    const uint16_t usualBase[] = {0x3F8, 0x2F8};
    const uint8_t usualIrq[] = {4, 3};
    for (int i = 0; i < 2; ++i) {
      // A card of -1 equals no index, so both cards must then keep their usual places. In the 2F8h
      // case card is 1: COM2's base stays 2F8h, its IRQ goes from 3 to 5, and COM1 remains at 3F8h
      // and 4.
      EXPECT_EQ(w.com[i].base, i == c.card ? c.address : usualBase[i]) << "COM" << i + 1;
      EXPECT_EQ(w.com[i].irq, i == c.card ? c.irq : usualIrq[i]) << "COM" << i + 1;
    }
  }
  // IRQ 5 at 2F8h was accepted above with a line on COM2; with no line wired at all, the same
  // words must stop the start.
  WiringFacts none = Facts("DOORSYS", DoorSys("COM1:"), K::Other, K::Other);
  none.request.irq = 5;
  none.request.address = 0x2F8;
  none.request.irqWord = "IRQ=5";
  none.request.addrWord = "ADDR=&H2F8";
  EXPECT_EQ(DecideWiring(none).failure.rfind("IRQ=5 ADDR=&H2F8 name no wired COM port: no line is wired", 0), 0u);
}

// The facts as the program gathers them: the drop file read from its path,
// the handle probed for real.
TEST(HostWiring, GathersTheDropFileAndItsHandle) {
  // A real connected pair is needed, since GatherWiringFacts supplies the real probe. Both ends
  // stay open until the last decision is made.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/wiring_door32_XXXXXX";
  int made = mkstemp(path);
  ASSERT_GE(made, 0);
  close(made);
  // The temporary stream closes at the end of the statement, which puts the bytes in the file
  // before GatherWiringFacts reads it.
  std::ofstream(path, std::ios::binary) << Door32("2", std::to_string(pair[1]));
  WiringRequest request;
  request.dropKind = "DOOR32";
  request.dropFilePath = path;
  WiringFacts f = GatherWiringFacts(request);
  // A value for COM1 would win over the drop file, as the table above shows, so it is emptied to
  // let the handle decide.
  f.sysopCom[0].clear();
  EXPECT_EQ(DecideWiring(f).com[0].value, "fd:" + std::to_string(pair[1]));

  // Opening the same path again truncates it, so nothing of the DOOR32 text remains behind the
  // shorter DOOR.SYS one.
  std::ofstream(path, std::ios::binary) << DoorSys("COM" + std::to_string(pair[1]) + ":");
  request.dropKind = "DOORSYS";
  // The earlier facts describe the old file and kind, so they must be gathered afresh.
  f = GatherWiringFacts(request);
  f.sysopCom[0].clear();
  // The system picks the descriptor's number. A low one would read as an ordinary port name, as
  // COM1: does in the table, so only numbers above 4 are expected to be taken for a socket.
  if (pair[1] > 4) {
    EXPECT_EQ(DecideWiring(f).com[0].value, "fd:" + std::to_string(pair[1]));
  }
  unlink(path);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
