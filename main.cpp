// The program: reads the environment, builds the virtual PC in host mode with
// the sysop's console and the host clock, and runs the door on it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "door/door.h"
#include "host/clock.h"
#include "host/console.h"
#include "host/shell.h"
#include "host/speaker.h"
#include "machine/machine.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/start_door.h"

#ifndef QUILLPOST_VERSION
#define QUILLPOST_VERSION "1.3"
#endif

namespace {

const char* const kHelp =
    "Usage: quillpost CONFIG [WORD ...]\n"
    "\n"
    "Runs the Quillpost request door. CONFIG is the door's configuration file:\n"
    "four lines, the board's drop file (its name picks the kind), the board's\n"
    "name, the sysop's first name and last name.\n"
    "\n"
    "Option words (any case, any order, after CONFIG):\n"
    "  LOCAL          local mode: the sysop logs in at this console\n"
    "  PCB121 PCB122  a PCBoard 12 PCBOARD.SYS, modem on COM1 or COM2\n"
    "  DOORSYS        a DOOR.SYS drop file, whatever its name\n"
    "  RBBS           a DORINFO drop file\n"
    "  WILDCAT        a CALLINFO.BBS drop file\n"
    "  IRQ=n          the caller's port uses this interrupt line\n"
    "  ADDR=&Hhhh     the caller's port is at this I/O address\n"
    "  PS2            PS/2 port addresses\n"
    "  LOCKED:speed   open the port at this speed whatever the caller's\n"
    "  NETWORK        files are shared between nodes\n"
    "This build reads no drop files yet: only LOCAL runs start.\n"
    "\n"
    "Exit code 0 after a visit, 1 when the door could not start.\n"
    "\n"
    "Environment:\n"
    "  QUILLPOST_COM1 .. QUILLPOST_COM4  what the UART of that COM port is wired to:\n"
    "      stdio, fd:N, tcp:HOST:PORT, listen:[HOST:]PORT or a device path,\n"
    "      with ,telnet / ,raw / ,utf8 (unset: no UART there; this build has\n"
    "      no line endpoints yet, so leave them unset and use LOCAL)\n"
    "  QUILLPOST_CONSOLE  auto (default), none, tty or a terminal path: the\n"
    "      sysop's local screen and keys\n"
    "  QUILLPOST_SPEAKER  none, bell, wav:PATH or audio: what the PC speaker\n"
    "      drives (default: bell with a console, none without)\n"
    "  QUILLPOST_CLOCK    HH:MM:SS or HH:MM:SSxRATE: start the time of day there,\n"
    "      optionally running RATE times faster\n"
    "\n"
    "Example: cd examples && quillpost door.cfg LOCAL\n";

// A host set-up failure: one line on stderr, before anything else has run.
[[noreturn]] void HostFailure(const std::string& line) {
  std::fprintf(stderr, "quillpost: %s\n", line.c_str());
  std::exit(1);
}

void RefuseUnbuiltDevices() {
  for (int n = 1; n <= 4; ++n) {
    std::string name = "QUILLPOST_COM" + std::to_string(n);
    const char* value = std::getenv(name.c_str());
    if (value && *value) {
      HostFailure(name + " is set, but this build has no line endpoints yet: unset it and run "
                         "the door with LOCAL");
    }
  }
}

// Without a console the local screen is seen by nobody, so a start that
// stops (no configuration file, a drop file that cannot be read) would end
// with nothing but its exit code. Its lines go to stderr as well, where a
// board logs a door's complaints. The door names itself right after a start
// that went through, so a visit's own screens are never copied.
void ReportStoppedStart() {
  if (!door.programName.empty()) return;
  for (int row = 0; row < 23; ++row) {
    std::string text;
    for (int column = 0; column < 80; ++column) {
      text += static_cast<char>(PeekByte(0xB800, static_cast<uint16_t>((row * 80 + column) * 2)));
    }
    std::size_t end = text.find_last_not_of(std::string(" \0", 2));
    if (end == std::string::npos) continue;
    std::fprintf(stderr, "quillpost: %s\n", text.substr(0, end + 1).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("Quillpost " QUILLPOST_VERSION);
    return 0;
  }

  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  RefuseUnbuiltDevices();

  std::string error;
  HostClock clock;
  if (!clock.Configure(std::getenv("QUILLPOST_CLOCK"), error)) HostFailure(error);

  // The console is the sysop's: the controlling terminal only for a local run.
  // A start that cannot go on (no configuration file named) is one too, so
  // the sysop who typed it sees why; it ends before any caller is served.
  CommandTailWords words = ParseCommandTail(tail);
  bool localRun = words.kind == "LOCAL" || words.localAlone || words.configName.empty();
  ConsoleChoice console = ChooseConsole(std::getenv("QUILLPOST_CONSOLE"), localRun, {});
  std::unique_ptr<ToneSink> speaker;
  std::string notice;
  if (!MakeSpeaker(std::getenv("QUILLPOST_SPEAKER"), console.kind != ConsoleChoice::None,
                   clock.Rate(), speaker, error, notice)) {
    HostFailure(error);
  }
  if (!notice.empty()) std::fprintf(stderr, "quillpost: %s\n", notice.c_str());
  // The local login reads the sysop's keys: without a console it would wait
  // for ever.
  if (words.kind == "LOCAL" && console.kind == ConsoleChoice::None) {
    HostFailure("a LOCAL run needs the sysop's console to log in at, and there is none (" +
                console.why + ")");
  }

  MachineConfig config;
  config.mode = MachineMode::Host;
  config.clock = &clock;
  config.exec = RunSysopShell;
  config.speaker = speaker.get();
  config.restoreTerminal = ConsoleRestoreTerminal;
  if (console.kind == ConsoleChoice::None) {
    config.restoreTerminal = [] {
      ConsoleRestoreTerminal();
      ReportStoppedStart();
    };
  }
  MachineStart(config);
  if (!ConsoleStart(console, error)) {
    MachineStop();
    HostFailure(error);
  }

  SetCommandTail(tail);
  DoorMain();
  EndProgram(0);
}
