// The machine's life: start and stop, the keyboard buffer, program end,
// idle and the manual-mode controls, tick demand and the hang-up request.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>

#include "machine/machine_state.h"
#include "machine/sysop_log.h"
#include "machine/trace.h"

std::atomic<Machine*> gMachine{nullptr};

namespace {
// Process-wide, so a request that comes before the machine is built is kept;
// it ends with the machine that served the visit.
std::atomic<bool> gHangupRequested{false};
}  // namespace

// ---------------------------------------------------------------------------
// Set-up.

void MachineStart(const MachineConfig& config) {
  if (CurrentMachine()) MachineStop();
  auto* m = new Machine;
  m->config = config;
  m->clock = config.clock                          ? config.clock
             : config.mode == MachineMode::Host ? static_cast<ClockSource*>(&m->systemClock)
                                                : &m->manualClock;
  m->manualClock.SetDate(config.manualClockStart.year, config.manualClockStart.month,
                         config.manualClockStart.day);
  m->manualClock.Set(0, 0, config.manualClockStart.secondsOfDay);
  m->memory.reset(static_cast<uint8_t*>(std::calloc(kMemoryBytes, 1)));
  if (!m->memory) {
    SysopLog("no memory for the machine");
    TerminateProcess(1);
  }
  ResetCpuContext();
  PicReset(m->pic);
  PitReset(m->pit);
  m->timerStart = m->clock->MonotonicSeconds();
  gMachine.store(m, std::memory_order_release);
  InstallBiosServices(*m);
  InstallDosServices(*m);
  WireDevices(*m);
  if (config.mode == MachineMode::Host) HostStart(*m);
}

void MachineStop() {
  Machine* m = CurrentMachine();
  if (!m) return;
  // Let go of the CPU first: the machine thread may be waiting for it.
  ReleaseCpu(*m);
  if (m->host) HostStop(*m);
  ResetCpuContext();
  SetVideoObserver(nullptr);  // the next machine starts with nobody looking
  gMachine.store(nullptr, std::memory_order_release);
  delete m;
  gHangupRequested.store(false);
}

bool MachineRunning() { return CurrentMachine() != nullptr; }

// ---------------------------------------------------------------------------
// Keyboard.

void PushKey(uint8_t ascii, uint8_t scanCode) {
  Machine* m = CurrentMachine();
  if (!m) return;
  {
    std::lock_guard lock(m->keyMutex);
    m->keys.push_back(uint16_t(scanCode << 8 | ascii));
  }
  Trace("bios", "key %02X/%02X queued", ascii, scanCode);
  if (m->host) HostKeyPushed(*m);
}

bool KeyWaiting() {
  Machine* m = CurrentMachine();
  if (!m) return false;
  std::lock_guard lock(m->keyMutex);
  return !m->keys.empty();
}

// ---------------------------------------------------------------------------
// Program end.

void AddExitRoutine(void (*routine)()) {
  Machine* m = CurrentMachine();
  if (m && routine) m->exitRoutines.push_back(routine);
}

void TerminateProcess(int exitCode) {
  std::fflush(nullptr);
  std::_Exit(exitCode);
}

void ProgramEndNow(Machine& m, int exitCode) {
  if (!m.terminalRestored) {
    m.terminalRestored = true;
    if (m.config.restoreTerminal) m.config.restoreTerminal();
  }
  Trace("dos", "program ends with code %d", exitCode);
  if (m.config.endThrows) throw ProgramEnded{exitCode};
  TerminateProcess(exitCode);
}

void EndProgram(int exitCode) {
  Machine* m = CurrentMachine();
  if (!m) TerminateProcess(exitCode);
  // Last added first; each is taken off the list before it runs, so an exit
  // routine that ends the program itself does not run twice.
  while (!m->exitRoutines.empty()) {
    void (*routine)() = m->exitRoutines.back();
    m->exitRoutines.pop_back();
    routine();
  }
  Registers regs;
  regs.ax = uint16_t(0x4C00 | (exitCode & 0xFF));
  Int86(0x21, regs);
  // Only a chain that swallowed the request, or a child still counted as
  // running, gets here: the program ends all the same.
  ProgramEndNow(*m, exitCode & 0xFF);
}

// ---------------------------------------------------------------------------
// Idle and the manual controls.

void ManualStep(Machine& m) {
  PumpUarts(m);
  ServiceTimer(m);
  DeliverInterrupts();
}

void Idle() { IdleAtMost(std::numeric_limits<double>::infinity()); }

void IdleAtMost(double maxSeconds) {
  Machine* m = CurrentMachine();
  if (!m) return;
  m->idleCount.fetch_add(1, std::memory_order_relaxed);
  VideoBurstEnd(*m);
  if (m->host) {
    HostIdle(*m, maxSeconds);
    return;
  }
  if (m->idleHook) {
    std::function<void()> hook = m->idleHook;
    hook();
    return;
  }
  if (m->clock == &m->manualClock) {
    double s = m->manualClock.Now().secondsOfDay;
    ManualAdvance(std::min(std::floor(s) + 1 - s, std::max(maxSeconds, 0.0)));
  } else {
    ManualStep(*m);
  }
}

ManualClockControl& ManualClock() {
  static ManualClockSource spare;  // for a call with no machine running
  Machine* m = CurrentMachine();
  return m ? m->manualClock : spare;
}

void ManualAdvance(double seconds) {
  Machine* m = CurrentMachine();
  if (!m) return;
  if (m->clock != &m->manualClock || m->host) {
    ManualStep(*m);
    return;
  }
  double target = m->manualClock.MonotonicSeconds() + std::max(seconds, 0.0);
  // Step from tick to tick, so a handler sees the time of its own tick.
  for (;;) {
    double next = m->timerStart + double(m->ticksRaised + 1) / kTickHz;
    double now = m->manualClock.MonotonicSeconds();
    if (next > target) break;
    if (next > now) m->manualClock.Advance(next - now);
    uint64_t before = m->ticksRaised;
    ManualStep(*m);
    if (m->ticksRaised == before) break;  // IRQ 0 held back: the rest waits
  }
  double now = m->manualClock.MonotonicSeconds();
  if (target > now) m->manualClock.Advance(target - now);
  ManualStep(*m);
}

void ManualPump() {
  Machine* m = CurrentMachine();
  if (m) ManualStep(*m);
}

void SetIdleHook(std::function<void()> hook) {
  Machine* m = CurrentMachine();
  if (m) m->idleHook = std::move(hook);
}

uint64_t IdleCount() {
  Machine* m = CurrentMachine();
  return m ? m->idleCount.load(std::memory_order_relaxed) : 0;
}

// ---------------------------------------------------------------------------
// Tick demand and host requests.

void TimerWorkPending(bool pending) {
  Machine* m = CurrentMachine();
  if (!m) return;
  m->timerWorkPending.store(pending);  // seq_cst: before HostTimerWork's look
  if (pending && m->host) HostTimerWork(*m);
}

// Async-signal-safe: atomics and eventfd writes only. Ends the door's Idle
// at once and wakes the machine thread to see the line's modem lines change.
void RequestHangup() {
  gHangupRequested.store(true);
  Machine* m = CurrentMachine();
  if (m && m->host) HostHangup(*m);
}

bool HangupRequested() { return gHangupRequested.load(std::memory_order_acquire); }
