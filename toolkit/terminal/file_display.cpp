// The toolkit's pauses (More, Press-any-key), name capitalising, and the
// paged display of a text file.
#include "toolkit/terminal/file_display.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "toolkit/startup/door_state.h"
#include "toolkit/startup/node_activity.h"
#include "toolkit/startup/start_door.h"
#include "toolkit/terminal/line_editor.h"
#include "toolkit/terminal/output.h"

namespace {

constexpr char kCtrlK = 11;
constexpr char kCtrlX = 24;
constexpr char kCtrlZ = 26;  // end of a DOS text file

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

bool IsSmall(char c) { return c >= 'a' && c <= 'z'; }
bool IsCapital(char c) { return c >= 'A' && c <= 'Z'; }

void MorePrompt() {
  door.lineCount = 0;
  door.skipInputNewline = 1;
  ColorPrint("More [@X0CY@X0E]es, [@X0CN@X0E]o, [@X0CC@X0E]ontinous? ", 0, 0, 14);
  InputLine("", 0, -1, 14);
  door.inputText = Upper(door.inputText);
  if (door.inputText != "Y" && door.inputText != "N" && door.inputText != "C") {
    door.inputText = "Y";
  }
  door.specialResult = door.inputText;
  EraseLine();
}

void PressAnyKey() {
  door.lineCount = 0;
  door.skipInputNewline = 1;
  ColorPrint("                         Press [@X0CANY KEY@X0E] to continue:", 0, 0, 14);
  InputLine("", 0, -1, 14);
  EraseLine();
}

std::string CapitalizeName(const std::string& name) {
  std::string t = Trim(name);
  if (t.empty()) return t;
  if (IsSmall(t[0])) t[0] = static_cast<char>(t[0] - 32);
  for (std::size_t i = 1; i < t.size(); ++i) {
    char c = t[i];
    if (c == '.' || c == '\'' || c == ' ') {
      if (i + 1 < t.size() && IsSmall(t[i + 1])) t[i + 1] = static_cast<char>(t[i + 1] - 32);
      ++i;  // the character after a separator is not examined again
    } else if (IsCapital(c)) {
      t[i] = static_cast<char>(c + 32);
    }
  }
  return t;
}

// A text file read line by line through a fixed buffer, so a display never
// holds more of the file than its longest line. CR LF, a lone LF or a lone
// CR ends a line; Ctrl-Z ends the file as DOS text files mark it.
class LineReader {
 public:
  explicit LineReader(const std::string& name) {
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  bool Next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      if (pos_ == len_ && !Fill()) return any;
      // The characters before the line's end go over in one piece.
      const std::size_t end = PlainEnd();
      if (end > pos_) {
        line.append(buffer_ + pos_, end - pos_);
        any = true;
        pos_ = end;
        continue;
      }
      char c = buffer_[pos_++];
      if (c == kCtrlZ) {
        ended_ = true;
        pos_ = len_;
        return any;
      }
      if (c == '\n') return true;
      if (c == '\r') {
        if (pos_ == len_) Fill();
        if (pos_ < len_ && buffer_[pos_] == '\n') ++pos_;
        return true;
      }
    }
  }

 private:
  // Where the characters from pos_ on stop being part of the line: the first
  // CR, LF or Ctrl-Z, or the end of the buffer. All three are below a blank:
  // eight characters at a time while none of the eight is.
  std::size_t PlainEnd() const {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    std::size_t at = pos_;
    while (at < len_) {
      if (at + 8 <= len_) {
        uint64_t eight;
        std::memcpy(&eight, buffer_ + at, 8);
        if (((eight - kOnes * ' ') & ~eight & kOnes * 0x80) == 0) {
          at += 8;
          continue;
        }
      }
      const char c = buffer_[at];
      if (c == '\n' || c == '\r' || c == kCtrlZ) break;
      ++at;
    }
    return at;
  }

  bool Fill() {
    if (ended_ || fd_ < 0) return false;
    ssize_t n;
    do {
      n = ::read(fd_, buffer_, sizeof buffer_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return true;
  }

  int fd_ = -1;
  bool ended_ = false;
  char buffer_[16384];
  std::size_t pos_ = 0, len_ = 0;
};

bool IsAbortKey(const std::string& key) {
  return key == " " || key == std::string(1, kCtrlK) || key == std::string(1, kCtrlX);
}

}  // namespace

void SpecialFunction() {
  std::string command = Upper(door.specialCommand).substr(0, 4);
  if (command == "MORE") {
    MorePrompt();
  } else if (command == "PRES") {
    PressAnyKey();
  } else if (command == "NAME") {
    door.specialResult = CapitalizeName(door.specialArgument);
  }
}

void DisplayFile(const std::string& name, float graphicsVariant, float morePrompts,
                 float pauseAtEnd) {
  const NodeActivity before = SetNodeActivity(kActivityDisplay);
  std::string shown = name;
  // On DOS the trailing full stop of NAME + "G." names no extension.
  if (graphicsVariant == 1 && door.ansiGraphics == 1 && FileExists(name + "G")) {
    shown = name + "G";
  }
  {
    // A file that cannot be read (absent, a directory, no permission) is
    // reported as missing.
    LineReader file(shown);
    if (!file.IsOpen()) {
      ColorPrint(door.notFoundMessage, 1, 1, 12);
    } else {
      LocalCursor(true);
      int counter = 0;
      bool stop = false;
      std::string line;
      while (!stop && file.Next(line)) {
        PrintLine(line, 1);
        int waiting = 0;
        RemoteCharsWaiting(waiting);
        int hit = 0;
        std::string localKey;
        LocalKey(hit, localKey);
        if (hit != 0 || waiting != 0) {
          std::string callerKey;
          ReadRemoteChar(callerKey);
          if (IsAbortKey(callerKey) || IsAbortKey(localKey)) stop = true;
        }
        ++counter;
        if (counter == 24) {
          if (morePrompts == 0) {
            counter = 25;
          } else {
            door.specialCommand = "MORE";
            SpecialFunction();
            counter = door.inputText == "N" ? -1 : door.inputText == "C" ? 25 : 0;
          }
        }
        if (counter == -1) stop = true;
      }
    }
  }
  if (pauseAtEnd == 1) {
    door.specialCommand = "PRES";
    SpecialFunction();
  }
  SetNodeActivity(before);
}
