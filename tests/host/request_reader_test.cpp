// The request.txt reader's parts: records and foreign lines found in any
// file however its bytes arrive, stored lines shown coloured or plain, and
// the JSON of an item.
#include "host/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// This makes 59 bytes: a four-byte colour code and 55 line characters. The cases below count on
// both numbers, since an item's offset is a byte position in the fed text and a shorter run is not
// taken as the rule.
const std::string kRule = "@X01" + std::string(55, '\xC4');

std::string Record(const std::string& first, const std::string& end = "\r\n") {
  return end + "@X01" + first + end + "@X09<Empty Line>" + end + "@X01three" + end +
         "@X0ARequested by: @X09Ann" + end + kRule + end;
}

// Each item in short: R<index>@<offset>:<line> complete|open [answers] by
// name, or F@<offset>:<line> [torn] text.
std::string Describe(const RequestItem& item) {
  std::string s;
  if (item.kind == RequestItem::Foreign) {
    // Reads the first entry of lines, so a foreign item must carry at least one.
    s = "F@" + std::to_string(item.offset) + ":" + std::to_string(item.line) +
        (item.torn ? " torn " : " ") + item.lines.front();
    return s;
  }
  s = "R" + std::to_string(item.index) + "@" + std::to_string(item.offset) + ":" +
      std::to_string(item.line) + (item.complete ? " complete [" : " open [");
  // An empty answer leaves nothing between its bars: the stored <Empty Line> comes out as the gap
  // in [a||three].
  for (std::size_t i = 0; i < item.description.size(); ++i) s += (i ? "|" : "") + item.description[i];
  s += "]";
  if (item.hasName) s += " by " + item.requestedBy;
  return s;
}

// Feeds the bytes in pieces of `step` bytes, then ends the file.
std::vector<std::string> Parse(const std::string& bytes, std::size_t step) {
  std::vector<std::string> items;
  // The callback keeps a reference to items, so items is declared first and outlives the parser.
  RequestParser parser([&items](const RequestItem& item) { items.push_back(Describe(item)); });
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    // The last piece may be shorter than step; min keeps the read inside the string.
    parser.Feed(bytes.data() + at, std::min(step, bytes.size() - at));
  }
  // End of file lets out what is still waiting: a record left open, or a last line without its
  // line end, which is then marked torn.
  parser.Flush(true);
  return items;
}

TEST(RequestParser, RecordsAndForeignLinesWhateverThePieces) {
  struct Case {
    const char* why;
    std::string bytes;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"two records; the second's place is its empty line", Record("a") + Record("b"),
       {"R1@0:1 complete [a||three] by Ann", "R2@126:7 complete [b||three] by Ann"}},
      {"entries given up (lone empty lines) show nothing",
       "\r\n\r\n" + Record("a") + "\r\n",
       {"R1@4:3 complete [a||three] by Ann"}},
      {"LF line ends, as an editor may save the file", Record("a", "\n"),
       {"R1@0:1 complete [a||three] by Ann"}},
      {"a visit that ended in the entry, then the next record",
       "\r\n@X01cut\r\n@X09short\r\n" + Record("b"),
       {"R1@0:1 open [cut|short]", "R2@22:4 complete [b||three] by Ann"}},
      {"a foreign line ends the record it breaks into",
       "\r\n@X01a\r\nnote\r\n@X01three\r\n",
       {"R1@0:1 open [a]", "F@9:3 note", "F@15:4 @X01three"}},
      {"a first answer with the wrong colour is no record", "\r\n@X09a\r\n", {"F@2:2 @X09a"}},
      {"a rule cut short: the record without it, then the line",
       "\r\n@X01a\r\n@X09b\r\n@X01c\r\n@X0ARequested by: @X09Ann\r\n@X01\xC4\xC4\r\n",
       {"R1@0:1 open [a|b|c] by Ann", "F@50:6 @X01\xC4\xC4"}},
      {"a torn last line", Record("a") + "\r\n@X01HAL", {"R1@0:1 complete [a||three] by Ann",
                                                         "F@128:8 torn @X01HAL"}},
      {"a lone CR inside a line stays in it", "x\ry\r\n", {"F@0:1 x\ry"}},
  };
  for (const Case& c : cases) {
    // Pieces of one byte part CR from LF and cut colour codes; pieces of three put the cuts
    // elsewhere. Items, offsets and line numbers must match those from a single feed.
    for (std::size_t step : {c.bytes.size(), std::size_t{1}, std::size_t{3}}) {
      EXPECT_EQ(Parse(c.bytes, step), c.items) << c.why << " (pieces of " << step << ")";
    }
  }
}

// No line, however long, is held whole: memory stays bounded. The end of a
// long line is a piece of it, never an empty line that begins a record.
TEST(RequestParser, AHugeLineComesInPieces) {
  const std::size_t max = RequestParser::kMaxLine;
  const std::string next = "\r\n@X01a\r\n";
  // The first length leaves a rest of 10 bytes after two full pieces. The second leaves none, so
  // only the line end follows the last piece; taken for an empty line, it would let @X01a begin a
  // record and give R in place of 5F.
  for (std::size_t length : {2 * max + 10, 2 * max}) {
    std::string bytes = std::string(length, 'x') + next;
    std::vector<std::string> items;
    RequestParser parser([&items](const RequestItem& item) {
      items.push_back(std::to_string(item.lines.front().size()) + (item.kind == RequestItem::Foreign ? "F" : "R"));
    });
    parser.Feed(bytes.data(), bytes.size());
    parser.Flush(true);
    std::vector<std::string> expected = {std::to_string(max) + "F", std::to_string(max) + "F"};
    if (length % max) expected.push_back(std::to_string(length % max) + "F");
    expected.push_back("5F");  // "@X01a": after a foreign line, no record
    EXPECT_EQ(items, expected) << length;
  }
}

// While following, what may still grow waits: a line without its end and
// an empty line alone; a record with answers is shown when all is quiet.
TEST(RequestParser, FlushForNowHoldsBackWhatMayGrow) {
  std::vector<std::string> items;
  RequestParser parser([&items](const RequestItem& item) { items.push_back(Describe(item)); });
  std::string bytes = "\r\n@X01a\r\n";
  parser.Feed(bytes.data(), bytes.size());
  EXPECT_TRUE(parser.RecordPending());
  // False means the file may go on: the open record is handed out, and nothing is left pending.
  parser.Flush(false);
  EXPECT_EQ(items, (std::vector<std::string>{"R1@0:1 open [a]"}));
  EXPECT_FALSE(parser.RecordPending());

  items.clear();
  bytes = "\r\n@X01b";
  parser.Feed(bytes.data(), bytes.size());
  EXPECT_FALSE(parser.RecordPending()) << "only its empty line is whole";
  // Nothing comes out, yet nothing may be lost either: the empty line and the unfinished answer
  // must both survive this flush.
  parser.Flush(false);
  EXPECT_TRUE(items.empty());
  bytes = "\r\n";
  parser.Feed(bytes.data(), bytes.size());
  parser.Flush(false);
  // The place is that of the held empty line, 9 bytes and two lines in, and the index runs on from
  // the record already shown.
  EXPECT_EQ(items, (std::vector<std::string>{"R2@9:3 open [b]"}));
}

TEST(RequestReader, StoredLinesColouredOrPlain) {
  const std::string e = "\x1B[";
  struct Case {
    const char* why;
    std::string line, coloured, plain;
  };
  // The first digit of a code is the background, the second the foreground, and 8 or more in the
  // foreground gives bold: 1E is yellow, 1;33, on blue, 44. PC and ANSI number blue differently, 1
  // against 4. A reset ends only lines that held a colour code.
  const Case cases[] = {
      {"bright foreground, black background left to the terminal", "@X0AHi", e + "1;32mHi" + e + "0m",
       "Hi"},
      {"a background: PC blue is ANSI 44", "@X1Ex", e + "1;33;44mx" + e + "0m", "x"},
      {"blink, inverse and back to the colour", "@X09a@Xbb@Xic@Xnd",
       e + "1;34ma" + e + "5mb" + e + "7mc" + e + "1;34md" + e + "0m", "abcd"},
      {"a code cut short at the end: black on black", "x@X0", "x" + e + "0;30m" + e + "0m", "x"},
      {"macros, @@ and a small x are shown as typed", "a@@b @USER@ @x0A", "a@@b @USER@ @x0A",
       "a@@b @USER@ @x0A"},
      {"code page 437 letters and rules", "caf\x82 \xC4\xB3", "caf\u00E9 \u2500\u2502",
       "caf\u00E9 \u2500\u2502"},
      {"control codes as the PC's pictures, never as controls", "\x1B[2J\x07\x01",
       "\u2190[2J\u2022\u263A", "\u2190[2J\u2022\u263A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShowRequestLine(c.line, true), c.coloured) << c.why;
    EXPECT_EQ(ShowRequestLine(c.line, false), c.plain) << c.why;
  }
}

TEST(RequestReader, JsonOfAnItem) {
  // Kind, complete and hasName stay at their defaults, so this also pins those: a request, not
  // complete, and a null name rather than an empty string.
  RequestItem request;
  request.index = 2;
  request.offset = 76;
  request.line = 7;
  request.description = {"say \"hi\" C:\\", "caf\x82", ""};
  EXPECT_EQ(RequestItemJson(request),
            "{\"kind\":\"request\",\"index\":2,\"offset\":76,\"line\":7,\"complete\":false,"
            "\"description\":[\"say \\\"hi\\\" C:\\\\\",\"caf\u00E9\",\"\"],\"requestedBy\":null}");
  RequestItem foreign;
  foreign.kind = RequestItem::Foreign;
  foreign.torn = true;
  // Unlike the shown line, which turns escape into a picture, JSON keeps control codes as escapes,
  // the DEL byte included.
  foreign.lines = {"\x1B[0m\t\x7F"};
  EXPECT_EQ(RequestItemJson(foreign),
            "{\"kind\":\"foreign\",\"offset\":0,\"line\":0,\"torn\":true,\"text\":\"\\u001b[0m\\t\\u007f\"}");
}

}  // namespace
