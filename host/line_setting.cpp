// Reading a QUILLPOST_COMn value.

#include "host/line_setting.h"

#include <cstdlib>

namespace {

// Takes digits only, five at most, so strtol meets no sign or space and cannot overflow: 99999
// still converts and is then refused by the range test. port is left alone on failure.
bool ParsePort(const std::string& text, bool zeroAllowed, std::string& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  long n = std::strtol(text.c_str(), nullptr, 10);
  if (n > 65535 || (n == 0 && !zeroAllowed)) return false;
  port = text;
  return true;
}

// "HOST:PORT", HOST maybe "[v6 address]".
bool SplitHostPort(const std::string& text, std::string& host, std::string& portText) {
  // The last colon splits, so a bracketed IPv6 host keeps its own: "[::1]:23" gives host "::1" and
  // port "23".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

}  // namespace

// s is reset first and filled along the way, so after a false return it may hold half a setting.
bool ParseLineSetting(const std::string& value, LineSetting& s, std::string& error) {
  s = LineSetting{};
  s.text = value;
  size_t comma = value.find(',');
  std::string target = value.substr(0, comma);
  bool telnet = false, raw = false;
  while (comma != std::string::npos) {
    size_t next = value.find(',', comma + 1);
    // In "listen:2323,raw" the comma is at 11 and the option runs from 12 to the end. A trailing
    // comma gives an empty option, refused as unknown.
    std::string option = value.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    if (option == "telnet") {
      telnet = true;
    } else if (option == "raw") {
      raw = true;
    } else if (option == "utf8") {
      s.utf8 = true;
    } else {
      error = "unknown option \"" + option + "\" (the options are telnet, raw and utf8)";
      return false;
    }
    comma = next;
  }
  if (telnet && raw) {
    error = "telnet and raw cannot both be given";
    return false;
  }

  const std::string usage = "not stdio, fd:N, tcp:HOST:PORT, listen:[HOST:]PORT or a device path";
  if (target == "stdio") {
    s.kind = LineSetting::Stdio;
  } else if (target.rfind("fd:", 0) == 0) {
    std::string n = target.substr(3);
    // Nine digits at most, so the largest number, 999999999, fits an int.
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) {
      error = "fd: needs a descriptor number, as in fd:3";
      return false;
    }
    s.kind = LineSetting::Fd;
    s.fd = int(std::strtol(n.c_str(), nullptr, 10));
  } else if (target.rfind("tcp:", 0) == 0) {
    std::string portText;
    if (!SplitHostPort(target.substr(4), s.host, portText) || s.host.empty() ||
        !ParsePort(portText, false, s.port)) {
      error = "tcp: needs a host and a port from 1 to 65535, as in tcp:127.0.0.1:2323";
      return false;
    }
    s.kind = LineSetting::Tcp;
  } else if (target.rfind("listen:", 0) == 0) {
    std::string rest = target.substr(7), portText = rest;
    if (rest.find(':') != std::string::npos && !SplitHostPort(rest, s.host, portText)) portText.clear();
    // ":2323" is refused: an empty host stands for every interface, and that is asked for by
    // leaving out the colon too.
    if (!ParsePort(portText, true, s.port) || (rest.find(':') != std::string::npos && s.host.empty())) {
      error = "listen: needs a port from 0 to 65535, with a host before it if given, as in listen:2323";
      return false;
    }
    s.kind = LineSetting::Listen;
    // A listening line speaks telnet unless raw is given; the other kinds do so only when telnet
    // is given.
    telnet = telnet || !raw;
  } else if (!target.empty() && target[0] == '/') {
    s.kind = LineSetting::Device;
    s.path = target;
  } else {
    error = usage;
    return false;
  }
  s.telnet = telnet;
  return true;
}
