// A QUILLPOST_COMn value read into what it names: the kind of line, its
// address and its suffixes.
#pragma once

#include <string>

struct LineSetting {
  enum Kind { Stdio, Fd, Tcp, Listen, Device } kind = Stdio;
  std::string text;  // as given, for messages
  int fd = -1;       // fd:N
  std::string host;  // tcp: and listen: (listen: empty = every interface)
  std::string port;
  std::string path;  // a device
  bool telnet = false;
  bool utf8 = false;
};

// Reads one QUILLPOST_COMn value. On a bad value returns false with one line
// in error.
bool ParseLineSetting(const std::string& value, LineSetting& setting, std::string& error);
