/*
 * Turns a test's options into a machine configuration and ties the machine's run to an object's
 * lifetime. Both constructors end in the one that takes a MachineConfig, so its forced settings
 * hold either way.
 */
#include "tests/support/manual_machine.h"

namespace {

MachineConfig ConfigFrom(const ManualMachineOptions& options) {
  MachineConfig config;
  config.adapter = options.adapter;
  for (int i = 0; i < 4; ++i) config.com[i] = options.com[i];
  config.speaker = options.speaker;
  config.exec = options.exec;
  config.manualClockStart.year = options.year;
  config.manualClockStart.month = options.month;
  config.manualClockStart.day = options.day;
  config.manualClockStart.secondsOfDay = options.hour * 3600.0 + options.minute * 60.0 + options.second;
  return config;
}

}  // namespace

ManualMachine::ManualMachine(const ManualMachineOptions& options)
    : ManualMachine(ConfigFrom(options)) {}

ManualMachine::ManualMachine(const MachineConfig& config) {
  // Works on a copy, so the caller's configuration keeps its own mode and endThrows.
  MachineConfig c = config;
  c.mode = MachineMode::Manual;
  c.endThrows = true;
  MachineStart(c);
}

ManualMachine::~ManualMachine() { MachineStop(); }
