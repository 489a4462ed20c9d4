// The host's clock for the machine: the local time of day and date, or a
// time of day set by QUILLPOST_CLOCK ("HH:MM:SS", optionally "xRATE" to run
// RATE times faster) starting today. The monotonic count is always real time,
// so the 18.2 Hz timer keeps real pace whatever the time of day does.
#pragma once

#include <ctime>
#include <string>

#include "machine/host_interfaces.h"

// "HH:MM:SS" or "HH:MM:SSxRATE" (RATE a number from 0.01 to 86400, e.g. 60 or 0.5).
// Returns false with a one-line reason when the text is not of that form.
bool ParseClockSetting(const std::string& text, double& secondsOfDay, double& rate,
                       std::string& error);

// The local date and time of day of a system clock reading (seconds since
// the epoch and the nanoseconds into that second), as localtime_r gives it; a
// leap second shows as :59.
DateTime LocalDateTime(time_t seconds, long nanoseconds);

class HostClock : public ClockSource {
 public:
  HostClock();
  // setting null or empty: the host's local time. False with a reason on a
  // malformed setting (the clock is then left on local time).
  bool Configure(const char* setting, std::string& error);

  DateTime Now() override;
  double MonotonicSeconds() override;
  double Rate() override { return rate_; }

 private:
  bool fixed_ = false;     // a start time was set
  double rate_ = 1.0;
  double startMonotonic_ = 0;
  double startSeconds_ = 0;  // time of day at startMonotonic_
  DateTime startDate_{};
};
