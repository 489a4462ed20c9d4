// DORINFO files (DORINFO1.DEF and the like): 12 lines read at start-up and
// rewritten at the close with the minutes left; the lines after the 12th
// are kept.
#pragma once

#include <string>

void ReadDorinfo(const std::string& irqWord, const std::string& addrWord);
void WriteDorinfo();

// The steps without the file, the port or the clock (see door_sys.h).
bool LoadDorinfo(const std::string& bytes, std::string& why);
bool ComposeDorinfo(const std::string& present, int minutesLeft, std::string& out,
                    std::string& why);
