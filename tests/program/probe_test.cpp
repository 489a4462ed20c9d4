// The probe's report: one line a descriptor, the signals the board left, and
// the screen a telnet caller's terminal shows (79 columns, 24 rows, CR LF).
#include "program/probe.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Facts are filled in by hand and the wording made from them is checked, so no test here needs a
// real terminal or socket. One descriptor's facts go through DescriptorLine, a whole set through
// ProbeReportLines, and ready lines plus a footer through ProbeScreen, which folds them for the
// caller. Pty and Plain supply starting facts that a test then alters, while Joined and Rows bring
// the results into a form that is easy to compare.
DescriptorFacts Pty(int fd) {
  DescriptorFacts d;
  d.fd = fd;
  d.kind = DescriptorFacts::Pty;
  d.path = "/dev/pts/7";
  d.columns = 80;
  d.rows = 24;
  return d;
}

TEST(ProbeDescriptorLine, SaysWhatTheDoorMustKnow) {
  struct Case {
    const char* why;
    DescriptorFacts d;
    const char* line;
  };
  DescriptorFacts cooked = Pty(0);
  cooked.canonical = cooked.echo = cooked.istrip = cooked.icrnl = cooked.onlcr = true;
  cooked.controlling = true;
  DescriptorFacts raw = Pty(1);
  DescriptorFacts serial;
  serial.fd = 0;
  serial.kind = DescriptorFacts::Tty;
  serial.path = "/dev/ttyS0";
  serial.speed = 38400;
  serial.dcd = 0;
  // The copy keeps dcd at 0, so the expected line proves that clocal replaces the carrier's state
  // instead of being added after it.
  DescriptorFacts clocal = serial;
  clocal.clocal = true;
  DescriptorFacts tcp;
  tcp.fd = 5;
  tcp.kind = DescriptorFacts::Socket;
  tcp.family = "TCP";
  tcp.connected = true;
  tcp.peer = "127.0.0.1:40122";
  // connected stays true from the copy; the empty peer is what must turn into "peer unnamed (a
  // socket pair)".
  DescriptorFacts pair = tcp;
  pair.family = "Unix";
  pair.peer = "";
  // The peer address is still set from the copy, yet the expected line leaves it out: a listening
  // socket is reported without one.
  DescriptorFacts listening = tcp;
  listening.connected = false;
  listening.listening = true;
  DescriptorFacts same = Pty(1);
  // This is a descriptor number, printed by its name stdin; path, mode and size are then left out
  // of the line.
  same.sameAs = 0;
  DescriptorFacts closed;
  closed.fd = 2;
  DescriptorFacts null;
  null.fd = 0;
  null.kind = DescriptorFacts::DevNull;
  const Case cases[] = {
      {"Synchronet's forkpty: every mode a door must undo",
       cooked,
       "stdin: pty /dev/pts/7, cooked, echo, ISTRIP, CR->LF in, LF->CR LF out, 80x24, the controlling terminal"},
      {"a pty already raw", raw, "stdout: pty /dev/pts/7, raw, 80x24"},
      {"a serial port's carrier is the caller", serial, "stdin: tty /dev/ttyS0, raw, 38400 bps, DCD down"},
      {"clocal: a modem's hang-up goes unseen", clocal, "stdin: tty /dev/ttyS0, raw, 38400 bps, clocal (DCD not watched)"},
      {"a caller's TCP socket", tcp, "fd 5: TCP socket, peer 127.0.0.1:40122"},
      {"a board's relay on a socket pair", pair, "fd 5: Unix socket, peer unnamed (a socket pair)"},
      {"a listening socket has no caller", listening, "fd 5: a listening TCP socket, no caller"},
      {"stdout on the pty of stdin", same, "stdout: the same terminal as stdin"},
      {"a closed standard error", closed, "stderr: not open"},
      {"nobody on standard input", null, "stdin: /dev/null"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescriptorLine(c.d), c.line) << c.why;
}

ProbeFacts Plain() {
  ProbeFacts f;
  f.configProblem = "no configuration file given";
  f.lines = {"none wired"};
  f.console = "none";
  f.controlSocket = "none";
  return f;
}

// Tests search this text for a phrase, so they need not know at which line of the report it
// stands.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(ProbeReport, SignalsTheBoardLeftAndWhatTheyDo) {
  ProbeFacts f = Plain();
  EXPECT_NE(Joined(ProbeReportLines(f)).find("signals: SIGHUP, SIGTERM, SIGPIPE as usual"), std::string::npos);
  // The first flag makes a signal ignored and the last makes it blocked. Being ignored reads
  // differently by signal: SIGTERM is taken back, SIGPIPE is left as wanted.
  f.signals = {{"SIGHUP", false, false, true}, {"SIGTERM", true, false, false}, {"SIGPIPE", true, false, false}};
  std::string text = Joined(ProbeReportLines(f));
  EXPECT_NE(text.find("SIGHUP blocked (the door takes it back)"), std::string::npos) << text;
  EXPECT_NE(text.find("SIGTERM ignored (the door takes it back)"), std::string::npos) << text;
  EXPECT_NE(text.find("SIGPIPE ignored (as the door wants it)"), std::string::npos) << text;
}

TEST(ProbeReport, EndsWithTheFirstStopAndItsFixOrSaysTheDoorWouldStart) {
  ProbeFacts f = Plain();
  // The door's own two lines, each a line of the report.
  f.stop = "Error -9 opening comm port\nCOM2 has no line: set QUILLPOST_COM2";
  f.fix = "wire the port";
  std::vector<std::string> lines = ProbeReportLines(f);
  // This must be an ASSERT: with fewer lines, the unsigned size() - 3 below would wrap round and
  // index far outside the vector.
  ASSERT_GE(lines.size(), 3u);
  // Counted from the end, since the facts before the verdict may grow: two lines from the stop,
  // then one for the fix.
  EXPECT_EQ(lines[lines.size() - 3], "stops at: Error -9 opening comm port");
  EXPECT_EQ(lines[lines.size() - 2], "  COM2 has no line: set QUILLPOST_COM2");
  EXPECT_EQ(lines.back(), "fix: wire the port");
  // fix stays set here, so an empty stop alone must bring the good verdict.
  f.stop.clear();
  EXPECT_EQ(ProbeReportLines(f).back(), "the door would start: nothing found that stops it");
}

// Only the pair CR LF ends a row. What follows the last pair is always added, so an empty footer
// still counts as a row.
std::vector<std::string> Rows(const std::string& screen) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  for (std::size_t at; (at = screen.find("\r\n", start)) != std::string::npos; start = at + 2) {
    rows.push_back(screen.substr(start, at - start));
  }
  rows.push_back(screen.substr(start));  // the footer, without a line end
  return rows;
}

TEST(ProbeScreen, FoldsAtBlanksShowsOnlyPrintableAsciiAndKeepsToOneScreen) {
  // The text before the x's is 34 characters with its blank, and 34 + 60 passes 79, so the row
  // breaks at that blank and drops it. The second row is 2 + 60 + 15 = 77 and fits.
  std::string longLine = "configuration door.cfg: drop file " + std::string(60, 'x') + " and more words";
  std::vector<std::string> rows = Rows(ProbeScreen({longLine, "caller \"J\x1b[2J\xc3\xa9\""}, "Press a key"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "configuration door.cfg: drop file");
  EXPECT_EQ(rows[1], "  " + std::string(60, 'x') + " and more words");
  EXPECT_EQ(rows[2], "caller \"J^[[2J??\"") << "no escape reaches the caller's terminal";
  EXPECT_EQ(rows[3], "Press a key");

  // A board leaking many sockets: the screen holds 24 rows whatever comes,
  // and keeps its first and last rows (the verdict).
  std::vector<std::string> many(40, "fd 9: Unix socket, peer unnamed (a socket pair)");
  many.front() = "first";
  many.back() = "fix: the last word";
  rows = Rows(ProbeScreen(many, "Press a key"));
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_EQ(rows[0], "first");
  // The footer takes one of the 24 rows and this notice another, leaving 22 for text: 11 from the
  // start and 11 from the end, so 40 - 22 = 18 are left out.
  EXPECT_EQ(rows[11], "(18 more rows: see the sysop's log)");
  EXPECT_EQ(rows[22], "fix: the last word");
  EXPECT_EQ(rows[23], "Press a key");
  for (const std::string& row : rows) EXPECT_LE(row.size(), 79u) << row;

  // A word longer than a row is cut where the row ends.
  rows = Rows(ProbeScreen({std::string(100, 'y')}, ""));
  // Two rows of y's, 79 and then the remaining 21 behind the indent, and the empty footer.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], std::string(79, 'y'));
  EXPECT_EQ(rows[1], "  " + std::string(21, 'y'));
}

}  // namespace
