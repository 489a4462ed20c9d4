// The request door.
#pragma once

// The main program: start-up, then the menu loop until the caller quits.
void DoorMain();

void MainMenuLoop();

// "M": asks for one request and appends it to request.txt.
void RequestEntry();

// "P": pages the sysop.
void PageSysop();

// "A": the ANSI music menu; returns when the caller leaves it.
void MusicMenu();
