// The UART driver's operations. Every port operation takes a COM number 1-16
// and reports through its last argument: 0 success, a negative code otherwise.
#pragma once

#include <cstdint>
#include <string>

constexpr int kComOk = 0;
constexpr int kComBadPort = -1;
constexpr int kComBadSpeed = -2;
constexpr int kComBadParity = -3;
constexpr int kComBadStopBits = -4;
constexpr int kComBadWordLength = -5;
constexpr int kComNotOpen = -7;
constexpr int kComNoRoom = -8;
constexpr int kComNoUart = -9;
constexpr int kComBadIrq = -14;
constexpr int kComNoUnit = -26;

constexpr int kRingSize = 8192;

void ComOpen(int port, int speedCode, int parity, int stopBits, int wordLength, int& status);
void ComClose(int port, int& status);
void ComSendString(int port, const std::string& text, int& status);
std::string ComReadString(int port, int maxCount, int& status);
void ComReceiveCount(int port, int& count, int& status);
void ComTransmitCounts(int port, int& sent, int& queued, int& status);
void ComModemStatusBits(int port, int& b7, int& b6, int& b5, int& b4, int& b3, int& b2,
                        int& b1, int& b0, int& status);
void ComCtsFlowOn(int port, int& status);
void ComCtsFlowOff(int port, int& status);
void ComSuspend(int port, int& status);
void ComResume(int port, int& status);
void ComSetPortAddress(int port, int baseAddress, int irq, int& status);
void ComUsePs2Ports();

// The driver's one-time set-up; every window and port operation calls it on entry.
void DriverFirstUse();
