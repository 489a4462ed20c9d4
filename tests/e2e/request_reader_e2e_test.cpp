// quillpost --requests on the real binary: a request.txt that the door
// itself writes (checked against the golden in tests/e2e/golden, which
// QUILLPOST_UPDATE_GOLDEN=1 rewrites), read back plain when piped,
// coloured on a terminal, as JSON parsed back, with a torn last line, and
// followed while a second door appends a record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tests/support/files.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto kPatience = 20s;  // a loaded CI machine
constexpr auto kMenu = "Command (A,V,M,P,Q):";
const std::string kGolden = std::string(QUILLPOST_SOURCE_DIR) + "/tests/e2e/golden/request.txt";
const std::string kRule = [] {
  std::string rule;
  for (int i = 0; i < 55; ++i) rule += "\u2500";
  return rule;
}();

std::vector<std::string> DoorEnvironment(std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QUILLPOST_", 10) != 0) env.push_back(*e);
  env.push_back("QUILLPOST_CONSOLE=none");
  env.push_back("QUILLPOST_ATTACH=none");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t Spawn(const std::string& dir, std::vector<std::string> argv, std::vector<std::string> env,
            int out, int extraFd) {
  std::vector<char*> args, envp;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out >= 0 ? out : null, 1);
    if (extraFd >= 0) dup2(extraFd, 3);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Reads from fd until the text has come (after what was found before).
class Reading {
 public:
  explicit Reading(int fd) : fd_(fd) {}
  bool Expect(const std::string& text, std::chrono::milliseconds within = kPatience) {
    auto until = Clock::now() + within;
    for (;;) {
      std::size_t at = seen.find(text, from_);
      if (at != std::string::npos) {
        from_ = at + text.size();
        return true;
      }
      if (Clock::now() >= until || !ReadSome()) return false;
    }
  }
  // Whatever comes for a while.
  std::string Drain(std::chrono::milliseconds time) {
    auto until = Clock::now() + time;
    while (Clock::now() < until && ReadSome()) {
    }
    std::string rest = seen.substr(from_);
    from_ = seen.size();
    return rest;
  }
  std::string seen;

 private:
  bool ReadSome() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) return true;
    char buffer[8192];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::size_t from_ = 0;
};

// A door on node directory dir with a caller on a socket.
class DoorVisit {
 public:
  explicit DoorVisit(const std::string& dir) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    pid_ = Spawn(dir, {QUILLPOST_BINARY, "door.cfg"}, DoorEnvironment({"QUILLPOST_COM1=fd:3"}), -1,
                 fds[1]);
    close(fds[1]);
    caller_ = fds[0];
    reading_ = std::make_unique<Reading>(caller_);
  }
  ~DoorVisit() {
    Hangup();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Expect(const std::string& text) { return reading_->Expect(text); }
  void Send(const std::string& keys) {
    ASSERT_EQ(write(caller_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Answers the entry's prompts in turn; fewer answers leave it open.
  void Request(const std::vector<std::string>& answers) {
    static const char* const kPrompts[4] = {"Filename/Description (", "Description (",
                                            "Description (", "Your name/alias <"};
    ASSERT_TRUE(Expect(kMenu)) << reading_->seen;
    Send("m\r");
    for (std::size_t i = 0; i < answers.size(); ++i) {
      ASSERT_TRUE(Expect(kPrompts[i])) << reading_->seen;
      ASSERT_TRUE(Expect(": ")) << reading_->seen;
      Send(answers[i] + "\r");
      if (answers[i].empty() && i == 0) break;  // the entry is given up
    }
  }
  void Quit() {
    ASSERT_TRUE(Expect(kMenu)) << reading_->seen;
    Send("q\r");
  }
  void Hangup() {
    if (caller_ >= 0) close(caller_);
    caller_ = -1;
  }
  // The door's exit status once it has ended.
  int Wait() {
    auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int caller_ = -1;
  std::unique_ptr<Reading> reading_;
};

// The golden's first record, made again by the follow test's second door.
const std::vector<std::string> kFirstAnswers = {"QUILLPOST.ZIP", "Caf\x82 \x81" "ber alles", "",
                                                "Sam the \"Quill\" C:\\DOORS"};

// What the reader prints, and its exit status.
struct ReaderRun {
  std::string out;
  int status = -1;
};

// Runs quillpost --requests ARGS in dir, output to a pipe or (terminal) a pty.
ReaderRun RunReader(const std::string& dir, std::vector<std::string> args, bool terminal = false) {
  int readEnd = -1, writeEnd = -1;
  if (terminal) {
    if (openpty(&readEnd, &writeEnd, nullptr, nullptr, nullptr) != 0) return {};
  } else {
    int fds[2];
    if (pipe(fds) != 0) return {};
    readEnd = fds[0];
    writeEnd = fds[1];
  }
  args.insert(args.begin(), {QUILLPOST_BINARY, "--requests"});
  pid_t pid = Spawn(dir, args, DoorEnvironment({}), writeEnd, -1);
  close(writeEnd);
  Reading reading(readEnd);
  reading.Drain(10s);  // to the end of its output (a pty reads EIO then)
  close(readEnd);
  ReaderRun run;
  waitpid(pid, &run.status, 0);
  run.out = reading.seen;
  if (terminal) {  // the terminal's own CR before each LF
    std::string plain;
    for (char c : run.out)
      if (c != '\r') plain += c;
    run.out = plain;
  }
  return run;
}

// A small JSON reader for the test: objects, arrays, strings, numbers,
// true, false and null.
struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> value;
  const Json& operator[](const std::string& key) const { return std::get<JsonObject>(value).at(key); }
  const std::string& Text() const { return std::get<std::string>(value); }
  double Number() const { return std::get<double>(value); }
};

class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : s_(text) {}
  bool Parse(Json& out) {
    bool ok = Value(out);
    Blank();
    return ok && i_ == s_.size();
  }

 private:
  void Blank() {
    while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_])) ++i_;
  }
  bool Eat(char c) {
    Blank();
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  bool Word(const char* w) {
    std::size_t n = std::strlen(w);
    if (s_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }
  bool Value(Json& out) {
    Blank();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      JsonObject object;
      if (!Eat('}')) {
        do {
          std::string key;
          Json v;
          Blank();
          if (!String(key) || !Eat(':') || !Value(v)) return false;
          object[key] = v;
        } while (Eat(','));
        if (!Eat('}')) return false;
      }
      out.value = object;
      return true;
    }
    if (c == '[') {
      ++i_;
      JsonArray array;
      if (!Eat(']')) {
        do {
          Json v;
          if (!Value(v)) return false;
          array.push_back(v);
        } while (Eat(','));
        if (!Eat(']')) return false;
      }
      out.value = array;
      return true;
    }
    if (c == '"') {
      std::string text;
      if (!String(text)) return false;
      out.value = text;
      return true;
    }
    if (Word("true")) return out.value = true, true;
    if (Word("false")) return out.value = false, true;
    if (Word("null")) return out.value = nullptr, true;
    char* end = nullptr;
    double number = std::strtod(s_.c_str() + i_, &end);
    if (end == s_.c_str() + i_) return false;
    i_ = static_cast<std::size_t>(end - s_.c_str());
    out.value = number;
    return true;
  }
  bool String(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    for (++i_; i_ < s_.size(); ++i_) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;  // a raw control character is not JSON
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (++i_ >= s_.size()) return false;
      switch (s_[i_]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (i_ + 4 >= s_.size()) return false;
          unsigned code = static_cast<unsigned>(std::stoul(s_.substr(i_ + 1, 4), nullptr, 16));
          i_ += 4;
          if (code >= 0x80) return false;  // the reader escapes control codes only
          out += static_cast<char>(code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  const std::string& s_;
  std::size_t i_ = 0;
};

std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> items;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    Json item;
    std::string line = text.substr(start, end - start);
    EXPECT_TRUE(JsonParser(line).Parse(item)) << "not JSON: " << line;
    items.push_back(item);
  }
  EXPECT_EQ(start, text.size()) << "the last object has no line end";
  return items;
}

class RequestsReader : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillpost-requests-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    std::filesystem::copy_file(std::string(QUILLPOST_SOURCE_DIR) + "/examples/doorsys/DOOR.SYS",
                               dir + "/DOOR.SYS");
    std::ofstream(dir + "/door.cfg") << "DOOR.SYS\nThe Quill Board\nSam\nSysop\n";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  void UseGolden() { std::filesystem::copy_file(kGolden, dir + "/request.txt"); }
  void Append(const std::string& bytes) {
    std::ofstream(dir + "/request.txt", std::ios::binary | std::ios::app) << bytes;
  }

  std::string dir;
};

// The golden is what the door writes: a whole request with code page 437
// letters, quotes and a backslash; an entry given up at once; one with
// colour codes and a macro typed in and the board's name for the caller;
// and a visit that ends during an entry.
TEST_F(RequestsReader, DoorWritesTheGolden) {
  {
    DoorVisit visit(dir);
    visit.Request(kFirstAnswers);
    visit.Request({""});
    visit.Request({"@X0Cred@X07 and @USER@", "", "", ""});
    visit.Quit();
    EXPECT_EQ(visit.Wait(), 0);
  }
  {
    DoorVisit visit(dir);
    visit.Request({"CUT.ARJ", "the caller left here"});
    ASSERT_TRUE(visit.Expect("Description (")) << "the third question";
    visit.Hangup();
    EXPECT_EQ(visit.Wait(), 0);
  }
  const std::string written = ReadFile(dir + "/request.txt");
  if (std::getenv("QUILLPOST_UPDATE_GOLDEN")) {
    std::ofstream(kGolden, std::ios::binary) << written;
  }
  EXPECT_EQ(written, ReadFile(kGolden)) << "the door's request.txt is not the golden";
}

TEST_F(RequestsReader, PlainWhenPipedColouredOnATerminal) {
  UseGolden();
  const std::string plain =
      "QUILLPOST.ZIP\n"
      "Caf\u00E9 \u00FCber alles\n"
      "<Empty Line>\n"
      "Requested by: Sam the \"Quill\" C:\\DOORS\n" + kRule + "\n"
      "red and @USER@\n"
      "<Empty Line>\n"
      "<Empty Line>\n"
      "Requested by: JOHN Q PUBLIC\n" + kRule + "\n"
      "CUT.ARJ\n"
      "the caller left here\n";
  ReaderRun piped = RunReader(dir, {});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, plain);

  ReaderRun terminal = RunReader(dir, {}, true);
  EXPECT_EQ(terminal.status, 0);
  const std::string e = "\x1B[";
  std::size_t firstLineEnd = terminal.out.find('\n');
  EXPECT_EQ(terminal.out.substr(0, firstLineEnd), e + "0;34mQUILLPOST.ZIP" + e + "0m");
  EXPECT_NE(terminal.out.find(e + "1;32mRequested by: " + e + "1;34mSam the"), std::string::npos)
      << terminal.out;
  EXPECT_NE(terminal.out.find(e + "0;34m" + e + "1;31mred" + e + "0;37m and @USER@" + e + "0m"),
            std::string::npos)
      << "the caller's own colour codes show as colours: " << terminal.out;
  EXPECT_EQ(RunReader(dir, {"--color=never"}, true).out, plain);
  EXPECT_EQ(RunReader(dir, {"--color=always"}).out, terminal.out);
}

TEST_F(RequestsReader, JsonParsesBack) {
  UseGolden();
  ReaderRun run = RunReader(dir, {"--json"});
  EXPECT_EQ(run.status, 0);
  std::vector<Json> items = JsonLines(run.out);
  ASSERT_EQ(items.size(), 3u) << run.out;
  const Json& first = items[0];
  EXPECT_EQ(first["kind"].Text(), "request");
  EXPECT_EQ(first["index"].Number(), 1);
  EXPECT_EQ(first["offset"].Number(), 0);
  EXPECT_EQ(first["line"].Number(), 1);
  EXPECT_EQ(std::get<bool>(first["complete"].value), true);
  const auto& description = std::get<JsonArray>(first["description"].value);
  ASSERT_EQ(description.size(), 3u);
  EXPECT_EQ(description[0].Text(), "QUILLPOST.ZIP");
  EXPECT_EQ(description[1].Text(), "Caf\u00E9 \u00FCber alles");
  EXPECT_EQ(description[2].Text(), "") << "<Empty Line> is an empty answer";
  EXPECT_EQ(first["requestedBy"].Text(), "Sam the \"Quill\" C:\\DOORS");

  // The second request: after the first record (6 lines) and the lone
  // empty line of the entry given up.
  const std::string golden = ReadFile(kGolden);
  std::size_t secondOffset = static_cast<std::size_t>(items[1]["offset"].Number());
  EXPECT_EQ(items[1]["line"].Number(), 8);
  EXPECT_EQ(golden.substr(secondOffset, 7), "\r\n@X01@");
  EXPECT_EQ(std::get<JsonArray>(items[1]["description"].value)[0].Text(), "@X0Cred@X07 and @USER@")
      << "answers as typed";
  EXPECT_EQ(items[1]["requestedBy"].Text(), "JOHN Q PUBLIC");

  EXPECT_EQ(std::get<bool>(items[2]["complete"].value), false) << "the visit ended in the entry";
  EXPECT_EQ(std::get<JsonArray>(items[2]["description"].value).size(), 2u);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(items[2]["requestedBy"].value));
}

// A line of another program and a torn last line (a copy that stopped part
// way) are shown as they are, in place; the reader goes on.
TEST_F(RequestsReader, ForeignAndTornLinesShowAsTheyAre) {
  std::string golden = ReadFile(kGolden);
  std::size_t secondRecord = golden.find("\r\n\r\n@X01@") + 2;
  std::ofstream(dir + "/request.txt", std::ios::binary)
      << golden.substr(0, secondRecord) << "Sysop's note: \x1B[2Jdone\r\n"
      << golden.substr(secondRecord) << "\r\n@X01HALF.ZI";
  ReaderRun plain = RunReader(dir, {});
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.out.find(kRule + "\nSysop's note: \u2190[2Jdone\nred and"), std::string::npos)
      << "an escape in the file never reaches the terminal: " << plain.out;
  EXPECT_EQ(plain.out.substr(plain.out.size() - 8), "HALF.ZI\n") << plain.out;

  std::vector<Json> items = JsonLines(RunReader(dir, {"--json"}).out);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[1]["kind"].Text(), "foreign");
  EXPECT_EQ(items[1]["text"].Text(), "Sysop's note: \x1B[2Jdone");
  EXPECT_EQ(items[1]["line"].Number(), 8);
  EXPECT_EQ(items[4]["kind"].Text(), "foreign");
  EXPECT_EQ(std::get<bool>(items[4]["torn"].value), true);
  EXPECT_EQ(items[4]["text"].Text(), "@X01HALF.ZI");
}

TEST_F(RequestsReader, MissingFileAndBadOptions) {
  ReaderRun missing = RunReader(dir, {});
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(RunReader(dir, {"--colour"}).status, 0);
  EXPECT_NE(RunReader(dir, {"a.txt", "b.txt"}).status, 0);
}

// --follow shows what is there, then each record a second door appends,
// once; a line still being written waits for its end; a truncated file is
// read again from its start.
TEST_F(RequestsReader, FollowSeesASecondDoorsRecord) {
  UseGolden();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t reader = Spawn(dir, {QUILLPOST_BINARY, "--requests", "--follow", "--json"},
                       DoorEnvironment({}), fds[1], -1);
  close(fds[1]);
  Reading out(fds[0]);
  ASSERT_TRUE(out.Expect("\"index\":3,")) << out.seen;
  {
    DoorVisit visit(dir);
    visit.Request(kFirstAnswers);
    visit.Quit();
    EXPECT_EQ(visit.Wait(), 0);
  }
  ASSERT_TRUE(out.Expect("\"index\":4,")) << out.seen;
  EXPECT_TRUE(out.Expect("\"requestedBy\":\"Sam the \\\"Quill\\\" C:\\\\DOORS\"}\n")) << out.seen;
  // The door's record is the golden's first, byte for byte.
  std::string golden = ReadFile(kGolden), now = ReadFile(dir + "/request.txt");
  EXPECT_EQ(now.substr(golden.size()), golden.substr(0, golden.find("\r\n\r\n") + 2));

  Append("@X01a line on its ");
  EXPECT_EQ(out.Drain(1500ms), "") << "a line without its end waits";
  Append("way\r\n");
  ASSERT_TRUE(out.Expect("\"text\":\"@X01a line on its way\"}\n")) << out.seen;
  EXPECT_EQ(out.Drain(300ms), "") << "each once";

  std::filesystem::resize_file(dir + "/request.txt", 0);
  Append(golden.substr(0, golden.find("\r\n\r\n") + 2));
  ASSERT_TRUE(out.Expect("{\"kind\":\"request\",\"index\":1,\"offset\":0,")) << out.seen;
  kill(reader, SIGTERM);
  waitpid(reader, nullptr, 0);
  close(fds[0]);
}

}  // namespace
