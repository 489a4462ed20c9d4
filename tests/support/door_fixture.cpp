/*
 * Sets up a complete local-caller session on a manual machine and plays scripted input into it.
 * SetUp starts the machine, hooks the idle call, fills in the door state and moves into a
 * temporary directory; TearDown undoes this. Keys and pauses queue up in script_, and OnIdle takes
 * one step each time the door idles, so input arrives only while the code under test waits. The
 * row and attribute readers look straight into text memory at segment 0xB800.
 */
#include "tests/support/door_fixture.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "machine/machine.h"
#include "screen/windows.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/start_door.h"

void DoorFixture::SetUp() {
  ManualMachineOptions options;
  options.hour = 12;
  options.year = 1995;
  options.month = 3;
  options.day = 15;
  options.speaker = speaker;
  options.exec = exec;
  machine_.emplace(options);
  SetIdleHook([this] { OnIdle(); });
  FakeCom(true);

  ResetDoorState();
  WinResetAll();
  DefineLocalWindows();
  SetStartValues();
  door.dropFileType = "LOCAL";
  door.videoSegment = static_cast<int16_t>(0xB800);
  door.boardName = "The Quill Board";
  door.sysopFirstName = "Sam";
  door.sysopLastName = "Sysop";
  door.sysopName = "Sam Sysop";

  // A local caller as the local login leaves one.
  door.callerName = "JOHN DOE";
  door.callerFirstName = "JOHN";
  door.callerLastName = "DOE";
  door.baudRate = 1;
  door.comPort = 0;
  door.ansiGraphics = 1;
  door.currentForeground = 7;
  door.localEchoOff = 0;
  door.minutesAllowed = 500;
  // Minutes since midnight, wrapped at 1440: noon is 720, and 720 + 500 gives 1220, or 20:20.
  door.logoffMinute = std::fmod(12 * 60 + 500, 1440);
  door.timeLeft = 500;
  door.logonTime = "12:00";
  door.nodeNumber = 1;
  door.dataBits = 8;

  char pattern[] = "/tmp/quillpost-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // mkdtemp writes the chosen name over the X's, so pattern now holds the real directory.
  dir = pattern;
  oldDir_ = std::filesystem::current_path();
  std::filesystem::current_path(dir);
}

void DoorFixture::TearDown() {
  // The hook holds this fixture's pointer, so it goes before the machine and the fixture do.
  SetIdleHook(nullptr);
  machine_.reset();
  // Leave the temporary directory before it is deleted.
  std::filesystem::current_path(oldDir_);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void DoorFixture::Remote(bool ansi) {
  FakeCom().open = true;
  FakeCom().port = 1;
  door.baudRate = 38400;
  door.comPort = 1;
  door.comPortName = "COM1:";
  door.ansiGraphics = ansi ? 1 : 0;
}

void DoorFixture::Type(const std::string& keys) {
  for (char c : keys) script_.push_back({static_cast<uint8_t>(c), 0, 0});
}

void DoorFixture::TypeScan(uint8_t scanCode) { script_.push_back({0, scanCode, 0}); }

void DoorFixture::Wait(double seconds) { script_.push_back({0, 0, seconds}); }

void DoorFixture::OnIdle() {
  if (!script_.empty()) {
    Step step = script_.front();
    script_.pop_front();
    if (step.waitSeconds > 0) {
      ManualAdvance(step.waitSeconds);
    } else {
      PushKey(step.ascii, step.scanCode);
    }
    return;
  }
  // Nobody types: time passes, a second per pass, as on an unattended prompt.
  double now = ManualClock().Now().secondsOfDay;
  // Moves to the next whole second: 0.75 from 10.25, and a full 1 from 10.0, so the step is never
  // zero.
  ManualAdvance(std::floor(now) + 1 - now);
}

std::string DoorFixture::RowText(int row) {
  std::string text;
  for (int col = 0; col < 80; ++col) {
    // A cell is two bytes, character then attribute, so a row takes 160; row 2 starts at offset
    // 160.
    text += static_cast<char>(PeekByte(0xB800, static_cast<uint16_t>((row - 1) * 160 + col * 2)));
  }
  return text;
}

std::string DoorFixture::RowTextTrimmed(int row) {
  std::string text = RowText(row);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

uint8_t DoorFixture::Attribute(int row, int column) {
  // Both arguments count from 1; the added 1 picks the attribute byte, so row 2, column 1 reads
  // offset 161.
  return PeekByte(0xB800, static_cast<uint16_t>((row - 1) * 160 + (column - 1) * 2 + 1));
}
