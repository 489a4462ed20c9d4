/*
 * Works out which line each of the four virtual COM ports is wired to, and at which base address
 * and IRQ its card sits. GatherWiringFacts collects the environment, the start of the drop file
 * and the state of the descriptors; DecideWiring then judges from those facts alone, asking about
 * further descriptors through the probe they carry. COM1 goes through ChooseCom1's rules, the
 * other ports take their own variable, and MoveCard runs last because it searches the ports
 * already marked wired. A filled failure text ends the decision, and the ports in that result may
 * be incomplete.
 */
#include "host/wiring.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "toolkit/startup/open_comm_port.h"

namespace {

// Indexed by COM number less one. COM1 and COM3 share IRQ 4, COM2 and COM4 share IRQ 3, so
// MoveCard tells cards apart by base address.
constexpr uint16_t kUsualBase[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr uint8_t kUsualIrq[4] = {4, 3, 4, 3};
constexpr std::size_t kDropFileStart = 64 * 1024;  // more than any hand-off's first lines

std::string Hex(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%Xh", static_cast<unsigned>(value));
  return text;
}

// Standard input or output as a caller's line: a terminal (a pty the board
// made, a serial tty) or a socket with someone on the other end.
bool CallerCanBeThere(DescriptorKind kind) {
  return kind == DescriptorKind::Terminal || kind == DescriptorKind::ConnectedSocket;
}

// The n of a DOOR.SYS line 1 "COM<n>" or "COM<n>:", -1 for anything else.
int DoorSysComNumber(const std::string& bytes) {
  std::string line = bytes.substr(0, bytes.find('\n'));
  std::size_t first = line.find_first_not_of(' ');
  if (first == std::string::npos || line.compare(first, 3, "COM") != 0) return -1;
  // At most nine digits are taken, which keeps atoi within an int; a tenth stays in the rest and
  // makes the line no match.
  std::size_t digits = first + 3, end = digits;
  while (end < line.size() && end - digits < 9 && line[end] >= '0' && line[end] <= '9') ++end;
  if (end == digits) return -1;
  // Only blanks, colons and the carriage return of a DOS line end may follow: "COM5:" gives 5,
  // "COM5:9600" gives -1.
  std::string rest = line.substr(end);
  if (rest.find_first_not_of(" :\r") != std::string::npos) return -1;
  return std::atoi(line.substr(digits, end - digits).c_str());
}

struct Com1Line {
  std::string value;  // empty: nothing wired
  std::string reason;
};

// The first rule that returns wins. An empty value means either nothing wired or a failure, so the
// caller must look at wiring.failure before using the result.
Com1Line ChooseCom1(const WiringFacts& f, Wiring& wiring) {
  const WiringRequest& r = f.request;
  const std::string& sysop = f.sysopCom[0];
  // A leading comma marks options without a line: ",telnet" is appended to whatever a later rule
  // finds, as in "stdio,telnet".
  const bool optionsOnly = !sysop.empty() && sysop[0] == ',';
  if (!sysop.empty() && !optionsOnly) return {sysop, "QUILLPOST_COM1 is set"};
  const std::string options = optionsOnly ? sysop : "";

  if (r.dropKind == "DOOR32") {
    Door32LineFacts door32;
    door32.sysopCom1 = options;
    door32.fileRead = f.dropRead && ParseDoor32Handoff(f.dropBytes, door32.handoff);
    // The handle is probed only after the file has been parsed, since before that there is no
    // number to ask about.
    if (door32.fileRead) door32.handle = f.probe(door32.handoff.handle);
    door32.stdioIsLine = IsLine(f.standardInput) && IsLine(f.standardOutput);
    Door32LineChoice choice = ChooseDoor32Line(r.dropFilePath, door32);
    if (!choice.failure.empty()) {
      wiring.failure = choice.failure;
      return {};
    }
    if (!choice.notice.empty()) wiring.notices.push_back(choice.notice);
    if (!choice.com1.empty()) {
      return {choice.com1, r.dropFilePath + " names the caller's line (comm type " +
                               std::to_string(door32.handoff.commType) + ", handle " +
                               door32.handoff.handleText + ")"};
    }
    // Comm type 0: the board calls it local, and WWIV says so while its
    // caller is on the pty; the rules below find the caller there.
  }

  if (r.dropKind == "DOORSYS" && f.dropRead) {
    const int n = DoorSysComNumber(f.dropBytes);
    const bool portOfItsOwn = n >= 1 && n <= 4 && !f.sysopCom[n - 1].empty();
    // Above 2 leaves out the standard descriptors and the -1 of an unreadable line. "COM5:" with a
    // connected socket at descriptor 5 gives "fd:5".
    if (n > 2 && !portOfItsOwn && f.probe(n) == DescriptorKind::ConnectedSocket) {
      return {"fd:" + std::to_string(n) + options,
              r.dropFilePath + " line 1 COM" + std::to_string(n) + " names descriptor " +
                  std::to_string(n) + ", an inherited connected socket"};
    }
  }

  if (!r.localWord && CallerCanBeThere(f.standardInput) && CallerCanBeThere(f.standardOutput)) {
    const char* what = f.standardInput == DescriptorKind::Terminal ? "a terminal" : "a connected socket";
    return {"stdio" + options, std::string("standard input and output are ") + what +
                                   ", where boards start doors with the caller"};
  }
  // Options with no line to add them to are the sysop's slip: the line
  // setting's own check names it.
  if (optionsOnly) return {sysop, "QUILLPOST_COM1 is set"};
  if (r.localWord) return {"", "a LOCAL run serves no line"};
  return {"", std::string("QUILLPOST_COM1 is not set and standard input ") +
                  DescribeDescriptor(f.standardInput) + ", no caller's line"};
}

// IRQ= and ADDR=: the card of the caller's port moves where they say.
void MoveCard(const WiringFacts& f, Wiring& wiring) {
  const WiringRequest& r = f.request;
  if (r.irq == 0 || r.address == 0) return;           // both words, or neither counts
  if (r.irq < 0 || r.irq > 15) return;                // the door refuses the pair itself
  const std::string words = r.irqWord + " " + r.addrWord;
  // ISA cards decode 100h-3FFh; 3B0h-3DFh belong to the video adapters.
  const int last = r.address + 7;
  // A card takes eight ports, so its last one counts too: 3F8h ends at 3FFh and just fits, while
  // 3A9h ends at 3B0h and is refused.
  if (r.address < 0x100 || last > 0x3FF || (last >= 0x3B0 && r.address <= 0x3DF)) {
    wiring.failure = words + ": " + Hex(r.address) +
                     " is no address a serial card can take (100h to 3F8h, outside the video "
                     "adapters' 3B0h-3DFh)";
    return;
  }
  int card = -1, wired = 0;
  for (int i = 0; i < 4; ++i) {
    if (!wiring.com[i].wired) continue;
    ++wired;
    if (kUsualBase[i] == r.address) card = i;
  }
  // A lone card may move to any valid address: with only COM1 wired, ADDR= 2E8h moves COM1's card
  // there and does not turn it into COM4.
  if (card < 0 && wired == 1) {
    for (int i = 0; i < 4; ++i)
      if (wiring.com[i].wired) card = i;
  }
  if (card < 0) {
    wiring.failure =
        words + " name no wired COM port: " +
        (wired == 0 ? std::string("no line is wired (set QUILLPOST_COM1, or start the door on the "
                                  "caller's pty or socket)")
                    : std::string("with several lines wired, ADDR= must be the usual address of "
                                  "one of them (3F8h, 2F8h, 3E8h, 2E8h for COM1 to COM4)"));
    return;
  }
  PortWiring& port = wiring.com[card];
  // The checks above have bounded both numbers, so neither cast loses anything.
  port.base = static_cast<uint16_t>(r.address);
  port.irq = static_cast<uint8_t>(r.irq);
  port.reason += "; at " + Hex(r.address) + " IRQ " + std::to_string(r.irq) + " as " + words + " say";
}

}  // namespace

WiringFacts GatherWiringFacts(const WiringRequest& request) {
  WiringFacts f;
  f.request = request;
  for (int n = 1; n <= 4; ++n) {
    const char* value = std::getenv(("QUILLPOST_COM" + std::to_string(n)).c_str());
    if (value) f.sysopCom[n - 1] = value;
  }
  if (request.dropKind == "DOOR32" || request.dropKind == "DOORSYS") {
    std::ifstream file(request.dropFilePath, std::ios::binary);
    std::string bytes(kDropFileStart, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer ends the read early, and gcount tells how much arrived. A
    // missing file and an empty one both give zero bytes, hence dropRead false.
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    f.dropRead = !bytes.empty();
    f.dropBytes = std::move(bytes);
  }
  f.standardInput = ProbeDescriptor(0);
  f.standardOutput = ProbeDescriptor(1);
  f.probe = ProbeDescriptor;
  return f;
}

Wiring DecideWiring(const WiringFacts& f) {
  Wiring wiring;
  for (int i = 0; i < 4; ++i) {
    PortWiring& port = wiring.com[i];
    port.base = kUsualBase[i];
    port.irq = kUsualIrq[i];
    const std::string name = "QUILLPOST_COM" + std::to_string(i + 1);
    if (i == 0) {
      Com1Line line = ChooseCom1(f, wiring);
      // This must come before the empty-value test below, which would otherwise pass a failed
      // choice off as an unwired port.
      if (!wiring.failure.empty()) return wiring;
      port.value = line.value;
      port.reason = line.reason;
    } else {
      port.value = f.sysopCom[i];
      port.reason = port.value.empty() ? name + " is not set" : name + " is set";
    }
    // An unwired port keeps its usual base, IRQ and reason for reporting.
    if (port.value.empty()) continue;
    std::string error;
    if (!ParseLineSetting(port.value, port.setting, error)) {
      wiring.failure = name + "=" + port.value + ": " + error;
      return wiring;
    }
    port.wired = true;
  }
  MoveCard(f, wiring);
  return wiring;
}

WiringRequest StartWiringRequest(const CommandTailWords& words) {
  WiringRequest request;
  request.dropKind = SettledDropFileKind(words, request.dropFilePath);
  // A missing configuration name counts as local too. This only stops standard input and output
  // from being taken as the line: ChooseCom1 tries QUILLPOST_COM1 and the drop file first.
  request.localWord = words.kind == "LOCAL" || words.localAlone || words.configName.empty();
  CardOverride(words.irqWord, words.addrWord, request.irq, request.address);
  request.irqWord = words.irqWord;
  request.addrWord = words.addrWord;
  return request;
}
