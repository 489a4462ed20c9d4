// A door on a fresh manual machine, as start-up leaves it: DoorState reset and
// given start-up's start values and a local caller, both local windows
// defined, the clock at noon, and the current directory a fresh temp dir.
// Keys are typed when the door idles; a caller on the line is the fake
// driver (FakeCom).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "machine/machine.h"
#include "tests/support/fake_com.h"
#include "tests/support/manual_machine.h"

class DoorFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts over on a fresh machine and state, for a table of cases in one test.
  void Fresh() {
    TearDown();
    script_.clear();
    SetUp();
  }

  // A caller on COM1 at 38400 through the fake driver, with or without ANSI.
  void Remote(bool ansi = true);

  // Local keys, one pressed each time the door gives up its time slice.
  // Type takes characters; TypeScan an extended key (character 0, scan code).
  void Type(const std::string& keys);
  void TypeScan(uint8_t scanCode);
  // Nobody types for that many seconds (the clock moves on), then the script goes on.
  void Wait(double seconds);
  bool KeysLeft() const { return !script_.empty(); }

  // The local screen: a row (1-25) as 80 characters, and one cell's attribute.
  static std::string RowText(int row);
  static std::string RowTextTrimmed(int row);
  static uint8_t Attribute(int row, int column);

  // The directory the test runs in (request.txt lands here).
  std::string dir;

  // The machine's tone sink and DOS 4Bh stand-in; set them before SetUp
  // runs (in the constructor).
  ToneSink* speaker = nullptr;
  std::function<int(const std::string& program, const std::string& tail)> exec;

 private:
  void OnIdle();
  struct Step {
    uint8_t ascii = 0, scanCode = 0;
    double waitSeconds = 0;  // > 0: a pause instead of a key
  };
  std::deque<Step> script_;
  std::string oldDir_;
  std::optional<ManualMachine> machine_;
};

// Runs code that ends the program (CloseDoor on a test machine throws
// ProgramEnded) and reports whether it ended.
template <typename F>
bool EndsProgram(F&& body) {
  try {
    body();
  } catch (const ProgramEnded&) {
    return true;
  }
  return false;
}
