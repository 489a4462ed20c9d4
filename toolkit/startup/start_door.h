#pragma once

#include <cstdint>
#include <string>

// Reads the command tail and the configuration file, sets the start values,
// then runs the local login or the drop-file reader. Ends the program when it
// cannot start.
void StartDoor();
bool FileExists(const std::string& name);

// Start-up's own steps, for the tests and benchmarks that set up a door
// without a configuration file: the two local windows (rows 1-23 and 24-25,
// ANSI on, window 1 active) and the start values of the shared fields.
void DefineLocalWindows();
void SetStartValues();

// The command line as DOS hands it over (everything after the program name,
// words joined by blanks). main() sets it before StartDoor, with the first
// argument as it was given: a configuration file name with a blank in it,
// given as one argument, is taken whole.
void SetCommandTail(const std::string& tail, const std::string& firstArgument = "");

// What the command tail says. The option words are found by a substring search
// of the upper-cased tail after the file name; the file name keeps the case it
// was typed in (and its ending blank).
struct CommandTailWords {
  std::string configName;  // first word as typed, with the blank that ends it
  bool localAlone = false; // the whole tail is the word LOCAL
  std::string irqWord;     // e.g. "IRQ=5", empty when absent
  std::string addrWord;    // e.g. "ADDR=&H2E8"
  bool ps2 = false;
  int32_t lockedBaud = 0;  // 0 = not locked
  std::string kind;        // the kind word that wins, empty when none is given
  bool network = false;
};
CommandTailWords ParseCommandTail(const std::string& tail, const std::string& firstArgument = "");

// The drop-file kind that the path on the first configuration line implies,
// its name compared in any case (door.sys is a DOOR.SYS).
std::string DropFileKind(const std::string& path);

// The drop file's path from the first configuration line: a UTF-8 byte-order
// mark before it and blanks after it are no part of the name.
std::string ConfiguredDropFilePath(std::string line);

// The drop file as DOS would find it: the path itself when there is a file
// of that name, else the one file of its directory whose name matches in
// another case (Door.Sys for DOOR.SYS), else the path unchanged.
std::string FoundDropFile(const std::string& path);

// The drop-file kind and path that StartDoor will settle on for these words
// (the tail's kind word, else the kind of the configuration's first line),
// for the host side, which wires the caller's line before the door starts.
// Empty when the configuration cannot be read: StartDoor then stops with its
// own line.
std::string SettledDropFileKind(const CommandTailWords& words, std::string& dropFilePath);
