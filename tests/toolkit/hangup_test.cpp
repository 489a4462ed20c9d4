// The host's hang-up request (the board's SIGHUP or SIGTERM, the sysop's
// terminal gone) ends the visit as a lost carrier does, in every mode and
// wherever the door waits, within a second. A request cannot be taken back
// in a process, so every case runs in a child process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "machine/machine.h"
#include "serial/com.h"
#include "tests/support/door_fixture.h"
#include "tests/support/fake_com.h"
#include "toolkit/startup/close_door.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/carrier.h"
#include "toolkit/terminal/file_display.h"
#include "toolkit/terminal/line_editor.h"
#include "toolkit/terminal/local_login.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/time_status.h"

namespace {

struct Outcome {
  bool ended = false;
  int exitCode = -1;
  double seconds = 0;  // clock time the case took
};

// Findings of a child, sent back on its stderr.
struct Findings {
  std::string text;
  void Check(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
};

struct Case {
  const char* why;
  std::function<void()> arrange;  // runs first, in the child
  std::function<void()> body;     // the wait the request comes in
  std::function<void(const Outcome&, Findings&)> check;
};

class HangupDeathTest : public DoorFixture {
 protected:
  // How many rows of the local screen show the text.
  static int ScreenCount(const std::string& text) {
    int n = 0;
    for (int row = 1; row <= 25; ++row) {
      if (RowText(row).find(text) != std::string::npos) ++n;
    }
    return n;
  }

  static void ClosedAsACarrierLoss(const Outcome&, Findings& f) {
    f.Check(ScreenCount("Carrier Dropped...") == 1, "Carrier Dropped... shown once");
    f.Check(door.baudRate == 1, "local mode from then on");
    f.Check(ScreenCount("Closing Door . . . Click!") == 1, "the goodbye, without its pauses");
  }

  void Run(const Case& c) {
    SCOPED_TRACE(c.why);
    Fresh();
    EXPECT_EXIT(
        {
          c.arrange();
          Outcome outcome;
          double start = SecondsOfDay();
          try {
            c.body();
          } catch (const ProgramEnded& end) {
            outcome.ended = true;
            outcome.exitCode = end.exitCode;
          }
          outcome.seconds = SecondsOfDay() - start;
          Findings findings;
          findings.Check(outcome.ended && outcome.exitCode == 0, "the program ends with 0");
          findings.Check(outcome.seconds < 1, "within a second: " + std::to_string(outcome.seconds));
          c.check(outcome, findings);
          std::fputs(findings.text.c_str(), stderr);
          std::fflush(stderr);
          _exit(findings.text.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }

  // The request comes in on the door's first idle pass (the signal arriving
  // while it waits); afterwards time moves on slowly. A door that never
  // notices is stopped after a few minutes of its clock, as exit code 99.
  static void RequestOnFirstIdle(std::function<void()> also = {}) {
    SetIdleHook([also, passes = 0]() mutable {
      if (passes++ == 0) {
        RequestHangup();
        if (also) also();
      }
      if (passes > 30000) throw ProgramEnded{99};
      ManualAdvance(0.01);
    });
  }
};

TEST_F(HangupDeathTest, EveryWaitEndsTheVisit) {
  const Case cases[] = {
      {"a prompt in local mode while the sysop's keys keep coming",
       [] {
         RequestOnFirstIdle([] {
           for (int k = 0; k < 50; ++k) PushKey('a', 0);
         });
       },
       [] { InputLine("Name? ", 0, 0, 14); }, ClosedAsACarrierLoss},
      {"a caller's prompt with the carrier still up",
       [this] {
         Remote(true);
         RequestOnFirstIdle();
       },
       [] { InputLine("Name? ", 0, 0, 14); },
       [](const Outcome& o, Findings& f) {
         ClosedAsACarrierLoss(o, f);
         f.Check(FakeCom().sent.find("Carrier") == std::string::npos, "nothing told the caller");
         f.Check(FakeCom().open, "the port is left as a carrier loss leaves it");
       }},
      {"a pause in local mode", [] { RequestOnFirstIdle(); }, [] { Pause(5); },
       ClosedAsACarrierLoss},
      {"a long display in local mode without More prompts",
       [] {
         std::ofstream out("long.txt");
         for (int k = 1; k <= 2000; ++k) out << "line " << k << "\r\n";
       },
       [] {
         RequestHangup();
         DisplayFile("long.txt", 0, 0, 0);
       },
       [](const Outcome& o, Findings& f) {
         ClosedAsACarrierLoss(o, f);
         f.Check(ScreenCount("line 2") == 0, "found after the first line");
       }},
      {"waiting for room on a caller's line",
       [this] {
         Remote(true);
         FakeCom().drainOnSend = false;
         FakeCom().queued = kRingSize;
         RequestOnFirstIdle();
       },
       [] { OutputText("x"); }, ClosedAsACarrierLoss},
      {"the close after a quit, twice requested: it goes on without its pauses",
       [this] {
         Remote(true);
         RequestOnFirstIdle([] { RequestHangup(); });
       },
       [] { CloseDoor(); },
       [](const Outcome&, Findings& f) {
         f.Check(ScreenCount("Closing Door . . . Click!") == 1, "the goodbye once");
         f.Check(ScreenCount("Carrier Dropped...") == 0, "the carrier is still up");
         f.Check(FakeCom().sent.find("Please wait") != std::string::npos, "the caller's goodbye");
         f.Check(!FakeCom().open, "the port is closed");
       }},
      {"the close after a quit, the carrier dropping with the request",
       [this] {
         Remote(true);
         RequestOnFirstIdle([] { FakeCom().carrier = false; });
       },
       [] { CloseDoor(); },
       [](const Outcome&, Findings& f) {
         f.Check(ScreenCount("Carrier Dropped...") == 1, "Carrier Dropped... shown once");
         f.Check(ScreenCount("Closing Door") == 1, "the goodbye is not started again");
       }},
      {"the local login, before the visit begins", [] { RequestOnFirstIdle(); },
       [] { LocalLogin(); },
       [](const Outcome&, Findings& f) {
         f.Check(ScreenCount("Carrier Dropped...") == 1, "Carrier Dropped... shown");
       }},
  };
  for (const Case& c : cases) Run(c);
}

}  // namespace
