#pragma once

#include <string>

#include "toolkit/startup/door_state.h"

// Says goodbye, writes the drop file back, releases the port and ends the
// program with exit code 0. Never returns. A visit that ends here without
// a reason noted before is a quit.
[[noreturn]] void CloseDoor();

// Notes why and when the visit ends, before the message that says so (which
// may itself find the carrier gone): the first reason noted is the one kept.
void NoteVisitEnd(VisitEnd how);

// The visit's summary, for the board's log: the caller, the node, how the
// visit ended (signalName: the hang-up signal behind a host's hang-up
// request; without one the request was the sysop's terminal going away), the
// minutes used and whether the drop file was written back. Empty when no
// visit ended.
std::string VisitSummary(const std::string& signalName);
