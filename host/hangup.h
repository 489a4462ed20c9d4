// The signals of the process.
//
// SIGHUP and SIGTERM are how boards tell a door that its caller hung up
// (SIGHUP, then SIGTERM a few seconds later). Neither ends the program by
// itself: each becomes the machine's hang-up request and a carrier drop on
// every line, and the door then runs its own carrier-loss path and ends as
// after any lost call, with its drop file written back. A second signal
// while it closes changes nothing. The handler only records the signal; a
// thread of ours (started by HangupWatchStart) does the rest, outside the
// handler.
//
// SIGPIPE is ignored: a caller's socket that closed is a lost carrier, seen
// as EPIPE where the line writes, never the end of the program.
//
// SIGINT, SIGQUIT and the other signals whose default ends the program still
// end it, but put the caller's terminal and the sysop's console back first.
#pragma once

#include <vector>

class LineEndpoint;

// Installs the handlers; call before any thread starts. sysopTerminal: the
// controlling terminal is the sysop's console while the caller is on a line,
// so the kernel's SIGHUP for that terminal going away is the sysop leaving,
// not the caller (the door goes on headless); a SIGHUP sent by a process is
// a hang-up all the same.
void InstallProcessSignals(bool sysopTerminal);

// Readable once SIGHUP or SIGTERM has come (for waits before the machine
// runs, such as listen:'s wait for its caller). -1 before InstallProcessSignals.
int HangupSignalDescriptor();

// Starts the thread that turns a hang-up signal into DropCarrier() on each of
// these lines and RequestHangup(), which wakes the machine thread and the
// door's Idle, so that the door sees the carrier drop at once. Call after
// MachineStart. A signal that came earlier is acted on at once.
void HangupWatchStart(const std::vector<LineEndpoint*>& lines);

// "SIGHUP" or "SIGTERM": the first hang-up signal that came; empty when none
// did (for the visit's summary line).
const char* HangupSignalName();
