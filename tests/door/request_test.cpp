// Request entry and the shared request file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "door/door.h"
#include "machine/machine.h"
#include "tests/support/door_fixture.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/time_status.h"

namespace {

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Request : public DoorFixture {};

TEST_F(Request, FileBytesMatchTheGolden) {
  Type("QEDIT 4.0\rthe editor\r\r\r");
  RequestEntry();
  Type("\r");  // an empty first answer abandons the entry
  RequestEntry();
  Type("@CLS@ game\r\rtwo\r \r");
  RequestEntry();
  EXPECT_FALSE(KeysLeft());
  EXPECT_EQ(ReadFile("request.txt"),
            ReadFile(std::string(QUILLPOST_SOURCE_DIR) + "/tests/door/golden/request.txt"));
}

TEST_F(Request, AnswersAreStoredAsTypedUpToFiveHundred) {
  std::string longAnswer(510, 'w');
  Type(longAnswer + "\r\r\rMe\r");
  RequestEntry();
  std::string file = ReadFile("request.txt");
  EXPECT_NE(file.find("\r\n@X01" + std::string(500, 'w') + "\r\n"), std::string::npos);
}

TEST_F(Request, AVisitEndingMidEntryKeepsTheLinesAnswered) {
  Type("first\rsecond\r");  // then nobody types: the inactivity limit ends the visit
  EXPECT_TRUE(EndsProgram([] { RequestEntry(); }));
  EXPECT_EQ(ReadFile("request.txt"), "\r\n@X01first\r\n@X09second\r\n");
  // The file is free again for the next entry.
  Type("next\r\r\r\r");
  RequestEntry();
  EXPECT_EQ(ReadFile("request.txt").substr(0, 37), "\r\n@X01first\r\n@X09second\r\n\r\n@X01next\r\n");
}

// A full disk: the caller is told at once, and no answers are asked for
// that could not be kept.
TEST_F(Request, AFullDiskIsToldAndEndsTheEntry) {
  ASSERT_EQ(symlink("/dev/full", "request.txt"), 0);
  Remote(false);
  FakeComType("QEDIT\r\r\r\r");
  RequestEntry();
  EXPECT_NE(FakeCom().sent.find("Your request could not be saved, please tell the sysop.\r\n"),
            std::string::npos);
  EXPECT_EQ(FakeCom().sent.find("Filename/Description"), std::string::npos);
  EXPECT_EQ(FakeCom().incoming.size(), 9u) << "no answer was read";
}

TEST_F(Request, AnotherNodesEntryIsWaitedForABoundedTime) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {  // another node in the middle of its entry
    int fd = open("request.txt", O_WRONLY | O_APPEND | O_CREAT, 0666);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    fcntl(fd, F_SETLKW, &lock);
    char c = 'x';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  Remote(false);
  double start = SecondsOfDay();
  RequestEntry();
  double waited = SecondsOfDay() - start;
  (void)!write(done[1], &c, 1);
  waitpid(holder, nullptr, 0);
  EXPECT_GE(waited, 59);
  EXPECT_LE(waited, 62);
  EXPECT_NE(FakeCom().sent.find("Another caller is saving a request, one moment please..."),
            std::string::npos);
  EXPECT_NE(FakeCom().sent.find("The request file is busy, please try again in a little while."),
            std::string::npos);
  EXPECT_EQ(ReadFile("request.txt"), "") << "nothing written without the lock";
}

// Many nodes append at once: every record comes out whole and in one piece.
TEST_F(Request, SixteenNodesAppendingAtOnceNeverInterleave) {
  constexpr int kNodes = 16;
  constexpr int kEntries = 200;
  std::vector<pid_t> children;
  for (int node = 0; node < kNodes; ++node) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child carries its own copy of the manual machine. A node that
      // finds the file locked waits in real time while its clock stands
      // still, so a slow, loaded test machine never runs out the bounded
      // wait; what is tested here is that records never mix.
      SetIdleHook([] { usleep(200); });
      Remote(false);
      int failures = 0;
      for (int entry = 0; entry < kEntries; ++entry) {
        std::string id = "n" + std::to_string(node) + "e" + std::to_string(entry);
        FakeComType(id + "\r" + id + " two\r" + id + " three\r" + id + "\r");
        RequestEntry();
        if (!FakeCom().incoming.empty()) ++failures;
        FakeCom().incoming.clear();
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string file = ReadFile("request.txt");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < file.size();) {
    std::size_t end = file.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends in CR LF";
    lines.push_back(file.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kNodes * kEntries * 6));
  const std::string separator = "@X01" + std::string(55, '\xC4');
  std::map<int, int> nextEntry;  // per node, entries come in order
  for (std::size_t k = 0; k < lines.size(); k += 6) {
    ASSERT_EQ(lines[k], "") << "record at line " << k;
    const std::string id = lines[k + 1].substr(4);
    int node = 0, entry = 0;
    ASSERT_EQ(std::sscanf(id.c_str(), "n%de%d", &node, &entry), 2) << lines[k + 1];
    EXPECT_EQ(lines[k + 2], "@X09" + id + " two");
    EXPECT_EQ(lines[k + 3], "@X01" + id + " three");
    EXPECT_EQ(lines[k + 4], "@X0ARequested by: @X09" + id);
    EXPECT_EQ(lines[k + 5], separator);
    EXPECT_EQ(entry, nextEntry[node]++) << id;
  }
  EXPECT_EQ(nextEntry.size(), static_cast<std::size_t>(kNodes));
}

}  // namespace
