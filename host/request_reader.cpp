// The sysop's reader for request.txt.
//
// The door appends each record whole, under an fcntl write lock, as six
// CR LF lines: an empty line, "@X01" and the first answer, "@X09" and the
// second, "@X01" and the third, "@X0ARequested by: @X09" and the name, and
// "@X01" with 55 rules (C4h). An entry given up at its first question leaves
// the empty line alone; a visit that ends during an entry leaves the lines
// answered so far. Anything else is a foreign line, shown as it is.
//
// The reader streams the file through a fixed buffer and samples its size
// under a brief read lock, so it never reads a record the door is still
// writing; with --follow it waits on inotify for the directory (which also
// sees the file created, replaced or removed) and looks again every second,
// since inotify does not see other machines' writes to a file on NFS.
#include "host/request_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "machine/cp437.h"

namespace {

constexpr char kEsc = '\x1B';
const std::string kEmptyAnswer = "<Empty Line>";
const std::string kNamePrefix = "@X0ARequested by: @X09";
// The door's prefixes of description lines 1 to 3.
const char* const kDescriptionPrefixes[3] = {"@X01", "@X09", "@X01"};
const std::string kSeparator = "@X01" + std::string(55, '\xC4');

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}


int HexDigit(const std::string& text, std::size_t at) {
  if (at >= text.size()) return 0;
  char c = text[at];
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// The SGR for a PC colour pair. Background 0 (black, every record's) is the
// terminal's own background, so the records read well on a light one too.
std::string ColourSgr(int foreground, int background) {
  static const int kAnsiOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // PC red and blue swap places
  std::string s{kEsc};
  s += foreground > 7 ? "[1;" : "[0;";
  s += std::to_string(30 + kAnsiOrder[foreground & 7]);
  if ((background & 7) != 0) s += ";" + std::to_string(40 + kAnsiOrder[background & 7]);
  return s + "m";
}

void JsonString(const std::string& utf8, std::string& out) {
  out += '"';
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

void RequestParser::Feed(const char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    char c = bytes[i];
    if (partial_.empty()) partialOffset_ = offset_;
    ++offset_;
    if (c == '\n') {
      std::string text = std::move(partial_);
      partial_.clear();
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (!longLine_) {
        Line(std::move(text));
      } else if (!text.empty()) {
        EmitForeign(text, partialOffset_, lineNumber_, false);  // the long line's last piece
      }
      longLine_ = false;
      ++lineNumber_;
      continue;
    }
    partial_ += c;
    if (partial_.size() >= kMaxLine) {
      // No door writes such a line: it is shown in pieces, as it is.
      Close(false);
      EmitForeign(partial_, partialOffset_, lineNumber_, false);
      partial_.clear();
      longLine_ = true;
    }
  }
}

void RequestParser::Line(std::string text) {
  if (open_) {
    const std::size_t n = record_.lines.size();  // 1: only the empty line so far
    bool fits = false;
    if (text.empty()) {
      fits = false;  // a new record begins; this one ends here
    } else if (n <= 3) {
      fits = StartsWith(text, kDescriptionPrefixes[n - 1]);
      if (fits) {
        std::string answer = text.substr(4);
        record_.description.push_back(n > 1 && answer == kEmptyAnswer ? std::string() : answer);
      }
    } else if (n == 4) {
      fits = StartsWith(text, kNamePrefix);
      if (fits) {
        record_.requestedBy = text.substr(kNamePrefix.size());
        record_.hasName = true;
      }
    } else {
      fits = text == kSeparator;
    }
    if (fits) {
      record_.lines.push_back(std::move(text));
      if (record_.lines.size() == 6) Close(true);
      return;
    }
    Close(false);
  }
  if (!text.empty()) {
    EmitForeign(text, partialOffset_, lineNumber_, false);
    return;
  }
  open_ = true;
  record_ = RequestItem{};
  record_.offset = partialOffset_;
  record_.line = lineNumber_;
  record_.lines.push_back(std::string());
}

// Gives out the open record; one that is still only its empty line was an
// entry given up at its first question, and shows nothing.
void RequestParser::Close(bool complete) {
  if (!open_) return;
  open_ = false;
  if (record_.lines.size() <= 1) return;
  record_.complete = complete;
  record_.index = ++requests_;
  sink_(record_);
}

void RequestParser::EmitForeign(const std::string& text, uint64_t offset, uint64_t line, bool torn) {
  RequestItem item;
  item.kind = RequestItem::Foreign;
  item.offset = offset;
  item.line = line;
  item.torn = torn;
  item.lines.push_back(text);
  sink_(item);
}

void RequestParser::Flush(bool final) {
  if (final && !partial_.empty()) {
    Close(false);
    EmitForeign(partial_, partialOffset_, lineNumber_, true);
    partial_.clear();
  }
  // A record of its empty line alone may yet be continued: it shows nothing
  // either way.
  if (open_ && (final || record_.lines.size() > 1)) Close(false);
}

void RequestParser::Restart() {
  Flush(true);
  longLine_ = false;
  offset_ = 0;
  lineNumber_ = 1;
  requests_ = 0;
}

std::string Cp437ToUtf8(const std::string& text, bool glyphs) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x80 || (glyphs && (c < 0x20 || c == 0x7F))) {
      AppendUtf8(Cp437ToUnicode(c), out);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string ShowRequestLine(const std::string& line, bool colour) {
  std::string out, run;
  int foreground = 7, background = 0;
  bool coloured = false;
  auto code = [&](const std::string& sgr) {
    out += Cp437ToUtf8(run, true);
    run.clear();
    if (!colour) return;
    out += sgr;
    coloured = true;
  };
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '@' || i + 1 >= line.size() || line[i + 1] != 'X') {
      run += line[i++];
      continue;
    }
    char attribute = i + 2 < line.size() ? line[i + 2] : '\0';
    if (attribute == 'b') {
      code(std::string{kEsc} + "[5m");
      i += 3;
    } else if (attribute == 'i') {
      code(std::string{kEsc} + "[7m");
      i += 3;
    } else if (attribute == 'n') {
      code(ColourSgr(foreground, background));
      i += 3;
    } else {
      background = HexDigit(line, i + 2);
      foreground = HexDigit(line, i + 3);
      code(ColourSgr(foreground, background));
      i += 4;
    }
  }
  out += Cp437ToUtf8(run, true);
  if (coloured) out += std::string{kEsc} + "[0m";
  return out;
}

std::string RequestItemJson(const RequestItem& item) {
  std::string out = "{\"kind\":";
  out += item.kind == RequestItem::Request ? "\"request\"" : "\"foreign\"";
  if (item.kind == RequestItem::Request) out += ",\"index\":" + std::to_string(item.index);
  out += ",\"offset\":" + std::to_string(item.offset);
  out += ",\"line\":" + std::to_string(item.line);
  if (item.kind == RequestItem::Foreign) {
    out += std::string(",\"torn\":") + (item.torn ? "true" : "false") + ",\"text\":";
    JsonString(Cp437ToUtf8(item.lines.front(), false), out);
    return out + "}";
  }
  out += std::string(",\"complete\":") + (item.complete ? "true" : "false") + ",\"description\":[";
  for (std::size_t i = 0; i < item.description.size(); ++i) {
    if (i > 0) out += ',';
    JsonString(Cp437ToUtf8(item.description[i], false), out);
  }
  out += "],\"requestedBy\":";
  if (item.hasName) {
    JsonString(Cp437ToUtf8(item.requestedBy, false), out);
  } else {
    out += "null";
  }
  return out + "}";
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long --follow lets a record without its closing rule stand before it
// is shown as it is: the door writes a record whole, another writer may not.
constexpr auto kSettle = std::chrono::seconds(1);
// How long a reading waits for a writer's lock before it reads unlocked.
constexpr auto kLockPatience = std::chrono::seconds(2);

struct Options {
  std::string path = "request.txt";
  bool json = false;
  bool follow = false;
  bool colour = false;
};

[[nodiscard]] bool Fail(const std::string& text) {
  std::fprintf(stderr, "quillpost: %s\n", text.c_str());
  return false;
}

bool ParseOptions(const std::vector<std::string>& args, Options& options) {
  bool haveFile = false;
  std::string colour = "auto";
  for (const std::string& arg : args) {
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--follow") {
      options.follow = true;
    } else if (StartsWith(arg, "--color=")) {
      colour = arg.substr(8);
      if (colour != "auto" && colour != "always" && colour != "never") {
        return Fail("--requests: --color takes auto, always or never, not '" + colour + "'");
      }
    } else if (StartsWith(arg, "-")) {
      return Fail("--requests: unknown option '" + arg + "'");
    } else if (haveFile) {
      return Fail("--requests: one file only ('" + options.path + "', then '" + arg + "')");
    } else {
      options.path = arg;
      haveFile = true;
    }
  }
  options.colour = colour == "always" || (colour == "auto" && isatty(STDOUT_FILENO) == 1);
  return true;
}

class Printer {
 public:
  explicit Printer(const Options& options) : options_(options) {}
  void operator()(const RequestItem& item) {
    std::string out;
    if (options_.json) {
      out = RequestItemJson(item) + "\n";
    } else if (item.kind == RequestItem::Foreign) {
      out = ShowRequestLine(item.lines.front(), options_.colour) + "\n";
    } else {
      // The empty first line is the door's own; the closing rule parts records.
      for (std::size_t i = 1; i < item.lines.size(); ++i) {
        out += ShowRequestLine(item.lines[i], options_.colour) + "\n";
      }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }

 private:
  const Options& options_;
};

// The file's size as the door's appends leave it: sampled under a read
// lock, so a record being written is not half read. A lock that is not had
// in time, or a file system without locks, gives the size as it is.
off_t WholeSize(int fd) {
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  auto until = SteadyClock::now() + kLockPatience;
  bool locked = false;
  for (;;) {
    if (fcntl(fd, F_SETLK, &lock) == 0) {
      locked = true;
      break;
    }
    if ((errno != EACCES && errno != EAGAIN && errno != EINTR) || SteadyClock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  struct stat st = {};
  off_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
  if (locked) {
    lock.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &lock);
  }
  return size;
}

// The request file, read as it grows.
class Source {
 public:
  Source(const Options& options, RequestParser& parser) : options_(options), parser_(parser) {}
  ~Source() {
    if (fd_ >= 0) close(fd_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Opens the file; false (with the reason in why) when it is not there to read.
  bool Open(std::string& why) {
    int fd = open(options_.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      why = options_.path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      why = options_.path + ": not a regular file";
      return false;
    }
    fd_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    offset_ = 0;
    return true;
  }
  bool IsOpen() const { return fd_ >= 0; }

  // Reads what has been appended since the last call. False on a read error.
  bool ReadNew(bool& grew) {
    grew = false;
    struct stat st = {};
    if (fstat(fd_, &st) != 0) return Fail(options_.path + ": " + std::strerror(errno));
    if (st.st_size < offset_) {
      // Truncated: what is there now is new.
      parser_.Restart();
      offset_ = 0;
    }
    const off_t end = WholeSize(fd_);
    char buffer[64 * 1024];
    while (offset_ < end) {
      std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - offset_, sizeof buffer));
      ssize_t n = pread(fd_, buffer, want, offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(options_.path + ": " + std::strerror(errno));
      if (n == 0) break;  // truncated while being read: seen next time
      parser_.Feed(buffer, static_cast<std::size_t>(n));
      offset_ += n;
      grew = true;
    }
    return true;
  }

  // Whether the path now names another file than the one open (replaced,
  // removed), so the rest of this one is read and the path opened again.
  bool Replaced() const {
    struct stat st = {};
    if (stat(options_.path.c_str(), &st) != 0) return true;
    return st.st_dev != device_ || st.st_ino != inode_;
  }
  void CloseFile() {
    close(fd_);
    fd_ = -1;
  }

 private:
  const Options& options_;
  RequestParser& parser_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t offset_ = 0;
};

int Follow(const Options& options, RequestParser& parser, Source& source) {
  std::filesystem::path path(options.path);
  std::string directory = path.parent_path().string();
  if (directory.empty()) directory = ".";
  const std::string name = path.filename().string();
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, directory.c_str(),
                                     IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO |
                                         IN_MOVED_FROM | IN_DELETE | IN_ATTRIB) < 0) {
    (void)Fail(directory + ": cannot watch for new requests: " + std::strerror(errno));
    if (watch >= 0) close(watch);
    return 1;
  }
  bool toldWaiting = false;
  auto lastGrowth = SteadyClock::now();
  for (;;) {
    if (source.IsOpen() && source.Replaced()) {
      bool grew = false;
      if (!source.ReadNew(grew)) return 1;
      parser.Restart();
      source.CloseFile();
    }
    std::string why;
    if (!source.IsOpen() && !source.Open(why) && !toldWaiting) {
      (void)Fail(why + "; waiting for it");
      toldWaiting = true;
    }
    if (source.IsOpen()) {
      bool grew = false;
      if (!source.ReadNew(grew)) return 1;
      if (grew) lastGrowth = SteadyClock::now();
      if (parser.RecordPending() && SteadyClock::now() - lastGrowth >= kSettle) parser.Flush(false);
    }
    std::fflush(stdout);

    pollfd p{watch, POLLIN, 0};
    int timeoutMs = parser.RecordPending() ? 250 : 1000;
    if (poll(&p, 1, timeoutMs) > 0) {
      alignas(inotify_event) char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
    }
  }
}

}  // namespace

int RequestsCommand(const std::vector<std::string>& args) {
  Options options;
  if (!ParseOptions(args, options)) return 1;
  Printer printer(options);
  RequestParser parser([&printer](const RequestItem& item) { printer(item); });
  Source source(options, parser);
  std::string why;
  if (!source.Open(why) && !options.follow) {
    (void)Fail(why);
    return 1;
  }
  if (options.follow) return Follow(options, parser, source);
  bool grew = false;
  bool read = source.ReadNew(grew);
  parser.Flush(true);
  std::fflush(stdout);
  return read ? 0 : 1;
}
