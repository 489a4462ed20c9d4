// The real binary started as today's boards start a native door with a
// DOOR32.SYS: the caller's socket inherited and named in the file, or no
// handle (-1) with the caller on the pty that is the door's standard input
// and output. The caller views the requests and quits; the door ends with 0
// and leaves the file as the board wrote it. With no handle and nothing on
// standard input and output the start stops with one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "tests/support/door_process.h"

namespace {

std::string Door32Sys(int handle) {
  return "2\r\n" + std::to_string(handle) +
         "\r\n115200\r\nThe Quill Board v1\r\n12\r\nJohn Q Public\r\nJQP\r\n20\r\n45\r\n1\r\n3\r\n";
}

class Door32Door : public ::testing::Test {
 protected:
  void SetUp() override { node.Write("door.cfg", node.Path("door32.sys") + "\nThe Quill Board\nSam\nSysop\n"); }

  // Starts the door in the node's directory, with stdio (or /dev/null) as its
  // standard input and output and `inherited` left open across the exec.
  void Spawn(int stdio, int inherited, int caller, const std::map<std::string, std::string>& env) {
    DoorProcess::Start how;
    how.args = {"door.cfg"};
    how.directory = node.path;
    how.env = env;
    how.env["QUILLPOST_CONSOLE"] = "none";
    how.stdioFd = stdio;
    if (inherited >= 0) how.inherited = {inherited};
    door = std::make_unique<DoorProcess>();
    door->Begin(how, caller);
  }

  // The caller's visit: the menu under the board's name, the requests viewed
  // (none yet), quit; the goodbye names the caller from the file.
  void PlayThroughToQuit() {
    ASSERT_TRUE(door->WaitFor("Command (A,V,M,P,Q)")) << "stderr: " << door->log << "\nseen: " << door->seen;
    EXPECT_NE(door->seen.find("The Quill Board"), std::string::npos);
    opening = door->seen;
    door->Type("V\r");
    ASSERT_TRUE(door->WaitFor("No Requests Available")) << door->seen;
    ASSERT_TRUE(door->WaitFor("to continue:")) << door->seen;
    door->Type("\r");
    ASSERT_TRUE(door->WaitFor("Command (A,V,M,P,Q)")) << door->seen;
    const std::size_t menu = door->seen.size();
    door->Type("Q\r");
    ASSERT_TRUE(door->WaitFor("Talk to you later")) << door->seen;
    EXPECT_EQ(door->WaitForExit(), 0) << "stderr: " << door->log;
    EXPECT_NE(door->seen.find("John", menu), std::string::npos) << "the caller's name from the file: " << door->seen;
  }

  TempDir node{"door32"};
  std::unique_ptr<DoorProcess> door;
  std::string opening;  // what the caller saw up to the first menu
};

TEST_F(Door32Door, TheCallersSocketNamedInTheFile) {
  for (const char* sysop : {"", ",telnet"}) {
    SCOPED_TRACE(std::string("QUILLPOST_COM1=") + sysop);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::string board = Door32Sys(pair[1]);
    node.Write("door32.sys", board);
    std::map<std::string, std::string> env;
    if (*sysop) env["QUILLPOST_COM1"] = sysop;
    Spawn(-1, pair[1], pair[0], env);
    close(pair[1]);
    PlayThroughToQuit();
    close(pair[0]);
    if (HasFatalFailure()) return;
    const std::string& log = door->log;
    EXPECT_EQ(log.rfind("quillpost: visit ended: John Q Public on node 3, quit, ", 0), 0u) << log;
    EXPECT_NE(log.find(" used, DOOR32.SYS, nothing to write back\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "only the visit's summary";
    EXPECT_EQ(opening.find('\xFF') != std::string::npos, *sysop != '\0')
        << "telnet (IAC) on the socket only when the sysop adds it";
    EXPECT_EQ(node.Read("door32.sys"), board) << "nothing is written back";
  }
}

TEST_F(Door32Door, NoHandleAndTheCallerOnThePty) {
  Pty pty;
  int slave = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  node.Write("door32.sys", Door32Sys(-1));
  Spawn(slave, -1, pty.master, {});
  close(slave);
  PlayThroughToQuit();
  EXPECT_EQ(door->log.rfind("quillpost: " + node.path +
                                 "/door32.sys line 2: handle -1 is no descriptor, not the connected "
                                 "socket comm type 2 asks for; the caller is taken on standard input "
                                 "and output\nquillpost: visit ended: ",
                             0),
            0u)
      << "the fallback's line, then the visit's summary: " << door->log;
}

TEST_F(Door32Door, NoHandleAndNothingOnStandardInputAndOutputStopsTheStart) {
  node.Write("door32.sys", Door32Sys(-1));
  Spawn(-1, -1, -1, {});
  EXPECT_EQ(door->WaitForExit(), 1);
  EXPECT_EQ(door->log, "quillpost: " + node.path +
                            "/door32.sys line 2: handle -1 is no descriptor, not the connected "
                            "socket comm type 2 asks for, and standard input and output are no "
                            "socket or terminal to serve the caller on instead\n");
}

}  // namespace
