// The caller's carrier: the test, the loss sequence and a pause that watches it.
#pragma once

// Flag 0 when the carrier is gone, and in every mode, local included, when
// the host asked for a hang-up (the board's SIGHUP or SIGTERM, the sysop's
// terminal gone) and the door is not closing yet.
void CarrierPresent(int& flag);
[[noreturn]] void CarrierLost();
void Pause(float seconds);

// Runs the carrier-loss sequence when a hang-up is pending. For the loops that
// test no carrier in local mode, so that they end the visit on a hang-up too.
void CheckHangup();
