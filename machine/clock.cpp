/*
 * Calendar arithmetic, and two clocks built on it or on the host's time. The manual clock holds
 * time of day and monotonic count as separate integers: Advance moves both and carries into the
 * date through NextDay, while Set and SetDate leave the count alone. The host clock pairs local
 * wall time with a steady count that wall-clock changes do not disturb.
 */
#include "machine/clock.h"

#include <chrono>
#include <cmath>
#include <ctime>

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

void NextDay(DateTime& date) {
  if (++date.day > DaysInMonth(date.year, date.month)) {
    date.day = 1;
    if (++date.month > 12) {
      date.month = 1;
      ++date.year;
    }
  }
}

int DayOfWeek(int year, int month, int day) {
  // Sakamoto's method.
  static const int kOffsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the previous year, so a leap day comes last: 1 January 1995
  // gives (1994 + 498 - 19 + 4 + 0 + 1) % 7 = 0, Sunday.
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + kOffsets[(month + 11) % 12] + day) % 7;
}

namespace {
constexpr long long kDayNs = 86400LL * 1000000000LL;
}

DateTime ManualClockSource::Now() {
  DateTime now = date_;
  now.secondsOfDay = dayNs_ / 1e9;
  return now;
}

void ManualClockSource::Set(int hour, int minute, double second) {
  // Hour 24 wraps to 0 and hour -1 becomes 23:00, both without touching the date.
  long long ns = std::llround((hour * 3600.0 + minute * 60.0 + second) * 1e9) % kDayNs;
  dayNs_ = ns < 0 ? ns + kDayNs : ns;
}

void ManualClockSource::SetDate(int year, int month, int day) {
  date_.year = year;
  date_.month = month;
  date_.day = day;
}

void ManualClockSource::Advance(double seconds) {
  // Written as a negation so that NaN is rejected too.
  if (!(seconds > 0)) return;
  long long ns = std::llround(seconds * 1e9);
  monotonicNs_ += ns;
  dayNs_ += ns;
  while (dayNs_ >= kDayNs) {
    dayNs_ -= kDayNs;
    NextDay(date_);
  }
}

DateTime SystemClockSource::Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t whole = std::chrono::system_clock::to_time_t(now);
  double fraction =
      std::chrono::duration<double>(now - std::chrono::system_clock::from_time_t(whole)).count();
  std::tm local{};
  localtime_r(&whole, &local);
  DateTime date;
  date.year = local.tm_year + 1900;
  date.month = local.tm_mon + 1;
  date.day = local.tm_mday;
  // A leap second (60) counts as 59, keeping the result below 86400.
  date.secondsOfDay = local.tm_hour * 3600.0 + local.tm_min * 60.0 +
                      (local.tm_sec > 59 ? 59 : local.tm_sec) + (fraction < 0 ? 0 : fraction);
  return date;
}

double SystemClockSource::MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
