// Which terminal, if any, is the sysop's console.

#include <fcntl.h>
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
  if (s == "tty") return ControllingTerminal(f, "QUILLPOST_CONSOLE=tty: the controlling terminal");
  if (s.find('/') != std::string::npos) {
    bool named = std::any_of(f.lines.begin(), f.lines.end(),
                             [&](const std::string& l) { return LineTarget(l) == s; });
    // The text comparison still works when the path gives no identity: setting "/dev/pts/3"
    // matches the line "/dev/pts/3,raw" once the options are cut off. The last test applies the
    // stdio rule of ControllingTerminal to a path that names that same terminal.
    if (named || CarriesLine(f, f.settingTerminal) ||
        (f.settingTerminal == f.controllingTerminal && !f.settingTerminal.empty() && HasStdioLine(f) &&
         (f.stdinIsTty || f.stdoutIsTty)))
      return Headless(s + " carries a caller's line: headless");
    return {ConsoleChoice::Path, s, "QUILLPOST_CONSOLE=" + s};
  }
  // Empty and "auto" fall through to the local-run rule below.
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

// st_rdev is the device the node stands for; st_dev would be the filesystem that holds the node.
std::string DeviceIdentity(const struct stat& st) {
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

std::string TerminalOfDescriptor(int fd) {
  struct stat st;
  if (!isatty(fd) || fstat(fd, &st) != 0) return "";
  return DeviceIdentity(st);
}

std::string TerminalOfPath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return "";
  return DeviceIdentity(st);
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
