// DOOR.SYS: one value per line, 31 lines read at start-up and rewritten at
// the close; the lines after the 31st (most boards write 52) are kept.
#pragma once

#include <string>

void ReadDoorSys(const std::string& irqWord, const std::string& addrWord);
void WriteDoorSys();

// The steps without the file, the port or the clock, for tests and the fuzz
// target. LoadDoorSys fills DoorState from the file's bytes (a local mark
// leaves baudRate 1 and comPort 0); false with the reason, naming the line,
// when the file cannot be read. ComposeDoorSys makes the write-back's bytes
// from the file's present bytes, DoorState and the minutes left.
bool LoadDoorSys(const std::string& bytes, std::string& why);
bool ComposeDoorSys(const std::string& present, int minutesLeft, std::string& out,
                    std::string& why);
