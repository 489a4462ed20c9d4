// The program: reads the environment, builds the virtual PC in host mode with
// the sysop's console and the host clock, and runs the door on it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "door/door.h"
#include "host/attach.h"
#include "host/clock.h"
#include "host/console.h"
#include "host/hangup.h"
#include "host/last_words.h"
#include "host/line.h"
#include "host/probe.h"
#include "host/request_reader.h"
#include "host/shell.h"
#include "host/speaker.h"
#include "host/sysop_log.h"
#include "host/wiring.h"
#include "machine/machine.h"
#include "machine/sysop_log.h"
#include "machine/trace.h"
#include "toolkit/startup/close_door.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/drop_file_io.h"
#include "toolkit/startup/node_activity.h"
#include "toolkit/startup/open_comm_port.h"
#include "toolkit/startup/start_door.h"
#include "toolkit/startup/start_report.h"
#include "toolkit/terminal/music.h"

#ifndef QUILLPOST_VERSION
#define QUILLPOST_VERSION "1.3"
#endif

namespace {

const char* const kHelp =
    "Usage: quillpost CONFIG [WORD ...]\n"
    "       quillpost --probe [CONFIG] [WORD ...]\n"
    "       quillpost --attach [NODE | PATH]\n"
    "       quillpost --nodes\n"
    "       quillpost --requests [FILE] [--json] [--follow] [--color=WHEN]\n"
    "       quillpost -h | --help, -V | --version\n"
    "\n"
    "Setting the door up on a board: try --probe first. Put \"quillpost --probe\"\n"
    "where the door's command goes (same words, same variables) and call in: it\n"
    "shows what the board handed over (standard input, output and error, other\n"
    "descriptors, signals, environment, the configuration and drop file) and what\n"
    "the door would do with it, on the caller's screen and on stderr. It changes\n"
    "no file and ends at a key or after 60 seconds, with exit code 0.\n"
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
    "  DOOR32         a DOOR32.SYS drop file, whatever its name\n"
    "  IRQ=n          the caller's port uses this interrupt line\n"
    "  ADDR=&Hhhh     the caller's port is at this I/O address\n"
    "  PS2            PS/2 port addresses\n"
    "  LOCKED:speed   open the port at this speed whatever the caller's\n"
    "  NETWORK        files are shared between nodes\n"
    "  N              a number alone: the board's node (its %# or %N)\n"
    "A configuration file name with blanks is given as one (quoted) argument.\n"
    "\n"
    "The sysop's keys at the console, at any prompt: F10 chat (ESC ends it),\n"
    "F5 shell, F8 hang up, F3 printer, F4 page bell, F7 caller alarm, Alt-X exit\n"
    "after the call, Alt-N sysop next.\n"
    "\n"
    "Exit code 0 after a visit, 1 when the door could not start. A visit ends\n"
    "with one summary line on the sysop's log (QUILLPOST_LOG): the caller, the\n"
    "node, how it ended, the minutes used and whether the drop file was written\n"
    "back; every failure the caller is told of is one line there too.\n"
    "\n"
    "The sysop's console on demand (a door started without one, as boards do):\n"
    "  --nodes            one line for each running node of this user: node,\n"
    "                     caller, since when, what it is doing, console attached,\n"
    "                     board\n"
    "  --attach [NODE | PATH]  this terminal becomes that node's console: the\n"
    "                     caller's screen, the status rows and every sysop key\n"
    "                     (F10 chat, F8 hang-up, ...); Ctrl-] gives it back.\n"
    "                     Without NODE: the one node running. When the node\n"
    "                     runs on several boards, name its socket (PATH)\n"
    "\n"
    "The requests callers left (request.txt, code page 437 with @X colour codes):\n"
    "  --requests [FILE]  the records one after another as UTF-8 (FILE: default\n"
    "                     request.txt here), coloured on a terminal, plain when\n"
    "                     piped; a torn or foreign line is shown as it is\n"
    "    --json           one JSON object a line: each request's description\n"
    "                     lines, who asked, its index, byte offset and line\n"
    "    --follow         then wait for new requests and show each once\n"
    "    --color=WHEN     auto (default: on a terminal), always or never\n"
    "\n"
    "Environment:\n"
    "  QUILLPOST_COM1 .. QUILLPOST_COM4  what the UART of that COM port is wired\n"
    "      to (unset: no UART there; but COM1, with no LOCAL word, is the line the\n"
    "      drop file names, else standard input and output when they are a\n"
    "      terminal or a connected socket, as boards start doors):\n"
    "        stdio               the caller on standard input and output (a board\n"
    "                            that starts doors on a pty or with redirected I/O;\n"
    "                            a terminal there is set raw for the visit)\n"
    "        fd:N                an inherited, connected socket or terminal (a\n"
    "                            board that passes the caller's socket handle)\n"
    "        tcp:HOST:PORT       connect to a door server the board runs\n"
    "        listen:[HOST:]PORT  wait for one caller to connect (standalone, tests)\n"
    "        /dev/ttyS0 ...      a serial port or pty: speed, format, DTR and DCD\n"
    "      then ,telnet or ,raw (telnet on the line or not; listen: is telnet,\n"
    "      the others raw) and ,utf8 (the caller's terminal speaks UTF-8).\n"
    "      The caller hanging up, end of file, SIGHUP or SIGTERM: the visit ends\n"
    "      as a lost carrier, with exit code 0.\n"
    "      With a DOOR32.SYS, COM1 is the line the file names (its socket, or\n"
    "      stdio when its handle is none); options alone (,telnet) add to it.\n"
    "  QUILLPOST_CONSOLE  auto (default), none, tty or a terminal path: the\n"
    "      sysop's local screen and keys\n"
    "  QUILLPOST_ATTACH   auto (default), none or a socket path: the control\n"
    "      socket of a door without a console, for --attach and --nodes (auto:\n"
    "      $XDG_RUNTIME_DIR/quillpost/nodeN-XXXXXXXX.sock, else in\n"
    "      /tmp/quillpost-UID/; XXXXXXXX from the drop file's directory)\n"
    "  QUILLPOST_NODE     the board's node number, when its drop file has none\n"
    "      or the wrong one (wins over a number on the command line)\n"
    "  QUILLPOST_LOG      stderr (default), syslog (daemon, tag quillpost),\n"
    "      file:PATH (lines appended, made 0600) or none: the sysop's log\n"
    "  QUILLPOST_SPEAKER  none, bell, wav:PATH or audio: what the PC speaker\n"
    "      drives (default: bell with a console, none without)\n"
    "  QUILLPOST_CLOCK    HH:MM:SS or HH:MM:SSxRATE: start the time of day there,\n"
    "      optionally running RATE times faster\n"
    "  QUILLPOST_MUSIC    ansi (default), enable or bar: how tunes are framed for\n"
    "      the caller's client: ESC [ as ever; ESC [=2M once first (clients that\n"
    "      take ESC [M for Delete Line until told); ESC [| (clients that always\n"
    "      play those, SyncTERM among them)\n"
    "  QUILLPOST_TRACE    a comma list of uart, pic, timer, speaker, dos, bios,\n"
    "      guest, console or all: the virtual PC's port and service traffic (and\n"
    "      the console's frames) on stderr\n"
    "An unknown value of any of them stops the start with one line.\n"
    "\n"
    "Examples:\n"
    "  cd examples && quillpost door.cfg LOCAL\n"
    "  quillpost door.cfg                              (caller on the board's pty)\n"
    "  QUILLPOST_COM1=fd:3,telnet quillpost door.cfg   (caller's socket as fd 3)\n"
    "  QUILLPOST_COM1=tcp:127.0.0.1:5000 quillpost door.cfg  (a door server)\n"
    "  QUILLPOST_COM1=/dev/ttyS0 quillpost door.cfg    (a modem on a serial port)\n"
    "  QUILLPOST_COM1=listen:2323 quillpost door.cfg   (then telnet localhost 2323)\n";

// The caller's lines, COM1 to COM4; null where nothing is wired.
std::unique_ptr<LineEndpoint> gLines[4];
// The door's side of the pty each line is on; -1 for a line on anything else.
int gLinePty[4] = {-1, -1, -1, -1};

// Program end: what the door sent goes out (unless the caller is gone), and
// each line's terminal and descriptors are put back. After a visit (last
// words) a board on a pty is given a moment to read the farewell first.
void EndLines(bool lastWords = false) {
  std::vector<int> ptys;
  for (int i = 0; i < 4; ++i) {
    if (!gLines[i]) continue;
    gLines[i]->Flush(gLines[i]->CarrierUp() ? 2.0 : 0.0);
    if (lastWords && gLines[i]->CarrierUp() && gLinePty[i] >= 0) ptys.push_back(gLinePty[i]);
  }
  LetTheBoardRead(ptys, HangupSignalDescriptor());
  for (auto& line : gLines) {
    if (line) line->Restore();
  }
}

// A host set-up failure: one line on the sysop's log, before the door has run.
[[noreturn]] void HostFailure(const std::string& line) {
  EndLines();
  SysopLog(line);
  std::exit(1);
}

// "Waiting for a caller" where the sysop sees it: the console's terminal,
// which is not yet drawn on; the sysop's log when there is none.
void Announce(const ConsoleChoice& console, const std::string& text) {
  std::string line = "quillpost: " + text + "\n";
  int fd = -1;
  if (console.kind == ConsoleChoice::ControllingTty) fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (console.kind == ConsoleChoice::Path) fd = open(console.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    SysopLog(text);
    return;
  }
  [[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
  close(fd);
}

// Without a console the local screen is seen by nobody, so a start that
// stops (no configuration file, a drop file that cannot be read) would end
// with nothing but its exit code. Its lines go to the sysop's log as well,
// each whole however the window wrapped it. A start that went through
// notes nothing (start_report.h).
void ReportStoppedStart() {
  if (!door.programName.empty()) return;
  for (const std::string& line : StartReportLines()) SysopLog(line);
}

// The end of a visit on the sysop's log: a drop file that could not be
// written back, then the visit's summary line.
void ReportVisitEnd() {
  const std::string& failure = DropFileWriteBackFailure();
  if (!failure.empty()) LogNodeFailure(failure);
  const std::string summary = VisitSummary(HangupSignalName());
  if (!summary.empty()) SysopLog(summary);
}

// The node the board gave outside the drop file; a bad QUILLPOST_NODE stops
// the start.
void ReadGivenNode(int argc, char** argv) {
  int node = 0;
  std::string error;
  if (!GivenNodeNumber(std::getenv("QUILLPOST_NODE"), {argv + std::min(argc, 2), argv + argc}, node, error)) {
    HostFailure(error);
  }
  SetGivenNodeNumber(node);
}

// The settings the door and the machine read from the environment: an
// unknown value stops the start with one line rather than being ignored.
void CheckSettings() {
  std::string error;
  if (!CheckTraceSetting(std::getenv("QUILLPOST_TRACE"), error) ||
      !CheckConsoleSetting(std::getenv("QUILLPOST_CONSOLE"), error) ||
      !ParseMusicSetting(std::getenv("QUILLPOST_MUSIC"), door.musicFraming, error)) {
    HostFailure(error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::puts("Quillpost " QUILLPOST_VERSION);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--attach") == 0) return AttachCommand({argv + 2, argv + argc});
  if (argc == 2 && std::strcmp(argv[1], "--nodes") == 0) return NodesCommand();
  if (argc >= 2 && std::strcmp(argv[1], "--probe") == 0) return ProbeCommand({argv + 2, argv + argc});
  if (argc >= 2 && std::strcmp(argv[1], "--requests") == 0) return RequestsCommand({argv + 2, argv + argc});

  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  std::string logError;
  if (!OpenSysopLog(std::getenv("QUILLPOST_LOG"), logError)) {
    std::fprintf(stderr, "quillpost: %s\n", logError.c_str());
    return 1;
  }
  CheckSettings();
  ReadGivenNode(argc, argv);
  const char* firstArgument = argc > 1 ? argv[1] : "";
  CommandTailWords words = ParseCommandTail(tail, firstArgument);
  const Wiring wiring = WireMachine(StartWiringRequest(words));
  if (!wiring.failure.empty()) HostFailure(wiring.failure);
  for (const std::string& notice : wiring.notices) SysopLog(notice);
  const PortWiring (&com)[4] = wiring.com;

  std::string error;
  HostClock clock;
  if (!clock.Configure(std::getenv("QUILLPOST_CLOCK"), error)) HostFailure(error);

  // The console is the sysop's: the controlling terminal only for a local run,
  // and never a terminal that carries a caller's line. A start that cannot go
  // on (no configuration file named) is a local run too, so the sysop who
  // typed it sees why; it ends before any caller is served.
  bool localRun = words.kind == "LOCAL" || words.localAlone || words.configName.empty();
  std::vector<std::string> lineValues;
  for (const PortWiring& c : com)
    if (c.wired) lineValues.push_back(c.value);
  ConsoleChoice console = ChooseConsole(std::getenv("QUILLPOST_CONSOLE"), localRun, lineValues);
  if (!console.notice.empty()) std::fprintf(stderr, "quillpost: %s\n", console.notice.c_str());
  InstallProcessSignals(console.kind == ConsoleChoice::ControllingTty && !localRun);
  door.consolePresent = console.kind != ConsoleChoice::None;
  // Every setting is checked before anything waits for a caller.
  std::unique_ptr<ToneSink> speaker;
  std::string notice;
  if (!MakeSpeaker(std::getenv("QUILLPOST_SPEAKER"), console.kind != ConsoleChoice::None,
                   clock.Rate(), speaker, error, notice)) {
    HostFailure(error);
  }
  if (!notice.empty()) SysopLog(notice);
  // A door without a console of its own lends the sysop one on demand.
  AttachSetting attach;
  attach.kind = AttachSetting::None;
  if (console.kind == ConsoleChoice::None) {
    if (!ParseAttachSetting(std::getenv("QUILLPOST_ATTACH"), attach, error)) HostFailure(error);
    if (attach.kind != AttachSetting::None && !ConsoleEnsureLocale()) attach.kind = AttachSetting::None;
  }
  // The local login reads the sysop's keys: without a console it would wait
  // for ever.
  if (words.kind == "LOCAL" && console.kind == ConsoleChoice::None) {
    HostFailure("a LOCAL run needs the sysop's console to log in at, and there is none (" +
                console.why + ")");
  }

  std::vector<LineEndpoint*> lines;
  for (int i = 0; i < 4; ++i) {
    if (!com[i].wired) continue;
    LineOpening opening;
    opening.announce = [&console](const std::string& text) { Announce(console, text); };
    opening.stopFd = HangupSignalDescriptor();
    gLines[i] = OpenLine(com[i].setting, opening, error);
    if (opening.hungUp) {
      // Hung up before a caller came: nothing was started, nothing is lost.
      EndLines();
      return 0;
    }
    if (!gLines[i]) HostFailure("QUILLPOST_COM" + std::to_string(i + 1) + "=" + com[i].value + ": " + error);
    int fd = com[i].setting.kind == LineSetting::Stdio ? STDOUT_FILENO
             : com[i].setting.kind == LineSetting::Fd  ? com[i].setting.fd
                                                       : -1;
    if (IsPtySlave(fd)) gLinePty[i] = fd;
    lines.push_back(gLines[i].get());
  }

  MachineConfig config;
  config.mode = MachineMode::Host;
  config.clock = &clock;
  config.exec = RunSysopShell;
  config.speaker = speaker.get();
  for (int i = 0; i < 4; ++i) {
    config.com[i] = gLines[i].get();
    config.comBase[i] = com[i].base;
    config.comIrq[i] = com[i].irq;
  }
  bool headless = console.kind == ConsoleChoice::None;
  // The end of the visit is told on the sysop's log once the sysop's
  // terminal is back. Only a visit (the door has named itself) has last
  // words for the caller.
  config.restoreTerminal = [headless] {
    EndLines(!door.programName.empty());
    AttachServerStop();
    ConsoleRestoreTerminal();
    if (headless) ReportStoppedStart();
    ReportVisitEnd();
  };
  MachineStart(config);
  HangupWatchStart(lines);
  if (!ConsoleStart(console, error)) {
    MachineStop();
    HostFailure(error);
  }
  // What the door is doing, as the toolkit publishes it for other threads.
  AttachServerStart(attach, [] {
    NodeActivitySnapshot now = ReadNodeActivity();
    return AttachNodeStatus{now.node, now.callerName, NodeActivityName(now.activity), now.boardName,
                            now.dropFilePath};
  });

  SetCommandTail(tail, firstArgument);
  DoorMain();
  EndProgram(0);
}
