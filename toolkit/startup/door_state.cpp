/*
 * Defines the shared door record and resets it by assigning a default-built one.
 */
#include "toolkit/startup/door_state.h"

DoorState door;

void ResetDoorState() { door = DoorState{}; }
