// The real binary as a board starts it, for end-to-end tests: a private
// temporary directory for the node, the caller's pty or socket, the door's
// process with an environment of the test's own, and a caller's side that
// reads what the door sent and types keys.
//
//   TempDir node("board");
//   node.Write("door.sys", bytes);
//   Pty pty;                                   // cooked, as boards leave it
//   DoorProcess door;
//   DoorProcess::Start how;
//   how.args = {"door.cfg"};
//   how.directory = node.path;
//   how.terminal = pty.slavePath;              // stdin/stdout and controlling tty
//   door.Begin(how, pty.master);
//   ASSERT_TRUE(door.WaitFor("Command (A,V,M,P,Q): "));
//   door.Type("q\r");
//   EXPECT_EQ(door.WaitForExit(), 0);
//
// The environment is DoorEnvironment's (door_env.h): the test's own without
// any QUILLPOST_ variable and without a control socket unless asked for.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// A directory of the test's own under /tmp, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& label = "e2e");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path(const std::string& name) const { return path + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;  // empty when absent
  std::vector<std::string> Names() const;           // the directory's entries, sorted

  std::string path;
};

// The names a directory's files were replaced under (renamed onto, as an
// atomic write-back does) and written in place, from the watch's start.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string& directory);
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Reads the events so far; counts for one name.
  void Take();
  int RenamedOnto(const std::string& name) const;
  int WrittenInPlace(const std::string& name) const;

 private:
  int notify_ = -1;
  std::map<std::string, int> renamedOnto_, writtenInPlace_;
};

// A new pseudo-terminal, its slave side in the default (cooked) mode or
// changed by the test before the door starts.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Sets the slave's modes through a descriptor of its own.
  void Modes(tcflag_t iflagOn, tcflag_t oflagOn, tcflag_t lflagOn);
  // The board's side goes away: the door's side then reads EIO.
  void Close();

  int master = -1;
  std::string slavePath;
};

// The door's process and the caller's side of its line.
class DoorProcess {
 public:
  struct Start {
    std::vector<std::string> args;  // after the program's name
    std::string directory;          // its working directory
    std::map<std::string, std::string> env;  // added to the environment DoorEnvironment gives
    // Standard input and output: a terminal path (opened as the controlling
    // terminal of a new session, as boards' forkpty does), else a descriptor
    // (dup'ed to both), else /dev/null.
    std::string terminal;
    int stdioFd = -1;
    std::vector<int> inherited;  // left open across the exec (a socket the board hands over)
  };

  DoorProcess() = default;
  ~DoorProcess();
  DoorProcess(const DoorProcess&) = delete;
  DoorProcess& operator=(const DoorProcess&) = delete;

  // Starts the door; caller is the test's end of the caller's line (a pty
  // master, a socket; the test keeps it and closes it), -1 when there is
  // none. The door's standard error is read into log.
  void Begin(const Start& how, int caller);

  // Reads what the door sent until text shows after where the last WaitFor
  // stopped, or the time is up.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Types as a caller: one key at a time, a little apart.
  void Type(const std::string& keys);
  // The exit status once the door has ended (128 + signal; -1 when it did not
  // in time), reading its line and log meanwhile.
  int WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Kill();

  pid_t pid = -1;
  int caller = -1;
  std::string seen;  // what the door sent the caller
  std::string log;   // the door's standard error

 private:
  void Pump(int timeoutMs);
  int errors_ = -1;
  std::size_t from_ = 0;
};
