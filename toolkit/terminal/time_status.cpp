// Placeholder bodies until this module is written.
#include "toolkit/terminal/time_status.h"

int MinutesLeft() { return 0; }
void CheckTimeWarnings(int) {}
void DrawStatusLine() {}
void PadToColumn(int) {}
void StatusLocate(int, int) {}
double SecondsOfDay() { return 0; }
std::string TimeOfDayText() { return "00:00:00"; }
std::string DateText() { return "01-01-1995"; }
