// The sysop's log with the real binary: where QUILLPOST_LOG sends it, one
// whole line for each start that stops and for each failure a caller is
// told of, with the board's node, and text from outside made visible.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/door_process.h"
#include "tests/support/files.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(30);

struct DoorRun {
  int code = -1;
  std::string errors;  // standard error
};

// The program (the door unless named) with the arguments in dir, with
// these variables and no other QUILLPOST_ one, the door's folder first on
// PATH; caller: a socket that becomes descriptor 3, or -1.
pid_t StartDoor(const std::string& dir, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& vars, int caller, int errorsOut,
                const std::string& program = QUILLPOST_BINARY) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("QUILLPOST_", 0) != 0 && entry.rfind("PATH=", 0) != 0) env.push_back(entry);
  }
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + std::filesystem::path(QUILLPOST_BINARY).parent_path().string() + ":" +
                (path ? path : "/usr/bin:/bin"));
  env.push_back("QUILLPOST_ATTACH=none");
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(errorsOut, 2);
    if (caller >= 0) dup2(caller, 3);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  return text;
}

DoorRun RunDoor(const std::string& dir, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& vars) {
  int errors[2];
  EXPECT_EQ(pipe(errors), 0);
  pid_t pid = StartDoor(dir, args, vars, -1, errors[1]);
  close(errors[1]);
  DoorRun run;
  run.errors = ReadAll(errors[0]);
  close(errors[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class SysopLogE2e : public ::testing::Test {
 protected:
  void SetUp() override {
  }
  TempDir scratch{"e2e"};
  std::string dir = scratch.path;
};

TEST_F(SysopLogE2e, EachSettingSendsTheLinesWhereItSays) {
  // A configuration name longer than the screen's row, with a sequence in it:
  // its not-found line wraps on the local screen but is one line on the log.
  const std::string longName = "boards/" + std::string(90, 'x') + "\x1b[2J.cfg";
  const std::string shown = "Configuration file ( boards/" + std::string(90, 'x') + "^[[2J.cfg ) not found!";
  const std::string file = dir + "/door.log";
  std::filesystem::create_directory(dir + "/elsewhere");
  std::filesystem::create_symlink(dir + "/elsewhere/planted.log", dir + "/link.log");
  struct Case {
    const char* setting;
    int code;
    std::string errors;   // standard error, whole
    int fileLines;        // lines in door.log afterwards
  } cases[] = {
      {nullptr, 1, "quillpost: " + shown + "\n", 0},
      {"stderr", 1, "quillpost: " + shown + "\n", 0},
      {"none", 1, "", 0},
      {"file:door.log", 1, "", 1},
      {"file:door.log", 1, "", 2},  // appended
      {"bogus", 1, "quillpost: QUILLPOST_LOG=bogus is not stderr, syslog, file:PATH or none\n", 2},
      {"file:", 1, "quillpost: QUILLPOST_LOG=file: is not stderr, syslog, file:PATH or none\n", 2},
      {"file:link.log", 1, "quillpost: QUILLPOST_LOG=file:link.log: cannot open it: Too many levels of symbolic links\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    std::map<std::string, std::string> vars;
    if (c.setting) vars["QUILLPOST_LOG"] = c.setting;
    DoorRun run = RunDoor(dir, {longName}, vars);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.errors, c.errors);
    std::string logged = ReadFile(file);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), c.fileLines) << logged;
  }
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string logged = ReadFile(file);
  EXPECT_NE(logged.find(" quillpost[" ), std::string::npos) << logged;
  EXPECT_NE(logged.find("]: " + shown + "\n"), std::string::npos) << logged;
  EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere/planted.log")) << "the link was followed";

  DoorRun badNode = RunDoor(dir, {longName}, {{"QUILLPOST_NODE", "3a"}});
  EXPECT_EQ(badNode.code, 1);
  EXPECT_EQ(badNode.errors, "quillpost: QUILLPOST_NODE=3a is not a node number (1 to 65535)\n");
}

// A visit through the board guide's wrapper on node 7 (the board's %# on
// the command line; its DOOR.SYS says 3) whose request file cannot be
// opened: the caller is told, the log gets the node and the reason, and the
// summary shows the caller's name with its control bytes visible.
TEST_F(SysopLogE2e, AFailureTheCallerIsToldOfIsLoggedWithTheNode) {
  std::string text = ReadFile(std::string(QUILLPOST_SOURCE_DIR) + "/examples/doorsys/DOOR.SYS");
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  ASSERT_GE(lines.size(), 31u);
  lines[3] = "3";
  lines[9] = "EVIL\x1b[2JNAME";
  std::ofstream drop(dir + "/DOOR.SYS", std::ios::binary);
  for (const std::string& line : lines) drop << line << "\r\n";
  drop.close();
  const std::string configs = dir + "/configs", work = dir + "/work";
  std::filesystem::create_directory(configs);
  std::filesystem::create_directory(work);
  std::ofstream(configs + "/node7.cfg") << dir << "/DOOR.SYS\nThe Quill Board\nSam\nSysop\n";
  std::filesystem::create_directory(work + "/request.txt");  // cannot be opened for writing

  int pair[2], errors[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(pipe(errors), 0);
  const std::string wrapper = std::string(QUILLPOST_SOURCE_DIR) + "/examples/quillpost-node";
  pid_t pid = StartDoor(dir, {wrapper, "configs=" + configs, "dir=" + work, "7", "com1=fd:3", "log=stderr"}, {},
                        pair[1], errors[1], "/bin/sh");
  close(pair[1]);
  close(errors[1]);
  std::string seen;
  auto waitFor = [&](const std::string& what) {
    auto until = Clock::now() + kPatience;
    while (seen.find(what) == std::string::npos && Clock::now() < until) {
      pollfd p{pair[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(pair[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, size_t(n));
    }
    return seen.find(what) != std::string::npos;
  };
  ASSERT_TRUE(waitFor("Command (A,V,M,P,Q)")) << seen;
  ASSERT_EQ(write(pair[0], "M\r", 2), 2);
  EXPECT_TRUE(waitFor("cannot be opened right now")) << seen;
  ASSERT_TRUE(waitFor("Command (A,V,M,P,Q)")) << seen;
  ASSERT_EQ(write(pair[0], "Q\r", 2), 2);
  std::string log = ReadAll(errors[0]);
  close(errors[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  close(pair[0]);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(log.rfind("quillpost: node 7: request.txt cannot be opened: Is a directory\n", 0), 0u) << log;
  EXPECT_NE(log.find("quillpost: visit ended: EVIL^[[2JNAME on node 7, quit, "), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

}  // namespace
