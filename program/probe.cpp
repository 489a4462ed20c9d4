/*
 * Gathers what the board handed this process into one ProbeFacts, works out how the door's start
 * would fare with it, and turns the result into report lines and a caller's screen. ProbeCommand
 * drives the run: GatherProbeFacts calls the gatherers, the configuration and drop file readers,
 * Decide and ChooseCallerFallback, then ProbeReportLines and ProbeScreen format what they found.
 * Those steps fill the same facts object, and the drop file readers and the dry run also share the
 * global door state, so their order matters. Decide keeps the first obstacle it meets as the stop.
 * At the end the screen goes to the caller and a key is awaited.
 */
#include "program/probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "host/attach.h"
#include "host/clock.h"
#include "host/console.h"
#include "host/door32_line.h"
#include "host/line.h"
#include "host/speaker.h"
#include "host/sysop_log.h"
#include "program/wiring.h"
#include "machine/machine.h"
#include "machine/sysop_log.h"
#include "machine/trace.h"
#include "toolkit/startup/callinfo_bbs.h"
#include "toolkit/startup/door32_sys.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/door_sys.h"
#include "toolkit/startup/dorinfo.h"
#include "toolkit/startup/drop_file_io.h"
#include "toolkit/startup/node_activity.h"
#include "toolkit/startup/pcboard_sys.h"
#include "toolkit/startup/start_report.h"
#include "toolkit/startup/start_door.h"
#include "toolkit/terminal/music.h"

// POSIX leaves this declaration to the program. GatherEnvironment walks the array because getenv
// can look up a known name but cannot list names by prefix.
extern char** environ;

namespace {

// Inherited descriptors beyond 2 that get a line of their own; the rest are
// counted, so that a board leaking hundreds cannot fill the screen.
constexpr std::size_t kListedInherited = 6;
// How long the probe waits for the caller's key.
constexpr int kKeyWaitMs = 60 * 1000;

// Glue goes in front of a part once the text is no longer empty, so leading empty parts leave no
// glue behind: {"", "a"} with a blank gives "a", while {"a", "", "b"} gives two blanks between a
// and b.
std::string Joined(const std::vector<std::string>& parts, const std::string& glue) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : glue) + part;
  return text;
}

// ---------------------------------------------------------------------------
// Descriptors.

// What tells two descriptors apart: the device of a terminal, else the file.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
  bool terminal = false;
  // One terminal can be opened through device nodes whose file system and inode differ, so
  // terminals compare by rdev alone; anything else needs both dev and inode to match. A terminal
  // and a non-terminal are never equal.
  bool operator==(const Identity& o) const {
    return terminal == o.terminal && (terminal ? rdev == o.rdev : dev == o.dev && ino == o.ino);
  }
};

// The B constants are codes rather than portable numbers, hence the table. B0 yields 0, and a code
// missing from the table yields -1 instead of a made-up speed.
long BaudOf(speed_t speed) {
  static const std::pair<speed_t, long> kSpeeds[] = {
      {B0, 0},         {B50, 50},       {B75, 75},       {B110, 110},     {B134, 134},
      {B150, 150},     {B200, 200},     {B300, 300},     {B600, 600},     {B1200, 1200},
      {B1800, 1800},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},   {B19200, 19200},
      {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
  for (const auto& [code, baud] : kSpeeds) {
    if (code == speed) return baud;
  }
  return -1;
}

std::string LinkOf(int fd) {
  char target[512];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  // readlink does not end its result with a zero byte, so the string is built from the returned
  // length. A failed or empty read gives an empty string.
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string AddressText(const sockaddr_storage& address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  if (address.ss_family == AF_UNIX) {
    const auto& un = reinterpret_cast<const sockaddr_un&>(address);
    // The path's size comes from the length the kernel reported, since sun_path need not end in a
    // zero byte. An unnamed peer has a length that covers no path, so size is 0 and the result is
    // empty, which DescriptorLine words as a socket pair. An abstract name begins with a zero byte
    // and is shown with "@" in its place.
    std::size_t size = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(un.sun_path, strnlen(un.sun_path, size));
    if (path.empty() && size > 1) return "@" + std::string(un.sun_path + 1, size - 1);  // abstract
    return path;
  }
  return {};
}

void LookAtSocket(int fd, DescriptorFacts& d) {
  int domain = 0, type = 0, accepting = 0;
  socklen_t size = sizeof domain;
  // The results of these calls are not checked: the variables start at 0, so a query that fails
  // reads as family 0, not a stream, or not listening. size is set again before each call because
  // getsockopt writes to it.
  getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size);
  size = sizeof type;
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
  size = sizeof accepting;
  getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size);
  d.family = domain == AF_INET ? "TCP" : domain == AF_INET6 ? "TCP6" : domain == AF_UNIX ? "Unix" : "family " + std::to_string(domain);
  d.stream = type == SOCK_STREAM;
  d.listening = accepting != 0;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // A peer address exists only on a connected socket, so success here is what marks the descriptor
  // connected. A listening socket fails this call and keeps the default.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    d.connected = true;
    d.peer = AddressText(peer, length);
  }
}

void LookAtTerminal(int fd, const struct stat& st, DescriptorFacts& d) {
  unsigned major_ = major(st.st_rdev);
  // Unix98 pty slaves are majors 136-143; the multiplexer /dev/ptmx is 5:2.
  if (major_ >= 136 && major_ <= 143) {
    d.kind = DescriptorFacts::Pty;
  } else if (major_ == 5 && minor(st.st_rdev) == 2) {
    d.kind = DescriptorFacts::PtyMaster;
  } else {
    d.kind = DescriptorFacts::Tty;
  }
  char name[256];
  if (ttyname_r(fd, name, sizeof name) == 0) d.path = name;
  termios t{};
  // When the settings cannot be read, the mode fields keep the defaults of DescriptorFacts.
  if (tcgetattr(fd, &t) == 0) {
    d.canonical = t.c_lflag & ICANON;
    d.echo = t.c_lflag & ECHO;
    d.isig = t.c_lflag & ISIG;
    d.istrip = t.c_iflag & ISTRIP;
    d.icrnl = t.c_iflag & ICRNL;
    d.inlcr = t.c_iflag & INLCR;
    d.igncr = t.c_iflag & IGNCR;
    // ONLCR has no effect while OPOST is off, so both bits are needed before the report says that
    // LF goes out as CR LF.
    d.onlcr = (t.c_oflag & OPOST) && (t.c_oflag & ONLCR);
    d.speed = BaudOf(cfgetospeed(&t));
    d.clocal = t.c_cflag & CLOCAL;
  }
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0) {
    d.columns = ws.ws_col;
    d.rows = ws.ws_row;
  }
  int bits = 0;
  // Modem lines are asked for on a Tty only, as a pty has no carrier wire. If the request fails,
  // dcd keeps its default and DescriptorLine can tell up (1), down (0) and unknown apart.
  if (d.kind == DescriptorFacts::Tty && ioctl(fd, TIOCMGET, &bits) == 0) d.dcd = (bits & TIOCM_CAR) ? 1 : 0;
}

// Classifies one descriptor and fills identity for the duplicate check in GatherDescriptors. The
// descriptor is only queried: nothing is read from it and no setting is changed. If it is not
// open, d comes back with just its number set and identity is untouched.
DescriptorFacts LookAt(int fd, Identity& identity) {
  DescriptorFacts d;
  d.fd = fd;
  struct stat st {};
  if (fcntl(fd, F_GETFD) < 0 || fstat(fd, &st) != 0) return d;
  identity = {st.st_dev, st.st_ino, st.st_rdev, false};
  if (S_ISSOCK(st.st_mode)) {
    d.kind = DescriptorFacts::Socket;
    LookAtSocket(fd, d);
  } else if (S_ISCHR(st.st_mode) && isatty(fd)) {
    // Set before the details are read, because it switches the comparison in Identity from the
    // inode to the terminal's device.
    identity.terminal = true;
    LookAtTerminal(fd, st, d);
    // Only the controlling terminal has a session to tell.
    d.controlling = tcgetsid(fd) >= 0;
  } else if (S_ISCHR(st.st_mode)) {
    // Character device 1:3 is /dev/null on Linux. It gets its own kind so that the report can name
    // it whatever path it was opened by.
    bool null = major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
    d.kind = null ? DescriptorFacts::DevNull : DescriptorFacts::Device;
    d.path = LinkOf(fd);
  } else if (S_ISFIFO(st.st_mode)) {
    d.kind = DescriptorFacts::Pipe;
  } else if (S_ISREG(st.st_mode)) {
    d.kind = DescriptorFacts::File;
    d.path = LinkOf(fd);
  } else if (S_ISDIR(st.st_mode)) {
    d.kind = DescriptorFacts::Directory;
    d.path = LinkOf(fd);
  } else {
    d.kind = DescriptorFacts::Other;
  }
  return d;
}

// The kinds a caller could be on. It decides which inherited descriptors get a row of their own,
// and whether standard input and output can serve as the fallback way to the caller.
bool IsLineKind(DescriptorFacts::Kind kind) {
  return kind == DescriptorFacts::Socket || kind == DescriptorFacts::Pty || kind == DescriptorFacts::Tty ||
         kind == DescriptorFacts::PtyMaster;
}

void GatherDescriptors(ProbeFacts& facts) {
  // The three standard numbers go in first whether open or not, so facts.descriptors[0] to [2] are
  // stdin, stdout and stderr. ChooseCallerFallback relies on those positions.
  std::vector<int> numbers = {0, 1, 2};
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      long fd = std::strtol(entry->d_name, &end, 10);
      // Skips "." and "..", which are not numbers, the standard three already listed, the
      // descriptor of this directory scan itself, and numbers above 1048576.
      if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own || fd > 1 << 20) continue;
      numbers.push_back(static_cast<int>(fd));
    }
    // Closed before any LookAt call. opendir takes the lowest free number, so with standard input
    // closed the scan itself may sit on 0 and would be reported as the board's.
    closedir(dir);
  }
  // Sorting starts after the three fixed entries. Ascending order makes the report repeatable and
  // decides which inherited lines fall within the limit.
  std::sort(numbers.begin() + 3, numbers.end());
  std::vector<Identity> seen;
  std::size_t listedInherited = 0;
  for (int fd : numbers) {
    Identity identity;
    DescriptorFacts d = LookAt(fd, identity);
    if (fd > 2) {
      // Counts a descriptor instead of listing it when it is no line, or when the limit is used
      // up: with eight inherited sockets, six get rows and two add to the count. The early
      // continue skips both push_back calls below, which keeps seen and facts.descriptors in step.
      if (!IsLineKind(d.kind) || listedInherited == kListedInherited) {
        ++facts.otherDescriptors;
        continue;
      }
      ++listedInherited;
    }
    if (d.kind != DescriptorFacts::NotOpen) {
      for (std::size_t i = 0; i < seen.size(); ++i) {
        // Index i means the same descriptor in both vectors. Closed entries are passed over
        // because their identity was never filled in. The first match wins, so with one terminal
        // on 0, 1 and 2 both later ones point at 0 rather than at each other.
        if (facts.descriptors[i].kind != DescriptorFacts::NotOpen && seen[i] == identity) {
          d.sameAs = facts.descriptors[i].fd;
          break;
        }
      }
    }
    seen.push_back(identity);
    facts.descriptors.push_back(d);
  }
}

// ---------------------------------------------------------------------------
// Signals, environment and settings.

void GatherSignals(ProbeFacts& facts) {
  sigset_t blocked;
  sigemptyset(&blocked);
  // With a null set, sigprocmask changes nothing and just returns the current mask, whatever the
  // first argument says.
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  for (auto [sig, name] : {std::pair{SIGHUP, "SIGHUP"}, {SIGTERM, "SIGTERM"}, {SIGPIPE, "SIGPIPE"},
                           {SIGINT, "SIGINT"}}) {
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    ProbeSignal s;
    s.name = name;
    // sa_handler shares storage with sa_sigaction, so it means something only when SA_SIGINFO is
    // clear. The flag is tested first here and in the line below.
    s.ignored = !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN;
    s.handled = (sa.sa_flags & SA_SIGINFO) || (sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL);
    s.blocked = sigismember(&blocked, sig) == 1;
    facts.signals.push_back(s);
  }
  // The rest of the mask and the ignored ones, by name.
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sig == SIGHUP || sig == SIGTERM || sig == SIGPIPE || sig == SIGINT || sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    // The C library keeps some numbers below SIGRTMIN for its own threads and refuses to query
    // them, so a failure here is passed over.
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    ProbeSignal s;
    const char* abbrev = sigabbrev_np(sig);
    s.name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
    s.ignored = !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN;
    s.blocked = sigismember(&blocked, sig) == 1;
    // The four signals above are recorded whatever their state, while these go in only when
    // something unusual was inherited, which keeps the report short.
    if (s.ignored || s.blocked) facts.signals.push_back(s);
  }
}

// Variables boards set that name the board, the node or the caller's
// terminal.
constexpr const char* kBoardVariables[] = {"TERM", "SBBSNNUM", "SBBSNODE", "SBBSCTRL", "PCBNODE",
                                           "COLUMNS", "LINES", "XDG_RUNTIME_DIR"};

std::string LineReading(const LineSetting& s) {
  std::string text;
  switch (s.kind) {
    case LineSetting::Stdio:
      text = "standard input and output";
      break;
    case LineSetting::Fd:
      text = "descriptor " + std::to_string(s.fd);
      break;
    case LineSetting::Tcp:
      text = "a door server at " + s.host + ":" + s.port;
      break;
    case LineSetting::Listen:
      text = "one caller connecting to port " + s.port;
      break;
    case LineSetting::Device:
      text = "the device " + s.path;
      break;
  }
  text += s.telnet ? ", telnet" : ", raw";
  if (s.utf8) text += ", UTF-8";
  return text;
}

// Reads one setting with the same parser the program uses, so that probe and door agree on what is
// valid. A rejected value ends with refused set and the parser's message as its reading; Decide
// later turns that flag into a stop.
ProbeSetting ReadSetting(const std::string& name, const std::string& value) {
  ProbeSetting s{name, value, "", false};
  std::string error;
  bool ok = true;
  // The prefix is 13 characters, so a length of 14 leaves room for exactly one digit, at index 13.
  // QUILLPOST_COM5 or QUILLPOST_COM12 therefore drops through to the last branch as a name the
  // door does not read.
  if (name.size() == 14 && name.rfind("QUILLPOST_COM", 0) == 0 && name[13] >= '1' && name[13] <= '4') {
    LineSetting line;
    ok = ParseLineSetting(value, line, error);
    if (ok) s.reading = LineReading(line);
  } else if (name == "QUILLPOST_LOG") {
    // Opened (or refused) by ProbeCommand, as the program opens it first.
    s.reading = "the sysop's log: " + (value.empty() ? std::string("stderr") : value);
  } else if (name == "QUILLPOST_NODE") {
    int node = 0;
    ok = GivenNodeNumber(value.c_str(), {}, node, error);
    if (ok) s.reading = node > 0 ? "node " + std::to_string(node) : "the drop file's node";
  } else if (name == "QUILLPOST_CONSOLE") {
    ok = CheckConsoleSetting(value.c_str(), error);
    if (ok) s.reading = value.empty() ? "auto" : value;
  } else if (name == "QUILLPOST_ATTACH") {
    AttachSetting attach;
    ok = ParseAttachSetting(value.c_str(), attach, error);
    if (ok) s.reading = attach.kind == AttachSetting::None ? "no control socket"
                        : attach.kind == AttachSetting::Path ? "the control socket " + attach.path
                                                             : "auto";
  } else if (name == "QUILLPOST_SPEAKER") {
    // Opening the setting would create its WAV file or take the sound
    // device; only a value that is none of the forms is asked about.
    if (value.rfind("wav:", 0) == 0 && value.size() > 4) {
      s.reading = "a WAV file at " + value.substr(4) + " (not made by the probe)";
    } else if (value == "none" || value == "bell" || value == "audio" || value.empty()) {
      s.reading = value.empty() ? "the default" : value;
    } else {
      // Reached by a value that is none of the forms above, "wav:" without a path included. The
      // speaker pointer is local, so whatever comes back is released at the end of the block.
      std::unique_ptr<ToneSink> speaker;
      std::string notice;
      ok = MakeSpeaker(value.c_str(), false, 1.0, speaker, error, notice);
    }
  } else if (name == "QUILLPOST_MUSIC") {
    MusicFraming framing;
    ok = ParseMusicSetting(value.c_str(), framing, error);
    if (ok) s.reading = value.empty() ? "ansi" : value;
  } else if (name == "QUILLPOST_TRACE") {
    ok = CheckTraceSetting(value.c_str(), error);
    if (ok) s.reading = "traced on standard error";
  } else if (name == "QUILLPOST_CLOCK") {
    double seconds = 0, rate = 1;
    ok = value.empty() || ParseClockSetting(value, seconds, rate, error);
    if (ok) s.reading = value.empty() ? "the host's clock" : "a clock of its own";
  } else {
    s.reading = "not a setting the door reads";
  }
  if (!ok) {
    s.refused = true;
    s.reading = error;
  }
  return s;
}

void GatherEnvironment(ProbeFacts& facts) {
  for (const char* name : kBoardVariables) {
    if (const char* value = std::getenv(name)) facts.boardEnvironment.push_back(std::string(name) + "=" + value);
  }
  std::vector<std::pair<std::string, std::string>> settings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("QUILLPOST_", 0) != 0) continue;
    // Splitting at the first "=" keeps later ones in the value: in "QUILLPOST_COM1=fd:3" eq is 14,
    // so the name is characters 0 to 13 and the value starts at 15.
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    settings.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // The environment has no useful order; sorted by name, the report reads the same from run to
  // run.
  std::sort(settings.begin(), settings.end());
  for (const auto& [name, value] : settings) facts.settings.push_back(ReadSetting(name, value));
}

// ---------------------------------------------------------------------------
// The configuration and the drop file.

std::string LineEnds(const std::string& bytes, std::size_t& count) {
  // SplitDropLines keeps each line's own ending, which is what allows them to be counted. A last
  // line without an ending adds to count but to neither tally, so a CR LF file that stops mid-line
  // is still "CR LF". Three CR LF lines and one LF line give "mixed: 3 CR LF, 1 LF".
  DropLines lines = SplitDropLines(bytes);
  count = lines.size();
  std::size_t lf = 0, crlf = 0;
  for (const DropLine& line : lines) {
    lf += line.end == "\n";
    crlf += line.end == "\r\n";
  }
  if (lf && crlf) return "mixed: " + std::to_string(crlf) + " CR LF, " + std::to_string(lf) + " LF";
  if (crlf) return "CR LF";
  if (lf) return "LF";
  return "none";
}

// Ties a kind word to the format's name, used in messages, and to the loader that reads it.
struct Reader {
  const char* kind;
  const char* format;
  DropFileLoader load;
};
// A new drop file kind needs a row here, or ReadDropFile returns without reading the caller from
// it. Both PCBoard 12 words share a loader. LOCAL has no row because it reads no file.
constexpr Reader kReaders[] = {
    {"PCB14", "PCBOARD.SYS", LoadPcboardSys14}, {"PCB121", "PCBOARD.SYS (PCBoard 12)", LoadPcboardSys12},
    {"PCB122", "PCBOARD.SYS (PCBoard 12)", LoadPcboardSys12}, {"DOORSYS", "DOOR.SYS", LoadDoorSys},
    {"WILDCAT", "CALLINFO.BBS", LoadCallinfoBbs}, {"RBBS", "DORINFO", LoadDorinfo},
    {"DOOR32", "DOOR32.SYS", LoadDoor32Sys}};

const Reader* ReaderOf(const std::string& kind) {
  for (const Reader& r : kReaders) {
    if (kind == r.kind) return &r;
  }
  return nullptr;
}

// Returns true only with four lines in facts.configLines and configProblem empty. Each false
// return sets configProblem first. ReadDropFile and ProbeReportLines index the lines on the
// strength of this, so a new way out has to keep the pairing.
bool ReadConfigurationLines(const CommandTailWords& words, ProbeFacts& facts) {
  facts.configName = words.configName;
  if (words.configName.empty()) {
    facts.configProblem = "no configuration file given";
    return false;
  }
  if (words.localAlone) {
    facts.configProblem = "LOCAL alone: the configuration file must come first";
    return false;
  }
  std::string path = DropFileName(words.configName);
  if (!FileExists(path)) {
    facts.configProblem = "( " + words.configName + " ) not found";
    return false;
  }
  std::string bytes, why;
  if (!ReadDropFileBytes(path, bytes, why)) {
    facts.configProblem = "( " + words.configName + " ) cannot be read: " + why;
    return false;
  }
  for (const DropLine& line : SplitDropLines(bytes)) {
    // Lines after the fourth are ignored, so a longer file is accepted.
    if (facts.configLines.size() == 4) break;
    facts.configLines.push_back(line.text);
  }
  if (facts.configLines.size() < 4) {
    facts.configProblem = "( " + words.configName + " ) has only " + std::to_string(facts.configLines.size()) +
                          " of its 4 lines";
    return false;
  }
  return true;
}

// The kind word that reads a file the settled kind cannot: the first text
// kind whose reader takes it.
std::string KindThatReads(const std::string& bytes, const std::string& settled) {
  for (const char* kind : {"DOORSYS", "WILDCAT", "DOOR32", "RBBS"}) {
    if (settled == kind) continue;
    // Each try begins from a clean state, so fields set by a reader that then gave up cannot pass
    // for the next one's. The global door is left as the last try made it, so the caller must not
    // take facts from it afterwards.
    ResetDoorState();
    door.dropFileType = kind;
    std::string why;
    if (ReaderOf(kind)->load(bytes, why)) return kind;
  }
  return {};
}

// Needs the four configuration lines, so GatherProbeFacts calls it only after
// ReadConfigurationLines returned true. On success it copies the caller's details out of the
// global door, and leaves door filled for Decide to take the node from.
void ReadDropFile(const CommandTailWords& words, ProbeFacts& facts) {
  // The path and kind the door settles on: the file found as DOS would find
  // it, another case included.
  facts.kind = SettledDropFileKind(words, facts.dropPath);
  facts.kindFrom = words.kind.empty() ? "its name" : "the word " + words.kind;
  if (facts.kind == "LOCAL") return;
  const std::string configured = ConfiguredDropFilePath(facts.configLines[0]);
  // The settled path differs from the configured one when the file was found under another
  // spelling. That is recorded because the report says this other file is read and written back.
  if (facts.dropPath != configured) facts.otherCase = facts.dropPath;
  if (!FileExists(facts.dropPath)) {
    // ProbeReportLines compares against this exact text to pick its wording, so the two must
    // change together.
    facts.dropProblem = "not found";
    return;
  }
  std::string bytes;
  if (!ReadDropFileBytes(facts.dropPath, bytes, facts.dropProblem)) return;
  facts.dropBytes = bytes.size();
  // Both PCBoard kinds and the older variants begin with "PCB" and are fixed records, for which a
  // count of lines would mean nothing. dropLines is filled by LineEnds through its reference
  // parameter.
  facts.lineEnds = facts.kind.rfind("PCB", 0) == 0 ? "a binary record" : LineEnds(bytes, facts.dropLines);

  const Reader* reader = ReaderOf(facts.kind);
  if (!reader) return;
  ResetDoorState();
  door.dropFileType = facts.kind;
  std::string why;
  if (!reader->load(bytes, why)) {
    facts.dropProblem = std::string("cannot be read as a ") + reader->format + ": " + why;
    // Runs after the failure message is composed, since trying the other readers overwrites the
    // door state. The word found, if there is one, becomes the suggested fix.
    facts.kindWord = KindThatReads(bytes, facts.kind);
    return;
  }
  facts.callerName = door.callerName;
  facts.speed = door.baudRate;
  facts.comPort = static_cast<int>(door.comPort);
  facts.minutesLeft = door.minutesAllowed;
  if (facts.kind == "DOOR32") {
    Door32Handoff handoff;
    // DOOR32.SYS names a line by comm type and handle instead of a COM number, so these are parsed
    // separately from what the loader puts in door.
    ParseDoor32Handoff(bytes, handoff);
    facts.port = "comm type " + std::to_string(handoff.commType) + ", handle " + handoff.handleText;
  } else {
    // A speed of 1 is the mark of a local caller rather than a real rate, and is treated that way
    // in Decide and in the report as well.
    facts.port = door.baudRate == 1 ? "a local mark" : "COM" + std::to_string(facts.comPort);
  }
}

// ---------------------------------------------------------------------------
// What the door would do: its own start-up steps, in the order it takes
// them, each asked without acting on the answer.

// A line that is always there and takes every byte, for the start-up's dry
// run: the real lines are not opened, so nothing reaches the caller and
// nothing is read from them.
class StandInLine : public HostLine {
 public:
  bool ReceiveReady() override { return false; }
  uint8_t ReceiveByte() override { return 0; }
  // Being ready at every moment keeps the start-up from waiting on a full transmitter, and the
  // byte is then dropped.
  bool TransmitReady() override { return true; }
  void TransmitByte(uint8_t) override {}
  // Carrier, CTS and DSR stay up so that the start-up sees a caller on the line and does not take
  // it for a hang-up.
  ModemLines Modem() override { return {.dcd = true, .cts = true, .dsr = true, .ri = false}; }
  void ControlChanged(bool, bool) override {}
  void FormatChanged(uint16_t, uint8_t) override {}
};

struct DryRun {
  bool started = false;
  std::vector<std::string> stopLines;  // what the start said before it stopped
};

// The door's own start-up (StartDoor: the configuration, the drop file's
// reader, the caller's port) run on a virtual PC wired as the program would
// wire it, with stand-in lines, the program's end turned into an exception.
// The readers only read; the write-back belongs to the close, which never
// runs here. A LOCAL start would wait for the sysop's login, so it is not run.
DryRun DryRunStart(const std::vector<std::string>& arguments, const Wiring& wiring, bool consolePresent) {
  DryRun run;
  // Declared ahead of the machine because config holds pointers to these objects; they have to
  // live until MachineStop has run.
  StandInLine lines[4];
  MachineConfig config;
  config.mode = MachineMode::Manual;
  // Without this the door's own program end would finish the probe too. With it, an end inside
  // StartDoor arrives below as ProgramEnded.
  config.endThrows = true;
  for (int i = 0; i < 4; ++i) {
    if (!wiring.com[i].wired) continue;
    config.com[i] = &lines[i];
    config.comBase[i] = wiring.com[i].base;
    config.comIrq[i] = wiring.com[i].irq;
  }
  MachineStart(config);
  // Clears what ReadDropFile or KindThatReads left in door, so StartDoor begins without it.
  // consolePresent is set after the reset, which therefore cannot undo it.
  ResetDoorState();
  door.consolePresent = consolePresent;
  SetCommandTail(Joined(arguments, " "), arguments.empty() ? "" : arguments[0]);
  try {
    StartDoor();
    run.started = true;
  } catch (const ProgramEnded&) {
    // Collected while the virtual PC is still up. On success the door's state is deliberately left
    // alone on return: Decide reads door.baudRate and door.comPort from it.
    run.stopLines = StartReportLines();
  }
  MachineStop();
  return run;
}

// Gives null when the variable is not in the environment. The pointer leads into facts.settings,
// so it holds only until that vector changes.
const ProbeSetting* SettingNamed(const ProbeFacts& facts, const std::string& name) {
  for (const ProbeSetting& s : facts.settings) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%Xh", value);
  return text;
}

// What to do about a start the door stopped, from what the probe found.
std::string FixFor(const ProbeFacts& facts, const std::string& stop) {
  // Goes from the most basic cause to the least: a bad configuration explains a failed drop file,
  // and a wrong kind explains the message that follows from it.
  if (!facts.configProblem.empty()) return "give the configuration file's full path as the first word of the command";
  if (!facts.kindWord.empty()) return "give the word " + facts.kindWord + " after the configuration file";
  // These prefixes match the start of the door's own wording, so they must follow any change to
  // those messages. The blank after "Error -2" keeps a longer number such as -20 from matching.
  if (stop.rfind("Could not find", 0) == 0) {
    return "make line 1 of the configuration the drop file the board writes, with its folder";
  }
  if (stop.rfind("Error -2 ", 0) == 0) return "add the word LOCKED:38400 after the configuration file";
  if (stop.rfind("Error -9 ", 0) == 0) {
    return "wire the port: the caller on standard input and output, or QUILLPOST_COMn";
  }
  return "the line above says what the door needs";
}

void Decide(const CommandTailWords& words, ProbeFacts& facts) {
  // Keeps the first stop and ignores later ones. The checks below therefore have to stay in the
  // order in which main makes them, or the report would name an obstacle the door never gets to.
  auto stop = [&facts](const std::string& what, const std::string& fix) {
    if (!facts.stop.empty()) return;
    facts.stop = what;
    facts.fix = fix;
  };
  auto refused = [&](const char* name) {
    const ProbeSetting* s = SettingNamed(facts, name);
    if (s && s->refused) stop(s->reading, std::string("set ") + name + " to a value the door reads, or unset it");
  };
  for (const char* name : {"QUILLPOST_LOG", "QUILLPOST_TRACE", "QUILLPOST_CONSOLE", "QUILLPOST_MUSIC",
                           "QUILLPOST_NODE"}) {
    refused(name);
  }

  // The node the door goes by.
  int given = 0;
  std::string error;
  // Drops the configuration name, so that a name made of digits is not taken for a node. The min
  // keeps the range valid when there are no arguments at all, where it is simply empty.
  std::vector<std::string> after(facts.arguments.begin() + std::min<std::size_t>(1, facts.arguments.size()),
                                 facts.arguments.end());
  if (GivenNodeNumber(std::getenv("QUILLPOST_NODE"), after, given, error)) SetGivenNodeNumber(given);
  // Read before the dry run, which resets the door state that ReadDropFile filled.
  facts.node = BoardNodeNumber();
  facts.nodeFrom = given > 0 ? "given to the door" : door.boardNode > 0 ? "the drop file's" : "the door's own";

  // The serial cards, wired as the program wires them.
  const Wiring wiring = WireMachine(StartWiringRequest(words));
  facts.notices = wiring.notices;
  if (!wiring.failure.empty()) {
    stop(wiring.failure, "hand the door the caller's line, or set QUILLPOST_COM1 (stdio, fd:N, ...)");
  }
  std::vector<std::string> wired;
  for (int n = 1; n <= 4; ++n) {
    const PortWiring& port = wiring.com[n - 1];
    if (!port.wired) continue;
    // Collected for ChooseConsole, which must know which terminals already carry a caller.
    wired.push_back(port.value);
    facts.lines.push_back("COM" + std::to_string(n) + " = " + port.value + " at " + Hex(port.base) + " IRQ " +
                          std::to_string(port.irq) + (port.reason.empty() ? "" : ": " + port.reason));
  }
  if (wired.empty()) facts.lines.push_back("none wired: " + wiring.com[0].reason);
  refused("QUILLPOST_CLOCK");

  // The same rule as in main: a start with no configuration name counts as local so that the sysop
  // who typed it sees the reason.
  bool localRun = words.kind == "LOCAL" || words.localAlone || words.configName.empty();
  ConsoleChoice console = ChooseConsole(std::getenv("QUILLPOST_CONSOLE"), localRun, wired);
  facts.console = console.kind == ConsoleChoice::None ? "none (" + console.why + ")" : console.why;
  refused("QUILLPOST_SPEAKER");

  // The control socket of a door without a console.
  AttachSetting attach;
  if (console.kind != ConsoleChoice::None) {
    facts.controlSocket = "none: the door has its console";
  } else if (!ParseAttachSetting(std::getenv("QUILLPOST_ATTACH"), attach, error)) {
    facts.controlSocket = "none: " + error;
    stop(error, "set QUILLPOST_ATTACH to auto, none or a socket path");
  } else if (attach.kind == AttachSetting::None) {
    facts.controlSocket = "none (QUILLPOST_ATTACH=none)";
  } else if (attach.kind == AttachSetting::Path) {
    facts.controlSocket = attach.path;
  } else {
    std::string dir = NodeSocketDirectory(false, error);
    std::string name = NodeSocketName(facts.node, BoardPlace(facts.dropPath));
    // When there is no directory to name, the report falls back to the socket's name alone instead
    // of a path beginning with a slash.
    facts.controlSocket = dir.empty() ? name + " in the user's runtime directory" : dir + "/" + name;
  }
  if (words.kind == "LOCAL" && console.kind == ConsoleChoice::None) {
    stop("a LOCAL run needs the sysop's console to log in at, and there is none (" + console.why + ")",
         "run LOCAL at a terminal, or set QUILLPOST_CONSOLE to one");
  }
  // Each line opened as the program opens it: descriptors must be there.
  for (int n = 1; n <= 4; ++n) {
    const PortWiring& port = wiring.com[n - 1];
    if (!port.wired) continue;
    const std::string name = "QUILLPOST_COM" + std::to_string(n) + "=" + port.value + ": ";
    if (port.setting.kind == LineSetting::Stdio &&
        (ProbeDescriptor(0) == DescriptorKind::NotOpen || ProbeDescriptor(1) == DescriptorKind::NotOpen)) {
      stop(name + "standard input or output is not open", "let the board start the door on the caller's line");
    }
    DescriptorKind kind = port.setting.kind == LineSetting::Fd ? ProbeDescriptor(port.setting.fd) : DescriptorKind::Terminal;
    if (kind != DescriptorKind::ConnectedSocket && kind != DescriptorKind::Terminal) {
      stop(name + "descriptor " + std::to_string(port.setting.fd) + " " + DescribeDescriptor(kind) +
               ", not a connected socket or a terminal",
           "name the descriptor the board leaves the caller on");
    }
  }

  // The door's own start-up, run dry: the configuration, the drop file's
  // reader and the caller's port, each stop as the door words it.
  int port = 0;
  // A LOCAL start that gets past its checks waits for the sysop's login:
  // that one is not run.
  if (!(words.kind == "LOCAL" && facts.configProblem.empty())) {
    // A LOCAL start with a bad configuration does come here, because it stops before it reaches
    // the login and its message is wanted.
    DryRun run = DryRunStart(facts.arguments, wiring, console.kind != ConsoleChoice::None);
    if (run.started) {
      // 0 stands for no port, which is what a local mark still in place after the start means.
      // Otherwise this is the port StartDoor settled on, which can differ from the drop file's: a
      // file naming COM2 with only COM1 wired ends with port 1 against comPort 2, and the report
      // says so.
      port = door.baudRate == 1 ? 0 : static_cast<int>(door.comPort);
      if (facts.speed == 1) {
        facts.lines.push_back(port ? "the local mark: the caller is served on COM" + std::to_string(port)
                                   : "the local mark with no line: a local call");
      } else if (port != facts.comPort) {
        facts.lines.push_back("the drop file's COM" + std::to_string(facts.comPort) +
                              " has no line: the caller is served on COM" + std::to_string(port));
      }
    } else {
      const std::string said = Joined(run.stopLines, "\n");
      stop(said.empty() ? "the start ended without a word" : said, FixFor(facts, said));
    }
  }
  // Where the probe reaches the caller: the door's port, else the first
  // wired line it can write to (a door that would stop has no port).
  if (port < 1 || port > 4 || !wiring.com[port - 1].wired) {
    port = 0;
    // Counting down leaves the lowest wired port in the variable: with COM1 and COM3 wired it
    // becomes 3, then 1. With none wired it stays 0.
    for (int n = 4; n >= 1; --n) {
      if (wiring.com[n - 1].wired) port = n;
    }
  }
  if (port >= 1) {
    const LineSetting& line = wiring.com[port - 1].setting;
    // "stdio" and "fd N" are the two forms ProbeCommand takes apart again. For a server, a
    // listening port or a device callerFd stays empty, as the probe does not open those lines.
    if (line.kind == LineSetting::Stdio) facts.callerFd = "stdio";
    if (line.kind == LineSetting::Fd) facts.callerFd = "fd " + std::to_string(line.fd);
  }
}

// Where the probe reaches the caller when no wired line is one it can use
// (none, a door server, a device): standard input and output that are a
// terminal or a socket.
void ChooseCallerFallback(ProbeFacts& facts) {
  // A line chosen by Decide has precedence. Both directions must be lines, since the probe writes
  // the screen and then reads a key.
  if (!facts.callerFd.empty() || facts.descriptors.size() < 2) return;
  if (IsLineKind(facts.descriptors[0].kind) && IsLineKind(facts.descriptors[1].kind)) facts.callerFd = "stdio";
}

// ---------------------------------------------------------------------------
// The report.


std::string SignalLine(const std::vector<ProbeSignal>& signals) {
  std::vector<std::string> parts;
  for (const ProbeSignal& s : signals) {
    // A signal that is both blocked and ignored reads "blocked and ignored"; one that is neither
    // is left out, and with none left the usual sentence takes the place of the list.
    std::string what;
    if (s.blocked) what = "blocked";
    if (s.ignored) what += std::string(what.empty() ? "" : " and ") + "ignored";
    if (what.empty()) continue;
    if (s.name == "SIGHUP" || s.name == "SIGTERM") {
      what += " (the door takes it back)";
    } else if (s.name == "SIGPIPE") {
      what += " (as the door wants it)";
    }
    parts.push_back(s.name + " " + what);
  }
  return "signals: " + (parts.empty() ? "SIGHUP, SIGTERM, SIGPIPE as usual" : Joined(parts, "; "));
}

std::string Minutes(double minutes) {
  char text[32];
  // Rounds to a whole number, so 59.6 minutes are shown as 60.
  std::snprintf(text, sizeof text, "%.0f", minutes);
  return text;
}

}  // namespace

std::string DescriptorLine(const DescriptorFacts& d) {
  static const char* const kStreams[] = {"stdin", "stdout", "stderr"};
  std::string text = d.fd >= 0 && d.fd <= 2 ? std::string(kStreams[d.fd]) : "fd " + std::to_string(d.fd);
  text += ": ";
  // Comes before the switch so that a repeated descriptor takes a short row pointing to the
  // earlier one instead of listing the same terminal modes again.
  if (d.sameAs >= 0 && d.kind != DescriptorFacts::NotOpen) {
    std::string what = d.kind == DescriptorFacts::Pty || d.kind == DescriptorFacts::Tty ? "terminal" : "file";
    return text + "the same " + what + " as " + (d.sameAs <= 2 ? kStreams[d.sameAs] : "fd " + std::to_string(d.sameAs));
  }
  switch (d.kind) {
    case DescriptorFacts::NotOpen:
      return text + "not open";
    case DescriptorFacts::Pty:
    case DescriptorFacts::Tty: {
      std::vector<std::string> parts;
      parts.push_back((d.kind == DescriptorFacts::Pty ? "pty " : "tty ") + d.path);
      parts.push_back(d.canonical ? "cooked" : "raw");
      if (d.echo) parts.push_back("echo");
      if (d.istrip) parts.push_back("ISTRIP");
      if (d.icrnl) parts.push_back("CR->LF in");
      if (d.inlcr) parts.push_back("LF->CR in");
      if (d.igncr) parts.push_back("CR dropped");
      if (d.onlcr) parts.push_back("LF->CR LF out");
      if (d.kind == DescriptorFacts::Tty) {
        parts.push_back(std::to_string(d.speed) + " bps");
        // CLOCAL is tested first because with it set the terminal driver ignores carrier, and the
        // state of DCD would tell nothing.
        parts.push_back(d.clocal ? "clocal (DCD not watched)" : d.dcd == 1 ? "DCD up" : d.dcd == 0 ? "DCD down" : "DCD unknown");
      } else {
        parts.push_back(std::to_string(d.columns) + "x" + std::to_string(d.rows));
      }
      if (d.controlling) parts.push_back("the controlling terminal");
      return text + Joined(parts, ", ");
    }
    case DescriptorFacts::PtyMaster:
      return text + "the master side of a pty (the board's own)";
    case DescriptorFacts::Socket: {
      std::string s = d.family + (d.stream ? " socket" : " datagram socket");
      if (d.listening) return text + "a listening " + s + ", no caller";
      if (!d.connected) return text + s + ", not connected";
      return text + s + ", peer " + (d.peer.empty() ? "unnamed (a socket pair)" : d.peer);
    }
    case DescriptorFacts::Pipe:
      return text + "a pipe";
    case DescriptorFacts::DevNull:
      return text + "/dev/null";
    case DescriptorFacts::File:
      return text + "the file " + d.path;
    case DescriptorFacts::Directory:
      return text + "the directory " + d.path;
    case DescriptorFacts::Device:
      return text + "the device " + d.path;
    case DescriptorFacts::Other:
      return text + "something else";
  }
  return text;
}

// Formats the facts without looking anything up again, so ProbeCommand can correct them
// beforehand, as it does for a refused log.
std::vector<std::string> ProbeReportLines(const ProbeFacts& f) {
  std::vector<std::string> out;
  out.push_back("Quillpost probe: what the board handed over (nothing is changed)");
  for (const DescriptorFacts& d : f.descriptors) out.push_back(DescriptorLine(d));
  if (f.otherDescriptors > 0) {
    out.push_back("and " + std::to_string(f.otherDescriptors) + " more inherited descriptors (files, pipes, ...)");
  }
  out.push_back(SignalLine(f.signals));
  if (!f.boardEnvironment.empty()) out.push_back("environment: " + Joined(f.boardEnvironment, " "));
  for (const ProbeSetting& s : f.settings) {
    out.push_back(s.name + "=" + s.value + ": " + (s.refused ? "refused: " : "") + s.reading);
  }
  if (!f.configProblem.empty()) {
    out.push_back("configuration: " + f.configProblem);
  } else {
    // The four indexes below hold because an empty configProblem means that four lines were read.
    out.push_back("configuration " + DropFileName(f.configName) + ": drop file " + f.configLines[0]);
    out.push_back("  board \"" + f.configLines[1] + "\", sysop \"" + f.configLines[2] + " " + f.configLines[3] + "\"");
    std::string drop = "drop file: kind " + f.kind + " (from " + f.kindFrom + ")";
    if (f.kind == "LOCAL") {
      drop += ", none read";
    } else if (f.dropProblem == "not found") {
      // A file that could not be read has 0 bytes and a problem, so no size is printed. An empty
      // file that raised no problem still gets "0 bytes", and a file its reader rejected shows its
      // size here and the reason on a row below.
      drop += ", not found";
    } else if (f.dropBytes > 0 || f.dropProblem.empty()) {
      drop += ", " + std::to_string(f.dropBytes) + " bytes, " +
              (f.lineEnds == "a binary record" ? f.lineEnds
                                                : std::to_string(f.dropLines) + " lines, line ends " + f.lineEnds);
    }
    out.push_back(drop);
    if (!f.otherCase.empty()) out.push_back("  found in another case: " + f.otherCase + " (read and written back)");
    if (!f.dropProblem.empty() && f.dropProblem != "not found") out.push_back("  " + f.dropProblem);
    if (f.dropProblem.empty() && f.kind != "LOCAL") {
      out.push_back("caller \"" + f.callerName + "\", speed " + (f.speed == 1 ? "local" : std::to_string(f.speed)) +
                    ", port " + f.port + ", " + Minutes(f.minutesLeft) + " minutes left");
    }
  }
  out.push_back("node " + std::to_string(f.node) + " (" + f.nodeFrom + ")");
  for (const std::string& line : f.lines) out.push_back("line: " + line);
  for (const std::string& notice : f.notices) out.push_back("notice: " + notice);
  if (!f.kindWord.empty()) {
    out.push_back("kind word: give " + f.kindWord);
  } else {
    out.push_back("kind word: " + (f.kindFrom == "its name" ? std::string("none needed") : f.kindFrom + " is given"));
  }
  out.push_back("console: " + f.console);
  out.push_back("control socket: " + f.controlSocket);
  if (f.stop.empty()) {
    out.push_back("the door would start: nothing found that stops it");
  } else {
    // The door's own lines, one report line each.
    std::size_t start = 0;
    // Splits the joined stop text back into rows. start is 0 for the first row alone, which gives
    // "a\nb" as "stops at: a" and then "  b"; the row after the last newline is added behind the
    // loop.
    for (std::size_t end; (end = f.stop.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back((start == 0 ? "stops at: " : "  ") + f.stop.substr(start, end - start));
    }
    out.push_back((start == 0 ? "stops at: " : "  ") + f.stop.substr(start));
    out.push_back("fix: " + f.fix);
  }
  return out;
}

namespace {

// Control bytes as ^X, so that no text from outside moves the caller's
// terminal.
std::string CaretControls(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += '^';
      // Adding "@" (0x40) maps a control byte to its letter: ESC, 0x1B, becomes 0x5B and shows as
      // "^[". Delete lies outside that range and is written "^?".
      out += static_cast<char>(c == 0x7F ? '?' : c + '@');
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string ProbeScreen(const std::vector<std::string>& lines, const std::string& footer, int columns, int rows) {
  std::vector<std::string> screen;
  // A floor of 20 columns keeps the widths below positive even when a tiny or zero size is passed.
  const std::size_t width = static_cast<std::size_t>(std::max(columns, 20));
  for (const std::string& line : lines) {
    std::string text;
    // Every byte from 0x80 up becomes one question mark, so a two-byte UTF-8 letter shows as two.
    // In return one byte is one column, which the folding counts on.
    for (unsigned char c : CaretControls(line)) text += c >= 0x80 ? '?' : static_cast<char>(c);
    // Folded at a blank where there is one, the rest indented.
    bool first = true;
    while (!text.empty()) {
      // Later rows are indented by two, so they get two columns less: at 80 columns the first
      // piece holds up to 80 and the rest up to 78.
      std::size_t room = first ? width : width - 2;
      std::string piece = text;
      if (text.size() > room) {
        // The search may find a blank at index room itself, which still gives a piece of exactly
        // room characters. Without a usable blank the text is cut hard at room; a cut at 0 would
        // remove nothing and the loop would never end.
        std::size_t cut = text.rfind(' ', room);
        if (cut == std::string::npos || cut == 0) cut = room;
        piece = text.substr(0, cut);
        text.erase(0, cut);
        text.erase(0, text.find_first_not_of(' '));
      } else {
        text.clear();
      }
      screen.push_back((first ? "" : "  ") + piece);
      first = false;
    }
  }
  const std::size_t room = static_cast<std::size_t>(std::max(rows - 1, 1));
  if (screen.size() > room && room >= 3) {
    // The middle goes: the first rows say what the board handed over, the
    // last what the door would do about it.
    const std::size_t kept = room - 1, head = kept / 2, tail = kept - head;
    // With 24 rows room is 23 and kept 22, split 11 and 11. A screen of 40 rows loses 18 from the
    // middle, and the note brings the total back to 23, leaving the last row for the footer.
    const std::size_t dropped = screen.size() - kept;
    std::vector<std::string> cut(screen.begin(), screen.begin() + static_cast<std::ptrdiff_t>(head));
    cut.push_back("(" + std::to_string(dropped) + " more rows: see the sysop's log)");
    cut.insert(cut.end(), screen.end() - static_cast<std::ptrdiff_t>(tail), screen.end());
    screen = std::move(cut);
  }
  std::string out;
  for (const std::string& row : screen) out += row + "\r\n";
  // The footer has no line end, since one on the bottom row would scroll the top of the report
  // away.
  return out + footer.substr(0, width);
}

ProbeFacts GatherProbeFacts(const std::vector<std::string>& arguments) {
  ProbeFacts facts;
  facts.arguments = arguments;
  // Descriptors are looked at before the other steps, which open files of their own. The settings
  // must be gathered before Decide, which looks up refusals there, and the fallback comes last
  // because it acts only when Decide found no way to the caller.
  GatherDescriptors(facts);
  GatherSignals(facts);
  GatherEnvironment(facts);
  std::string tail = Joined(arguments, " ");
  CommandTailWords words = ParseCommandTail(tail, arguments.empty() ? "" : arguments[0]);
  if (ReadConfigurationLines(words, facts)) ReadDropFile(words, facts);
  Decide(words, facts);
  ChooseCallerFallback(facts);
  return facts;
}

// ---------------------------------------------------------------------------
// Reaching the caller.

namespace {

// Globals because a signal handler takes no arguments of ours. -1 means no terminal was changed,
// and then PutTerminalBack does nothing.
int gTermFd = -1;
termios gSavedTermios{};

void PutTerminalBack() {
  // TCSADRAIN lets what was already written go out before the modes change back.
  if (gTermFd >= 0) tcsetattr(gTermFd, TCSADRAIN, &gSavedTermios);
}

void OnEndSignal(int) {
  PutTerminalBack();
  // Ends at once with code 0, skipping exit handlers and stdio, which must not run inside a signal
  // handler. tcsetattr and _exit are both on the POSIX list of calls allowed there.
  _exit(0);
}

// Carries on after short writes and interrupted calls until all bytes are out. On a non-blocking
// descriptor it waits up to 5 seconds each time for room; a timeout or another error returns
// false, possibly with part of the text already sent.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool SameFile(int a, int b) {
  struct stat sa {}, sb {};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  // As in Identity, character devices compare by device number, so two openings of one terminal
  // through different nodes count as the same.
  if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

int ProbeCommand(const std::vector<std::string>& arguments) {
  // The facts first, so that the log's own descriptor (syslog's socket) is
  // not taken for one the board left open. The program opens its log before
  // anything else, so a log it refuses is the first stop.
  ProbeFacts facts = GatherProbeFacts(arguments);
  const char* logSetting = std::getenv("QUILLPOST_LOG");
  std::string logError;
  const bool logOpened = OpenSysopLog(logSetting, logError);
  if (!logOpened) {
    for (ProbeSetting& s : facts.settings) {
      if (s.name != "QUILLPOST_LOG") continue;
      s.refused = true;
      s.reading = logError;
    }
    // Overwrites the stop Decide chose, as the log is opened ahead of everything it checked. This
    // has to precede ProbeReportLines, which also prints the setting's corrected reading.
    facts.stop = logError;
    facts.fix = "set QUILLPOST_LOG to stderr, syslog, file:PATH or none";
  }
  std::vector<std::string> lines = ProbeReportLines(facts);

  int in = -1, out = -1;
  if (facts.callerFd == "stdio") {
    in = 0;
    out = 1;
  } else if (facts.callerFd.rfind("fd ", 0) == 0) {
    in = out = std::atoi(facts.callerFd.c_str() + 3);
  }
  // The same report on the sysop's log, unless that is standard error and
  // the caller already reads it there.
  const bool logOnStderr = !logOpened || !logSetting || !*logSetting || std::strcmp(logSetting, "stderr") == 0;
  if (out < 0 || !logOnStderr || !SameFile(2, out)) {
    for (const std::string& line : lines) SysopLog(line);
  }
  // No descriptor leads to the caller, so the log has the only copy of the report and there is no
  // key to wait for.
  if (out < 0) return 0;

  // A caller who hangs up then makes write fail, and WriteAll returns false, instead of the signal
  // killing the probe before the terminal is put back.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnEndSignal;
  sigemptyset(&sa.sa_mask);
  // Installed before the terminal is touched, so a hang-up during the wait still restores it.
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
  // A terminal set raw for the key, and put back after it.
  if (isatty(in) && tcgetattr(in, &gSavedTermios) == 0) {
    termios raw = gSavedTermios;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ISTRIP | ICRNL | INLCR | IGNCR | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // A single byte is enough to end the wait, with no timer between bytes; line mode would hold
    // the key back until Enter.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Set after gSavedTermios is filled and before the modes change. A signal on either side of
    // this line thus finds nothing to restore or a complete copy to restore from.
    gTermFd = in;
    tcsetattr(in, TCSADRAIN, &raw);
  }
  std::string screen = ProbeScreen(lines, "Press a key (the probe ends by itself in 60 s).");
  if (WriteAll(out, "\r\n" + screen)) {
    pollfd p{in, POLLIN, 0};
    // A wait that runs out, or a hang-up with nothing to read, skips the read and ends the same
    // way as a key.
    if (poll(&p, 1, kKeyWaitMs) > 0 && (p.revents & POLLIN)) {
      char key[64];
      // Takes up to 64 bytes so that a key which sends several, such as an arrow key, does not
      // leave its tail for the board to read as input. What was pressed makes no difference.
      [[maybe_unused]] ssize_t n = read(in, key, sizeof key);
    }
    WriteAll(out, "\r\n");
  }
  PutTerminalBack();
  gTermFd = -1;
  return 0;
}
