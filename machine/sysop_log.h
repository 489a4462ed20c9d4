// The sysop's log: one line for each thing the sysop should learn of a run
// (a start that stopped, a failure the caller was told of, the end of a
// visit). host/ decides where the lines go (standard error, syslog, a file,
// nowhere: QUILLPOST_LOG) by setting a sink; with none set they go to
// standard error as "quillpost: text".
#pragma once

#include <string>

class SysopLogSink {
 public:
  virtual ~SysopLogSink() = default;
  // One whole line, without its end; its control bytes are already visible.
  virtual void WriteLine(const std::string& line) = 0;
};

// Where the lines go from now on; nullptr: standard error. Set before any
// thread that logs is started, and kept until the program ends.
void SetSysopLogSink(SysopLogSink* sink);

// Writes text as one line of the log, from any thread. Text that comes from
// outside (a caller's name, a drop-file field) cannot break the line or send
// the sysop's terminal a sequence: see VisibleText.
void SysopLog(const std::string& text);

// The text with every byte that could move a terminal made visible: C0
// controls and DEL in caret form (ESC is "^["), and bytes that are not part
// of valid UTF-8 text, or that encode a C1 control, as "\xNN". Code page 437
// letters of a DOS board's drop file therefore show as "\x81", never as a
// terminal's control.
std::string VisibleText(const std::string& text);
