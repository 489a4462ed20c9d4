// Closing the door: goodbye lines or the closing sequence, the retry count,
// the port, and the program's end with exit code 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "tests/support/door_fixture.h"
#include "tests/support/fake_com.h"
#include "toolkit/startup/close_door.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/line_editor.h"
#include "toolkit/terminal/time_status.h"

namespace {

// DOS calls seen on their way to the machine's INT 21h handler.
std::vector<Registers> dosCalls;
// The INT 21h handler found before RecordDos took the vector. SetUp fills it for each test, and
// RecordDos needs it to pass calls on.
FarPointer previousDos;
void RecordDos(Registers& r) {
  // The copy is taken before the call is passed on, because the handler gets the registers by
  // reference and may put its results in them. The tests compare what was asked for, not what came
  // back.
  dosCalls.push_back(r);
  CallHandler(previousDos, r);
}

// Each test sets fields of door, runs Close, and then looks at the screen, the fake port, the
// clock or the recorded DOS calls.
class CloseDoorTest : public DoorFixture {
 protected:
  void SetUp() override {
    DoorFixture::SetUp();
    dosCalls.clear();
    // The old vector must be read before the new one is written. The other way round, previousDos
    // would point to RecordDos itself, and the first DOS call would recurse without end.
    previousDos = ReadVector(0x21);
    WriteVector(0x21, RegisterHandler(RecordDos));
  }
  // Runs CloseDoor; the exit code, or -1 when it returned.
  static int Close() {
    // CloseDoor ends the program by throwing ProgramEnded, which is caught here so that the test
    // can go on. A plain return gives -1, which differs from the 0 the tests expect.
    try {
      CloseDoor();
    } catch (const ProgramEnded& end) {
      return end.exitCode;
    }
    return -1;
  }
  // Counts the calls of DOS function 440Bh, which sets the sharing retry count: DX holds the
  // retries and CX the delay. Both must match, so a result of 0 means that no call had exactly
  // this pair, not that the function was never called.
  static int RetrySettings(uint16_t retries, uint16_t delay) {
    int n = 0;
    for (const Registers& r : dosCalls) {
      if (r.ax == 0x440B && r.dx == retries && r.cx == delay) ++n;
    }
    return n;
  }
};

TEST_F(CloseDoorTest, GoodbyeLinesInTheirColours) {
  door.closingMessage1 = "Thanks for calling @USER@!";
  // The colour code is taken out of the text and becomes attribute 0x0E, so the row starts with
  // the B of Back.
  door.closingMessage2 = "@X0EBack to the board.";
  EXPECT_EQ(Close(), 0);
  EXPECT_EQ(RowTextTrimmed(1), "Thanks for calling JOHN DOE!");
  EXPECT_EQ(Attribute(1, 1), 0x0A);
  EXPECT_EQ(RowTextTrimmed(2), "Back to the board.");
  EXPECT_EQ(Attribute(2, 1), 0x0E) << "the line's own colour code after colour 13";
  EXPECT_EQ(RetrySettings(3, 1), 0) << "no file sharing in use";
}

TEST_F(CloseDoorTest, BlankGoodbyeGivesTheClosingSequence) {
  // Spaces alone count as no goodbye. The carrier test further down uses an empty string and
  // expects the same sequence.
  door.closingMessage1 = "   ";
  double start = ManualClock().Now().secondsOfDay;
  EXPECT_EQ(Close(), 0);
  EXPECT_EQ(RowTextTrimmed(1), "Closing Door . . . Click!");
  EXPECT_EQ(Attribute(1, 1), 0x0A);
  // Column 14 is the first dot, after the 13 characters of "Closing Door ", and column 20 is the C
  // of Click. Each part of the line has its own colour.
  EXPECT_EQ(Attribute(1, 14), 0x0D);
  EXPECT_EQ(Attribute(1, 20), 0x0C);
  EXPECT_EQ(RowTextTrimmed(2), "Returning you to The Quill Board . . . Please wait . . .");
  EXPECT_EQ(Attribute(2, 1), 0x0E);
  // "Returning you to The Quill Board " takes 33 columns, so the dots start at 34 and Please at
  // 40. Another board name would shift both.
  EXPECT_EQ(Attribute(2, 34), 0x0D);
  EXPECT_EQ(Attribute(2, 40), 0x0F);
  EXPECT_GE(ManualClock().Now().secondsOfDay - start, 3) << "a second before each dot";
}

TEST_F(CloseDoorTest, NetworkModeSetsTheRetryCountBack) {
  door.closingMessage1 = "Bye";
  door.networkMode = 1;
  EXPECT_EQ(Close(), 0);
  // Exactly one call is expected: a missing one and a repeated one both fail.
  EXPECT_EQ(RetrySettings(3, 1), 1);
}

TEST_F(CloseDoorTest, RemoteCallClosesThePort) {
  Remote(true);
  door.closingMessage1 = "Bye";
  door.closingMessage2 = "Now";
  EXPECT_EQ(Close(), 0);
  EXPECT_FALSE(FakeCom().open);
  // The text is searched for within the sent bytes, since other bytes may go out around it.
  EXPECT_NE(FakeCom().sent.find("Bye"), std::string::npos);
}

TEST_F(CloseDoorTest, AfterACarrierLossThePortIsLeftAlone) {
  Remote(true);
  door.baudRate = 1;  // what the carrier loss leaves
  door.closingMessage1 = "Bye";
  EXPECT_EQ(Close(), 0);
  // The fake port is still open here, so the close has to go by the speed of 1 and not by the
  // port's state.
  EXPECT_TRUE(FakeCom().open);
  EXPECT_EQ(FakeCom().sent, "") << "the goodbye goes to the local screen only";
  EXPECT_EQ(RowTextTrimmed(1), "Bye");
}

// The carrier lost during the goodbye's pauses: the carrier-loss sequence
// calls CloseDoor again, and that call finishes the close.
TEST_F(CloseDoorTest, CarrierLostDuringTheGoodbyeFinishesTheClose) {
  Remote(true);
  door.closingMessage1 = "";
  // The first idle moment drops the carrier. The hook also has to move the manual clock, so that
  // waits measured on it can come to an end.
  SetIdleHook([] {
    FakeCom().carrier = false;
    ManualAdvance(0.1);
  });
  double start = ManualClock().Now().secondsOfDay;
  EXPECT_EQ(Close(), 0);
  int goodbyes = 0, drops = 0;
  for (int row = 1; row <= 23; ++row) {
    // Each comparison adds 0 or 1, so the sums count rows. The goodbye is searched for as part of
    // a row, because the loss may cut it short; the drop line must fill its row alone.
    goodbyes += RowText(row).find("Closing Door") != std::string::npos;
    drops += RowTextTrimmed(row) == "Carrier Dropped...";
  }
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(goodbyes, 1) << "the goodbye is not started again";
  // An undisturbed closing sequence takes at least 3 seconds, so less than 1 shows that its pauses
  // were cut short.
  EXPECT_LT(ManualClock().Now().secondsOfDay - start, 1) << "nor its pauses waited again";
  EXPECT_EQ(door.baudRate, 1);
}

TEST_F(CloseDoorTest, PortNameComZeroIsLocal) {
  Remote(true);
  // The name alone decides here: Remote(true) came first, and the port still has to stay open.
  door.comPortName = "COM0:";
  door.closingMessage1 = "Bye";
  EXPECT_EQ(Close(), 0);
  EXPECT_TRUE(FakeCom().open);
}

TEST_F(CloseDoorTest, TheGoodbyeLeavesTheTransmitRingBeforeThePortCloses) {
  struct Case {
    const char* why;
    int drainPerCall;     // bytes the line takes each time the door looks
    bool carrierDrops;    // the caller hangs up while the goodbye is queued
    double maxSeconds;    // how long the close may wait
    bool drained;
  };
  const Case cases[] = {
      {"a slow line is waited for while it takes bytes", 3, false, 60, true},
      {"a line that takes nothing is given up", 0, false, 6, false},
      {"a dropped carrier is not waited for", 0, true, 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    Remote(true);
    // Sent bytes now stay in the queue until the hook below takes them, which lets each case
    // choose the speed of the line.
    FakeCom().drainOnSend = false;
    int drain = c.drainPerCall;
    bool drops = c.carrierDrops;
    FakeCom().onTransmitCounts = [drain, drops] {
      FakeComState& com = FakeCom();
      // Once the port is closed the hook takes nothing more, so queued keeps the number that was
      // left at the close for the check below.
      if (!com.open) return;
      // The smaller of the two numbers is taken, so the queue stops at 0: with 2 bytes left and a
      // drain of 3, it takes 2.
      com.queued -= std::min(com.queued, drain);
      // The carrier falls only after the last line has been sent with its line end, so the loss
      // meets the wait for the queue and not the printing of the goodbye.
      bool allQueued = com.sent.find("Bye now.\r\n") != std::string::npos;
      if (drops && allQueued) com.carrier = false;
    };
    door.closingMessage1 = "Thanks for calling!";
    door.closingMessage2 = "Bye now.";
    double start = ManualClock().Now().secondsOfDay;
    EXPECT_EQ(Close(), 0);
    EXPECT_FALSE(FakeCom().open) << "the port is closed all the same";
    // Two truths are compared, so a case with drained false fails if the queue did empty.
    EXPECT_EQ(FakeCom().queued == 0, c.drained) << "queued at the close: " << FakeCom().queued;
    EXPECT_LE(ManualClock().Now().secondsOfDay - start, c.maxSeconds);
  }
}

// The line the program writes to the board's log at the end: every way a
// visit ends, through the routine that ends it, the minutes from the start
// to the end, and what became of the drop file.
TEST_F(CloseDoorTest, VisitSummaryTellsHowTheVisitEnded) {
  const std::string dropFiles = std::string(QUILLPOST_SOURCE_DIR) + "/tests/toolkit/dropfiles/";
  // A prompt with nobody answering. The carrier, time, inactivity and F8 endings are all noticed
  // while it waits.
  auto ask = [] { InputLine("Command: ", 0, 3, 1); };
  struct Case {
    const char* why;
    std::function<void()> end;
    const char* dropFile;  // nullptr: a local call; else copied here from the samples
    std::string signal;
    std::string summary;
  };
  const Case cases[] = {
      {"the caller quits after two minutes and a bit",
       [] {
         // 150 seconds are two and a half minutes, and the summary says 2: only whole minutes
         // count.
         ManualAdvance(150);
         CloseDoor();
       },
       nullptr, "", "visit ended: JOHN DOE on node 1, quit, 2 minutes used, local, no drop file"},
      {"the carrier drops at a prompt",
       [&] {
         SetIdleHook([] {
           FakeCom().carrier = false;
           ManualAdvance(0.1);
         });
         ask();
       },
       "stdio_door52.sys", "", "visit ended: JOHN DOE on node 1, carrier lost, 0 minutes used, drop file written back"},
      {"the host's hang-up request, on the board's signal",
       [] {
         // The reason is noted before the close. Without a note, CloseDoor counts as a quit, as
         // the first case shows.
         NoteVisitEnd(VisitEnd::HangupRequest);
         CloseDoor();
       },
       "stdio_door52.sys", "SIGHUP",
       "visit ended: JOHN DOE on node 1, hang-up signal SIGHUP, 0 minutes used, drop file written back"},
      {"the host's hang-up request with no signal: the sysop's terminal went away",
       [] {
         NoteVisitEnd(VisitEnd::HangupRequest);
         CloseDoor();
       },
       nullptr, "", "visit ended: JOHN DOE on node 1, the sysop's terminal gone, 0 minutes used, local, no drop file"},
      {"the time is up",
       [&] {
         ManualAdvance(61);
         // This is 721, or 12:01. The clock starts at 12:00, and 61 seconds later that minute has
         // been reached.
         door.logoffMinute = 12 * 60 + 1;
         ask();
       },
       nullptr, "", "visit ended: JOHN DOE on node 1, time up, 1 minute used, local, no drop file"},
      {"nobody types for the inactivity limit", [&] { ask(); }, nullptr, "",
       "visit ended: JOHN DOE on node 1, inactivity, 5 minutes used, local, no drop file"},
      {"the sysop's F8",
       [&] {
         // 66 is the scan code of F8.
         TypeScan(66);
         ask();
       },
       nullptr, "", "visit ended: JOHN DOE on node 1, hung up by the sysop, 0 minutes used, local, no drop file"},
      {"a carrier lost during the goodbye of a quit: still a quit",
       [] {
         // This replaces the "Bye" set in the loop, since end runs later. The closing sequence has
         // pauses in which the carrier can fall, and the first reason, the quit, must stand.
         door.closingMessage1 = "";
         SetIdleHook([] {
           FakeCom().carrier = false;
           ManualAdvance(0.1);
         });
         CloseDoor();
       },
       "stdio_door52.sys", "", "visit ended: JOHN DOE on node 1, quit, 0 minutes used, drop file written back"},
      {"a drop file that cannot be written back",
       [] {
         std::filesystem::remove(door.dropFilePath);
         CloseDoor();
       },
       "stdio_door52.sys", "", "visit ended: JOHN DOE on node 1, quit, 0 minutes used, drop file NOT written back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    Remote(true);
    door.closingMessage1 = "Bye";
    if (c.dropFile) {
      door.dropFileType = "DOORSYS";
      door.dropFilePath = dir + "/DOOR.SYS";
      // The close rewrites the drop file, so it works on a copy and the sample stays as it is.
      std::filesystem::copy_file(dropFiles + c.dropFile, door.dropFilePath);
    }
    // The minutes are counted from here, after the preparations and before end moves the clock.
    door.visitStartSecond = AbsoluteSecondNow();
    // Checked before the end runs, this also shows that nothing is carried over from the case
    // before.
    EXPECT_EQ(VisitSummary(c.signal), "") << "no visit has ended yet";
    EXPECT_TRUE(EndsProgram([&] { c.end(); }));
    EXPECT_EQ(VisitSummary(c.signal), c.summary);
  }
}

}  // namespace
