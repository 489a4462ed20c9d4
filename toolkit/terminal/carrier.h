// The caller's carrier: the test, the loss sequence and a pause that watches it.
#pragma once

void CarrierPresent(int& flag);
[[noreturn]] void CarrierLost();
void Pause(float seconds);
