// The request door.
#pragma once

// The main program: start-up, then the menu loop until the caller quits.
void DoorMain();

void MainMenuLoop();
void RequestEntry();
