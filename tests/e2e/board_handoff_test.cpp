// The real binary started the ways today's boards start a native door, each
// with no QUILLPOST_ variable at all: the door must find its caller as the
// board left it. Each hand-off is a small script: the board's drop file and
// where it puts the caller, then a visit that reaches the menu, adds a
// request and quits, with the drop file written back once under the name it
// was found (a DOOR32.SYS is left as it is). A local mark with nobody on
// standard input stops within a second with the line that names the way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/door_process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Lines(const std::vector<std::string>& lines, const char* end) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + end;
  return bytes;
}

// DOOR.SYS as boards write it on Linux: 31 lines and 21 more of the board's.
std::string DoorSys(const std::string& line1, const char* end) {
  std::vector<std::string> l = {
      line1, "38400", "8", "1", "38400", "Y", "N", "Y", "Y", "JOHN Q PUBLIC", "SPRINGFIELD, IL",
      "217-555-0100", "217-555-0199", "", "30", "112", "03/14/95", "3600", "60", "GR", "25", "N",
      "1", "1", "12/31/99", "17", "Z", "4", "9", "120", "2048"};
  for (int n = 32; n <= 52; ++n) l.push_back("board line " + std::to_string(n));
  return Lines(l, end);
}

std::string Door32Sys(int commType, int handle) {
  return Lines({std::to_string(commType), std::to_string(handle), "38400", "The Quill Board 1.0", "12",
                "John Q Public", "JQP", "20", "45", "1", "3"},
               "\n");
}

// The caller's end of the line, and how the door got the other end.
struct Handoff {
  DoorProcess::Start how;
  int caller = -1;
  std::vector<int> close;  // the board's copies, closed once the door has them
};

struct Case {
  const char* board;
  const char* configured;  // the configuration's first line, under the node's directory
  const char* found;       // the file the board wrote there
  std::function<std::string(int descriptor)> bytes;
  // Puts the caller where this board does; pty or a socket pair's ends.
  std::function<void(Handoff&, Pty&, int socketEnd)> place;
  bool writtenBack;
  const char* stopLine;  // the start stops with this line ({path}: the drop file's)
  std::vector<std::string> words = {};
};

void OnThePty(Handoff& h, Pty& pty, int) {
  h.how.terminal = pty.slavePath;
  h.caller = pty.master;
}

void OnTheSocket(Handoff& h, Pty&, int socketEnd) { h.how.inherited = {socketEnd}; }

const Case kCases[] = {
    {"WWIV: a cooked pty with ISTRIP, a lower-case LF door.sys", "DOOR.SYS", "door.sys",
     [](int) { return DoorSys("COM1", "\n"); }, OnThePty, true, nullptr},
    {"Synchronet Standard I/O: DOOR.SYS COM1: on a pty", "DOOR.SYS", "DOOR.SYS",
     [](int) { return DoorSys("COM1:", "\n"); }, OnThePty, true, nullptr},
    {"WWIV exec mode none: door32.sys comm type 0, standard input no caller", "door32.sys",
     "door32.sys", [](int) { return Door32Sys(0, 12); }, [](Handoff&, Pty&, int) {}, false,
     "( {path} ) marks the call local, and with no line wired and no console nobody can reach it: start the "
     "door on the caller's pty or socket, or set QUILLPOST_COM1 (stdio, fd:N, tcp:HOST:PORT, a "
     "device)"},
    {"Maximus NG: Door.Sys COM<n>: naming its socket", "door.sys", "Door.Sys",
     [](int fd) { return DoorSys("COM" + std::to_string(fd) + ":", "\n"); }, OnTheSocket, true,
     nullptr},
    {"Synchronet Socket I/O: the socket named by DOOR32.SYS", "door32.sys", "door32.sys",
     [](int fd) { return Door32Sys(2, fd); }, OnTheSocket, false, nullptr},
    // The sysop's words for a card jumpered elsewhere: the virtual card sits there too.
    {"a card set to IRQ 5 at 2A0h", "DOOR.SYS", "DOOR.SYS", [](int) { return DoorSys("COM1:", "\r\n"); },
     OnThePty, true, nullptr, {"IRQ=5", "ADDR=&H2A0"}},
    {"an address no serial card can take", "DOOR.SYS", "DOOR.SYS",
     [](int) { return DoorSys("COM1:", "\r\n"); }, OnThePty, false,
     "IRQ=5 ADDR=&H20: 20h is no address a serial card can take (100h to 3F8h, outside the video "
     "adapters' 3B0h-3DFh)",
     {"IRQ=5", "ADDR=&H20"}},
};

class BoardHandoff : public ::testing::TestWithParam<int> {};

TEST_P(BoardHandoff, ReachesTheMenuAddsARequestAndQuits) {
  const Case& c = kCases[GetParam()];
  SCOPED_TRACE(c.board);
  TempDir node("handoff");
  Pty pty;
  // As those boards leave it: cooked, echo, CR to LF, the 8th bit stripped.
  pty.Modes(ICRNL | ISTRIP, OPOST | ONLCR, ECHO | ICANON | ISIG);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // A descriptor number above the ones a process starts with, as a board's is.
  int boardsEnd = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
  close(pair[1]);
  ASSERT_GE(boardsEnd, 10);

  const std::string board = c.bytes(boardsEnd);
  node.Write(c.found, board);
  node.Write("door.cfg", node.Path(c.configured) + "\nThe Quill Board\nSam\nSysop\n");
  const std::vector<std::string> before = node.Names();

  Handoff h;
  h.how.args = {"door.cfg"};
  h.how.args.insert(h.how.args.end(), c.words.begin(), c.words.end());
  h.how.directory = node.path;
  h.caller = pair[0];
  c.place(h, pty, boardsEnd);
  DirectoryWatch watch(node.path);
  DoorProcess door;
  const auto started = Clock::now();
  door.Begin(h.how, h.caller);
  close(boardsEnd);

  if (c.stopLine) {
    EXPECT_EQ(door.WaitForExit(), 1);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1)) << "stops at once";
    std::string line = c.stopLine;
    if (line.find("{path}") != std::string::npos) line.replace(line.find("{path}"), 6, node.Path(c.configured));
    EXPECT_EQ(door.log, "quillpost: " + line + "\n");
    EXPECT_EQ(node.Read(c.found), board);
    close(pair[0]);
    return;
  }
  ASSERT_TRUE(door.WaitFor("Command (A,V,M,P,Q): ")) << door.seen << "\nlog: " << door.log;
  door.Type("m\r");
  ASSERT_TRUE(door.WaitFor("Filename/Description (") && door.WaitFor("): ")) << door.seen;
  // Code page 437 e-acute: a board's ISTRIP left on would make it a control key.
  door.Type("QUILL\x82.ZIP\r");
  for (const char* next : {"Description (", "Description (", "Your name/alias"}) {
    ASSERT_TRUE(door.WaitFor(next)) << door.seen;
    door.Type("\r");
  }
  ASSERT_TRUE(door.WaitFor("Command (A,V,M,P,Q): ")) << door.seen;
  door.Type("q\r");
  EXPECT_EQ(door.WaitForExit(), 0) << door.log;
  close(pair[0]);

  const std::string request = node.Read("request.txt");
  EXPECT_NE(request.find("QUILL\x82.ZIP"), std::string::npos) << request;
  EXPECT_EQ(std::count(door.log.begin(), door.log.end(), '\n'), 1) << door.log;
  EXPECT_EQ(door.log.rfind("quillpost: visit ended: ", 0), 0u) << door.log;

  watch.Take();
  std::vector<std::string> after = node.Names();
  after.erase(std::remove(after.begin(), after.end(), "request.txt"), after.end());
  EXPECT_EQ(after, before) << "no drop file under another name";
  EXPECT_EQ(watch.RenamedOnto(c.found), c.writtenBack ? 1 : 0);
  EXPECT_EQ(watch.WrittenInPlace(c.found), 0);
  if (!c.writtenBack) {
    EXPECT_EQ(node.Read(c.found), board) << "left as the board wrote it";
  }
}

std::string CaseName(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"WwivPty",      "SynchronetPty", "WwivNoCaller", "MaximusDescriptor",
                                       "Door32Socket", "IrqAndAddr",    "AddrOnThePic"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(EveryBoard, BoardHandoff, ::testing::Range(0, static_cast<int>(std::size(kCases))),
                         CaseName);

}  // namespace
