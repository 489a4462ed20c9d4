// The carrier test, the carrier-loss sequence and the pause that watches it.
#include <gtest/gtest.h>

#include "machine/machine.h"
#include "tests/support/door_fixture.h"
#include "tests/support/fake_com.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/carrier.h"

namespace {

class Carrier : public DoorFixture {};

TEST_F(Carrier, LocalModeAlwaysHasCarrier) {
  // SetUp leaves a local caller, so the dropped line must make no difference to the flag or to the
  // pause.
  FakeCom().carrier = false;
  int flag = 0;
  CarrierPresent(flag);
  EXPECT_EQ(flag, 1);
  double start = ManualClock().Now().secondsOfDay;
  Pause(2);
  EXPECT_NEAR(ManualClock().Now().secondsOfDay - start, 2, 1e-6);
}

TEST_F(Carrier, RemoteCarrierFollowsDcd) {
  Remote(true);
  int flag = 0;
  CarrierPresent(flag);
  EXPECT_EQ(flag, 1);
  FakeCom().carrier = false;
  CarrierPresent(flag);
  EXPECT_EQ(flag, 0);
}

TEST_F(Carrier, LostDuringAPauseEndsAtOnce) {
  Remote(true);
  door.closingMessage1 = "Bye";
  // Starting at half past the second, with 0.1 seconds per idle pass, leaves room for the loss to
  // be noticed before 12:00:01.
  ManualClock().Set(12, 0, 0.5);
  // Takes the place of the fixture's own hook, which would jump to the next whole second; here the
  // carrier drops on the first idle pass, inside the pause.
  SetIdleHook([] {
    FakeCom().carrier = false;
    ManualAdvance(0.1);
  });
  EXPECT_TRUE(EndsProgram([] { Pause(1); }));
  EXPECT_LT(ManualClock().Now().secondsOfDay, 12 * 3600 + 1) << "without waiting for the second";
  EXPECT_EQ(door.baudRate, 1);
  EXPECT_EQ(RowTextTrimmed(1), "");
  EXPECT_EQ(RowTextTrimmed(2), "Carrier Dropped...");
  EXPECT_EQ(Attribute(2, 1), 0x0C);
  EXPECT_EQ(RowTextTrimmed(3), "Bye") << "then the door closes, locally only";
  EXPECT_TRUE(FakeCom().open) << "the line is gone; the port is not closed";
}

TEST_F(Carrier, PauseAcrossMidnight) {
  // SetUp dates the machine the 15th, so one second from 23:59:59.2 ends on the 16th with the
  // seconds of the day started over near 0.2.
  ManualClock().Set(23, 59, 59.2);
  Pause(1);
  EXPECT_EQ(ManualClock().Now().day, 16);
  EXPECT_LT(ManualClock().Now().secondsOfDay, 1);
}

}  // namespace
