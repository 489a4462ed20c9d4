// quillpost --requests on the real binary: a request.txt that the door
// itself writes (checked against the golden in tests/e2e/golden, which
// QUILLPOST_UPDATE_GOLDEN=1 rewrites), read back plain when piped,
// coloured on a terminal, as JSON parsed back, with a torn last line, and
// followed while a second door appends a record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/door_process.h"
#include "tests/support/files.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kMenu = "Command (A,V,M,P,Q):";
const std::string kGolden = std::string(QUILLPOST_SOURCE_DIR) + "/tests/e2e/golden/request.txt";
const std::string kRule = [] {
  std::string rule;
  for (int i = 0; i < 55; ++i) rule += "\u2500";
  return rule;
}();

// A door on the node directory with a caller on a socket.
class DoorVisit {
 public:
  explicit DoorVisit(const TempDir& node) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    DoorProcess::Start how;
    how.args = {"door.cfg"};
    how.directory = node.path;
    how.env = {{"QUILLPOST_COM1", "fd:" + std::to_string(fds[1])}, {"QUILLPOST_CONSOLE", "none"}};
    how.inherited = {fds[1]};
    door.Begin(how, fds[0]);
    close(fds[1]);
  }
  ~DoorVisit() { Hangup(); }
  // Answers the entry's prompts in turn; fewer answers leave it open.
  void Request(const std::vector<std::string>& answers) {
    static const char* const kPrompts[4] = {"Filename/Description (", "Description (",
                                            "Description (", "Your name/alias <"};
    ASSERT_TRUE(door.WaitFor(kMenu)) << door.seen << door.log;
    door.Type("m\r");
    for (std::size_t i = 0; i < answers.size(); ++i) {
      ASSERT_TRUE(door.WaitFor(kPrompts[i]) && door.WaitFor(": ")) << door.seen;
      door.Type(answers[i] + "\r");
      if (answers[i].empty() && i == 0) break;  // the entry is given up
    }
  }
  void Quit() {
    ASSERT_TRUE(door.WaitFor(kMenu)) << door.seen;
    door.Type("q\r");
  }
  void Hangup() {
    if (door.caller >= 0) close(door.caller);
    door.caller = -1;
  }

  DoorProcess door;
};

// The golden's first record, made again by the follow test's second door.
const std::vector<std::string> kFirstAnswers = {"QUILLPOST.ZIP", "Caf\x82 \x81" "ber alles", "",
                                                "Sam the \"Quill\" C:\\DOORS"};

// quillpost --requests ARGS in the directory, its output on a pipe or
// (terminal) a pty: reader.seen once it has ended.
class Reader {
 public:
  Reader(const TempDir& node, std::vector<std::string> args, bool terminal = false) {
    DoorProcess::Start how;
    how.args = {"--requests"};
    how.args.insert(how.args.end(), args.begin(), args.end());
    how.directory = node.path;
    if (terminal) {
      how.terminal = pty_.slavePath;
      process.Begin(how, pty_.master);
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    how.stdioFd = fds[1];
    process.Begin(how, fds[0]);
    close(fds[1]);
  }
  ~Reader() {
    if (process.caller >= 0 && process.caller != pty_.master) close(process.caller);
  }
  // The output once the reader has ended, without a terminal's CR before LF.
  std::string Output(int& status) {
    status = process.WaitForExit();
    std::string out;
    for (char c : process.seen)
      if (c != '\r') out += c;
    return out;
  }
  std::string Output() {
    int status;
    return Output(status);
  }

  DoorProcess process;

 private:
  Pty pty_;
};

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
    node.Write("DOOR.SYS", ReadFile(std::string(QUILLPOST_SOURCE_DIR) + "/examples/doorsys/DOOR.SYS"));
    node.Write("door.cfg", "DOOR.SYS\nThe Quill Board\nSam\nSysop\n");
  }
  void UseGolden() { node.Write("request.txt", ReadFile(kGolden)); }
  void Append(const std::string& bytes) {
    std::ofstream(node.Path("request.txt"), std::ios::binary | std::ios::app) << bytes;
  }

  TempDir node{"requests"};
};

// The golden is what the door writes: a whole request with code page 437
// letters, quotes and a backslash; an entry given up at once; one with
// colour codes and a macro typed in and the board's name for the caller;
// and a visit that ends during an entry.
TEST_F(RequestsReader, DoorWritesTheGolden) {
  {
    DoorVisit visit(node);
    visit.Request(kFirstAnswers);
    visit.Request({""});
    visit.Request({"@X0Cred@X07 and @USER@", "", "", ""});
    visit.Quit();
    EXPECT_EQ(visit.door.WaitForExit(), 0) << visit.door.log;
  }
  {
    DoorVisit visit(node);
    visit.Request({"CUT.ARJ", "the caller left here"});
    ASSERT_TRUE(visit.door.WaitFor("Description (")) << "the third question";
    visit.Hangup();
    EXPECT_EQ(visit.door.WaitForExit(), 0) << visit.door.log;
  }
  const std::string written = node.Read("request.txt");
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
  int status = -1;
  EXPECT_EQ(Reader(node, {}).Output(status), plain);
  EXPECT_EQ(status, 0);

  std::string coloured = Reader(node, {}, true).Output(status);
  EXPECT_EQ(status, 0);
  const std::string e = "\x1B[";
  EXPECT_EQ(coloured.substr(0, coloured.find('\n')), e + "0;34mQUILLPOST.ZIP" + e + "0m");
  EXPECT_NE(coloured.find(e + "1;32mRequested by: " + e + "1;34mSam the"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find(e + "0;34m" + e + "1;31mred" + e + "0;37m and @USER@" + e + "0m"),
            std::string::npos)
      << "the caller's own colour codes show as colours: " << coloured;
  EXPECT_EQ(Reader(node, {"--color=never"}, true).Output(), plain);
  EXPECT_EQ(Reader(node, {"--color=always"}).Output(), coloured);
}

TEST_F(RequestsReader, JsonParsesBack) {
  UseGolden();
  int status = -1;
  std::vector<Json> items = JsonLines(Reader(node, {"--json"}).Output(status));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(items.size(), 3u);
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
  node.Write("request.txt", golden.substr(0, secondRecord) + "Sysop's note: \x1B[2Jdone\r\n" +
                                golden.substr(secondRecord) + "\r\n@X01HALF.ZI");
  int status = -1;
  std::string plain = Reader(node, {}).Output(status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(plain.find(kRule + "\nSysop's note: \u2190[2Jdone\nred and"), std::string::npos)
      << "an escape in the file never reaches the terminal: " << plain;
  EXPECT_EQ(plain.substr(plain.size() - 8), "HALF.ZI\n") << plain;

  std::vector<Json> items = JsonLines(Reader(node, {"--json"}).Output());
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[1]["kind"].Text(), "foreign");
  EXPECT_EQ(items[1]["text"].Text(), "Sysop's note: \x1B[2Jdone");
  EXPECT_EQ(items[1]["line"].Number(), 8);
  EXPECT_EQ(items[4]["kind"].Text(), "foreign");
  EXPECT_EQ(std::get<bool>(items[4]["torn"].value), true);
  EXPECT_EQ(items[4]["text"].Text(), "@X01HALF.ZI");
}

TEST_F(RequestsReader, MissingFileAndBadOptions) {
  const std::vector<std::string> cases[] = {{}, {"--colour"}, {"--color=sometimes"}, {"a.txt", "b.txt"}};
  for (const auto& args : cases) {
    Reader reader(node, args);
    int status = -1;
    EXPECT_EQ(reader.Output(status), "");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(std::count(reader.process.log.begin(), reader.process.log.end(), '\n'), 1)
        << "one line: " << reader.process.log;
  }
}

// --follow shows what is there, then each record a second door appends,
// once; a line still being written waits for its end; a truncated file is
// read again from its start.
TEST_F(RequestsReader, FollowSeesASecondDoorsRecord) {
  UseGolden();
  Reader reader(node, {"--follow", "--json"});
  DoorProcess& out = reader.process;
  ASSERT_TRUE(out.WaitFor("\"index\":3,")) << out.seen << out.log;
  {
    DoorVisit visit(node);
    visit.Request(kFirstAnswers);
    visit.Quit();
    EXPECT_EQ(visit.door.WaitForExit(), 0);
  }
  ASSERT_TRUE(out.WaitFor("\"index\":4,")) << out.seen;
  EXPECT_TRUE(out.WaitFor("\"requestedBy\":\"Sam the \\\"Quill\\\" C:\\\\DOORS\"}\n")) << out.seen;
  // The door's record is the golden's first, byte for byte.
  std::string golden = ReadFile(kGolden), now = node.Read("request.txt");
  EXPECT_EQ(now.substr(golden.size()), golden.substr(0, golden.find("\r\n\r\n") + 2));

  Append("@X01a line on its ");
  EXPECT_FALSE(out.WaitFor("\n", 1500ms)) << "a line without its end waits: " << out.seen;
  Append("way\r\n");
  ASSERT_TRUE(out.WaitFor("\"text\":\"@X01a line on its way\"}\n")) << out.seen;
  EXPECT_FALSE(out.WaitFor("\n", 300ms)) << "each once: " << out.seen;

  std::filesystem::resize_file(node.Path("request.txt"), 0);
  Append(golden.substr(0, golden.find("\r\n\r\n") + 2));
  EXPECT_TRUE(out.WaitFor("{\"kind\":\"request\",\"index\":1,\"offset\":0,")) << out.seen;
}

}  // namespace
