#include "toolkit/startup/start_door.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "machine/machine.h"
#include "screen/windows.h"
#include "serial/com.h"
#include "toolkit/startup/board_text.h"
#include "toolkit/startup/callinfo_bbs.h"
#include "toolkit/startup/door32_sys.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/door_sys.h"
#include "toolkit/startup/dorinfo.h"
#include "toolkit/startup/drop_file_io.h"
#include "toolkit/startup/pcboard_sys.h"
#include "toolkit/terminal/local_login.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/time_status.h"

namespace {

std::string commandLine;
std::string firstWord;

// A start that cannot go on: light red lines on the local screen (the port is
// not open, so the caller gets nothing), then the program ends. The exit code
// is 1, so a board or script that looks at it sees that the door never ran.
[[noreturn]] void StopStart(const std::string& message, bool usage) {
  SetLocalColor(12, 0);
  PrintLocal(message, 1);
  if (usage) {
    SetLocalColor(14, 0);
    PrintLocal("Example: DOOR DOORCONF.CFG        (for local or remote use)", 1);
    PrintLocal("         DOOR DOORCONF.CFG LOCAL  (for local mode use)", 1);
  }
  EndProgram(1);
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string UpperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// DOS does not count trailing blanks as part of a file name; Linux would.
std::string DosFileName(const std::string& name) {
  std::size_t end = name.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

// The word that begins with `word` in the tail, up to the next blank, taken
// out of the tail. Empty when the tail does not hold it.
std::string TakeWordFrom(std::string& tail, const std::string& word) {
  std::size_t at = tail.find(word);
  if (at == std::string::npos) return {};
  std::size_t end = tail.find(' ', at);
  if (end == std::string::npos) end = tail.size();
  std::string found = tail.substr(at, end - at);
  tail.erase(at, end - at);
  return found;
}

bool TakeWord(std::string& tail, const std::string& word) {
  std::size_t at = tail.find(word);
  if (at == std::string::npos) return false;
  tail.erase(at, word.size());
  return true;
}

// The number at the start of a text, as BASIC's VAL reads a speed: leading
// digits only, 0 when there are none; held to the largest 32-bit value.
int32_t LeadingNumber(const std::string& text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

// DOS 3 or later with SHARE loaded (INT 2Fh 1000h answers FFh).
bool ShareInstalled() {
  Registers version;
  version.ax = 0x3000;
  Int86(0x21, version);
  if (version.al() < 3) return false;
  Registers share;
  share.ax = 0x1000;
  Int86(0x2F, share);
  return share.al() == 0xFF;
}

void SetSharingRetry(uint16_t retries, uint16_t delay) {
  Registers r;
  r.ax = 0x440B;
  r.dx = retries;
  r.cx = delay;
  Int86(0x21, r);
}

}  // namespace

void SetStartValues() {
  door.inputColor = 11;
  door.pagePrompt = "Paging Sysop (SPACE aborts)";
  door.inactivityTimeout = 300;
  door.pageTone1 = 800;
  door.pageTone2 = 900;
  door.pageTone3 = 700;
  door.allowedChars.clear();
  for (int c = 1; c <= 255; ++c) door.allowedChars += static_cast<char>(c);
  door.notFoundMessage = "File not found - Please report to sysop!";
  door.sysopAwayMessage = "Sorry, the sysop isn't around right now!";
  door.startTimeText = TimeOfDayText().substr(0, 5);
}

void DefineLocalWindows() {
  int status = 0;
  WinDefine(1, 0, 1, 1, 23, 80, status);
  WinAnsiOn(1, status);
  WinDefine(2, 0, 24, 1, 25, 80, status);
  WinAnsiOn(2, status);
  door.activeWindow = 1;
}

namespace {

// A configuration file is four short lines; anything far larger is not one.
constexpr std::size_t kMaxConfigurationBytes = 1 << 20;

// The configuration file's first lines (up to 4), each whole; CR LF and LF
// line ends both work. Only a regular file of sane size is read, so a FIFO
// or a device named as the configuration stops the start at once.
bool ReadConfigurationLines(const std::string& path, std::string lines[4], int& count, std::string& why) {
  std::string bytes;
  count = 0;
  if (!ReadPlainFile(path, kMaxConfigurationBytes, "a configuration file", bytes, why)) return false;
  for (const DropLine& line : SplitDropLines(bytes)) {
    if (count == 4) break;
    lines[count++] = line.text;
  }
  return true;
}

void ReadConfiguration(const std::string& shownName) {
  std::string lines[4], why;
  int count = 0;
  if (!ReadConfigurationLines(DosFileName(shownName), lines, count, why)) {
    StopStart("Configuration file ( " + shownName + " ) cannot be opened: " + why + "!", false);
  }
  if (count < 4) {
    StopStart("Configuration file ( " + shownName + " ) has only " + std::to_string(count) +
                  " of its 4 lines!",
              false);
  }
  door.dropFilePath = FoundDropFile(ConfiguredDropFilePath(lines[0]));
  // The sysop's editor may well have written the board's name in UTF-8.
  door.boardName = BoardText(lines[1]);
  door.sysopFirstName = lines[2];
  door.sysopLastName = lines[3];
}

}  // namespace

void SetCommandTail(const std::string& tail, const std::string& firstArgument) {
  commandLine = tail;
  firstWord = firstArgument;
}

CommandTailWords ParseCommandTail(const std::string& tail, const std::string& firstArgument) {
  CommandTailWords words;
  // The tail as DOS hands it over: leading blanks gone, a to z upper-cased.
  // The option words are searched in the upper-cased copy; the file name is
  // opened as typed, since a Linux file system tells the cases apart.
  std::string typed = tail;
  std::size_t first = typed.find_first_not_of(' ');
  typed.erase(0, first == std::string::npos ? typed.size() : first);
  std::string commandTail = typed;
  for (char& c : commandTail) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  words.localAlone = commandTail == "LOCAL";
  std::size_t p = commandTail.find(' ');
  p = p == std::string::npos ? commandTail.size() : p + 1;
  // DOS names have no blanks; a Linux one may, when it came as one argument.
  if (firstArgument.find(' ') != std::string::npos && typed.rfind(firstArgument, 0) == 0) {
    p = std::min(firstArgument.size() + 1, typed.size());
  }
  words.configName = typed.substr(0, p);
  commandTail.erase(0, p);

  words.irqWord = TakeWordFrom(commandTail, "IRQ=");
  words.addrWord = TakeWordFrom(commandTail, "ADDR=&H");
  words.ps2 = TakeWord(commandTail, "PS2");
  std::string locked = TakeWordFrom(commandTail, "LOCKED:");
  if (!locked.empty()) words.lockedBaud = LeadingNumber(locked.substr(7));
  for (const char* kind : {"LOCAL", "PCB121", "PCB122", "DOORSYS", "RBBS", "WILDCAT", "DOOR32"}) {
    if (TakeWord(commandTail, kind)) words.kind = kind;
  }
  words.network = commandTail.find("NETWORK") != std::string::npos;
  return words;
}

std::string DropFileKind(const std::string& path) {
  // DOS names have no case: door.sys is DOOR.SYS. The blanks DOS drops at
  // the end of a name are no part of it either.
  const std::string name = DosFileName(path);
  const std::string upper = UpperCase(name);
  std::string kind = "PCB14";
  if (EndsWith(upper, "PCBOARD.SYS")) kind = "PCB14";
  if (EndsWith(upper, "DOOR.SYS")) kind = "DOORSYS";
  if (EndsWith(upper, "CALLINFO.BBS")) kind = "WILDCAT";
  // DORINFO anywhere in the path as written, or in the file's own name in any case.
  if (name.find("DORINFO") != std::string::npos ||
      upper.find("DORINFO", upper.rfind('/') + 1) != std::string::npos) {
    kind = "RBBS";
  }
  if (EndsWith(upper, "DOOR32.SYS")) kind = "DOOR32";
  return kind;
}

std::string ConfiguredDropFilePath(std::string line) {
  // An editor's UTF-8 byte-order mark at the file's start, and blanks or a
  // tab after the name, are no part of it.
  if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
  std::size_t end = line.find_last_not_of(" \t");
  return end == std::string::npos ? std::string() : line.substr(0, end + 1);
}

std::string FoundDropFile(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path configured = DosFileName(path);
  if (std::filesystem::symlink_status(configured, ec).type() != std::filesystem::file_type::not_found ||
      configured.filename().empty()) {
    return path;
  }
  // The one entry of the directory whose name matches in another case, as
  // DOS would have found it. Two such names (door.sys and DOOR.SYS) leave
  // no one to choose: the configured name stays, and is not found.
  const std::string wanted = UpperCase(configured.filename().string());
  const std::filesystem::path directory =
      configured.has_parent_path() ? configured.parent_path() : std::filesystem::path(".");
  std::string found;
  int matches = 0;
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (UpperCase(it->path().filename().string()) != wanted) continue;
    if (++matches > 1) return path;
    found = configured.has_parent_path() ? it->path().string() : it->path().filename().string();
  }
  return matches == 1 ? found : path;
}

std::string SettledDropFileKind(const CommandTailWords& words, std::string& dropFilePath) {
  dropFilePath.clear();
  std::string path = DosFileName(words.configName);
  std::string lines[4], why;
  int count = 0;
  if (path.empty() || words.localAlone || !ReadConfigurationLines(path, lines, count, why) || count < 4)
    return {};
  if (!lines[0].empty() && lines[0].back() == '\r') lines[0].pop_back();
  dropFilePath = FoundDropFile(ConfiguredDropFilePath(lines[0]));
  return words.kind.empty() ? DropFileKind(dropFilePath) : words.kind;
}

bool FileExists(const std::string& name) {
  std::error_code ec;
  (void)std::filesystem::status(DosFileName(name), ec);
  // As DOS find-first: only "no such file" makes a name absent; any other
  // answer (found, or an error such as no permission) counts as present. A
  // missing directory on the path is "no such file" here, not a present name.
  if (!ec) return true;
  return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
}

void StartDoor() {
  door.videoSegment = static_cast<int16_t>((PeekByte(0x0000, 0x0410) & 0x30) == 0x30 ? 0xB000
                                                                                      : 0xB800);
  DefineLocalWindows();
  door.dropFileType = "PCB14";

  CommandTailWords words = ParseCommandTail(commandLine, firstWord);
  if (words.configName.empty()) StopStart("No configuration file given!", true);
  if (words.localAlone) {
    StopStart("Must still include a configuration file for local mode use!", true);
  }
  if (!FileExists(words.configName)) {
    StopStart("Configuration file ( " + words.configName + " ) not found!", false);
  }
  ReadConfiguration(words.configName);
  door.dropFileType = DropFileKind(door.dropFilePath);
  if (words.ps2) ComUsePs2Ports();
  door.lockedBaud = words.lockedBaud;
  if (!words.kind.empty()) door.dropFileType = words.kind;

  door.networkMode = 0;
  if (ShareInstalled()) {
    door.networkMode = 1;
    SetSharingRetry(5, 2);
  }
  if (words.network) door.networkMode = 1;

  SetStartValues();

  const std::string& kind = door.dropFileType;
  if (kind == "LOCAL") {
    LocalLogin();
  } else if (kind.rfind("PCB12", 0) == 0) {
    ReadPcboardSys12(words.irqWord, words.addrWord);
  } else if (kind == "PCB14") {
    ReadPcboardSys14(words.irqWord, words.addrWord);
  } else if (kind == "DOORSYS") {
    ReadDoorSys(words.irqWord, words.addrWord);
  } else if (kind == "RBBS") {
    ReadDorinfo(words.irqWord, words.addrWord);
  } else if (kind == "WILDCAT") {
    ReadCallinfoBbs(words.irqWord, words.addrWord);
  } else if (kind == "DOOR32") {
    ReadDoor32Sys(words.irqWord, words.addrWord);
  }
  door.minutesCredited = 0;
  door.visitStartSecond = AbsoluteSecondNow();
}
