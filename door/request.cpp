// Request entry: four questions, and the record appended to request.txt.
//
// Every node of a board appends to the same request.txt, some over NFS. An
// entry keeps its answers in memory (door.requestLines) and appends the
// whole record at once when it ends, so no node ever waits on another
// caller's typing. The append holds an advisory write lock (fcntl, which NFS
// carries) on the whole file only while it writes: it finds the end of the
// file under the lock, since NFS does not make O_APPEND atomic between
// machines, and writes the record there, so records never interleave or
// tear. A record that cannot be written whole (a full disk takes part of it,
// then refuses) is cut back off under the same lock, leaving the file as it
// was. A visit that ends in the middle of an entry (lost carrier, time up,
// the hang-up key, the board's signals) appends the lines answered so far
// through an exit routine, the same way.
//
// A record is never thrown away. The wait for the lock looks again every few
// hundredths of a second, so a node waiting does not lose its turn to nodes
// that come later. When the wait still runs out (a machine that dropped off
// the network holding the lock), the record is kept beside request.txt in a
// file of its own, request.txt.kept-TIME-nodeN-XXXXXX, which appears whole
// or not at all (written under a name nobody can guess, then linked to its
// own). The next append of any node moves every kept record into
// request.txt under the lock, oldest first, before its own.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "door/door.h"
#include "machine/machine.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/node_activity.h"
#include "toolkit/terminal/carrier.h"
#include "toolkit/terminal/line_editor.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/time_status.h"

namespace {

constexpr const char* kRequestFile = "request.txt";
// Kept records: their names sort by the time they were kept.
constexpr const char* kKeptPrefix = "request.txt.kept-";
constexpr const char* kKeepingName = "request.txt.keeping-XXXXXX";
// A record is four answers of at most 500 characters and a few labels.
constexpr off_t kMaxKeptBytes = 16384;
// How long an append waits for another node's: writes take moments, so
// only a node that hangs with the lock held makes anyone wait this long.
double lockWaitSeconds = 60;
// At the end of a visit the board gives the door a moment only: a record
// that cannot get the lock by then is kept.
constexpr double kEndLockWaitSeconds = 0.5;
// Other nodes' appends often meet for a moment; a wait is told only when it lasts.
constexpr double kTellAfterSeconds = 2;
// Between two looks at the lock: short, and different each time, so nodes
// that wait together do not keep meeting.
constexpr double kLookAgainSeconds = 0.02;
constexpr double kLookAgainJitterSeconds = 0.03;

double Elapsed(double start) {
  double elapsed = SecondsOfDay() - start;
  return elapsed < 0 ? elapsed + 86400 : elapsed;
}

class RequestFile {
 public:
  RequestFile() = default;
  ~RequestFile() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock too
  }
  RequestFile(const RequestFile&) = delete;
  RequestFile& operator=(const RequestFile&) = delete;

  // Opens the file for writing, creating it.
  bool Open() {
    fd_ = ::open(kRequestFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) LogNodeFailure(std::string(kRequestFile) + " cannot be opened: " + std::strerror(errno));
    return fd_ >= 0;
  }

  // Takes the lock, waiting up to waitSeconds for another node to finish its
  // append. tell: the caller is there to be told about a wait that lasts.
  bool Lock(double waitSeconds, bool tell) {
    if (TryLock()) return true;
    bool told = false;
    double start = SecondsOfDay();
    for (;;) {
      if (TryLock()) return true;
      if (tell && !told && Elapsed(start) >= kTellAfterSeconds) {
        PrintLine("@X0EAnother caller is saving a request, one moment please...", 1);
        told = true;
      }
      if (Elapsed(start) >= waitSeconds) return false;
      if (tell && door.baudRate != 1) {
        int present = 1;
        CarrierPresent(present);
        if (present == 0) CarrierLost();
      }
      IdleAtMost(LookAgainSeconds());
    }
  }

  // Moves the records kept by appends that found no lock into the file, the
  // oldest first; a kept record leaves its own file only once it is in
  // request.txt whole. Only plain files of ours or of the request file's
  // owner are taken. False when one could not be written (it stays kept).
  bool MoveKeptRecords() {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.rfind(kKeptPrefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    struct stat own = {};
    if (::fstat(fd_, &own) != 0) return false;
    for (const std::string& name : names) {
      std::string bytes;
      if (!ReadKept(name, own.st_uid, bytes)) continue;
      if (!AppendWhole(bytes)) return false;
      ::unlink(name.c_str());
    }
    return true;
  }

  // Writes the bytes at the end of the file as it is under the lock. A
  // write that stops part way is cut back off: the file is left as before.
  bool AppendWhole(const std::string& bytes) {
    struct stat st = {};
    if (::fstat(fd_, &st) != 0) return false;
    const off_t end = st.st_size;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                           end + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        LogNodeFailure("a request could not be written to " + std::string(kRequestFile) + ": " +
                       (n == 0 ? "no room" : std::strerror(errno)));
        if (done > 0) {
          while (::ftruncate(fd_, end) != 0 && errno == EINTR) {
          }
        }
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  bool TryLock() {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however long
    if (::fcntl(fd_, F_SETLK, &lock) == 0) return true;
    // A file system without locks cannot order the nodes' appends; write
    // unlocked rather than lose the request.
    return errno != EACCES && errno != EAGAIN && errno != EINTR;
  }

  static double LookAgainSeconds() {
    static std::minstd_rand jitter(static_cast<unsigned>(std::fmod(SecondsOfDay(), 1.0) * 1e6) +
                                   static_cast<unsigned>(door.boardNode) * 7919u + 1u);
    return kLookAgainSeconds + kLookAgainJitterSeconds * (double(jitter() % 1000) / 1000.0);
  }

  // A kept record's bytes: a plain file with one name, of record size, that
  // belongs to us or to the request file's owner.
  static bool ReadKept(const std::string& name, uid_t fileOwner, std::string& bytes) {
    int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st = {};
    bool fits = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                st.st_size > 0 && st.st_size <= kMaxKeptBytes &&
                (st.st_uid == ::geteuid() || st.st_uid == fileOwner);
    if (fits) {
      bytes.resize(static_cast<std::size_t>(st.st_size));
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      fits = done == bytes.size();
    }
    ::close(fd);
    return fits;
  }

  int fd_ = -1;
};

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Keeps a record that found no lock, in a file of its own beside
// request.txt. It is written under a name nobody can guess or plant
// (mkstemp: O_EXCL, so nothing there is opened), flushed, and only then
// linked to its kept name, so a node moving kept records finds it whole or
// not at all.
bool KeepRecord(const std::string& bytes) {
  std::string keeping = kKeepingName;
  int fd = ::mkostemp(keeping.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool written = WriteAll(fd, bytes) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%015.0f", std::floor(AbsoluteSecondNow() * 1000));
  const std::string kept = std::string(kKeptPrefix) + stamp + "-node" + std::to_string(door.boardNode) +
                           "-" + keeping.substr(keeping.size() - 6);
  written = written && ::link(keeping.c_str(), kept.c_str()) == 0;
  ::unlink(keeping.c_str());
  return written;
}

// Appends the lines as one record, after the records kept before it. atEnd:
// the visit is ending, the wait is short and nobody is told anything.
bool AppendRecord(const std::vector<std::string>& lines, bool atEnd) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  RequestFile file;
  if (!file.Open()) {
    if (!atEnd) PrintLine("@X0CThe request file cannot be opened right now, please tell the sysop.", 1);
    return false;
  }
  if (!file.Lock(atEnd ? kEndLockWaitSeconds : lockWaitSeconds, !atEnd)) {
    bool kept = KeepRecord(bytes);
    LogNodeFailure(std::string(kRequestFile) + " stayed locked by another node; a request was " +
                   (kept ? "kept beside it for the next append" : "not saved: it could not be kept either"));
    if (!atEnd) {
      PrintLine(kept ? "@X0EThe request file is busy; your request is kept and will be added shortly."
                     : "@X0CYour request could not be saved, please tell the sysop.",
                1);
    }
    return kept;
  }
  // Kept records are older than this one; one that cannot be moved now
  // stays kept, and this record goes in all the same.
  file.MoveKeptRecords();
  if (!file.AppendWhole(bytes)) {
    if (!atEnd) PrintLine("@X0CYour request could not be saved, please tell the sysop.", 1);
    return false;
  }
  return true;
}

// The entry's lines go to the file once, whether it succeeds or not.
void SaveRecord() {
  std::vector<std::string> lines = door.requestLines;
  AppendRecord(lines, false);
  door.requestLines.clear();
}

// Exit routine: a visit that ends during an entry keeps the lines answered.
void SaveAnsweredLines() {
  door.requestSaveRegistered = 0;
  if (door.requestLines.empty()) return;
  std::vector<std::string> lines = door.requestLines;
  door.requestLines.clear();
  AppendRecord(lines, true);
}

// The file must be there to be written before the caller is asked anything.
bool RequestFileWritable() {
  RequestFile file;
  if (file.Open()) return true;
  PrintLine("@X0CThe request file cannot be opened right now, please tell the sysop.", 1);
  return false;
}

void Ask(const char* prompt) { InputLine(prompt, 0, 500, 11); }

std::string OrEmptyLine(const std::string& answer) {
  return answer.empty() ? "<Empty Line>" : answer;
}

}  // namespace

void SetRequestLockWait(double seconds) { lockWaitSeconds = seconds; }

void RequestEntry() {
  if (!RequestFileWritable()) return;
  SetNodeActivity(kActivityRequestEntry);
  if (door.requestSaveRegistered == 0) {
    AddExitRoutine(SaveAnsweredLines);
    door.requestSaveRegistered = 1;
  }
  std::vector<std::string>& lines = door.requestLines;
  lines = {""};
  Ask("Filename/Description (@X0C1@X0B): ");
  if (door.inputText.empty()) {
    SaveRecord();  // the abandoned entry leaves its empty line
    return;
  }
  lines.push_back("@X01" + door.inputText);
  Ask("Description (@X0C2@X0B): ");
  lines.push_back("@X09" + OrEmptyLine(door.inputText));
  Ask("Description (@X0C3@X0B): ");
  lines.push_back("@X01" + OrEmptyLine(door.inputText));
  Ask("Your name/alias <@X0CENTER for real name@X0B>: ");
  lines.push_back("@X0ARequested by: @X09" +
                  (door.inputText.empty() ? door.callerName : door.inputText));
  lines.push_back("@X01" + std::string(55, '\xC4'));
  SaveRecord();
}
