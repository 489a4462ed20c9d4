// DOOR32.SYS: eleven lines that today's boards write for native doors, the
// caller's line among them (comm type and an inherited descriptor). Read at
// start-up; no board reads it back, so the close writes nothing.
//
//   1 comm type: 0 local, 1 serial, 2 telnet (a socket)
//   2 comm handle: the descriptor the caller is on (-1: none)
//   3 speed          4 board name and version   5 user record number
//   6 real name      7 handle (alias)           8 security level
//   9 minutes left  10 emulation: 0 ASCII, 1 ANSI, 2 AVATAR, 3 RIP, 4 more
//  11 node
//
// The host side reads lines 1 and 2 before the machine starts and wires the
// descriptor to COM1; the reader serves the caller on COM1 when a line is
// wired there.
#pragma once

#include <string>

void ReadDoor32Sys(const std::string& irqWord, const std::string& addrWord);

// The loading step without the file, the port or the clock (see door_sys.h).
// The comm type is loaded as the port: types 1 and 2 give comPort 1 at the
// file's speed, type 0 the local mark (baudRate 1, comPort 0).
bool LoadDoor32Sys(const std::string& bytes, std::string& why);
