// Which terminal, if any, is the sysop's console.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/console.h"

namespace {

// Decides which terminal, if any, becomes the console. The overload that takes the raw setting
// gathers facts from the process and passes them to the pure overload, which picks a terminal and
// then sets endsRunWhenGone. Terminals are compared as "major:minor" strings, and an empty string
// means that none was identified. A refusal is a choice of kind None whose why gives the reason.
ConsoleChoice Headless(std::string why) { return {ConsoleChoice::None, "", std::move(why)}; }

// A console the sysop named and the door will not use: the sysop hears why.
ConsoleChoice Refused(std::string why) {
  ConsoleChoice choice = Headless(why);
  choice.notice = std::move(why);
  return choice;
}

// An empty identity matches nothing, so a terminal that could not be identified is not refused by
// this test alone.
bool CarriesLine(const ConsoleFacts& f, const std::string& terminal) {
  return !terminal.empty() &&
         std::find(f.lineTerminals.begin(), f.lineTerminals.end(), terminal) != f.lineTerminals.end();
}

// The line's value without its ",telnet" / ",raw" / ",utf8" options.
std::string LineTarget(const std::string& line) { return line.substr(0, line.find(',')); }

bool HasStdioLine(const ConsoleFacts& f) {
  return std::any_of(f.lines.begin(), f.lines.end(),
                     [](const std::string& s) { return LineTarget(s) == "stdio"; });
}

ConsoleChoice ControllingTerminal(const ConsoleFacts& f, const std::string& why) {
  if (f.controllingTerminal.empty()) return Headless("no controlling terminal: headless");
  // A stdio line on a terminal is the controlling terminal in practice, also
  // when the facts could not prove it.
  if (CarriesLine(f, f.controllingTerminal) || (HasStdioLine(f) && (f.stdinIsTty || f.stdoutIsTty)))
    return Headless("the controlling terminal carries a caller's line: headless");
  return {ConsoleChoice::ControllingTty, "", why};
}

}  // namespace

namespace {

ConsoleChoice ChooseTerminal(const ConsoleFacts& f) {
  const std::string& s = f.setting;
  if (s == "none") return Headless("QUILLPOST_CONSOLE=none: headless");
  if (s == "tty") {
    ConsoleChoice choice = ControllingTerminal(f, "QUILLPOST_CONSOLE=tty: the controlling terminal");
    if (choice.kind == ConsoleChoice::None) choice.notice = "QUILLPOST_CONSOLE=tty refused: " + choice.why;
    return choice;
  }
  if (s.find('/') != std::string::npos) {
    // A name whose terminal is not known for sure may be the caller's (an
    // indirect name such as /dev/tty that could not be resolved, or no
    // terminal at all): the sysop's keys are not handed to it.
    if (f.settingTerminal.empty())
      return Refused("QUILLPOST_CONSOLE=" + s + " is not a terminal whose device can be told: headless");
    bool named = std::any_of(f.lines.begin(), f.lines.end(),
                             [&](const std::string& l) { return LineTarget(l) == s; });
    if (named || CarriesLine(f, f.settingTerminal) ||
        (f.settingTerminal == f.controllingTerminal && HasStdioLine(f) && (f.stdinIsTty || f.stdoutIsTty)))
      return Refused("QUILLPOST_CONSOLE=" + s + " is the terminal of a caller's line: headless");
    return {ConsoleChoice::Path, s, "QUILLPOST_CONSOLE=" + s};
  }
  if (!s.empty() && s != "auto")
    return Headless("QUILLPOST_CONSOLE=" + s + " is not auto, none, tty or a terminal path: headless");
  if (!f.localRun) return Headless("not a local run: headless");
  if (!f.stdinIsTty || !f.stdoutIsTty) return Headless("local run without a terminal on stdin and stdout: headless");
  return ControllingTerminal(f, "local run: the controlling terminal");
}

}  // namespace

ConsoleChoice ChooseConsole(const ConsoleFacts& f) {
  ConsoleChoice choice = ChooseTerminal(f);
  // Set after the choice is made, so a headless result never carries the flag, even in a local
  // run.
  choice.endsRunWhenGone = choice.kind != ConsoleChoice::None && f.localRun;
  return choice;
}

bool CheckConsoleSetting(const char* value, std::string& error) {
  const std::string s = value ? value : "";
  // A slash is enough to pass as a path; whether it exists is not checked here.
  if (s.empty() || s == "auto" || s == "none" || s == "tty" || s.find('/') != std::string::npos) return true;
  error = "QUILLPOST_CONSOLE=" + s + ": must be auto, none, tty or a terminal path";
  return false;
}

namespace {

std::string DeviceIdentity(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// Names that stand for another terminal: /dev/tty (the controlling
// terminal), /dev/console and /dev/tty0 (the current virtual console). Their
// own device number says nothing about which terminal they reach.
bool IsIndirectTerminal(dev_t device) {
  return (major(device) == 5 && (minor(device) == 0 || minor(device) == 1)) ||
         (major(device) == 4 && minor(device) == 0);
}

// The terminal an open descriptor really is: the kernel's own answer
// (TIOCGDEV) first, the device number otherwise, never an indirect name.
std::string TerminalOfDescriptor(int fd) {
  if (!isatty(fd)) return "";
  unsigned int device = 0;
  if (ioctl(fd, TIOCGDEV, &device) == 0) return DeviceIdentity(static_cast<dev_t>(device));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || IsIndirectTerminal(st.st_rdev)) return "";
  return DeviceIdentity(st.st_rdev);
}

// The terminal a path names, through links and /proc/self/fd alike. An
// indirect name is opened to ask which terminal it reaches; other devices are
// only looked at, since opening and closing a serial line can hang up a
// modem.
std::string TerminalOfPath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return "";
  if (!IsIndirectTerminal(st.st_rdev)) return DeviceIdentity(st.st_rdev);
  int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string terminal = TerminalOfDescriptor(fd);
  close(fd);
  return terminal;
}

// The controlling terminal's device number is field 7 of /proc/self/stat
// (after the command name, which is in parentheses and may hold blanks).
std::string ControllingTerminalIdentity() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself contain ")", so the last one in the text marks its end.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  long ppid, pgrp, session, ttyNr;
  // The first field after the name is number 3, the state, which makes the fifth value read here
  // field 7. Zero means there is no controlling terminal.
  if (!(fields >> state >> ppid >> pgrp >> session >> ttyNr) || ttyNr == 0) return "";
  // tty_nr packs the minor into bits 0-7 and 20-31, the major into bits 8-19.
  unsigned long nr = static_cast<unsigned long>(ttyNr);
  unsigned long maj = (nr >> 8) & 0xFFF;
  // The shift by 12 brings bits 20-31 down to bits 8-19. For example 0x10882C gives major 0x88 =
  // 136 and minor 0x2C | 0x100 = 300, so "136:300".
  unsigned long min = (nr & 0xFF) | ((nr >> 12) & 0xFFF00);
  return std::to_string(maj) + ":" + std::to_string(min);
}

}  // namespace

ConsoleChoice ChooseConsole(const char* setting, bool localRun, const std::vector<std::string>& lines) {
  ConsoleFacts f;
  f.setting = setting ? setting : "";
  f.localRun = localRun;
  f.lines = lines;
  f.stdinIsTty = isatty(0);
  f.stdoutIsTty = isatty(1);
  f.controllingTerminal = ControllingTerminalIdentity();
  if (f.setting.find('/') != std::string::npos) f.settingTerminal = TerminalOfPath(f.setting);
  for (const std::string& line : lines) {
    std::string target = LineTarget(line);
    std::vector<std::string> found;
    if (target == "stdio") {
      // Input and output may be on different terminals, so both are recorded; a redirected one
      // yields an empty string, dropped below.
      found = {TerminalOfDescriptor(0), TerminalOfDescriptor(1)};
    } else if (target.rfind("fd:", 0) == 0) {
      char* end = nullptr;
      long fd = std::strtol(target.c_str() + 3, &end, 10);
      // The whole rest must be a number: "fd:5x" stops at the "x" and adds nothing. The upper
      // bound keeps the cast to int in range.
      if (end && *end == '\0' && fd >= 0 && fd < 65536) found = {TerminalOfDescriptor(static_cast<int>(fd))};
    } else if (!target.empty() && target[0] == '/') {
      found = {TerminalOfPath(target)};
    }
    for (std::string& t : found)
      if (!t.empty()) f.lineTerminals.push_back(t);
  }
  return ChooseConsole(f);
}
