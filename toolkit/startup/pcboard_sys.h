// PCBOARD.SYS: PCBoard's binary record, in the PCBoard 14 layout and the
// PCBoard 12 layout. Read at start-up; at the close the fields the door
// changed are put back into the record, every other byte staying as the
// board wrote it (boards write 144 bytes and more).
#pragma once

#include <string>

void ReadPcboardSys14(const std::string& irqWord, const std::string& addrWord);
void ReadPcboardSys12(const std::string& irqWord, const std::string& addrWord);
void WritePcboardSys14();
void WritePcboardSys12();

// The steps without the file, the port or the clock, for tests and the fuzz
// targets (see door_sys.h). LoadPcboardSys12 takes its port from
// dropFileType ("PCB121": COM1, otherwise COM2).
bool LoadPcboardSys14(const std::string& bytes, std::string& why);
bool LoadPcboardSys12(const std::string& bytes, std::string& why);
bool ComposePcboardSys14(const std::string& present, std::string& out, std::string& why);
bool ComposePcboardSys12(const std::string& present, int minutesLeft, std::string& out,
                         std::string& why);
