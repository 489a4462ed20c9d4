// `quillpost --probe` started as boards start the door: each hand-off set up
// as a board leaves it, the report read where the probe sends it (the
// caller's pty or socket, or standard error when there is no caller), a key
// typed where there is a caller. Each report names what was set up; the drop
// file is byte for byte as the board wrote it, a pty is left in the mode it
// was found in, and the exit code is 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/door_process.h"

namespace {

// A DOOR.SYS of 52 lines as WWIV writes it on Linux (LF), port on line 1.
std::string DoorSys(const std::string& port) {
  std::string text = port + "\n38400\n8\n7\n38400\nY\nN\nY\nY\nJOHN Q PUBLIC\nSPRINGFIELD\n"
                     "555-0100\n555-0101\nSECRET\n20\n12\n01/01/27\n3600\n60\nGR\n24\nN\n1\n1\n"
                     "12/31/99\n12\nZ\n0\n0\n0\n9999\n";
  for (int n = 32; n <= 52; ++n) text += "\n";
  return text;
}

// "%d" is the inherited descriptor.
std::string Door32Sys() {
  return "2\r\n%d"
         "\r\n115200\r\nThe Quill Board v1\r\n12\r\nJane Caller\r\nJC\r\n20\r\n45\r\n1\r\n4\r\n";
}

enum class Handoff { CookedPty, SocketPair, NullStdin };

struct Case {
  const char* name;
  Handoff handoff;
  const char* dropName;
  std::string dropBytes;  // "%d" stands for the inherited descriptor
  std::vector<std::string> reported;  // in what the probe shows (caller or stderr)
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ProbeHandoff : public ::testing::TestWithParam<Case> {};

TEST_P(ProbeHandoff, ReportsWhatWasSetUpChangesNothingAndEndsWithZero) {
  const Case& c = GetParam();
  TempDir node("probe");
  Pty pty;
  DoorProcess door;
  DoorProcess::Start how;
  how.args = {"--probe", "door.cfg"};
  how.directory = node.path;
  int caller = -1, inherited = -1, slave = -1;
  termios cooked{};
  if (c.handoff == Handoff::CookedPty) {
    // As Synchronet's forkpty leaves it: cooked, echo, ISTRIP, CR to LF.
    pty.Modes(ISTRIP | ICRNL, 0, ICANON | ECHO);
    slave = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // to read its modes afterwards
    ASSERT_GE(slave, 0);
    ASSERT_EQ(tcgetattr(slave, &cooked), 0);
    how.terminal = pty.slavePath;
    caller = pty.master;
  } else if (c.handoff == Handoff::SocketPair) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    caller = pair[0];
    inherited = pair[1];
    how.inherited = {inherited};
  }
  auto filled = [inherited](std::string text) {
    if (std::size_t at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(inherited));
    return text;
  };
  const std::string drop = filled(c.dropBytes);
  node.Write(c.dropName, drop);
  node.Write("door.cfg", node.Path(c.dropName) + "\nThe Quill Board\nSam\nSysop\n");

  door.Begin(how, caller);
  if (inherited >= 0) close(inherited);
  if (caller >= 0) {
    ASSERT_TRUE(door.WaitFor("Press a key")) << "stderr: " << door.log << "\nseen: " << door.seen;
    door.Type("x");
  }
  EXPECT_EQ(door.WaitForExit(), 0) << door.log;
  if (c.handoff == Handoff::SocketPair) close(caller);

  // The caller's screen with its folded rows joined again.
  std::string report = caller < 0 ? door.log : door.seen;
  for (std::size_t at; (at = report.find("\r\n  ")) != std::string::npos;) report.replace(at, 4, " ");
  for (const std::string& expected : c.reported) {
    const std::string text = filled(expected);
    EXPECT_NE(report.find(text), std::string::npos) << "\"" << text << "\" in:\n" << report;
  }
  if (caller >= 0) {
    // The caller's screen: CR LF line ends, no row wider than 79 columns, one screen.
    const std::string& seen = door.seen;
    std::size_t rows = 0, start = 0;
    for (std::size_t at; (at = seen.find("\r\n", start)) != std::string::npos; start = at + 2, ++rows) {
      EXPECT_LE(at - start, 79u) << seen.substr(start, at - start);
    }
    EXPECT_LE(rows, 25u) << seen;
    for (std::size_t at = 0; (at = seen.find('\n', at)) != std::string::npos; ++at) {
      ASSERT_TRUE(at > 0 && seen[at - 1] == '\r') << "a bare LF: " << seen;
    }
  }
  // Standard error holds the same report, unless it is the caller's screen.
  EXPECT_NE(door.log.find("quillpost: drop file: kind"), std::string::npos) << door.log;
  EXPECT_EQ(node.Read(c.dropName), drop) << "the drop file is the board's, byte for byte";
  std::vector<std::string> names{c.dropName, "door.cfg"};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(node.Names(), names) << "no file made beside them";
  if (slave >= 0) {
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), cooked.c_lflag & (ICANON | ECHO)) << "the pty put back";
    EXPECT_EQ(after.c_iflag & (ISTRIP | ICRNL), cooked.c_iflag & (ISTRIP | ICRNL)) << "the pty put back";
    close(slave);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, ProbeHandoff,
    ::testing::Values(
        // Synchronet's Standard I/O with "Lowercase Filename": the pty as forkpty
        // leaves it, the name in lower case.
        Case{"CookedPtyLowerCaseDoorSys", Handoff::CookedPty, "door.sys", DoorSys("COM1:"),
             {"stdin: pty /dev/pts/", "cooked, echo, ISTRIP, CR->LF in", "the controlling terminal",
              "stdout: the same terminal as stdin", "stderr: a pipe", "door.sys", "kind DOORSYS (from its name)",
              "52 lines, line ends LF", "caller \"JOHN Q PUBLIC\", speed 38400, port COM1, 60 minutes left",
              "node 7 (the drop file's)", "line: COM1 = stdio", "the door would start"}},
        // Synchronet's Socket I/O: the caller on an inherited socket that line 2 names.
        Case{"SocketPairNamedByDoor32Sys", Handoff::SocketPair, "door32.sys", Door32Sys(),
             {"stdin: /dev/null", "Unix socket, peer unnamed (a socket pair)", "kind DOOR32",
              "comm type 2, handle %d", "Jane Caller", "node 4 (the drop file's)", "45 minutes left",
              "line: COM1 = fd:%d", "the door would start"}},
        // A DOOR.SYS under a name that says nothing: read as the PCBOARD.SYS
        // every such name is, the door's own stop and the word that mends it.
        Case{"UnnamedDoorSysStopsWithTheWordToGive", Handoff::CookedPty, "node1.drp", DoorSys("COM1:"),
             {"kind PCB14 (from its name)", "stops at: Could not read (", "offset 0 holds no flag",
              "fix: give the word DOORSYS after the configuration file"}},
        // A timed event or a bad set-up: nobody on standard input, a local mark.
        Case{"DevNullStdinLocalMark", Handoff::NullStdin, "DOOR.SYS", DoorSys("COM0:"),
             {"stdin: /dev/null", "port a local mark", "JOHN Q PUBLIC", "60 minutes left",
              "the local mark with no line: a local call", "nobody can reach this visit"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
