// A serial port's speed, format and modem lines, between the 16550's
// registers and termios.
#pragma once

#include <termios.h>

#include <cstdint>

#include "machine/host_interfaces.h"

// The speed (a divisor of 115200; the nearest termios speed) and the format
// (word length, stop bits, parity) of a 16550 line control byte, into t. A
// divisor of 0 leaves the speed as it is.
void UartFormatToTermios(uint16_t divisor, uint8_t lcr, termios& t);

// DCD, DSR, CTS and RI of a serial port from its TIOCMGET bits and c_cflag.
ModemLines ModemFromPort(int bits, tcflag_t cflag);
