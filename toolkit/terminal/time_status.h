// The caller's time limit, its warnings, the clock helpers and the sysop's
// status rows (local window 2).
#pragma once

#include <string>

int MinutesLeft();
void CheckTimeWarnings(int minutesLeft);
void DrawStatusLine();
void PadToColumn(int column);
void StatusLocate(int row, int column);

// The time of day from DOS: seconds since midnight with fractions, "hh:mm:ss",
// and today's date as "mm-dd-yyyy".
double SecondsOfDay();
std::string TimeOfDayText();
std::string DateText();
