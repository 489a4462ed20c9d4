// The output engine: every text the door shows goes to the caller through the
// serial driver and to the active local window, with "@X" colour codes turned
// into ANSI sequences for the caller and text attributes locally.
#pragma once

#include <string>

void OutputText(const std::string& text);
void PrintLine(const std::string& text, float lineEnds);
void ColorPrint(const std::string& text, float bell, float lineEnds, float foreground);
void NewLines(float count);
void SendRemote(const std::string& text);
std::string ColorCode(float foreground, float background);
std::string AnsiColor(float foreground, float background);
int AnsiColorNumber(int color);
void SetLocalColor(float foreground, float background);
void PrintLocal(const std::string& text, float lineEndFlag);
void ClearScreen();
void Beep();
void EraseLine();
void LocalKey(int& hit, std::string& key);
std::string Trim(const std::string& text);

// The number-to-text rule: a leading blank for zero and positive values, a
// minus sign for negative ones, no decimal point for whole values, up to 7
// significant digits for singles and 16 for doubles, exponent form beyond.
std::string NumberText(float value);
std::string NumberText(double value);
std::string NumberText(int value);

// The hardware cursor of the local screen on or off.
void LocalCursor(bool on);
void LocalCursorShown();  // LocalCursor(true) unless the cursor already has that shape

// Waits until the caller's line has taken what the transmit ring holds: the
// driver's close drops it (the goodbye), and a suspended port holds it back
// (the shell's notice) until the port is resumed.
void WaitForTransmitRing(int port);
