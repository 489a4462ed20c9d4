// Opening the caller's port from what the drop file and the command tail say.
#pragma once

#include <string>

// Opens door.comPort at door.baudRate (or door.lockedBaud, which then
// replaces it) in the format door.dataBits asks for, with the IRQ= and
// ADDR=&H words of the command tail. Returns only with the port open;
// otherwise it tells the sysop why on the local screen and ends the program.
void OpenCommPort(const std::string& irqWord, const std::string& addrWord);
