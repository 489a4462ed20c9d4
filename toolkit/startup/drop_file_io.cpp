#include "toolkit/startup/drop_file_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "machine/bios_data.h"
#include "machine/machine.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/drop_file_look.h"
#include "toolkit/startup/open_comm_port.h"
#include "toolkit/startup/start_door.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/time_status.h"

// ---------------------------------------------------------------------------
// Lines.

DropLines SplitDropLines(const std::string& bytes) {
  // "A\r\nB" gives A ended by CR LF and B with no end. A line end at the close of the file starts
  // no further line, and empty bytes give no lines.
  DropLines lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t lf = bytes.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back({bytes.substr(start), ""});
      break;
    }
    // Without lf > start, an empty line would look at the byte before it, which at offset 0 lies
    // outside the string.
    bool crlf = lf > start && bytes[lf - 1] == '\r';
    std::size_t textEnd = crlf ? lf - 1 : lf;
    lines.push_back({bytes.substr(start, textEnd - start), crlf ? "\r\n" : "\n"});
    start = lf + 1;
  }
  return lines;
}

std::string JoinDropLines(const DropLines& present, const std::vector<std::string>& owned) {
  std::size_t lf = 0, crlf = 0;
  for (const DropLine& line : present) {
    if (line.end == "\n") ++lf;
    if (line.end == "\r\n") ++crlf;
  }
  // A tie goes to CR LF.
  const std::string usual = lf > crlf ? "\n" : "\r\n";
  const bool endsBare = !present.empty() && present.back().end.empty();
  std::size_t count = std::max(owned.size(), present.size());
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += i < owned.size() ? owned[i] : present[i].text;
    // With present "A\nB" and owned X, Y, Z the result is "X\nY\nZ": Y takes the usual end because
    // B had none, and Z, now last, stays bare.
    if (i + 1 == count && endsBare) break;
    out += i < present.size() && !present[i].end.empty() ? present[i].end : usual;
  }
  return out;
}

std::string TrimBlanks(const std::string& text) {
  // A stray CR at either end is no more part of a value than a blank.
  std::size_t first = text.find_first_not_of(" \r");
  // Text of blanks alone must return here, since substr at npos throws.
  if (first == std::string::npos) return {};
  std::size_t last = text.find_last_not_of(" \r");
  return text.substr(first, last - first + 1);
}

// ---------------------------------------------------------------------------
// Numbers.

namespace {

// The number at the start of the text as BASIC's VAL finds it: blanks and
// tabs before it, a sign, digits with one decimal point, and an exponent
// (E or D) that counts only when digits follow it.
double LeadingValue(const std::string& text) {
  // Collects the accepted characters in number and converts them at the end: " +1.5D2X" becomes
  // "1.5e2" and gives 150. The D turns into e because from_chars knows no D exponent.
  std::size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos) return 0;
  std::string number;
  if (text[i] == '+' || text[i] == '-') number += text[i++];
  bool digits = false, point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
    number += c;
  }
  // A lone sign or point is no number.
  if (!digits) return 0;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
    std::size_t j = i + 1;
    std::string exponent = "e";
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) exponent += text[j++];
    std::size_t digitsStart = j;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') exponent += text[j++];
    if (j > digitsStart) number += exponent;
  }
  // from_chars takes a leading minus but not a plus; left in place, the plus would make the result
  // 0.
  if (number[0] == '+') number.erase(0, 1);
  double value = 0;
  auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large is infinite (and fits nothing); too small is zero.
    bool tiny = number.find("e-") != std::string::npos;
    return tiny ? 0.0 : (number[0] == '-' ? -HUGE_VAL : HUGE_VAL);
  }
  return value;
}

}  // namespace

// False means only that the number does not fit; text without a number reads as 0 and succeeds.
// value is written either way, so a caller that ignores the result still gets what was read.
bool ReadNumberField(const std::string& text, NumberField field, double& value) {
  value = LeadingValue(text);
  if (!std::isfinite(value)) return false;
  switch (field) {
    case NumberField::Int16:
      // Rounding comes before the range test, with halves going to the even number in the default
      // mode: 32767.4 fits as 32767, while 32767.5 becomes 32768 and is refused.
      value = std::nearbyint(value);
      return value >= -32768 && value <= 32767;
    case NumberField::Int32:
      value = std::nearbyint(value);
      return value >= -2147483648.0 && value <= 2147483647.0;
    case NumberField::Single:
      return std::fabs(value) <= std::numeric_limits<float>::max();
    case NumberField::Double:
      return true;
    case NumberField::Minutes:
      // 35791394 minutes make 2147483640 seconds and pass; 35791395 make 2147483700 and fail. The
      // fraction is kept.
      return std::fabs(value) * 60 <= 2147483647.0;
  }
  return false;
}

// n must be at least 1. The reference points into lines, which must outlive it.
const std::string& NeedLine(const DropLines& lines, int n) {
  if (static_cast<std::size_t>(n) > lines.size()) {
    throw DropFileUnreadable{"it ends before line " + std::to_string(lines.size() + 1)};
  }
  return lines[n - 1].text;
}

// n serves only the message; the text is not looked up by it.
double TextNumber(const std::string& text, int n, NumberField field) {
  double value = 0;
  if (!ReadNumberField(text, field, value)) {
    std::string shown = TrimBlanks(text);
    if (shown.size() > 24) shown = shown.substr(0, 24) + "...";
    throw DropFileUnreadable{"line " + std::to_string(n) + " holds " + shown +
                             ", a number too large for its field"};
  }
  return value;
}

double LineNumber(const DropLines& lines, int n, NumberField field) {
  return TextNumber(NeedLine(lines, n), n, field);
}

// ---------------------------------------------------------------------------
// Files.

std::string DropFileName(const std::string& path) {
  std::size_t end = path.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

namespace {

const std::string kDropFile = "a drop file";

// Reads a regular file of at most maxBytes; st is what fstat found. The file
// is opened without waiting, so a FIFO or a device in its place cannot stop
// the door.
bool ReadRegularFile(const std::string& path, std::size_t maxBytes, const std::string& what,
                     std::string& bytes, std::string& why, struct stat& st) {
  bytes.clear();
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  st = {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a plain file";
    close(fd);
    return false;
  }
  char buffer[16384];
  for (;;) {
    ssize_t got = read(fd, buffer, std::min(sizeof buffer, maxBytes + 1 - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = std::strerror(errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > maxBytes) {
      why = "it is larger than " + what + " can be";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// The board's file as the start read it: the write-back replaces that file
// and no other. Another user of a shared node directory may swap something
// in under the same name during the visit.
struct BoardFile {
  bool known = false;
  bool link = false;          // the configured name was a symbolic link
  std::string resolved;       // where the name led
  uid_t owner = 0;
};
BoardFile boardFile;

bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string Resolved(const std::string& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  return ec ? std::string() : resolved.string();
}

// What is odd about the board's name at the write-back, compared with what
// the start read, before anything is opened there: empty when nothing is.
std::string NameChangedSinceStart(const std::string& name) {
  if (!boardFile.known) return "";
  if (!boardFile.link && IsLink(name)) return "it is now a symbolic link";
  if (Resolved(name) != boardFile.resolved) return "its name now leads to another file";
  return "";
}

}  // namespace

bool ReadDropFileBytes(const std::string& path, std::string& bytes, std::string& why) {
  struct stat st {};
  return ReadRegularFile(DropFileName(path), kMaxDropFileBytes, kDropFile, bytes, why, st);
}

bool ReadPlainFile(const std::string& path, std::size_t maxBytes, const std::string& what,
                   std::string& bytes, std::string& why) {
  struct stat st {};
  return ReadRegularFile(path, maxBytes, what, bytes, why, st);
}

namespace {

void (*beforeReplaceHook)() = nullptr;

// write may take only part of the bytes, so each turn goes on from done.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// The door's own temporaries beside the file that a write-back killed before
// its rename left behind: mkstemp's names for it, plain files of ours only,
// and none so new that another door's write-back may still be under way.
void RemoveLeftTemporaries(const std::filesystem::path& directory, const std::string& prefix) {
  constexpr time_t kSettledSeconds = 60;
  const time_t now = time(nullptr);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        now - st.st_mtime > kSettledSeconds)
      unlink(it->path().c_str());
  }
}

}  // namespace

void SetBeforeReplaceHook(void (*hook)()) { beforeReplaceHook = hook; }

namespace {

// ReplaceFileAtomically; with `expected`, only that file (device and inode)
// is replaced.
bool ReplaceRegularFile(const std::string& path, const std::string& bytes, std::string& why,
                        const struct stat* expected) {
  std::error_code ec;
  std::filesystem::path target = DropFileName(path);
  std::filesystem::path resolved = std::filesystem::canonical(target, ec);
  if (ec) {
    why = ec.message();
    return false;
  }
  struct stat old {};
  if (lstat(resolved.c_str(), &old) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(old.st_mode)) {
    why = S_ISDIR(old.st_mode) ? "it is a directory" : "it is not a plain file";
    return false;
  }
  if (expected && (old.st_dev != expected->st_dev || old.st_ino != expected->st_ino)) {
    why = "it was replaced while the door wrote it back";
    return false;
  }
  // A file the board made read-only stays as it is, as it would under DOS.
  if (faccessat(AT_FDCWD, resolved.c_str(), W_OK, AT_EACCESS) != 0) {
    why = std::strerror(errno);
    return false;
  }

  // The new copy under a name nobody can guess or plant beforehand: mkstemp
  // creates it with O_EXCL, so a link, a FIFO or another user's file at the
  // name is never opened.
  std::filesystem::path directory = resolved.parent_path();
  const std::string prefix = "." + resolved.filename().string() + ".";
  RemoveLeftTemporaries(directory, prefix);
  std::string temporary = (directory / (prefix + "XXXXXX")).string();
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  auto fail = [&](int error) {
    why = std::strerror(error);
    close(fd);
    unlink(temporary.c_str());
    return false;
  };
  if (!WriteAll(fd, bytes)) return fail(errno ? errno : EIO);
  if (fchmod(fd, old.st_mode & 07777) != 0) return fail(errno);
  // Only the superuser can give a file away; a door that may not keeps the
  // board's group at least.
  if (fchown(fd, old.st_uid, old.st_gid) != 0) (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  if (fsync(fd) != 0) return fail(errno);
  if (close(fd) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    why = std::strerror(error);
    return false;
  }
  if (beforeReplaceHook) beforeReplaceHook();
  // What is renamed over is still the file looked at above.
  struct stat still {};
  if (lstat(resolved.c_str(), &still) != 0 || still.st_dev != old.st_dev || still.st_ino != old.st_ino) {
    unlink(temporary.c_str());
    why = "it was replaced while the door wrote it back";
    return false;
  }
  if (rename(temporary.c_str(), resolved.c_str()) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    why = std::strerror(error);
    return false;
  }
  // The rename is done; flushing the directory makes it last through a power
  // cut. A file system that cannot flush a directory has nothing to add.
  int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace

bool ReplaceFileAtomically(const std::string& path, const std::string& bytes, std::string& why) {
  return ReplaceRegularFile(path, bytes, why, nullptr);
}

// ---------------------------------------------------------------------------
// Start-up steps.

namespace {

[[noreturn]] void StopWithLine(const std::string& line) {
  SetLocalColor(12, 0);
  PrintLocal(line, 1);
  EndProgram(1);
}

std::string UpperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

struct KindName {
  const char* kind;
  const char* format;
};
constexpr KindName kKindNames[] = {
    {"DOORSYS", "DOOR.SYS"}, {"WILDCAT", "CALLINFO.BBS"}, {"RBBS", "DORINFO"}, {"DOOR32", "DOOR32.SYS"}};

}  // namespace

void BeginDropFileRead() {
  // Set before the loader runs, so that one which finds its own data bits, as LoadDorinfo does,
  // overrides it.
  door.dataBits = 8;
  door.sysopName = door.sysopFirstName + " " + door.sysopLastName;
  if (!FileExists(door.dropFilePath)) {
    StopWithLine("Could not find ( " + door.dropFilePath + " )!");
  }
}

void LoadDropFileOrStop(const std::string& formatName, DropFileLoader load) {
  BeginDropFileRead();
  std::string bytes, why;
  const std::string name = DropFileName(door.dropFilePath);
  struct stat st {};
  boardFile = {};
  if (!ReadRegularFile(name, kMaxDropFileBytes, kDropFile, bytes, why, st)) StopUnreadableDropFile(formatName, why);
  if (LooksLikeUtf16(bytes)) {
    StopWithLine("Could not read ( " + door.dropFilePath +
                 " ): it is written in UTF-16, and drop files are plain text: have it saved as "
                 "UTF-8 or the board's code page!");
  }
  // A kind word given for a file that is plainly of another kind would read
  // the wrong lines into the caller's details.
  const DropFileLook look = LookOfDropFile(bytes);
  const bool byWord = door.dropFileType != DropFileKind(door.dropFilePath);
  if (byWord && !look.format.empty() && look.format != formatName) {
    StopWithLine("( " + door.dropFilePath + " ) looks like a " + look.format + " (" + look.sign +
                 "), not the " + formatName + " the word " + door.dropFileType + " asks for: " +
                 (look.word.empty() || DropFileKind(door.dropFilePath) == look.word
                      ? "give no kind word"
                      : "give the word " + look.word));
  }
  if (!load(bytes, why)) StopUnreadableDropFile(formatName, why);
  boardFile = {true, IsLink(name), Resolved(name), st.st_uid};
}

void StopUnreadableDropFile(const std::string& formatName, const std::string& why) {
  // The kind the name would give if case did not count.
  std::string caseless = DropFileKind(UpperCase(door.dropFilePath));
  for (const KindName& other : kKindNames) {
    // The second test drops the hint when the file was already being read as that kind.
    if (caseless == other.kind && door.dropFileType != other.kind) {
      StopWithLine("Could not read ( " + door.dropFilePath + " ) as a " + formatName + ": " + why +
                   "! For a " + other.format + " give the word " + other.kind + ".");
    }
  }
  StopWithLine("Could not read ( " + door.dropFilePath + " ): " + why + "!");
}

bool LineWired(int comPort) {
  if (comPort < 1 || comPort > 4) return false;
  // The port words lie two bytes apart, so COM3 is read at kBdaComBase + 4.
  return PeekWord(kBiosSegment, static_cast<uint16_t>(kBdaComBase + 2 * (comPort - 1))) != 0;
}

bool SettleLocalMark(int namedPort) {
  // Any number outside 1 to 4, not just 0, falls back to COM1.
  int port = namedPort >= 1 && namedPort <= 4 ? namedPort : 1;
  if (LineWired(port)) {
    door.baudRate = door.lockedBaud != 0 ? door.lockedBaud : 38400;
    door.comPort = static_cast<float>(port);
    return true;
  }
  door.baudRate = 1;
  door.comPort = 0;
  return false;
}

void StartCallerClock() {
  // The limit must be set before MinutesLeft is asked for timeLeft.
  SetTimeLimit(door.minutesAllowed);
  door.timeLeft = static_cast<float>(MinutesLeft());
  door.logonTime = TimeOfDayText().substr(0, 5);
}

int MinutesLeftForWriteBack() { return std::max(0, MinutesLeft()); }

// ---------------------------------------------------------------------------
// Write-back.

namespace {
std::string writeBackFailure;
}

void WriteDropFileBack(ComposeWriteBack compose) {
  writeBackFailure.clear();
  std::string present, out, why;
  const std::string name = DropFileName(door.dropFilePath);
  struct stat st {};
  why = NameChangedSinceStart(name);
  bool done = why.empty() && ReadRegularFile(name, kMaxDropFileBytes, kDropFile, present, why, st);
  if (done && boardFile.known && st.st_uid != boardFile.owner) {
    why = "it now belongs to another user";
    done = false;
  }
  done = done && compose(present, out, why) && ReplaceRegularFile(door.dropFilePath, out, why, &st);
  if (done) return;
  writeBackFailure = "Could not write back ( " + door.dropFilePath + " ): " + why + "!";
  SetLocalColor(12, 0);
  PrintLocal(writeBackFailure, 1);
}

const std::string& DropFileWriteBackFailure() { return writeBackFailure; }

void SplitCallerNameKeepingBlank() {
  // Only the first blank splits: MARY ANN LEE gives "MARY " and " ANN LEE".
  std::size_t blank = door.callerName.find(' ');
  if (blank == std::string::npos) {
    door.callerFirstName = door.callerName;
    door.callerLastName = door.callerName;
  } else {
    door.callerFirstName = door.callerName.substr(0, blank + 1);
    door.callerLastName = door.callerName.substr(blank);
  }
}

bool OpenCallerLine(int namedPort, const std::string& irqWord, const std::string& addrWord) {
  bool onWiredLine = door.baudRate == 1 && SettleLocalMark(namedPort);
  if (door.baudRate == 1 && !door.consolePresent) {
    // A visit nobody can see or type to would hold the node until the
    // inactivity limit: say at once how a caller gets there instead.
    StopWithLine("( " + door.dropFilePath +
                 " ) marks the call local, and with no line wired and no console nobody can reach "
                 "it: start the door on the caller's pty or socket, or set QUILLPOST_COM1 (stdio, "
                 "fd:N, tcp:HOST:PORT, a device)");
  }
  if (door.baudRate != 1) OpenCommPort(irqWord, addrWord);
  StartCallerClock();
  return onWiredLine;
}
