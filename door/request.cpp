// Request entry: four questions, each answer appended to request.txt as soon
// as it is known.
//
// Every node of a board appends to the same request.txt. An entry holds an
// advisory write lock on the whole file from its first line to its last, so
// entries from nodes writing at the same moment come out one after the other,
// and each line is one write(2) of the whole line with its CR LF on a
// descriptor opened for appending, so no line tears. A visit that ends in the
// middle of an entry keeps the lines written so far; the kernel drops the
// lock when the door's process ends.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "door/door.h"
#include "machine/machine.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/carrier.h"
#include "toolkit/terminal/line_editor.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/time_status.h"

namespace {

constexpr const char* kRequestFile = "request.txt";
// How long an entry waits for another node to finish its own.
constexpr double kLockWaitSeconds = 60;

class RequestFile {
 public:
  RequestFile() = default;
  ~RequestFile() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock too
  }
  RequestFile(const RequestFile&) = delete;
  RequestFile& operator=(const RequestFile&) = delete;

  // Opens the file for appending (creating it) and takes the lock, waiting a
  // bounded time for another node's entry to end. False when the file cannot
  // be opened or stays locked.
  bool Open() {
    fd_ = ::open(kRequestFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      PrintLine("@X0CThe request file cannot be opened right now, please tell the sysop.", 1);
      return false;
    }
    if (Lock()) return true;
    bool told = false;
    double start = SecondsOfDay();
    for (;;) {
      if (Lock()) return true;
      if (!told) {
        PrintLine("@X0EAnother caller is saving a request, one moment please...", 1);
        told = true;
      }
      double elapsed = SecondsOfDay() - start;
      if (elapsed < 0) elapsed += 86400;
      if (elapsed >= kLockWaitSeconds) {
        PrintLine("@X0CThe request file is busy, please try again in a little while.", 1);
        return false;
      }
      if (door.baudRate != 1) {
        int present = 1;
        CarrierPresent(present);
        if (present == 0) CarrierLost();
      }
      Idle();
    }
  }

  // Appends one line with its CR LF in a single write. False when the line
  // could not be written (a full disk): the caller is told, and the entry
  // stops rather than ask for answers that cannot be kept.
  bool WriteLine(const std::string& text) {
    std::string line = text + "\r\n";
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        PrintLine("@X0CYour request could not be saved, please tell the sysop.", 1);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  bool Lock() {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however long
    if (::fcntl(fd_, F_SETLK, &lock) == 0) return true;
    // A file system without locks cannot serialise entries; write unlocked
    // rather than lose the request.
    return errno != EACCES && errno != EAGAIN && errno != EINTR;
  }

  int fd_ = -1;
};

void Ask(const char* prompt) { InputLine(prompt, 0, 500, 11); }

std::string OrEmptyLine(const std::string& answer) {
  return answer.empty() ? "<Empty Line>" : answer;
}

}  // namespace

void RequestEntry() {
  RequestFile file;
  if (!file.Open()) return;
  if (!file.WriteLine("")) return;
  Ask("Filename/Description (@X0C1@X0B): ");
  if (door.inputText.empty()) return;
  if (!file.WriteLine("@X01" + door.inputText)) return;
  Ask("Description (@X0C2@X0B): ");
  if (!file.WriteLine("@X09" + OrEmptyLine(door.inputText))) return;
  Ask("Description (@X0C3@X0B): ");
  if (!file.WriteLine("@X01" + OrEmptyLine(door.inputText))) return;
  Ask("Your name/alias <@X0CENTER for real name@X0B>: ");
  if (!file.WriteLine("@X0ARequested by: @X09" +
                      (door.inputText.empty() ? door.callerName : door.inputText))) {
    return;
  }
  file.WriteLine("@X01" + std::string(55, '\xC4'));
}
