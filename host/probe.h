// `quillpost --probe [CONFIG] [WORD ...]`: run by the board exactly as the
// door would be, it tells the sysop what the board handed over and what the
// door would make of it, on the caller's screen and on standard error, and
// changes nothing: no drop file is written back, no request file, no control
// socket, no WAV file.
//
// Three steps. GatherProbeFacts looks at the process as the board left it
// (descriptors, signals, environment) and reads the configuration file and
// the drop file with the door's own readers, read-only; it then asks the
// door's own start-up code what it would do. ProbeReportLines turns the facts
// into short plain lines, a pure function. ProbeScreen lays them out for a
// telnet caller's terminal: at most 79 columns and one screen of 24 rows,
// CR LF line ends.
#pragma once

#include <string>
#include <vector>

struct DescriptorFacts {
  enum Kind { NotOpen, Pty, PtyMaster, Tty, Socket, Pipe, DevNull, File, Directory, Device, Other };
  int fd = -1;
  Kind kind = NotOpen;
  std::string path;        // the terminal's or file's name, where there is one
  int sameAs = -1;         // an earlier descriptor of the list on the same open file or terminal
  bool controlling = false;  // the process's controlling terminal
  // A terminal's modes.
  bool canonical = false, echo = false, istrip = false, isig = false;
  bool icrnl = false, inlcr = false, igncr = false, onlcr = false;
  int columns = 0, rows = 0;
  long speed = 0;          // bits per second as set (0 for B0)
  int dcd = -1;            // a serial port's carrier: 1 up, 0 down, -1 not known (a pty)
  bool clocal = false;
  // A socket.
  std::string family;      // "TCP", "TCP6", "Unix", or the family number
  bool stream = true;
  bool connected = false;
  bool listening = false;
  std::string peer;        // "127.0.0.1:40122", "[::1]:23", a Unix path; empty when unnamed
};

struct ProbeSignal {
  std::string name;   // "SIGHUP"
  bool ignored = false;
  bool handled = false;  // a handler (none survives exec; listed for completeness)
  bool blocked = false;
};

// One QUILLPOST_* variable: as set, and what the door reads it as (or why it
// refuses it).
struct ProbeSetting {
  std::string name;
  std::string value;
  std::string reading;
  bool refused = false;
};

struct ProbeFacts {
  std::vector<DescriptorFacts> descriptors;  // 0, 1, 2, then inherited sockets and terminals
  int otherDescriptors = 0;                  // inherited ones beyond 2 that are neither
  std::vector<ProbeSignal> signals;
  std::vector<std::string> boardEnvironment;  // "TERM=pc3", "SBBSNNUM=1", ...
  std::vector<ProbeSetting> settings;

  // The command line and the configuration file.
  std::vector<std::string> arguments;
  std::string configName;      // as typed
  std::string configProblem;   // why it cannot be read; empty when it was
  std::vector<std::string> configLines;  // its four lines when it was read

  // The drop file.
  std::string dropPath;        // as the first configuration line names it
  std::string kind;            // the kind the door settles on
  std::string kindFrom;        // "its name" or "the word DOORSYS"
  std::string otherCase;       // the file the door reads when the name is found in another case
  std::string dropProblem;     // why it cannot be read; empty when it was
  std::string lineEnds;        // "CR LF", "LF", "mixed: 12 CR LF, 3 LF", "binary"
  std::size_t dropLines = 0, dropBytes = 0;
  std::string callerName;
  long speed = 0;              // as the door reads it; 1 = a local call
  int comPort = 0;             // the port the file names
  std::string port;            // "COM1", "comm type 2, handle 5", "local mark"
  double minutesLeft = 0;

  // What the door would do.
  int node = 0;                // the node it goes by
  std::string nodeFrom;        // "given to the door", "the drop file's", "the door's own"
  std::vector<std::string> lines;    // each wired COM port and why; why none
  std::vector<std::string> notices;  // what the wiring tells the sysop's log
  std::string callerFd;        // where the probe itself reaches the caller: "stdio", "fd 5", ""
  std::string kindWord;        // the word the command line needs, empty when none
  std::string console;         // the console choice and why
  std::string controlSocket;   // where --attach would find the door, or why none
  std::string stop;            // the first thing that would stop the door; empty when none
  std::string fix;             // what to do about it
};

// Everything gathered for `quillpost --probe` with these arguments (those
// after --probe, as the door would be given them). Changes nothing.
ProbeFacts GatherProbeFacts(const std::vector<std::string>& arguments);

// The report as logical lines, each one fact and what the door makes of it.
std::vector<std::string> ProbeReportLines(const ProbeFacts& facts);

// One line of a descriptor, e.g. "fd 0: pty /dev/pts/3, cooked, echo, ISTRIP,
// CR->LF in, 80x24, the controlling terminal".
std::string DescriptorLine(const DescriptorFacts& d);

// The lines laid out for a caller's terminal: bytes outside printable ASCII
// shown as "?" (control bytes as ^X), lines folded at `columns`, cut to
// `rows` by leaving out rows in the middle (one row says how many, which the
// sysop's log holds), each ended with CR LF. The last row is `footer`.
std::string ProbeScreen(const std::vector<std::string>& lines, const std::string& footer, int columns = 79,
                        int rows = 24);

// `quillpost --probe ...`: gathers, reports on standard error and to the
// caller, waits for a key (at most 60 seconds) with the caller's terminal set
// raw and put back, and returns 0.
int ProbeCommand(const std::vector<std::string>& arguments);
