// Request entry and the shared request file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <chrono>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "door/door.h"
#include "machine/machine.h"
#include "tests/support/door_fixture.h"
#include "tests/support/files.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/time_status.h"

namespace {

class Request : public DoorFixture {
 protected:
  static bool ScreenShows(const std::string& text) {
    for (int row = 1; row <= 25; ++row) {
      if (RowText(row).find(text) != std::string::npos) return true;
    }
    return false;
  }
};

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

// Runs `then` once, the first time the door waits for a key after asking the
// third question; otherwise time passes a second a pass.
void AtThirdQuestion(std::function<void()> then) {
  // The machine calls a copy of the hook: the flag is shared.
  auto done = std::make_shared<bool>(false);
  SetIdleHook([then, done] {
    if (!*done && FakeCom().incoming.empty() &&
        FakeCom().sent.find("Description (3): ") != std::string::npos) {
      *done = true;
      then();
      return;
    }
    ManualAdvance(1);
  });
}

// Every end of a visit that runs the exit routines keeps the lines answered.
TEST_F(Request, AVisitEndingMidEntryKeepsTheLinesAnswered) {
  struct Case {
    std::function<void()> end;
    const char* shown;
  } cases[] = {
      {[] {}, "Sorry, but your keyboard time has expired!"},
      {[] { PushKey(0, 66); }, "Sysop requested you return to The Quill Board..."},
      {[] { FakeCom().carrier = false; }, "Carrier Dropped..."},
      {[] { door.logoffMinute = 12 * 60; }, "Sorry, but your time is up!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Fresh();
    Remote(false);
    FakeComType("first\rsecond\r");
    AtThirdQuestion(c.end);
    EXPECT_TRUE(EndsProgram([] { RequestEntry(); }));
    EXPECT_TRUE(ScreenShows(c.shown)) << "the visit ended this way";
    EXPECT_EQ(ReadFile("request.txt"), "\r\n@X01first\r\n@X09second\r\n");
    EXPECT_TRUE(door.requestLines.empty());
  }
}

TEST_F(Request, NothingIsWrittenBeforeTheEntryEnds) {
  Remote(false);
  FakeComType("one\rtwo\r");
  std::string seenMidEntry = "unset";
  AtThirdQuestion([&] {
    seenMidEntry = ReadFile("request.txt");
    FakeComType("three\r\r");
  });
  RequestEntry();
  EXPECT_EQ(seenMidEntry, "") << "the answers wait in memory";
  const std::string answered = "\r\n@X01one\r\n@X09two\r\n@X01three\r\n";
  EXPECT_EQ(ReadFile("request.txt").substr(0, answered.size()), answered);
}

// A full disk: the caller is told, and nothing of the record stays.
TEST_F(Request, AFullDiskIsTold) {
  ASSERT_EQ(symlink("/dev/full", "request.txt"), 0);
  Remote(false);
  FakeComType("QEDIT\r\r\r\r");
  RequestEntry();
  EXPECT_NE(FakeCom().sent.find("Your request could not be saved, please tell the sysop.\r\n"),
            std::string::npos);
  EXPECT_TRUE(FakeCom().incoming.empty());
}

// The kernel takes part of the record, then refuses (the disk filled up):
// the part is cut off again, and the next record does not merge with it.
TEST_F(Request, ARecordThatCannotBeWrittenWholeLeavesTheFileAsBefore) {
  const std::string before = "\r\n@X01old\r\n@X09<Empty Line>\r\n";
  {
    std::ofstream out("request.txt", std::ios::binary);
    out << before;
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    struct rlimit limit = {};
    limit.rlim_cur = limit.rlim_max = before.size() + 10;
    setrlimit(RLIMIT_FSIZE, &limit);
    Remote(false);
    FakeComType("a request too long for the disk\r\r\r\r");
    RequestEntry();
    bool told = FakeCom().sent.find("Your request could not be saved") != std::string::npos;
    _exit(told ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the caller was told";
  EXPECT_EQ(ReadFile("request.txt"), before) << "cut back to its old size";
  Type("next\r\r\r\r");
  RequestEntry();
  const std::string next = before + "\r\n@X01next\r\n";
  EXPECT_EQ(ReadFile("request.txt").substr(0, next.size()), next);
}

// Another node (a machine gone from the network) holds the lock past the
// wait: the caller is told the record is kept, it waits beside request.txt
// in a file of its own, and the next append, here another node's, moves it
// in whole and before its own record. A visit that ends in the middle of an
// entry keeps its lines the same way, after a short wait only.
TEST_F(Request, ARecordThatFindsNoLockIsKeptAndTheNextAppendMovesItIn) {
  SetRequestLockWait(1);
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {  // another node that hangs with the lock held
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
  auto kept = [] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("."))
      if (entry.path().filename().string().rfind("request.txt.", 0) == 0) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string first = "\r\n@X01QEDIT\r\n@X09<Empty Line>\r\n@X01<Empty Line>\r\n"
                            "@X0ARequested by: @X09" + door.callerName + "\r\n@X01" +
                            std::string(55, '\xC4') + "\r\n";
  Remote(false);
  FakeComType("QEDIT\r\r\r\r");
  double start = SecondsOfDay();
  RequestEntry();
  double waited = SecondsOfDay() - start;
  EXPECT_TRUE(FakeCom().incoming.empty()) << "the questions were asked without waiting";
  EXPECT_GE(waited, 1);
  EXPECT_LE(waited, 1.2) << "looked again often, not once a second";
  EXPECT_NE(FakeCom().sent.find("The request file is busy; your request is kept and will be added shortly."),
            std::string::npos)
      << FakeCom().sent;
  EXPECT_EQ(ReadFile("request.txt"), "") << "nothing written without the lock";
  std::vector<std::string> names = kept();
  ASSERT_EQ(names.size(), 1u) << "one kept record, and nothing else beside request.txt";
  EXPECT_EQ(ReadFile(names[0]), first);

  // Another visit's caller hangs up at the third question: the lines
  // answered are kept.
  pid_t ending = fork();
  ASSERT_GE(ending, 0);
  if (ending == 0) {
    FakeComType("second\rsecond two\r");
    AtThirdQuestion([] { FakeCom().carrier = false; });
    _exit(EndsProgram([] { RequestEntry(); }) ? 0 : 1);
  }
  int status = 0;
  waitpid(ending, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the visit ended";
  const std::string second = "\r\n@X01second\r\n@X09second two\r\n";
  names = kept();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(ReadFile(names[1]), second) << "kept after the first";

  (void)!write(done[1], &c, 1);
  waitpid(holder, nullptr, 0);
  // The next append, the first visit's.
  FakeComType("third\r\r\r\r");
  RequestEntry();
  const std::string file = ReadFile("request.txt");
  EXPECT_EQ(file.substr(0, first.size() + second.size()), first + second) << "the kept records first, in order";
  EXPECT_EQ(file.substr(first.size() + second.size(), 13), "\r\n@X01third\r\n");
  EXPECT_TRUE(kept().empty()) << "no kept record is left";
  SetRequestLockWait(60);
}

// Files that look like kept records but are not ours to take: a FIFO (which
// must not stop the append), a link, a file with two names, and, when the
// test may make one, another user's file. None is moved in or removed.
TEST_F(Request, WhatIsPlantedAsAKeptRecordIsNotTaken) {
  ASSERT_EQ(mkfifo("request.txt.kept-000000000000001-node9-fifo00", 0666), 0);
  {
    std::ofstream("victim") << "not a request\r\n";
  }
  ASSERT_EQ(symlink("victim", "request.txt.kept-000000000000002-node9-link00"), 0);
  ASSERT_EQ(link("victim", "request.txt.kept-000000000000003-node9-hard00"), 0);
  bool root = geteuid() == 0;
  if (root) {
    std::ofstream("request.txt.kept-000000000000004-node9-user00") << "\r\n@X01planted\r\n";
    ASSERT_EQ(chown("request.txt.kept-000000000000004-node9-user00", 65534, 65534), 0);
  }
  Type("mine\r\r\r\r");
  RequestEntry();
  EXPECT_EQ(ReadFile("request.txt").substr(0, 12), "\r\n@X01mine\r\n");
  EXPECT_EQ(ReadFile("request.txt").find("planted"), std::string::npos);
  EXPECT_EQ(ReadFile("request.txt").find("not a request"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists("request.txt.kept-000000000000001-node9-fifo00"));
  EXPECT_TRUE(std::filesystem::is_symlink("request.txt.kept-000000000000002-node9-link00"));
  EXPECT_TRUE(std::filesystem::exists("request.txt.kept-000000000000003-node9-hard00"));
  if (root) {
    EXPECT_TRUE(std::filesystem::exists("request.txt.kept-000000000000004-node9-user00"));
  }
}

// One node's entries in a child process with its own copy of the manual
// machine; its clock stands still while it waits for the lock (the idle hook
// sleeps in real time), so a slow, loaded test machine never runs out the
// bounded wait. Exits 0 when every entry read all its answers and the node
// was never told to wait.
[[noreturn]] void AppendEntries(int node, int entries) {
  SetIdleHook([] { usleep(200); });
  int failures = 0;
  for (int entry = 0; entry < entries; ++entry) {
    std::string id = "n" + std::to_string(node) + "e" + std::to_string(entry);
    FakeComType(id + "\r" + id + " two\r" + id + " three\r" + id + "\r");
    RequestEntry();
    if (!FakeCom().incoming.empty()) ++failures;
    FakeCom().incoming.clear();
  }
  if (FakeCom().sent.find("Another caller") != std::string::npos) ++failures;
  _exit(failures == 0 ? 0 : 1);
}

// Splits the file into records of six whole lines each and checks every one;
// returns how many records each node left, in the order of its entries.
std::map<int, int> CheckRecords(const std::string& file, std::size_t expectedRecords) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < file.size();) {
    std::size_t end = file.find("\r\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "every line ends in CR LF";
      return {};
    }
    lines.push_back(file.substr(at, end - at));
    at = end + 2;
  }
  EXPECT_EQ(lines.size(), expectedRecords * 6);
  const std::string separator = "@X01" + std::string(55, '\xC4');
  std::map<int, int> nextEntry;  // per node, entries come in order
  for (std::size_t k = 0; k + 6 <= lines.size(); k += 6) {
    EXPECT_EQ(lines[k], "") << "record at line " << k;
    const std::string id = lines[k + 1].substr(4);
    int node = 0, entry = 0;
    if (std::sscanf(id.c_str(), "n%de%d", &node, &entry) != 2) {
      ADD_FAILURE() << "line " << k + 1 << ": " << lines[k + 1];
      continue;
    }
    EXPECT_EQ(lines[k + 2], "@X09" + id + " two");
    EXPECT_EQ(lines[k + 3], "@X01" + id + " three");
    EXPECT_EQ(lines[k + 4], "@X0ARequested by: @X09" + id);
    EXPECT_EQ(lines[k + 5], separator);
    EXPECT_EQ(entry, nextEntry[node]++) << id;
  }
  return nextEntry;
}

// Many nodes append at once: every record comes out whole and in one piece.
TEST_F(Request, SixteenNodesAppendingAtOnceNeverInterleave) {
  constexpr int kNodes = 16;
  constexpr int kEntries = 200;
  Remote(false);
  std::vector<pid_t> children;
  for (int node = 0; node < kNodes; ++node) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) AppendEntries(node, kEntries);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<int, int> records = CheckRecords(ReadFile("request.txt"), kNodes * kEntries);
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kNodes));
}

// A caller who takes his time over an entry holds nobody up: 15 nodes append
// all their records while he sits at the third question, and his record
// follows theirs, whole.
TEST_F(Request, ANodeSittingInAnEntryHoldsNoOneUp) {
  constexpr int kOthers = 15;
  constexpr int kEntries = 40;
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  Remote(false);
  pid_t sitter = fork();
  ASSERT_GE(sitter, 0);
  if (sitter == 0) {
    FakeComType("n99e0\rn99e0 two\r");
    SetIdleHook([&release] {
      if (!FakeCom().incoming.empty()) return;
      char c = 0;
      if (read(release[0], &c, 1) == 1) FakeComType("n99e0 three\rn99e0\r");
      usleep(200);
    });
    RequestEntry();
    _exit(FakeCom().incoming.empty() ? 0 : 1);
  }
  std::vector<pid_t> others;
  for (int node = 0; node < kOthers; ++node) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) AppendEntries(node, kEntries);
    others.push_back(pid);
  }
  // The others must finish while the sitter is still in his entry; a lock
  // held through it would keep them waiting (their clocks stand still).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::size_t finished = 0;
  while (finished < others.size() && std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == sitter) ADD_FAILURE() << "the sitter ended early";
    if (pid > 0 && pid != sitter) {
      ++finished;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (pid <= 0) usleep(10000);
  }
  EXPECT_EQ(finished, others.size()) << "the others were held up";
  for (pid_t pid : others) kill(pid, SIGKILL);
  char c = 'x';
  ASSERT_EQ(write(release[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(sitter, &status, 0), sitter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }

  const std::string file = ReadFile("request.txt");
  std::map<int, int> records = CheckRecords(file, kOthers * kEntries + 1);
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kOthers + 1));
  const std::string last = "\r\n@X01n99e0\r\n@X09n99e0 two\r\n@X01n99e0 three\r\n"
                           "@X0ARequested by: @X09n99e0\r\n@X01" + std::string(55, '\xC4') + "\r\n";
  ASSERT_GE(file.size(), last.size());
  EXPECT_EQ(file.substr(file.size() - last.size()), last) << "the sitter's record comes last";
}

}  // namespace
