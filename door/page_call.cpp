// Paging the sysop: three tones on the local speaker about once a second,
// a dot for each call, until the caller's space bar, the sysop's key (a
// chat) or the end of the 30 calls.
#include <cmath>

#include "door/door.h"
#include "machine/music_player.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/node_activity.h"
#include "toolkit/terminal/carrier.h"
#include "toolkit/terminal/line_editor.h"
#include "toolkit/terminal/output.h"

namespace {
constexpr int kCycles = 30;
constexpr double kToneTicks = 3;
}  // namespace

int PageSysop() {
  int answered = 0;
  if (door.pageBell == 0) {
    ColorPrint(door.sysopAwayMessage, 0, 1, 12);
    NewLines(1);
    return answered;
  }
  ColorPrint(door.pagePrompt, 0, 0, 11);
  // A headless node's page is seen in the list of running nodes: a sysop
  // who attaches a console and presses a key answers it.
  const NodeActivity before = SetNodeActivity(kActivityPaging);
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    for (float tone : {door.pageTone1, door.pageTone2, door.pageTone3}) {
      SoundTone(std::round(tone), kToneTicks);
    }
    ColorPrint(".", 0, 0, 15);
    Pause(1);
    int waiting = 0;
    RemoteCharsWaiting(waiting);
    if (waiting > 0) ReadRemoteChar(door.inputText);
    if (door.inputText == " ") {
      NewLines(1);
      break;
    }
    // The key read here stays in inputText: the sysop's space bar stops the
    // page on the next call, unless the caller sends a key in between.
    int hit = 0;
    LocalKey(hit, door.inputText);
    if (hit != 0 && door.inputText != " ") {
      InputLine("", 5, 0, 14);
      answered = 1;
      break;
    }
  }
  SetNodeActivity(before);
  return answered;
}
