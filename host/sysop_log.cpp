#include "host/sysop_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "machine/sysop_log.h"

namespace {

class SyslogSink : public SysopLogSink {
 public:
  SyslogSink() { openlog("quillpost", LOG_PID | LOG_NDELAY, LOG_DAEMON); }
  void WriteLine(const std::string& line) override { syslog(LOG_NOTICE, "%s", line.c_str()); }
};

class FileSink : public SysopLogSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  void WriteLine(const std::string& line) override {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string whole = std::string(stamp) + " quillpost[" + std::to_string(getpid()) + "]: " + line + "\n";
    // One write: with O_APPEND the line lands whole at the end, whatever
    // other nodes append meanwhile. A short write (a full disk) is not
    // retried, which could split the line.
    ssize_t n;
    while ((n = write(fd_, whole.data(), whole.size())) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
};

class NoSink : public SysopLogSink {
 public:
  void WriteLine(const std::string&) override {}
};

int OpenLogFile(const std::string& path, std::string& error) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "QUILLPOST_LOG=file:" + path + ": cannot open it: " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    error = "QUILLPOST_LOG=file:" + path + ": not a regular file of the door's own user";
    return -1;
  }
  return fd;
}

}  // namespace

bool OpenSysopLog(const char* value, std::string& error) {
  std::string text = value ? value : "";
  SysopLogSink* sink = nullptr;
  if (text.empty() || text == "stderr") {
    sink = nullptr;
  } else if (text == "none") {
    sink = new NoSink;
  } else if (text == "syslog") {
    sink = new SyslogSink;
  } else if (text.rfind("file:", 0) == 0 && text.size() > 5) {
    int fd = OpenLogFile(text.substr(5), error);
    if (fd < 0) return false;
    sink = new FileSink(fd);
  } else {
    error = "QUILLPOST_LOG=" + text + " is not stderr, syslog, file:PATH or none";
    return false;
  }
  // A sink is never destroyed: exit routines and the end of the visit log
  // while the program ends.
  SetSysopLogSink(sink);
  return true;
}
