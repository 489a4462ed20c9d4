// What a drop file's bytes look like, whatever it is called: for the line
// that stops a start when the kind word given does not fit the file.
#pragma once

#include <string>

// A byte-order mark of UTF-16, or a first line of ASCII each followed (or
// preceded) by a zero byte: a file saved by an editor in UTF-16.
bool LooksLikeUtf16(const std::string& bytes);

struct DropFileLook {
  std::string format;  // "DOOR.SYS", "DOOR32.SYS", "DORINFO", "CALLINFO.BBS", "PCBOARD.SYS"; empty: cannot tell
  std::string word;    // the kind word for it: DOORSYS, DOOR32, RBBS, WILDCAT; none for a PCBOARD.SYS
  std::string sign;    // what gave it away, for the line ("line 1 is COM1:")
};

// Only a file that bears the marks of one kind gets a name: the port on
// DOOR.SYS line 1, a comm type and handle on DOOR32.SYS lines 1 and 2 of an
// eleven-line file, DORINFO's port and speed on lines 4 and 5, CALLINFO.BBS's
// LOCAL or REMOTE on line 28, PCBOARD.SYS's -1 and 0 flags in a record of at
// least 128 bytes.
DropFileLook LookOfDropFile(const std::string& bytes);
