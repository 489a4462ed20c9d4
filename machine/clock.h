// The machine's clock: time of day with fractions, the date, and a
// monotonic count that drives the timer. Tests use the manual clock below.
#pragma once

#include "machine/host_interfaces.h"

// Calendar helpers shared with the host clock.
int DaysInMonth(int year, int month);
void NextDay(DateTime& date);
int DayOfWeek(int year, int month, int day);  // 0 = Sunday, as DOS 2Ah reports it

// Starts on 1 January 1995 at midnight with the monotonic count at 0; moves
// only when told to. Kept in whole nanoseconds, so many small steps add up
// to exactly the whole second they aim at.
class ManualClockSource final : public ManualClockControl {
 public:
  DateTime Now() override;
  double MonotonicSeconds() override { return monotonicNs_ / 1e9; }
  void Set(int hour, int minute, double second) override;
  void SetDate(int year, int month, int day) override;
  void Advance(double seconds) override;

 private:
  DateTime date_{};
  long long dayNs_ = 0;        // time of day
  long long monotonicNs_ = 0;
};

// Real time for a host-mode machine given no clock: the local time of day
// and a steady monotonic count.
class SystemClockSource final : public ClockSource {
 public:
  DateTime Now() override;
  double MonotonicSeconds() override;
};
