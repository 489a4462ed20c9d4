// Shared by the window tests: a fixture on a fresh manual machine, reading
// cells back out of video memory, and golden screens.
//
// A golden screen is a small text file, tests/screen/golden/NAME.txt: a
// header line naming the region, then for each row one line of characters
// (code page 437 shown as Unicode, each followed by a blank so that it sits
// over its attribute) and one line of attribute hex, two digits per cell.
// QUILLPOST_UPDATE_GOLDEN=1 writes the actual screen instead of comparing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "screen/windows.h"
#include "tests/support/manual_machine.h"

constexpr uint16_t kTestColorSegment = 0xB800;

// A rectangle of the screen, 1-based and inclusive like the window interface.
struct Region {
  int top, left, bottom, right;
};

// Cell (row, col), 1-based, of the given page: character in the low byte,
// attribute in the high byte.
uint16_t CellAt(int row, int col, int page = 0, uint16_t segment = kTestColorSegment);

// The region in the golden format.
std::string DumpRegion(const Region& region, int page = 0, uint16_t segment = kTestColorSegment);

// Compares the region with golden/NAME.txt (or rewrites it).
::testing::AssertionResult MatchesGolden(const std::string& name, const Region& region);

// Code page 437 byte as UTF-8.
std::string Cp437(uint8_t ch);

// Every test starts on a fresh PC with both windows undefined.
class WindowTest : public ::testing::Test {
 protected:
  explicit WindowTest(ManualMachineOptions options = {});
  ~WindowTest() override;

  void Define(int window, int top, int left, int bottom, int right, int page = 0);
  void Write(int window, const std::string& text);  // expects status 0
  // Fills the region with one character in one attribute, straight into video memory.
  void Fill(const Region& region, uint8_t ch, uint8_t attribute);
  std::pair<int, int> Cursor(int window);
  // The BIOS cursor of a page, 1-based.
  std::pair<int, int> BiosCursor(int page = 0);

  std::unique_ptr<ManualMachine> machine;
};
