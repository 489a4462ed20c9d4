// Where the sysop's log goes (machine/sysop_log.h), from QUILLPOST_LOG:
//   stderr     (default) "quillpost: text" on standard error, where boards log
//              their doors' output
//   syslog     the daemon facility, tag quillpost, with the process id
//   file:PATH  "YYYY-MM-DD HH:MM:SS quillpost[pid]: text" appended to PATH,
//              each line with one write under O_APPEND, so the lines of
//              nodes sharing the file never mix; the file is created 0600,
//              and only a regular file of the door's own user is taken (a
//              link or another user's file planted there is refused)
//   none       nothing, for boards that show a door's standard error to the
//              caller
#pragma once

#include <string>

// Sets the sink for the value. False with one line in error for a value
// that is none of the above or a file that cannot be used; the log then
// stays on standard error.
bool OpenSysopLog(const char* value, std::string& error);
