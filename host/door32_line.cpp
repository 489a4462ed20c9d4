/*
 * Settles which line COM1 gets from the text of a DOOR32.SYS and the state of the descriptor it
 * names. ParseDoor32Handoff extracts the comm type and handle, ProbeDescriptor asks the system
 * what a descriptor is, and ChooseDoor32Line combines the collected facts into a setting, a notice
 * or a failure. The choice makes no system calls itself, so facts.handle must already hold the
 * probe result for the handle in facts.handoff.
 */
#include "host/door32_line.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

constexpr std::size_t kLines = 11;

// Stripping the carriage return lets a line ending in CR LF compare equal to "2" further down; a
// line of blanks becomes empty.
std::string Trimmed(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A descriptor number as boards write it: digits, or -1 for none.
int HandleNumber(const std::string& text) {
  // Nine digits at most, so the largest value, 999999999, fits an int and stoi cannot throw. A
  // minus sign is no digit, so "-1" also ends here.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(text);
}

}  // namespace

const char* DescribeDescriptor(DescriptorKind kind) {
  switch (kind) {
    case DescriptorKind::NotOpen:
      return "is not open";
    case DescriptorKind::ConnectedSocket:
      return "is a connected socket";
    case DescriptorKind::UnconnectedSocket:
      return "is a socket with nobody on the other end";
    case DescriptorKind::Terminal:
      return "is a terminal";
    case DescriptorKind::File:
      return "is a file";
    case DescriptorKind::Other:
      return "is a pipe or a device";
  }
  return "";
}

bool IsLine(DescriptorKind kind) {
  return kind == DescriptorKind::ConnectedSocket || kind == DescriptorKind::UnconnectedSocket ||
         kind == DescriptorKind::Terminal;
}

bool ParseDoor32Handoff(const std::string& bytes, Door32Handoff& handoff) {
  handoff = Door32Handoff{};
  // A file cut short is the reader's to report, naming the line it lacks.
  std::size_t lineEnds = 0;
  for (char c : bytes) lineEnds += c == '\n';
  // The eleventh line needs no newline of its own: ten newlines pass if text follows the last one,
  // but not if the file ends on it. An empty file has a count of 0, so back() is not reached.
  bool lastLine = lineEnds > kLines - 1 || (lineEnds == kLines - 1 && bytes.back() != '\n');
  if (!lastLine) return false;
  std::size_t end1 = bytes.find('\n');
  std::size_t end2 = bytes.find('\n', end1 + 1);
  std::string type = Trimmed(bytes.substr(0, end1));
  handoff.handleText = Trimmed(bytes.substr(end1 + 1, end2 == std::string::npos ? end2 : end2 - end1 - 1));
  // The whole line must match, so "02" or "3" leaves the type at -1.
  if (type == "0" || type == "1" || type == "2") handoff.commType = type[0] - '0';
  handoff.handle = HandleNumber(handoff.handleText);
  return true;
}

DescriptorKind ProbeDescriptor(int fd) {
  struct stat st {};
  if (fd < 0 || fcntl(fd, F_GETFD) < 0 || fstat(fd, &st) != 0) return DescriptorKind::NotOpen;
  if (S_ISSOCK(st.st_mode)) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // getpeername fails on a socket without a peer, which tells a listening or unconnected socket
    // from a caller's.
    bool connected = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    return connected ? DescriptorKind::ConnectedSocket : DescriptorKind::UnconnectedSocket;
  }
  if (isatty(fd)) return DescriptorKind::Terminal;
  if (S_ISREG(st.st_mode)) return DescriptorKind::File;
  return DescriptorKind::Other;
}

Door32LineChoice ChooseDoor32Line(const std::string& dropFilePath, const Door32LineFacts& facts) {
  const std::string& sysop = facts.sysopCom1;
  const bool optionsOnly = !sysop.empty() && sysop[0] == ',';
  if (!sysop.empty() && !optionsOnly) return {sysop, "", ""};
  // The options keep their leading comma, so handle 5 with ",telnet" gives "fd:5,telnet".
  const std::string options = optionsOnly ? sysop : "";
  // A file that cannot be read, or a comm type it does not know, is the
  // reader's to report; a local call has no line.
  const Door32Handoff& h = facts.handoff;
  if (!facts.fileRead || h.commType < 1) return {};

  const bool socketType = h.commType == 2;
  const DescriptorKind wanted =
      socketType ? DescriptorKind::ConnectedSocket : DescriptorKind::Terminal;
  if (h.handle >= 0 && facts.handle == wanted) {
    return {"fd:" + std::to_string(h.handle) + options, "", ""};
  }
  // HandleNumber gives -1 for "-1" and for unreadable text alike, so the original text picks the
  // wording.
  std::string what;
  if (h.handle >= 0) {
    what = "handle " + h.handleText + " " + DescribeDescriptor(facts.handle);
  } else if (h.handleText == "-1") {
    what = "handle -1 is no descriptor";
  } else {
    what = "\"" + h.handleText + "\" is no descriptor number";
  }
  std::string line = dropFilePath + " line 2: " + what + ", not the " +
                     (socketType ? "connected socket comm type 2" : "terminal comm type 1") +
                     " asks for";
  if (facts.stdioIsLine) {
    return {"stdio" + options, line + "; the caller is taken on standard input and output", ""};
  }
  return {"", "", line + ", and standard input and output are no socket or terminal to serve the caller on instead"};
}
