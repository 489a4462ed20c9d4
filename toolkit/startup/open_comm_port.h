// Opening the caller's port from what the drop file and the command tail say.
#pragma once

#include <string>

// Opens door.comPort at door.baudRate (or door.lockedBaud, which then
// replaces it) in the format door.dataBits asks for, with the IRQ= and
// ADDR=&H words of the command tail. Returns only with the port open;
// otherwise it tells the sysop why on the local screen and ends the program.
void OpenCommPort(const std::string& irqWord, const std::string& addrWord);

// The IRQ line and address the IRQ= and ADDR=&H words give, as OpenCommPort
// reads them (0 for a word that is absent). The host puts the caller's card
// there before the machine is built, so the driver finds its UART.
void CardOverride(const std::string& irqWord, const std::string& addrWord, int& irq, int& address);
