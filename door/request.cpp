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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
// How long an append waits for another node's: writes take moments, so
// only a node that hangs with the lock held makes anyone wait this long.
constexpr double kLockWaitSeconds = 60;
// Other nodes' appends often meet for a moment; a wait is told only when it lasts.
constexpr double kTellAfterSeconds = 2;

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

  // Takes the lock, waiting a bounded time for another node to finish its
  // append. tell: the caller is there to be told about a wait that lasts.
  bool Lock(bool tell) {
    if (TryLock()) return true;
    bool told = false;
    double start = SecondsOfDay();
    for (;;) {
      if (TryLock()) return true;
      if (tell && !told && Elapsed(start) >= kTellAfterSeconds) {
        PrintLine("@X0EAnother caller is saving a request, one moment please...", 1);
        told = true;
      }
      if (Elapsed(start) >= kLockWaitSeconds) {
        LogNodeFailure(std::string(kRequestFile) + " stayed locked by another node; a request was not saved");
        if (tell) PrintLine("@X0CThe request file is busy, please try again in a little while.", 1);
        return false;
      }
      if (tell && door.baudRate != 1) {
        int present = 1;
        CarrierPresent(present);
        if (present == 0) CarrierLost();
      }
      Idle();
    }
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

  int fd_ = -1;
};

// Appends the lines as one record. atEnd: the visit is ending and nobody
// is told anything.
bool AppendRecord(const std::vector<std::string>& lines, bool atEnd) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  RequestFile file;
  if (!file.Open()) {
    if (!atEnd) PrintLine("@X0CThe request file cannot be opened right now, please tell the sysop.", 1);
    return false;
  }
  if (!file.Lock(!atEnd)) return false;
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
