// Screens that the writer leaves behind, one small golden per behaviour. The
// region dumped is the window plus the cells around it, pre-filled with
// dim dots, so a write that leaks out of its window shows.
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/screen/screen_support.h"

namespace {

struct GoldenCase {
  const char* name;
  Region window1;
  std::optional<Region> window2;  // a second window, when the case is about two
  bool ansi;
  std::vector<std::pair<int, std::string>> writes;  // window, text
  Region dump;
  int cursorWindow, cursorRow, cursorCol;
};

const GoldenCase kCases[] = {
    // The bottom row wraps at once after its last column: the window scrolls
    // before anything else is written, and the new row is blank in the
    // window's attribute.
    {"wrap_bottom_row_scrolls", {2, 2, 3, 9}, {}, true,
     {{1, "top\r\n"}, {1, "\x1b[44mABCDEFGH"}},
     {1, 1, 4, 10}, 1, 3, 2},
    // BS at the left edge does nothing and erases nothing; LF keeps the
    // column; TAB stops every 8 columns from the window's left edge and
    // wraps when the next stop lies past the right edge.
    {"control_characters", {2, 3, 5, 22}, {}, true,
     {{1, "\bAbc\bC\nD\r\t1\t2\t3"}},
     {1, 2, 6, 23}, 1, 4, 4},
    // FF clears the window in the attribute in force and homes the cursor.
    {"form_feed_clears_in_attribute", {2, 2, 3, 9}, {}, true,
     {{1, "abc\r\nde\x1b[41m\x0cX"}},
     {1, 1, 4, 10}, 1, 2, 3},
    // ESC [ 2 J clears only the window it is written to; ESC [ J (no 2)
    // shows the J.
    {"clear_only_own_window", {1, 1, 2, 10}, Region{3, 1, 4, 10}, true,
     {{1, "one\r\ntwo"}, {2, "three\r\nfour"}, {2, "\x1b[2J"}, {2, "\x1b[Jx"}},
     {1, 1, 5, 11}, 2, 3, 3},
    // ESC [ K blanks to the right edge in the current attribute and leaves the
    // cursor where it was, so the next character lands at the cursor.
    {"erase_to_right_edge", {2, 2, 3, 11}, {}, true,
     {{1, "01234567\x1b[5D\x1b[42m\x1b[KX"}},
     {1, 1, 4, 12}, 1, 2, 6},
    // Word wrap moves the unfinished word whole, in its own colour, leaving
    // blanks behind; on the bottom row the window scrolls first. A blank at
    // the right edge simply wraps.
    {"word_wrap_moves_word", {2, 2, 4, 11}, {}, true,
     {{1, "\x1b[7hhello \x1b[32mwonderful\x1b[0m world! again"}},
     {1, 1, 5, 12}, 1, 4, 7},
    // A word with no blank to break at wraps like plain text.
    {"word_wrap_unbroken_word", {2, 2, 3, 7}, {}, true,
     {{1, "\x1b[7habcdefghij"}},
     {1, 1, 4, 8}, 1, 3, 6},
    // With the interpreter off, ESC is a character like any other.
    {"interpreter_off_shows_escape", {2, 2, 2, 11}, {}, false,
     {{1, "\x1b[0mA"}},
     {1, 1, 3, 12}, 1, 2, 7},
    // Unknown finals are shown; an ESC not followed by "[" is dropped and
    // the character after it shown; "?" ends a sequence as an unknown final;
    // J with a parameter other than 2 is shown.
    {"malformed_sequences_shown", {2, 2, 3, 21}, {}, true,
     {{1, "\x1b[5z|\x1bx|\x1b[?7h|\x1b[2;3J|"}},
     {1, 1, 4, 22}, 1, 2, 12},
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenScreen : public WindowTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenScreen, MatchesGolden) {
  const GoldenCase& c = GetParam();
  Fill(c.dump, 0xFA, 0x08);
  Define(1, c.window1.top, c.window1.left, c.window1.bottom, c.window1.right);
  if (c.window2) Define(2, c.window2->top, c.window2->left, c.window2->bottom, c.window2->right);
  if (c.ansi) {
    int status = 99;
    WinAnsiOn(1, status);
    WinAnsiOn(2, status);
  }
  for (const auto& [window, text] : c.writes) Write(window, text);
  EXPECT_TRUE(MatchesGolden(c.name, c.dump));
  EXPECT_EQ(Cursor(c.cursorWindow), std::make_pair(c.cursorRow, c.cursorCol));
}

INSTANTIATE_TEST_SUITE_P(Windows, GoldenScreen, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
