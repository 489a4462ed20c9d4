// The request door.
#pragma once

#include <string>
#include <vector>

// The main program: start-up, then the menu loop until the caller quits.
void DoorMain();

void MainMenuLoop();

// "M": asks for one request and appends it to request.txt.
void RequestEntry();

// How long a request waits for another node's append before it is kept
// beside request.txt for a later append to move in (60 seconds; tests
// shorten it).
void SetRequestLockWait(double seconds);

// "P": pages the sysop with door.pagePrompt and the three page tones; 1 when
// the sysop answered and the chat took place.
int PageSysop();

// "A": the ANSI music menu; returns when the caller leaves it.
void MusicMenu();

// The pieces of the tune on that menu key (B, D or H); none for another key.
const std::vector<std::string>& TunePieces(char key);
