// The board guide's pty recipe, played as a board would play it: the board
// writes a lower-case door.sys with LF line ends (WWIV, Synchronet's native
// doors), starts the door with the caller's pty as its standard input and
// output, left cooked as those boards leave it (echo, CR to LF, the 8th bit
// stripped, LF to CR LF on output), and hands the caller over. The test types
// as the caller and checks what the caller saw, request.txt, the door.sys
// that comes back and the summary line on the door's standard error (which
// the board logs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/door_env.h"
#include "tests/support/files.h"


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
    char pattern[] = "/tmp/quillpost-board-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    node = pattern;
    std::ofstream dropFile(node + "/door.sys", std::ios::binary);
    for (const std::string& line : BoardDoorSys()) dropFile << line << '\n';
    dropFile.close();
    std::ofstream(node + "/door.cfg") << node << "/door.sys\nThe Quill Board\nSam\nSysop\n";
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
    if (errors >= 0) close(errors);
    std::error_code ignored;
    std::filesystem::remove_all(node, ignored);
  }

  // The board's part: a new pty in its default, cooked mode as the door's
  // controlling terminal, standard input and output; standard error to the
  // board's log; the command line of the guide's recipe.
  void StartDoor() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    int log[2];
    ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
    std::vector<std::string> env = DoorEnvironment({"QUILLPOST_COM1=stdio"});
    pid = fork();
    if (pid == 0) {
      setsid();
      int tty = open(slave.c_str(), O_RDWR);  // the session's controlling terminal
      if (tty < 0) _exit(126);
      termios t;
      tcgetattr(tty, &t);
      t.c_iflag |= ICRNL | ISTRIP;
      t.c_oflag |= OPOST | ONLCR;
      t.c_lflag |= ECHO | ICANON | ISIG;
      tcsetattr(tty, TCSANOW, &t);
      dup2(tty, 0);
      dup2(tty, 1);
      dup2(log[1], 2);
      if (tty > 2) close(tty);
      if (chdir(node.c_str()) != 0) _exit(126);
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      const char* argv[] = {QUILLPOST_BINARY, "door.cfg", "DOORSYS", nullptr};
      execve(QUILLPOST_BINARY, const_cast<char**>(argv), envp.data());
      _exit(127);
    }
    close(log[1]);
    errors = log[0];
  }

  // Reads what the door sent the caller until the text shows.
  bool WaitFor(const std::string& text) {
    auto until = Clock::now() + kPatience;
    while (seen.find(text, from) == std::string::npos && Clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t at = seen.find(text, from);
    if (at == std::string::npos) return false;
    from = at + text.size();
    return true;
  }

  // Types as the caller: each key sent on its own, as a person types.
  void Type(const std::string& keys) {
    for (char c : keys) {
      ASSERT_EQ(write(master, &c, 1), 1);
      usleep(2000);
    }
  }

  // The door's exit status (-1: it did not end in time); its log read meanwhile.
  int WaitForExit() {
    auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        ReadLog();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (master >= 0) {
        char buffer[4096];
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && read(master, buffer, sizeof buffer) <= 0) {
          close(master);
          master = -1;
        }
      } else {
        usleep(20000);
      }
    }
    return -1;
  }

  void ReadLog() {
    char buffer[4096];
    ssize_t got;
    while ((got = read(errors, buffer, sizeof buffer)) > 0) log.append(buffer, static_cast<std::size_t>(got));
  }

  // door.sys as the board finds it after the visit: LF line ends still, the
  // board's lines as written, the minutes left back on line 19.
  void ExpectDoorSysWrittenBack() {
    std::string back = ReadFile(node + "/door.sys");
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

  std::string node;
  pid_t pid = -1;
  int master = -1, errors = -1;
  std::string seen, log;
  std::size_t from = 0;  // where the next WaitFor looks from
};

TEST_F(BoardOnAPty, ACallerLeavesARequestAndQuits) {
  StartDoor();
  ASSERT_TRUE(WaitFor("Command (A,V,M,P,Q): ")) << seen << "\nlog: " << log;
  Type("m\r");
  // The prompts' numbers have colours of their own.
  ASSERT_TRUE(WaitFor("Filename/Description (") && WaitFor("): ")) << seen;
  // An 8-bit character (code page 437 e-acute): the board's ISTRIP would
  // have made it a control character.
  Type("QUILL\x82.ZIP\r");
  ASSERT_TRUE(WaitFor("Description (") && WaitFor("): ")) << seen;
  Type("\r");
  ASSERT_TRUE(WaitFor("Description (") && WaitFor("): ")) << seen;
  Type("\r");
  ASSERT_TRUE(WaitFor("Your name/alias")) << seen;
  Type("\r");
  ASSERT_TRUE(WaitFor("Command (A,V,M,P,Q): ")) << seen;
  Type("q\r");
  EXPECT_EQ(WaitForExit(), 0) << log;

  // The pty was set raw for the visit: typed keys echoed once (by the door,
  // not also by the terminal), CR reached the door as CR, and the door's CR
  // LF went out unchanged.
  const std::string answer = "QUILL\x82.ZIP";
  std::size_t first = seen.find(answer);
  ASSERT_NE(first, std::string::npos) << seen;
  EXPECT_EQ(seen.find(answer, first + 1), std::string::npos) << "echoed twice: " << seen;
  EXPECT_EQ(seen.find("\r\r\n"), std::string::npos) << "LF turned into CR LF by the pty";
  // The console stayed off the caller's pty: no terminal set-up or screen
  // drawing of the sysop's went to the caller.
  EXPECT_EQ(seen.find("\x1b[?1049h"), std::string::npos) << "the sysop's screen on the caller's pty";

  EXPECT_NE(ReadFile(node + "/request.txt").find(answer), std::string::npos);
  ExpectDoorSysWrittenBack();
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line in the board's log: " << log;
  EXPECT_EQ(log.rfind("quillpost: visit ended: JOHN Q PUBLIC on node 1, quit, ", 0), 0u) << log;
  EXPECT_NE(log.find(" used, drop file written back\n"), std::string::npos) << log;
}

// The two ways such boards hang up on a door: ENiGMA½ sends one SIGHUP and
// leaves the pty open; WWIV and a closed connection take the pty away (the
// kernel's SIGHUP, then EIO on every read and write).
TEST_F(BoardOnAPty, TheBoardsHangUpEndsTheVisitWithTheDropFileWrittenBack) {
  struct Case {
    const char* why;
    bool closePty;
  } cases[] = {
      {"SIGHUP alone, the pty left open", false},
      {"the pty closed under the door", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TearDown();
    seen.clear();
    log.clear();
    from = 0;
    SetUp();
    StartDoor();
    ASSERT_TRUE(WaitFor("Command (A,V,M,P,Q): ")) << seen << "\nlog: " << log;
    if (c.closePty) {
      close(master);
      master = -1;
    } else {
      kill(pid, SIGHUP);
    }
    EXPECT_EQ(WaitForExit(), 0) << log;
    ExpectDoorSysWrittenBack();
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.rfind("quillpost: visit ended: JOHN Q PUBLIC on node 1, ", 0), 0u) << log;
    const bool bySignal = log.find(", hang-up signal SIGHUP, ") != std::string::npos;
    const bool byCarrier = log.find(", carrier lost, ") != std::string::npos;
    EXPECT_TRUE(bySignal || (c.closePty && byCarrier)) << log;
    EXPECT_NE(log.find(" used, drop file written back\n"), std::string::npos) << log;
  }
}

// WWIV stops reading the pty the moment the door's process ends. A board
// that reads slowly and stops at the exit still gets the whole farewell, and
// the door still ends within a second of the quit.
TEST_F(BoardOnAPty, TheFarewellReachesABoardThatStopsReadingAtTheDoorsExit) {
  StartDoor();
  ASSERT_TRUE(WaitFor("Command (A,V,M,P,Q): ")) << seen << "\nlog: " << log;
  Type("q\r");
  const auto quit = Clock::now();
  bool ended = false;
  while (!ended && Clock::now() < quit + kPatience) {
    int status = 0;
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (ended) {
      pid = -1;
      break;
    }
    // A small read every 10 ms, as a board busy elsewhere.
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      char buffer[16];
      ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
    }
    usleep(10000);
  }
  ASSERT_TRUE(ended);
  EXPECT_LT(Clock::now() - quit, std::chrono::seconds(1));
  std::size_t farewell = seen.find("Talk to you later ", from);
  ASSERT_NE(farewell, std::string::npos) << seen.substr(from);
  EXPECT_NE(seen.find("JOHN ", farewell), std::string::npos) << seen.substr(farewell);
  EXPECT_EQ(seen.compare(seen.size() - 3, 3, "!\r\n"), 0) << seen.substr(farewell);
}

}  // namespace
