// What a start that stops says on the local screen, kept as lines. A door
// without a console has a local screen nobody sees, so the host side copies
// these lines to the sysop's log; a message longer than the screen's row
// stays one line there, whatever the window made of it.
#pragma once

#include <string>
#include <vector>

// The output engine: text written on the local screen, line end or not.
// Kept only until the door names itself (a start that went through), so a
// visit's own screens are never copied; bounded, since it is only a start's
// few lines.
void NoteStartText(const std::string& text, bool lineEnd);

// The lines noted, each without its end; empty ones left out.
std::vector<std::string> StartReportLines();
