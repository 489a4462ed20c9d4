// CALLINFO.BBS: one value per line, lines 1 to 29 read at start-up and
// rewritten at the close; every line after the 29th is kept.
#pragma once

#include <string>

void ReadCallinfoBbs(const std::string& irqWord, const std::string& addrWord);
void WriteCallinfoBbs();

// The steps without the file, the port or the clock (see door_sys.h).
bool LoadCallinfoBbs(const std::string& bytes, std::string& why);
bool ComposeCallinfoBbs(const std::string& present, int minutesLeft, std::string& out,
                        std::string& why);
