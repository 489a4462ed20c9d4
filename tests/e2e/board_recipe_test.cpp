// The board guide's pty recipe, played as a board would play it: the board
// writes a lower-case door.sys with LF line ends (WWIV, Synchronet's native
// doors), starts the door with the caller's pty as its standard input and
// output, left cooked as those boards leave it (echo, CR to LF, the 8th bit
// stripped, LF to CR LF on output), and hands the caller over. The test types
// as the caller and checks what the caller saw, request.txt, the door.sys
// that comes back and the summary line on the door's standard error (which
// the board logs).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/door_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(30);  // generous: a loaded CI machine

std::vector<std::string> SplitLf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// door.sys as WWIV writes it on Linux: COM1 without a colon, 38400, 52 lines.
std::vector<std::string> BoardDoorSys() {
  std::vector<std::string> l = {
      "COM1", "38400", "8", "1", "38400", "Y", "N", "Y", "Y", "JOHN Q PUBLIC", "SPRINGFIELD, IL",
      "217-555-0100", "217-555-0199", "", "30", "112", "03/14/95", "3600", "60", "GR", "25", "N",
      "1", "1", "12/31/99", "17", "Z", "4", "9", "120", "2048"};
  for (int n = 32; n <= 52; ++n) l.push_back("board line " + std::to_string(n));
  return l;
}

class BoardOnAPty : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string board;
    for (const std::string& line : BoardDoorSys()) board += line + '\n';
    node.Write("door.sys", board);
    node.Write("door.cfg", node.Path("door.sys") + "\nThe Quill Board\nSam\nSysop\n");
  }

  // The board's part: a new pty in its default, cooked mode as the door's
  // controlling terminal, standard input and output; standard error to the
  // board's log; the command line of the guide's recipe.
  void StartDoor() {
    pty.Modes(ICRNL | ISTRIP, OPOST | ONLCR, ECHO | ICANON | ISIG);
    DoorProcess::Start how;
    how.args = {"door.cfg", "DOORSYS"};
    how.directory = node.path;
    how.env = {{"QUILLPOST_COM1", "stdio"}};
    how.terminal = pty.slavePath;
    door.Begin(how, pty.master);
  }

  // door.sys as the board finds it after the visit: LF line ends still, the
  // board's lines as written, the minutes left back on line 19.
  void ExpectDoorSysWrittenBack() {
    std::string back = node.Read("door.sys");
    EXPECT_EQ(back.find('\r'), std::string::npos) << "LF line ends kept";
    std::vector<std::string> lines = SplitLf(back);
    std::vector<std::string> board = BoardDoorSys();
    ASSERT_EQ(lines.size(), board.size());
    EXPECT_EQ(lines[0], "COM1") << "the board's port field as it wrote it";
    EXPECT_EQ(std::atoi(lines[1].c_str()), 38400) << lines[1];
    EXPECT_EQ(lines[9], "JOHN Q PUBLIC");
    int minutes = std::atoi(lines[18].c_str());
    EXPECT_GE(minutes, 58) << lines[18];
    EXPECT_LE(minutes, 60) << lines[18];
    for (std::size_t n = 31; n < board.size(); ++n) EXPECT_EQ(lines[n], board[n]) << "line " << n + 1;
  }

  TempDir node{"board"};
  Pty pty;
  DoorProcess door;
};

TEST_F(BoardOnAPty, ACallerLeavesARequestAndQuits) {
  StartDoor();
  ASSERT_TRUE(door.WaitFor("Command (A,V,M,P,Q): ")) << door.seen << "\nlog: " << door.log;
  door.Type("m\r");
  // The prompts' numbers have colours of their own.
  ASSERT_TRUE(door.WaitFor("Filename/Description (") && door.WaitFor("): ")) << door.seen;
  // An 8-bit character (code page 437 e-acute): the board's ISTRIP would
  // have made it a control character.
  door.Type("QUILL\x82.ZIP\r");
  ASSERT_TRUE(door.WaitFor("Description (") && door.WaitFor("): ")) << door.seen;
  door.Type("\r");
  ASSERT_TRUE(door.WaitFor("Description (") && door.WaitFor("): ")) << door.seen;
  door.Type("\r");
  ASSERT_TRUE(door.WaitFor("Your name/alias")) << door.seen;
  door.Type("\r");
  ASSERT_TRUE(door.WaitFor("Command (A,V,M,P,Q): ")) << door.seen;
  door.Type("q\r");
  EXPECT_EQ(door.WaitForExit(), 0) << door.log;

  // The pty was set raw for the visit: typed keys echoed once (by the door,
  // not also by the terminal), CR reached the door as CR, and the door's CR
  // LF went out unchanged.
  const std::string answer = "QUILL\x82.ZIP";
  std::size_t first = door.seen.find(answer);
  ASSERT_NE(first, std::string::npos) << door.seen;
  EXPECT_EQ(door.seen.find(answer, first + 1), std::string::npos) << "echoed twice: " << door.seen;
  EXPECT_EQ(door.seen.find("\r\r\n"), std::string::npos) << "LF turned into CR LF by the pty";
  // The console stayed off the caller's pty: no terminal set-up or screen
  // drawing of the sysop's went to the caller.
  EXPECT_EQ(door.seen.find("\x1b[?1049h"), std::string::npos) << "the sysop's screen on the caller's pty";

  EXPECT_NE(node.Read("request.txt").find(answer), std::string::npos);
  ExpectDoorSysWrittenBack();
  ASSERT_EQ(std::count(door.log.begin(), door.log.end(), '\n'), 1) << "one line in the board's door.log: " << door.log;
  EXPECT_EQ(door.log.rfind("quillpost: visit ended: JOHN Q PUBLIC on node 1, quit, ", 0), 0u) << door.log;
  EXPECT_NE(door.log.find(" used, drop file written back\n"), std::string::npos) << door.log;
}

// The two ways such boards hang up on a door (the kernel's SIGHUP, then EIO
// on every read and write, when the pty goes away).
class BoardHangsUp : public BoardOnAPty, public ::testing::WithParamInterface<bool> {};

TEST_P(BoardHangsUp, TheVisitEndsWithTheDropFileWrittenBack) {
  const bool closePty = GetParam();
  StartDoor();
  ASSERT_TRUE(door.WaitFor("Command (A,V,M,P,Q): ")) << door.seen << "\nlog: " << door.log;
  if (closePty) {
    pty.Close();
    door.caller = -1;
  } else {
    kill(door.pid, SIGHUP);
  }
  EXPECT_EQ(door.WaitForExit(), 0) << door.log;
  ExpectDoorSysWrittenBack();
  ASSERT_EQ(std::count(door.log.begin(), door.log.end(), '\n'), 1) << door.log;
  EXPECT_EQ(door.log.rfind("quillpost: visit ended: JOHN Q PUBLIC on node 1, ", 0), 0u) << door.log;
  const bool bySignal = door.log.find(", hang-up signal SIGHUP, ") != std::string::npos;
  const bool byCarrier = door.log.find(", carrier lost, ") != std::string::npos;
  EXPECT_TRUE(bySignal || (closePty && byCarrier)) << door.log;
  EXPECT_NE(door.log.find(" used, drop file written back\n"), std::string::npos) << door.log;
}

// ENiGMA½ sends one SIGHUP and leaves the pty open; WWIV and a closed
// connection take the pty away.
INSTANTIATE_TEST_SUITE_P(BothWays, BoardHangsUp, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ThePtyClosedUnderTheDoor" : "SighupAlone");
                         });

// WWIV stops reading the pty the moment the door's process ends. A board
// that reads slowly and stops at the exit still gets the whole farewell, and
// the door still ends within a second of the quit.
TEST_F(BoardOnAPty, TheFarewellReachesABoardThatStopsReadingAtTheDoorsExit) {
  StartDoor();
  ASSERT_TRUE(door.WaitFor("Command (A,V,M,P,Q): ")) << door.seen << "\nlog: " << door.log;
  const std::size_t menu = door.seen.size();
  door.Type("q\r");
  const auto quit = Clock::now();
  bool ended = false;
  while (!ended && Clock::now() < quit + kPatience) {
    int status = 0;
    ended = waitpid(door.pid, &status, WNOHANG) == door.pid;
    if (ended) {
      door.pid = -1;
      break;
    }
    // A small read every 10 ms, as a board busy elsewhere.
    pollfd p{pty.master, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      char buffer[16];
      ssize_t got = read(pty.master, buffer, sizeof buffer);
      if (got > 0) door.seen.append(buffer, static_cast<std::size_t>(got));
    }
    usleep(10000);
  }
  ASSERT_TRUE(ended);
  EXPECT_LT(Clock::now() - quit, std::chrono::seconds(1));
  std::size_t farewell = door.seen.find("Talk to you later ", menu);
  ASSERT_NE(farewell, std::string::npos) << door.seen.substr(menu);
  EXPECT_NE(door.seen.find("JOHN ", farewell), std::string::npos) << door.seen.substr(farewell);
  EXPECT_EQ(door.seen.compare(door.seen.size() - 3, 3, "!\r\n"), 0) << door.seen.substr(farewell);
}

}  // namespace
