// The caller's line a DOOR32.SYS hands over. Its first two lines are the
// comm type (0 local, 1 serial, 2 telnet socket) and the comm handle, a
// descriptor the board left open for the door. They are read before the
// machine is built, and what they say becomes the setting of COM1, as if the
// sysop had set QUILLPOST_COM1:
//
//   type 2, handle a connected socket     fd:N (raw)
//   type 1, handle a terminal             fd:N (the board set its speed)
//   type 0                                nothing from the file: a local call
//                                         unless the wiring's other rules find
//                                         the caller (host/wiring.h)
//   a handle that is not what its type    stdio, with one line saying so, when
//   says (-1, closed, a file)             standard input and output are a
//                                         socket or a terminal; otherwise the
//                                         start stops with one line
//
// A QUILLPOST_COM1 set by the sysop wins. One that holds only options
// (",telnet", ",utf8", ",telnet,utf8") adds them to the line the file gives.
#pragma once

#include <string>

struct Door32Handoff {
  int commType = -1;       // 0, 1 or 2; -1 when line 1 holds none of them
  int handle = -1;         // the descriptor on line 2; -1 when it names none
  std::string handleText;  // line 2 as written, for messages
};

// Lines 1 and 2 of the file's bytes; false when the file ends before its
// eleventh line (the reader then stops on it, naming the line).
bool ParseDoor32Handoff(const std::string& bytes, Door32Handoff& handoff);

enum class DescriptorKind { NotOpen, ConnectedSocket, UnconnectedSocket, Terminal, File, Other };
DescriptorKind ProbeDescriptor(int fd);
// "is a terminal", "is not open", ...: for the lines that name a descriptor.
const char* DescribeDescriptor(DescriptorKind kind);
// A socket (connected or not) or a terminal: something a caller's line can be.
bool IsLine(DescriptorKind kind);

// What the line choice depends on, gathered by the wiring (host/wiring.h).
struct Door32LineFacts {
  bool fileRead = false;  // lines 1 and 2 were read
  Door32Handoff handoff;
  DescriptorKind handle = DescriptorKind::NotOpen;
  bool stdioIsLine = false;  // standard input and output are each a socket or a terminal
  std::string sysopCom1;     // QUILLPOST_COM1 as the sysop set it; empty when unset
};

struct Door32LineChoice {
  std::string com1;     // the setting for COM1; empty: nothing wired there
  std::string notice;   // a line for standard error (the fallback to stdio)
  std::string failure;  // the start cannot go on: this one line says why
};

Door32LineChoice ChooseDoor32Line(const std::string& dropFilePath, const Door32LineFacts& facts);
