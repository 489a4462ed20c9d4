// A manual machine for one test: started in the constructor (EndProgram
// throws ProgramEnded instead of exiting), stopped in the destructor, so each
// test begins on a fresh PC.
#pragma once

#include <functional>
#include <string>

#include "machine/machine.h"

struct ManualMachineOptions {
  VideoAdapter adapter = VideoAdapter::Vga;
  int hour = 0, minute = 0;  // time of day at start
  double second = 0;
  int year = 1995, month = 1, day = 1;
  HostLine* com[4] = {nullptr, nullptr, nullptr, nullptr};
  ToneSink* speaker = nullptr;
  // DOS 4Bh: the command interpreter's stand-in; empty: 4Bh fails.
  std::function<int(const std::string& program, const std::string& tail)> exec;
};

class ManualMachine {
 public:
  ManualMachine() : ManualMachine(ManualMachineOptions{}) {}
  explicit ManualMachine(const ManualMachineOptions& options);
  explicit ManualMachine(const MachineConfig& config);  // endThrows is forced on
  ~ManualMachine();
  ManualMachine(const ManualMachine&) = delete;
  ManualMachine& operator=(const ManualMachine&) = delete;
};
