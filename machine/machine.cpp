// The machine's core: memory, the port bus entry points, the CPU's interrupt
// flag, the vector table and software interrupts, hardware interrupt
// delivery, the timer, and the manual-mode controls.
//
// The "CPU" is one mutex. The main flow holds it while it has interrupts
// disabled; a hardware interrupt handler runs holding it, on whichever
// thread delivers it (the machine thread in host mode, the main thread at
// EnableInterrupts or after an Out). Inside a handler the interrupt flag is
// a per-thread bit: enabling it there lets a higher-priority request nest on
// the same thread, and never lets the interrupted main flow run on.
//
// A handler stops the main flow as on a PC: while one runs on the machine
// thread, a port access of the main flow waits until it has ended, so a
// register sequence is never split by a handler working on the same chip.
// The check costs nothing while no handler runs: handlers count themselves
// under the bus, which every access takes anyway.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "machine/bios_data.h"
#include "machine/machine_state.h"
#include "machine/trace.h"

std::atomic<Machine*> gMachine{nullptr};

thread_local int tHardwareDepth = 0;   // hardware handlers running on this thread
namespace {
// Process-wide, so a request that comes before the machine is built is kept;
// it ends with the machine that served the visit.
std::atomic<bool> gHangupRequested{false};

thread_local bool tHoldsCpu = false;   // this thread holds the CPU mutex
thread_local bool tHandlerIf = false;  // interrupt flag inside the innermost handler

constexpr int kMaxNesting = 32;
constexpr int kMaxDeliveriesPerCall = 256;

// ---------------------------------------------------------------------------
// Handler addresses. Process-wide, so an address handed out once stays valid
// for every machine started later in the same process.
constexpr uint16_t kHandlerSegment = 0x1000;
constexpr uint16_t kHandlerOffset = 0x0100;
constexpr int kMaxHandlers = 8192;
std::atomic<InterruptHandler> gHandlers[kMaxHandlers];
std::atomic<int> gHandlerCount{0};
std::mutex gRegistryMutex;

InterruptHandler LookupHandler(FarPointer target) {
  if (target.segment != kHandlerSegment || target.offset < kHandlerOffset) return nullptr;
  unsigned index = (target.offset - kHandlerOffset) / 4u;
  if ((target.offset - kHandlerOffset) % 4u || int(index) >= gHandlerCount.load()) return nullptr;
  return gHandlers[index].load(std::memory_order_acquire);
}

uint8_t* Memory(Machine& m) { return m.memory.get(); }

uint32_t Linear(uint16_t segment, uint16_t offset) {
  return (uint32_t(segment) * 16u + offset) & (kMemoryBytes - 1);
}

void CallVideoObserver(Machine& m) {
  std::function<void()> observer;
  {
    std::lock_guard lock(m.observerMutex);
    observer = m.videoObserver;
  }
  if (observer) observer();
}

void Notify(Machine& m, std::atomic<bool>& armed) {
  if (armed.load() && armed.exchange(false)) CallVideoObserver(m);
}

bool IsVideo(uint32_t linear) { return linear >= 0xB0000 && linear < 0xC0000; }

// On every write into video memory: while the screen is already marked
// changed and the burst open, two plain loads and no locked instruction.
[[gnu::always_inline]] inline void MarkVideoWritten(Machine& m) {
  if (!m.videoBurstOpen.load(std::memory_order_relaxed)) m.videoBurstOpen.store(true, std::memory_order_relaxed);
  if (!m.videoChanged.load(std::memory_order_relaxed) && !m.videoChanged.exchange(true)) {
    Notify(m, m.wakeOnVideoChange);
  }
}

// Relaxed atomic words over the byte array: plain moves on the processor,
// and no data race with the console's thread reading the same cells.
template <typename Word>
std::atomic_ref<Word> At(uint8_t* memory, uint32_t linear) {
  return std::atomic_ref<Word>(*reinterpret_cast<Word*>(memory + linear));
}
template <typename Word>
std::atomic_ref<Word> At(Machine& m, uint32_t linear) {
  return At<Word>(Memory(m), linear);
}

// Releases the CPU without delivering: used while an exception unwinds.
void ReleaseCpuQuietly(Machine& m) {
  if (tHardwareDepth > 0) {
    tHandlerIf = true;
  } else if (tHoldsCpu) {
    tHoldsCpu = false;
    m.cpu.unlock();
  }
}

// Runs body with the interrupt flag saved (and cleared when disable is set)
// and puts it back afterwards, as the FLAGS pushed by INT (or PUSHF) are
// popped by the handler's IRET. An exception that leaves the body (a test
// machine's program end) lets go of the CPU without delivering.
template <typename Body>
void WithFlagsSaved(bool disable, Body&& body) {
  const bool enabled = InterruptsEnabled();
  if (disable) DisableInterrupts();
  try {
    body();
  } catch (...) {
    if (!enabled) {
      DisableInterrupts();
    } else if (Machine* m = CurrentMachine()) {
      ReleaseCpuQuietly(*m);
    }
    throw;
  }
  if (enabled) {
    EnableInterrupts();
  } else {
    DisableInterrupts();
  }
}

// One hardware handler's context on this thread.
class HardwareScope {
 public:
  HardwareScope() : savedIf_(tHandlerIf) {
    ++tHardwareDepth;
    tHandlerIf = false;
  }
  ~HardwareScope() {
    --tHardwareDepth;
    tHandlerIf = savedIf_;
  }
  HardwareScope(const HardwareScope&) = delete;
  HardwareScope& operator=(const HardwareScope&) = delete;

 private:
  bool savedIf_;
};

// Counts one acknowledged handler as running until it returns (or unwinds).
class HandlerRunning {
 public:
  explicit HandlerRunning(Machine& m) : m_(m) {}
  ~HandlerRunning() { m_.handlersRunning.fetch_sub(1, std::memory_order_release); }
  HandlerRunning(const HandlerRunning&) = delete;
  HandlerRunning& operator=(const HandlerRunning&) = delete;

 private:
  Machine& m_;
};

// The caller holds the CPU with interrupts enabled in its context. A
// request that never goes away (a level-triggered line nobody clears) gets
// a bounded number of runs per call, so the program keeps running.
void DeliverLocked(Machine& m) {
  for (int runs = 0; runs < kMaxDeliveriesPerCall && tHardwareDepth < kMaxNesting; ++runs) {
    // Every change of the PIC refreshes intPending under the bus, and whoever
    // raises a request delivers after it: nothing waits when it is clear.
    if (!m.intPending.load(std::memory_order_acquire)) return;
    int vector;
    {
      std::lock_guard lock(m.bus);
      vector = PicAcknowledge(m.pic);
      SyncInterruptPending(m);
      if (vector >= 0) m.handlersRunning.fetch_add(1, std::memory_order_relaxed);
    }
    if (vector < 0) return;
    HandlerRunning running(m);
    HardwareScope scope;
    Registers regs{};
    CallVector(uint8_t(vector), regs);
  }
}

// A port access under the bus. From the main flow (no handler on this thread,
// the CPU not held) it first waits out a handler running on another thread;
// a handler acknowledged later starts only after the access, since the PIC
// acknowledges under the bus. Handlers take microseconds, so the wait spins
// a little first; a longer one waits for the CPU, which that handler holds,
// and keeps it while the access runs so the next cannot start half-way. The
// machine thread stays awake while an access waits (accessesWaiting), so a
// byte written to THR right after a handler goes out without a wake-up.
constexpr int kHandlerSpins = 2000;

std::unique_lock<BusLock> LockBus(Machine& m) { return std::unique_lock(m.bus); }

template <typename Access>
auto PortAccess(Machine& m, Access access) {
  std::unique_lock bus = LockBus(m);
  std::unique_lock<std::mutex> cpu;
  bool waited = false;
  if (m.handlersRunning.load(std::memory_order_acquire) > 0 && tHardwareDepth == 0 && !tHoldsCpu) {
    waited = true;
    m.accessesWaiting.fetch_add(1);
    bus.unlock();
    for (int spin = 0; spin < kHandlerSpins && m.handlersRunning.load(std::memory_order_acquire) > 0;
         ++spin)
      CpuRelax();
    bus.lock();
    if (m.handlersRunning.load(std::memory_order_acquire) > 0) {
      bus.unlock();
      cpu = std::unique_lock(m.cpu);
      bus.lock();
    }
  }
  auto result = access();
  if (waited) m.accessesWaiting.fetch_sub(1);
  SyncInterruptPending(m);
  bool wake = m.wakeHost;
  m.wakeHost = false;
  bus.unlock();
  if (wake && m.host) HostWake(m);
  return result;
}

}  // namespace

// The machine thread holds the bus for microseconds at most (a line's read or
// write inside a pump): a taker that finds it held spins for it rather than
// sleeping, which would cost a wake-up several times that long.
void BusLock::LockContended() {
  constexpr int kSpins = 4000, kYields = 200;
  for (int round = 0;; ++round) {
    if (try_lock()) return;
    if (round < kSpins) {
      CpuRelax();
    } else if (round < kSpins + kYields) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

// ---------------------------------------------------------------------------
// Memory.

uint8_t PeekByte(uint16_t segment, uint16_t offset) {
  Machine* m = CurrentMachine();
  if (!m) return 0xFF;
  return At<uint8_t>(*m, Linear(segment, offset)).load(std::memory_order_relaxed);
}

void PokeByte(uint16_t segment, uint16_t offset, uint8_t value) {
  Machine* m = CurrentMachine();
  if (!m) return;
  uint32_t linear = Linear(segment, offset);
  At<uint8_t>(*m, linear).store(value, std::memory_order_relaxed);
  if (IsVideo(linear)) MarkVideoWritten(*m);
}

// An aligned word is one access; an odd address is two bytes, as the bus
// of an 8088 takes every word.
uint16_t PeekWord(uint16_t segment, uint16_t offset) {
  Machine* m = CurrentMachine();
  if (!m) return 0xFFFF;
  uint32_t linear = Linear(segment, offset);
  if (linear % 2 == 0) return At<uint16_t>(*m, linear).load(std::memory_order_relaxed);
  return uint16_t(PeekByte(segment, offset) | (PeekByte(segment, uint16_t(offset + 1)) << 8));
}

void PokeWord(uint16_t segment, uint16_t offset, uint16_t value) {
  Machine* m = CurrentMachine();
  if (!m) return;
  uint32_t linear = Linear(segment, offset);
  if (linear % 2 != 0) {
    PokeByte(segment, offset, uint8_t(value));
    PokeByte(segment, uint16_t(offset + 1), uint8_t(value >> 8));
    return;
  }
  At<uint16_t>(*m, linear).store(value, std::memory_order_relaxed);
  if (IsVideo(linear)) MarkVideoWritten(*m);
}

void PeekBlock(uint16_t segment, uint16_t offset, void* out, uint32_t bytes) {
  auto* to = static_cast<uint8_t*>(out);
  Machine* m = CurrentMachine();
  if (!m) {
    std::memset(to, 0xFF, bytes);
    return;
  }
  uint8_t* memory = Memory(*m);
  uint32_t linear = Linear(segment, offset);
  uint32_t i = 0;
  if (linear + bytes <= kMemoryBytes) {
    for (; i < bytes && (linear + i) % 8 != 0; ++i) to[i] = At<uint8_t>(memory, linear + i).load(std::memory_order_relaxed);
    for (; i + 8 <= bytes; i += 8) {
      uint64_t word = At<uint64_t>(memory, linear + i).load(std::memory_order_relaxed);
      std::memcpy(to + i, &word, 8);
    }
  }
  for (; i < bytes; ++i) {
    to[i] = At<uint8_t>(memory, (linear + i) & (kMemoryBytes - 1)).load(std::memory_order_relaxed);
  }
}

void PokeBlock(uint16_t segment, uint16_t offset, const void* data, uint32_t bytes) {
  Machine* m = CurrentMachine();
  if (!m || bytes == 0) return;
  auto* from = static_cast<const uint8_t*>(data);
  uint8_t* memory = Memory(*m);
  uint32_t linear = Linear(segment, offset);
  uint32_t i = 0;
  if (linear + bytes <= kMemoryBytes && linear % 2 == 0 && bytes % 2 == 0) {
    // Words (a run of cells), eight bytes at a time where aligned.
    auto word = [&](uint32_t at) {
      uint16_t value;
      std::memcpy(&value, from + at, 2);
      At<uint16_t>(memory, linear + at).store(value, std::memory_order_relaxed);
    };
    for (; i < bytes && (linear + i) % 8 != 0; i += 2) word(i);
    for (; i + 8 <= bytes; i += 8) {
      uint64_t value;
      std::memcpy(&value, from + i, 8);
      At<uint64_t>(memory, linear + i).store(value, std::memory_order_relaxed);
    }
    for (; i < bytes; i += 2) word(i);
  }
  for (; i < bytes; ++i) {
    At<uint8_t>(memory, (linear + i) & (kMemoryBytes - 1)).store(from[i], std::memory_order_relaxed);
  }
  // A block that reaches into video memory from below, or wraps into it, is
  // rare; what matters is a block inside it.
  uint32_t last = (linear + bytes - 1) & (kMemoryBytes - 1);
  if (IsVideo(linear) || IsVideo(last) || (linear < 0xB0000 && last >= 0xC0000)) MarkVideoWritten(*m);
}

namespace {

// count words of the given size from one aligned address to another, lowest
// first or highest first.
template <typename Word>
void MoveAligned(uint8_t* memory, uint32_t to, uint32_t from, uint32_t count, bool upward) {
  Word* d = reinterpret_cast<Word*>(memory + to);
  Word* s = reinterpret_cast<Word*>(memory + from);
  auto move = [](Word* dw, Word* sw) {
    std::atomic_ref<Word>(*dw).store(std::atomic_ref<Word>(*sw).load(std::memory_order_relaxed),
                                     std::memory_order_relaxed);
  };
  if (upward) {
    Word* end = d + count;
    for (; end - d >= 4; d += 4, s += 4) move(d, s), move(d + 1, s + 1), move(d + 2, s + 2), move(d + 3, s + 3);
    for (; d < end; ++d, ++s) move(d, s);
  } else {
    for (size_t k = count; k > 0; --k) move(d + k - 1, s + k - 1);
  }
}

}  // namespace

void MoveWords(Machine& m, uint32_t to, uint32_t from, uint32_t words) {
  if (words == 0 || to == from) return;
  uint32_t bytes = words * 2;
  uint8_t* memory = Memory(m);
  bool upward = to < from;  // the direction that never reads a word already overwritten
  if (to + bytes > kMemoryBytes || from + bytes > kMemoryBytes || to % 2 != 0 || from % 2 != 0) {
    // Across the end of the first MiB, or odd: byte by byte.
    for (uint32_t k = 0; k < bytes; ++k) {
      uint32_t i = upward ? k : bytes - 1 - k;
      At<uint8_t>(memory, (to + i) & (kMemoryBytes - 1))
          .store(At<uint8_t>(memory, (from + i) & (kMemoryBytes - 1)).load(std::memory_order_relaxed),
                 std::memory_order_relaxed);
    }
  } else if ((to - from) % 8 != 0) {
    MoveAligned<uint16_t>(memory, to, from, words, upward);
  } else {
    // Rows of a scroll lie a multiple of 160 bytes apart: eight bytes at a
    // time between a head and a tail of words.
    uint32_t head = std::min(words, ((8 - to % 8) % 8) / 2);
    uint32_t wide = (words - head) / 4;
    uint32_t tail = words - head - wide * 4;
    uint32_t middle = to + head * 2, end = middle + wide * 8;
    uint32_t shift = from - to;  // the same for every part, modulo 2^32
    auto part = [&](auto word, uint32_t at, uint32_t count) {
      MoveAligned<decltype(word)>(memory, at, at + shift, count, upward);
    };
    if (upward) {
      part(uint16_t(), to, head), part(uint64_t(), middle, wide), part(uint16_t(), end, tail);
    } else {
      part(uint16_t(), end, tail), part(uint64_t(), middle, wide), part(uint16_t(), to, head);
    }
  }
  if (IsVideo(to & (kMemoryBytes - 1))) MarkVideoWritten(m);
}

void FillWords(Machine& m, uint32_t to, uint16_t value, uint32_t words) {
  if (words == 0) return;
  uint32_t bytes = words * 2;
  if (to % 2 != 0 || to + bytes > kMemoryBytes) {
    for (uint32_t i = 0; i < bytes; ++i) {
      At<uint8_t>(m, (to + i) & (kMemoryBytes - 1))
          .store(uint8_t(i % 2 ? value >> 8 : value), std::memory_order_relaxed);
    }
  } else {
    uint8_t* memory = Memory(m);
    uint64_t four = uint64_t(value) * 0x0001000100010001ull;
    uint32_t i = 0;
    for (; i < bytes && (to + i) % 8 != 0; i += 2) At<uint16_t>(memory, to + i).store(value, std::memory_order_relaxed);
    for (; i + 8 <= bytes; i += 8) At<uint64_t>(memory, to + i).store(four, std::memory_order_relaxed);
    for (; i < bytes; i += 2) At<uint16_t>(memory, to + i).store(value, std::memory_order_relaxed);
  }
  if (IsVideo(to & (kMemoryBytes - 1))) MarkVideoWritten(m);
}

// ---------------------------------------------------------------------------
// Ports.

void SyncInterruptPending(Machine& m) {
  m.intPending.store(PicInterruptPending(m.pic), std::memory_order_release);
}

uint8_t In(uint16_t port) {
  Machine* m = CurrentMachine();
  if (!m) return 0xFF;
  return PortAccess(*m, [&] { return PortRead(m->ports, port); });
}

void Out(uint16_t port, uint8_t value) {
  Machine* m = CurrentMachine();
  if (!m) return;
  PortAccess(*m, [&] {
    PortWrite(m->ports, port, value);
    return 0;
  });
  DeliverInterrupts();
}

// ---------------------------------------------------------------------------
// The interrupt flag.

bool InterruptsEnabled() { return tHardwareDepth > 0 ? tHandlerIf : !tHoldsCpu; }

void DisableInterrupts() {
  Machine* m = CurrentMachine();
  if (!m) return;
  if (tHardwareDepth > 0) {
    tHandlerIf = false;
  } else if (!tHoldsCpu) {
    m->cpu.lock();
    tHoldsCpu = true;
  }
}

void EnableInterrupts() {
  Machine* m = CurrentMachine();
  if (!m) return;
  if (tHardwareDepth > 0) {
    tHandlerIf = true;
    if (m->intPending.load(std::memory_order_acquire)) DeliverLocked(*m);
  } else if (tHoldsCpu) {
    // Deliver what waits before letting go, so nothing queued behind the
    // CLI section is overtaken by the main flow.
    struct Release {
      Machine& m;
      ~Release() {
        tHoldsCpu = false;
        m.cpu.unlock();
      }
    } release{*m};
    if (m->intPending.load(std::memory_order_acquire)) DeliverLocked(*m);
  } else {
    DeliverInterrupts();
  }
}

void DeliverInterrupts() {
  Machine* m = CurrentMachine();
  if (!m || !m->intPending.load(std::memory_order_acquire) || !InterruptsEnabled()) return;
  if (tHardwareDepth > 0) {
    DeliverLocked(*m);
    return;
  }
  m->cpu.lock();
  tHoldsCpu = true;
  struct Release {
    Machine& m;
    ~Release() {
      tHoldsCpu = false;
      m.cpu.unlock();
    }
  } release{*m};
  DeliverLocked(*m);
}

// ---------------------------------------------------------------------------
// Vectors and software interrupts.

FarPointer RegisterHandler(InterruptHandler handler) {
  if (!handler) return {};
  std::lock_guard lock(gRegistryMutex);
  int count = gHandlerCount.load();
  for (int i = 0; i < count; ++i)
    if (gHandlers[i].load() == handler)
      return {kHandlerSegment, uint16_t(kHandlerOffset + 4 * i)};
  if (count >= kMaxHandlers) return {};
  gHandlers[count].store(handler, std::memory_order_release);
  gHandlerCount.store(count + 1);
  return {kHandlerSegment, uint16_t(kHandlerOffset + 4 * count)};
}

FarPointer ReadVector(uint8_t vector) {
  Machine* m = CurrentMachine();
  if (!m) return {0xFFFF, 0xFFFF};
  // One load: the table entry is four aligned bytes, offset then segment.
  uint32_t entry = At<uint32_t>(*m, uint32_t(vector) * 4).load(std::memory_order_relaxed);
  return {uint16_t(entry >> 16), uint16_t(entry)};
}

void WriteVector(uint8_t vector, FarPointer target) {
  // With interrupts off, so a delivery never sees half a vector.
  WithFlagsSaved(true, [&] {
    PokeWord(0, uint16_t(vector * 4), target.offset);
    PokeWord(0, uint16_t(vector * 4 + 2), target.segment);
  });
}

void CallVector(uint8_t vector, Registers& regs) {
  FarPointer target = ReadVector(vector);
  InterruptHandler handler = LookupHandler(target);
  if (!handler) {
    Trace("guest", "int %02X: vector %04X:%04X holds no handler", vector, target.segment,
          target.offset);
    return;
  }
  handler(regs);
}

void Int86(uint8_t vector, Registers& regs) {
  WithFlagsSaved(true, [&] { CallVector(vector, regs); });
}

void CallHandler(FarPointer target, Registers& regs) {
  InterruptHandler handler = LookupHandler(target);
  if (!handler) return;
  WithFlagsSaved(false, [&] { handler(regs); });
}

// ---------------------------------------------------------------------------
// Timer: IRQ 0 at 1193182/65536 Hz, counted against the clock's monotonic
// seconds. A tick is raised only when the previous one has been taken, so
// ticks held back (interrupts off, or the machine thread asleep while the
// door idles) are delivered late, one after another, rather than lost.

void ServiceTimer(Machine& m) {
  constexpr uint64_t kMaxBacklog = uint64_t(kTickHz * 3600);
  // The ticks due as of now; more that fall due meanwhile wait for the next call.
  double elapsed = m.clock->MonotonicSeconds() - m.timerStart;
  uint64_t due = elapsed > 0 ? uint64_t(elapsed * kTickHz + 1e-7) : 0;
  for (;;) {
    {
      std::lock_guard lock(m.bus);
      if (due <= m.ticksRaised || (m.pic.master.irr & 1)) return;
      if (due - m.ticksRaised > kMaxBacklog) m.ticksRaised = due - kMaxBacklog;
      PicPulseLine(m.pic, 0);
      ++m.ticksRaised;
      SyncInterruptPending(m);
    }
    if (!InterruptsEnabled()) return;
    DeliverInterrupts();
  }
}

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
    std::fputs("quillpost: no memory for the machine\n", stderr);
    TerminateProcess(1);
  }
  tHoldsCpu = false;
  tHardwareDepth = 0;
  tHandlerIf = false;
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
  if (tHoldsCpu) {
    tHoldsCpu = false;
    m->cpu.unlock();
  }
  if (m->host) HostStop(*m);
  tHardwareDepth = 0;
  tHandlerIf = false;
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

void SetVideoObserver(std::function<void()> observer) {
  Machine* m = CurrentMachine();
  if (!m) return;
  std::lock_guard lock(m->observerMutex);
  m->videoObserver = std::move(observer);
}

void ArmVideoObserver(unsigned events) {
  Machine* m = CurrentMachine();
  if (!m) return;
  if (events & kVideoChange) m->wakeOnVideoChange.store(true);
  if (events & kVideoQuiet) m->wakeOnVideoQuiet.store(true);
}

bool VideoChanged() {
  Machine* m = CurrentMachine();
  return m && m->videoChanged.load();
}

bool TakeVideoChanged() {
  Machine* m = CurrentMachine();
  return m && m->videoChanged.exchange(false);
}

bool VideoBurstOpen() {
  Machine* m = CurrentMachine();
  return m && m->videoBurstOpen.load();
}

void VideoWritten(Machine& m) { MarkVideoWritten(m); }

void VideoBurstEnd(Machine& m) {
  if (!m.videoBurstOpen.load(std::memory_order_relaxed)) return;
  // Marked once more, after every write of the burst: a write that found the
  // mark still set just as the console cleared it is drawn all the same.
  if (!m.videoChanged.exchange(true)) Notify(m, m.wakeOnVideoChange);
  m.videoBurstOpen.store(false);
  Notify(m, m.wakeOnVideoQuiet);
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
