// The sysop's reader for request.txt: `quillpost --requests [FILE] [--json]
// [--follow] [--color=WHEN]`. The file is code page 437 with "@X" colour
// codes, appended to by every node; the reader shows its records one after
// another as UTF-8, coloured on a terminal, plain when piped, or as one JSON
// object a record for scripts, and with --follow waits for new ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One thing found in the file: a request as the door writes it, or a line
// that is not part of one (another program's, or one torn by a crash).
struct RequestItem {
  enum Kind { Request, Foreign } kind = Request;
  uint64_t offset = 0;  // byte offset of its first line
  uint64_t line = 0;    // line number (from 1) of its first line
  uint64_t index = 0;   // requests only: the request's number in the file, from 1
  // Requests: false when the visit ended during the entry (the lines
  // answered so far), or the file stops in the middle of the record.
  bool complete = false;
  bool hasName = false;
  bool torn = false;    // foreign: the file's last line, with no line end
  // The lines as stored (code page 437, colour codes kept), without the line end.
  std::vector<std::string> lines;
  // Requests: the answers as typed, without the door's own colour prefix;
  // an answer the caller left empty ("<Empty Line>") is empty here.
  std::vector<std::string> description;
  std::string requestedBy;
};

// Splits the file's lines into items, as they come. A line is at most
// kMaxLine bytes: a longer one (no door writes one) is passed on in pieces,
// so memory stays bounded however the file looks.
class RequestParser {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;
  using Sink = std::function<void(const RequestItem&)>;
  explicit RequestParser(Sink sink) : sink_(std::move(sink)) {}

  // The next bytes of the file, in order.
  void Feed(const char* bytes, std::size_t count);
  // Nothing more is there for now: an open record is given out as it is.
  // final: the end of the file, so a last line with no line end is given
  // out too (torn); otherwise it is held back until its end arrives.
  void Flush(bool final);
  // The file starts again at its first byte (it was truncated or replaced).
  void Restart();
  // Whether a record with answers waits for more lines (Flush would show it).
  bool RecordPending() const { return open_ && record_.lines.size() > 1; }

 private:
  void Line(std::string text);
  void Close(bool complete);
  void EmitForeign(const std::string& text, uint64_t offset, uint64_t line, bool torn);

  Sink sink_;
  uint64_t offset_ = 0;      // of the next byte fed
  uint64_t lineNumber_ = 1;  // of the line being collected
  std::string partial_;      // the line being collected
  bool longLine_ = false;    // partial_ goes on a line already given out in part
  uint64_t partialOffset_ = 0;
  bool open_ = false;        // a record has begun (its empty first line was seen)
  RequestItem record_;
  uint64_t requests_ = 0;
};

// Code page 437 text as UTF-8. glyphs: control codes as the pictures a PC
// screen draws for them (so no byte of the file can steer the sysop's
// terminal); otherwise as the control characters they are.
std::string Cp437ToUtf8(const std::string& text, bool glyphs);

// A stored line as the sysop reads it: colour codes ("@X" and two digits,
// "@Xb", "@Xi", "@Xn") as ANSI SGR when colour is on, taken out when not;
// every other character shown as it is, macros and "@@" included.
std::string ShowRequestLine(const std::string& line, bool colour);

// One item as a JSON object on one line (no line end).
std::string RequestItemJson(const RequestItem& item);

// The command: arguments after --requests. Returns the exit code.
int RequestsCommand(const std::vector<std::string>& args);
