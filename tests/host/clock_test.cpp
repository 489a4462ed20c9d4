// The host clock: the QUILLPOST_CLOCK setting and a fast clock across midnight.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "host/clock.h"
#include "machine/clock.h"

namespace {

// Seconds count from midnight: 23:59:30 is 23 * 3600 + 59 * 60 + 30 = 86370. Without an x part the
// rate is 1.
TEST(HostClock, SettingTable) {
  struct Case {
    const char* text;
    bool ok;
    double seconds, rate;
    const char* why;
  } cases[] = {
      {"23:59:30", true, 86370, 1, "plain time of day"},
      {"00:00:00x600", true, 0, 600, "fast clock"},
      {"12:00:00X0.5", true, 43200, 0.5, "slow clock, capital X"},
      {"12:00:00x86400", true, 43200, 86400, "a day a second is the fastest"},
      {"24:00:00", false, 0, 0, "hour out of range"},
      {"12:60:00", false, 0, 0, "minute out of range"},
      {"12:00", false, 0, 0, "no seconds"},
      {"12:00:00x", false, 0, 0, "no rate"},
      {"12:00:00x0", false, 0, 0, "time standing still"},
      {"12:00:00x-2", false, 0, 0, "negative rate"},
      {"12:00:00x2y", false, 0, 0, "trailing text"},
      {"12:00:00xinf", false, 0, 0, "infinite rate"},
      // Huge rates overflow the day count (undefined conversion, a date loop
      // without end); tiny ones make a one-second beep last for days.
      {"12:00:00x1e300", false, 0, 0, "rate far too fast"},
      {"12:00:00x100000", false, 0, 0, "rate above a day a second"},
      {"12:00:00x1e-9", false, 0, 0, "rate far too slow"},
  };
  for (const Case& c : cases) {
    // Neither value appears in the table, so a parser that accepts a setting but stores nothing is
    // caught.
    double seconds = -1, rate = -1;
    std::string error;
    bool ok = ParseClockSetting(c.text, seconds, rate, error);
    EXPECT_EQ(ok, c.ok) << c.text << ": " << c.why;
    // Values are compared only when table and parser both accept. A refusal must quote the setting
    // in its error, so the user can see what was wrong.
    if (c.ok && ok) {
      EXPECT_DOUBLE_EQ(seconds, c.seconds) << c.text;
      EXPECT_DOUBLE_EQ(rate, c.rate) << c.text;
    } else if (!ok) {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
  }
}

TEST(HostClock, FastClockCrossesMidnightIntoTheNextDay) {
  HostClock clock;
  std::string error;
  ASSERT_TRUE(clock.Configure("23:59:59x1000", error)) << error;
  DateTime before = clock.Now();
  EXPECT_GE(before.secondsOfDay, 86399.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // 20 machine seconds
  DateTime after = clock.Now();
  DateTime expected = before;
  // The expected date is worked out from the first reading, so the test needs no fixed date, and
  // month and year are checked along with the day.
  NextDay(expected);
  EXPECT_EQ(after.day, expected.day);
  EXPECT_EQ(after.month, expected.month);
  EXPECT_EQ(after.year, expected.year);
  // The sleep is at least 20 machine seconds, of which at most one falls before midnight, leaving
  // about 19. The upper limit allows for roughly 3.6 real seconds of delay on a busy machine.
  EXPECT_GT(after.secondsOfDay, 10.0);
  EXPECT_LT(after.secondsOfDay, 3600.0);
  EXPECT_DOUBLE_EQ(clock.Rate(), 1000.0);
}

// The local time is kept per second of the system clock: every reading,
// in whatever order the clock gives them, is what localtime_r says. A zone
// with summer time, given as a rule so that no zone files are needed.
TEST(HostClock, LocalTimeIsTheCLibrarysAcrossMidnightSummerTimeAndASetBack) {
  const char* saved = std::getenv("TZ");
  std::string savedZone = saved ? saved : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  struct Case {
    time_t seconds;
    long nanoseconds;
    const char* why;
  } cases[] = {
      {1711839599, 0, "23:59:59 the day before summer time"},
      {1711839599, 990000000, "the same second later: the kept answer, a later fraction"},
      {1711839600, 0, "midnight: the next day"},
      {1711846799, 500000000, "01:59:59, the last second of winter time"},
      {1711846800, 0, "03:00:00: summer time skips an hour"},
      {1711846799, 0, "the clock set back a second, across the change"},
      {1711846800, 250000000, "and forward again"},
      {1729990799, 0, "02:59:59 summer time, the night it ends"},
      {1729990800, 0, "02:00:00 winter time: an hour again, one second later"},
      {1711839600, 0, "the clock set back seven months"},
  };
  for (const Case& c : cases) {
    DateTime got = LocalDateTime(c.seconds, c.nanoseconds);
    tm local{};
    localtime_r(&c.seconds, &local);
    EXPECT_EQ(got.year, local.tm_year + 1900) << c.why;
    EXPECT_EQ(got.month, local.tm_mon + 1) << c.why;
    EXPECT_EQ(got.day, local.tm_mday) << c.why;
    EXPECT_DOUBLE_EQ(got.secondsOfDay,
                     local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + c.nanoseconds / 1e9)
        << c.why;
  }
  // The rule was in force: the change of summer time is where it says.
  EXPECT_DOUBLE_EQ(LocalDateTime(1711846800, 0).secondsOfDay, 3 * 3600.0);
  EXPECT_DOUBLE_EQ(LocalDateTime(1729990800, 0).secondsOfDay, 2 * 3600.0);
  if (saved) {
    setenv("TZ", savedZone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
