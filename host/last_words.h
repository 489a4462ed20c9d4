// The door's last words on a pseudo-terminal. A board that starts the door
// on a pty reads the door's output from the pty's other side, and some stop
// reading the moment the door's process ends (WWIV: the farewell cut after
// "Thank you for using Qu"). The door's side cannot tell what the board has
// read (TIOCOUTQ reads 0 and tcdrain returns at once while the board's side
// still holds the bytes), so after its last write the door gives the board a
// short time to read before it ends. A socket needs no such wait: what is
// written there reaches the caller after the door has gone.
#pragma once

#include <vector>

// Whether fd is the door's side (the slave) of a pseudo-terminal.
bool IsPtySlave(int fd);

// The time the board is given after the door's last write.
constexpr int kLastWordsQuietMs = 250;

// Waits quietMs, and less when a hang-up signal comes (stopFd becomes
// readable; -1 for none) or the board closes its side of any of the ptys.
void LetTheBoardRead(const std::vector<int>& ptyFds, int stopFd, int quietMs = kLastWordsQuietMs);
