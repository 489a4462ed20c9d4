// The caller's time limit, its warnings, the clock helpers and the sysop's
// status rows (local window 2).
#pragma once

#include <string>

int MinutesLeft();
void CheckTimeWarnings(int minutesLeft);
void DrawStatusLine();
// The same two rows written as text through window 2, field by field: what
// DrawStatusLine falls back to, and what its cells must match.
void DrawStatusLineAsText();
void PadToColumn(int column);
void StatusLocate(int row, int column);

// The caller's end of time. logoffMinute is a minute of the day and cannot tell
// an end later today from one a day or more ahead, so these two also keep the
// end as an absolute minute (door.logoffEnd). Drop-file readers and the local
// login call SetTimeLimit with the minutes allowed; the chat credit calls
// ExtendTimeLimit. A logoffMinute set directly is taken as its next
// occurrence, counted from the first MinutesLeft that sees it.
void SetTimeLimit(float minutesAllowed);
void ExtendTimeLimit(float minutes);

// The time of day from DOS: seconds since midnight with fractions, "hh:mm:ss",
// and today's date as "mm-dd-yyyy".
double SecondsOfDay();
std::string TimeOfDayText();
std::string DateText();

// Seconds since 1 January 1980 by the DOS date and time: a stamp that goes on
// counting across midnight.
double AbsoluteSecondNow();
