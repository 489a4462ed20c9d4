#include "host/clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "machine/clock.h"

namespace {

constexpr double kMinRate = 0.01;
constexpr double kMaxRate = 86400.0;

DateTime LocalNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return LocalDateTime(ts.tv_sec, ts.tv_nsec);
}

// Digits are checked before value is set; limit itself is excluded, so 24 is no hour.
bool TwoDigits(const std::string& text, size_t at, int limit, int& value) {
  if (at + 2 > text.size() || !std::isdigit((unsigned char)text[at]) ||
      !std::isdigit((unsigned char)text[at + 1]))
    return false;
  value = (text[at] - '0') * 10 + (text[at + 1] - '0');
  return value < limit;
}

}  // namespace

// DOS is asked the time for every line a display shows, and localtime_r costs
// more than all the rest of that call. What it gives for one second of the
// system clock is the same every time it is asked, so the last second's
// answer is kept (per thread: the clock is read from more than one) and used
// while the clock shows that same second; any other second, later, earlier
// after the clock was set back, past midnight or a change of summer time, is
// converted afresh.
DateTime LocalDateTime(time_t seconds, long nanoseconds) {
  struct Converted {
    bool valid = false;
    time_t seconds = 0;
    DateTime date;  // secondsOfDay whole
  };
  thread_local Converted last;
  if (!last.valid || last.seconds != seconds) {
    tm local{};
    localtime_r(&seconds, &local);
    last.date.year = local.tm_year + 1900;
    last.date.month = local.tm_mon + 1;
    last.date.day = local.tm_mday;
    last.date.secondsOfDay = local.tm_hour * 3600.0 + local.tm_min * 60.0 + std::min(local.tm_sec, 59);
    last.seconds = seconds;
    last.valid = true;
  }
  DateTime now = last.date;
  now.secondsOfDay += nanoseconds / 1e9;
  return now;
}

bool ParseClockSetting(const std::string& text, double& secondsOfDay, double& rate,
                       std::string& error) {
  int hour, minute, second;
  bool ok = text.size() >= 8 && TwoDigits(text, 0, 24, hour) && text[2] == ':' &&
            TwoDigits(text, 3, 60, minute) && text[5] == ':' && TwoDigits(text, 6, 60, second);
  double r = 1.0;
  if (ok && text.size() > 8) {
    ok = (text[8] == 'x' || text[8] == 'X') && text.size() > 9;
    if (ok) {
      const char* begin = text.c_str() + 9;
      char* end = nullptr;
      r = std::strtod(begin, &end);
      // A day a second at most, a hundredth of real speed at least: beyond
      // either the date loop runs away or a beep's wait lasts for hours.
      ok = end && *end == '\0' && end != begin && r >= kMinRate && r <= kMaxRate;
    }
  }
  if (!ok) {
    error = "QUILLPOST_CLOCK must be HH:MM:SS or HH:MM:SSxRATE with RATE from 0.01 to 86400, not \"" +
            text + "\"";
    return false;
  }
  secondsOfDay = hour * 3600.0 + minute * 60.0 + second;
  rate = r;
  return true;
}

HostClock::HostClock() { startMonotonic_ = MonotonicSeconds(); }

bool HostClock::Configure(const char* setting, std::string& error) {
  // Reset first, so a malformed setting leaves local time at rate 1.
  fixed_ = false;
  rate_ = 1.0;
  if (!setting || !*setting) return true;
  double seconds, rate;
  if (!ParseClockSetting(setting, seconds, rate, error)) return false;
  fixed_ = true;
  rate_ = rate;
  startMonotonic_ = MonotonicSeconds();
  startSeconds_ = seconds;
  startDate_ = LocalNow();
  return true;
}

DateTime HostClock::Now() {
  if (!fixed_) return LocalNow();
  DateTime now = startDate_;
  double s = startSeconds_ + (MonotonicSeconds() - startMonotonic_) * rate_;
  // Started at 23:59:30 with rate 60, one real second gives 86370 + 60 = 86430: one day on, 30
  // seconds past midnight.
  double days = std::floor(s / 86400.0);
  s -= days * 86400.0;
  for (long d = 0; d < long(days); ++d) NextDay(now);
  now.secondsOfDay = s < 86400.0 ? s : 0.0;
  return now;
}

double HostClock::MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}
