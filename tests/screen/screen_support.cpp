/*
 * Turns text-mode video memory into readable text and compares it with stored golden files, and
 * gives screen tests a fixture with a machine and clean window state. Tests write through the
 * window calls, while dumps read the cells straight from memory, so a stray write shows even
 * outside its window. Rows and columns count from 1 throughout, and the screen width is taken from
 * the BIOS data area, so the machine must be running before cells are read or filled.
 */
#include "tests/screen/screen_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "machine/machine.h"

namespace {

// Code page 437 glyphs, as the console shows them.
const char* const kCp437Low[32] = {
    "␀", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼"};
// Indexed by code minus 0x80, so 0xFA is entry 0x7A, the centred dot. The last entry, 0xFF, gets a
// visible mark so that a golden can tell it from an ordinary space.
const char* const kCp437High[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "⍽"};

std::string GoldenPath(const std::string& name) {
  return std::string(QUILLPOST_SOURCE_DIR) + "/tests/screen/golden/" + name + ".txt";
}

// A closing newline adds no empty last line, so the dump's rows and the golden's rows pair up by
// index.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// The result is UTF-8 and may be several bytes long, so its size says nothing about screen
// columns.
std::string Cp437(uint8_t ch) {
  if (ch < 32) return kCp437Low[ch];
  if (ch == 0x7F) return "⌂";
  if (ch >= 0x80) return kCp437High[ch - 0x80];
  return std::string(1, static_cast<char>(ch));
}

uint16_t CellAt(int row, int col, int page, uint16_t segment) {
  const int columns = PeekWord(0x40, 0x4A);
  // Each cell is two bytes and each page starts 4096 bytes after the last. With 80 columns, row 2,
  // column 3 of page 0 is at (80 + 2) * 2 = 164, and the same cell on page 1 is at 4260.
  return PeekWord(segment, static_cast<uint16_t>(page * 4096 + ((row - 1) * columns + col - 1) * 2));
}

std::string DumpRegion(const Region& region, int page, uint16_t segment) {
  std::string out = "# rows " + std::to_string(region.top) + "-" + std::to_string(region.bottom) +
                    ", columns " + std::to_string(region.left) + "-" + std::to_string(region.right) +
                    "\n";
  for (int row = region.top; row <= region.bottom; ++row) {
    std::string chars = "|", attributes = "|";
    for (int col = region.left; col <= region.right; ++col) {
      const uint16_t cell = CellAt(row, col, page, segment);
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", cell >> 8);
      // The low byte is the character and the high byte the attribute. The added space makes each
      // glyph two columns wide, so it stands above its two hex digits on the next line.
      chars += Cp437(cell & 0xFF) + " ";
      attributes += hex;
    }
    out += chars + "|\n" + attributes + "|\n";
  }
  return out;
}

::testing::AssertionResult MatchesGolden(const std::string& name, const Region& region) {
  const std::string actual = DumpRegion(region);
  const std::string path = GoldenPath(name);
  const char* update = std::getenv("QUILLPOST_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites the golden, and the test then passes without comparing
  // anything.
  if (update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return ::testing::AssertionSuccess() << "wrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return ::testing::AssertionFailure() << "no golden screen " << path
                                         << " (QUILLPOST_UPDATE_GOLDEN=1 writes it); actual:\n"
                                         << actual;
  }
  std::stringstream expected;
  expected << in.rdbuf();
  if (expected.str() == actual) return ::testing::AssertionSuccess();

  // Line by line, marking the rows that differ.
  const auto want = Lines(expected.str()), got = Lines(actual);
  std::ostringstream diff;
  diff << "screen differs from " << path << " (- expected, + actual):\n";
  // Running to the longer of the two lists shows missing or extra rows against an empty line.
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const std::string w = i < want.size() ? want[i] : "", g = i < got.size() ? got[i] : "";
    if (w == g) {
      diff << "  " << w << "\n";
    } else {
      diff << "- " << w << "\n+ " << g << "\n";
    }
  }
  return ::testing::AssertionFailure() << diff.str();
}

WindowTest::WindowTest(ManualMachineOptions options)
    : machine(std::make_unique<ManualMachine>(options)) {
  WinResetAll();
}

WindowTest::~WindowTest() {
  // Window state is cleared while the machine still exists, and only then is the machine released.
  WinResetAll();
  machine.reset();
}

void WindowTest::Define(int window, int top, int left, int bottom, int right, int page) {
  // 99 stands in until the call sets a status, so a call that leaves it untouched fails the check.
  // A failed ASSERT returns from this helper only; the test body carries on.
  int status = 99;
  WinDefine(window, page, top, left, bottom, right, status);
  ASSERT_EQ(status, kWinOk);
}

void WindowTest::Write(int window, const std::string& text) {
  int status = 99;
  WinWrite(window, text, status);
  ASSERT_EQ(status, kWinOk);
}

void WindowTest::Fill(const Region& region, uint8_t ch, uint8_t attribute) {
  const int columns = PeekWord(0x40, 0x4A);
  for (int row = region.top; row <= region.bottom; ++row) {
    for (int col = region.left; col <= region.right; ++col) {
      // Fill always writes to page 0. Character 0xFA with attribute 0x08 is stored as the word
      // 0x08FA.
      PokeWord(kTestColorSegment, static_cast<uint16_t>(((row - 1) * columns + col - 1) * 2),
               static_cast<uint16_t>(ch | attribute << 8));
    }
  }
}

std::pair<int, int> WindowTest::Cursor(int window) {
  int row = 0, col = 0, status = 99;
  WinGetCursor(window, row, col, status);
  // EXPECT is needed here because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(status, kWinOk);
  return {row, col};
}

std::pair<int, int> WindowTest::BiosCursor(int page) {
  // The BIOS data area keeps one word per page from 40:50, row in the high byte and column in the
  // low, both from 0. A word of 0x0204 gives row 3, column 5.
  const uint16_t position = PeekWord(0x40, static_cast<uint16_t>(0x50 + page * 2));
  return {(position >> 8) + 1, (position & 0xFF) + 1};
}
