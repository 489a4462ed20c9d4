// The CPU's interrupt flag, hardware interrupt delivery, the port bus entry
// points, the vector table and software interrupts, and the timer.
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
// under the bus, which every access takes anyway (or keeps, while its
// thread holds the CPU: see BusLock).
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "machine/machine_state.h"
#include "machine/memory_access.h"
#include "machine/trace.h"
#include "machine/uart_port.h"

constinit thread_local int tHardwareDepth = 0;   // hardware handlers running on this thread
constinit thread_local BusLock* tBusKept = nullptr;
constinit thread_local ComWiring* tKeptCard = nullptr;
constinit thread_local QuietStatus tQuietStatus{};
namespace {
thread_local bool tHoldsCpu = false;   // this thread holds the CPU mutex
thread_local bool tHandlerIf = false;  // interrupt flag inside the innermost handler

bool FlagSet() { return tHardwareDepth > 0 ? tHandlerIf : !tHoldsCpu; }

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

// Lets go of the bus and the CPU that this thread's main flow holds, at the
// end of a scope (a delivery that unwinds included).
struct CpuRelease {
  Machine& m;
  ~CpuRelease() {
    LetGoOfBus();
    tHoldsCpu = false;
    m.cpu.unlock();
  }
};

// Releases the CPU without delivering: used while an exception unwinds.
void ReleaseCpuQuietly(Machine& m) {
  if (tHardwareDepth > 0) {
    tHandlerIf = true;
  } else if (tHoldsCpu) {
    LetGoOfBus();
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
    // A handler's accesses are counted (handlerUartAccesses): none is quiet.
    tQuietStatus = {};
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

// Under the bus, after every access: the PIC's output mirrored, and the
// machine thread told of work the access left it.
template <typename Access>
[[gnu::always_inline]] inline auto AccessUnderBus(Machine& m, const Access& access) {
  auto result = access();
  SyncInterruptPending(m);
  bool wake = m.wakeHost;
  m.wakeHost = false;
  return std::pair(result, wake);
}

// The access after a wait for a handler running on another thread.
template <typename Access>
[[gnu::noinline]] auto PortAccessAfterHandler(Machine& m, const Access& access) {
  std::unique_lock bus = LockBus(m);
  std::unique_lock<std::mutex> cpu;
  m.accessesWaiting.fetch_add(1);
  bus.unlock();
  for (int spin = 0; spin < kHandlerSpins && m.handlersRunning.load(std::memory_order_acquire) > 0; ++spin)
    CpuRelax();
  bus.lock();
  if (m.handlersRunning.load(std::memory_order_acquire) > 0) {
    bus.unlock();
    cpu = std::unique_lock(m.cpu);
    bus.lock();
  }
  auto [result, wake] = AccessUnderBus(m, access);
  m.accessesWaiting.fetch_sub(1);
  bus.unlock();
  if (wake && m.host) HostWake(m);
  return result;
}

template <typename Access>
[[gnu::always_inline]] inline auto PortAccess(Machine& m, Access access) {
  // With the CPU held nothing else can run a handler: the bus is kept from
  // one access to the next, unless another thread waits for it.
  const bool cpuHeld = tHoldsCpu || tHardwareDepth > 0;
  if (cpuHeld) {
    if (tBusKept != &m.bus) {
      if (!m.bus.Wanted()) m.bus.Keep();
    } else if (m.bus.Wanted()) [[unlikely]] {
      LetGoOfBus();
    }
  }
  if (tBusKept != &m.bus) {
    m.bus.lock();
    if (!cpuHeld && m.handlersRunning.load(std::memory_order_acquire) > 0) [[unlikely]] {
      m.bus.unlock();
      return PortAccessAfterHandler(m, access);
    }
  }
  auto [result, wake] = AccessUnderBus(m, access);
  m.bus.unlock();  // nothing while the bus is kept
  if (wake && m.host) [[unlikely]] HostWake(m);
  return result;
}

}  // namespace

// The machine thread holds the bus for microseconds at most (a line's read or
// write inside a pump): a taker that finds it held spins for it rather than
// sleeping, which would cost a wake-up several times that long.
void BusLock::LockContended() {
  constexpr int kSpins = 4000, kYields = 200;
  struct Waiting {
    std::atomic<int>& wanted;
    explicit Waiting(std::atomic<int>& w) : wanted(w) { wanted.fetch_add(1); }
    ~Waiting() { wanted.fetch_sub(1); }
  } waiting(wanted_);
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
// Ports.

namespace {

// The UART's registers while this thread keeps the bus (it holds the CPU:
// a driver's service loop with interrupts off, or a handler) and nobody
// waits for it: what PortAccess does then, without its checks.
bool KeptUncontended(Machine& m) { return tBusKept == &m.bus && !m.bus.Wanted(); }

[[gnu::always_inline]] inline void AfterKeptAccess(Machine& m) {
  SyncInterruptPending(m);
  if (m.wakeHost) [[unlikely]] {
    m.wakeHost = false;
    if (m.host) HostWake(m);
  }
}

[[gnu::noinline]] uint8_t InUnderBus(Machine& m, uint16_t port) {
  return PortAccess(m, [&m, port] {
    const PortDevice& device = m.ports.devices[m.ports.owner[port]];
    if (device.read == UartPortRead) return UartPortRead(device.context, port);
    return PortRead(m.ports, port);
  });
}

[[gnu::noinline]] void OutUnderBus(Machine& m, uint16_t port, uint8_t value) {
  PortAccess(m, [&m, port, value] {
    const PortDevice& device = m.ports.devices[m.ports.owner[port]];
    if (device.write == UartPortWrite) {
      UartPortWrite(device.context, port, value);
    } else {
      PortWrite(m.ports, port, value);
    }
    return 0;
  });
}

// A UART register while this thread keeps the bus, with the chip's side
// effects and the IRQ line and machine thread kept in step.
[[gnu::noinline]] uint8_t KeptUartRead(Machine& m, const PortDevice& device, uint16_t port) {
  uint8_t value = UartPortRead(device.context, port);
  AfterKeptAccess(m);
  return value;
}

[[gnu::noinline]] void KeptUartWrite(Machine& m, const PortDevice& device, uint16_t port, uint8_t value) {
  UartPortWrite(device.context, port, value);
  AfterKeptAccess(m);
}

}  // namespace

// The kept card's line and modem status, for In's reads without a call.
void KeepQuietStatus(ComWiring& c) {
  if (tHardwareDepth > 0) return;
  tQuietStatus.line = {uint16_t(c.base + kUartLsr), kLsrErrors, &c.uart.lsr};
  tQuietStatus.modem = {uint16_t(c.base + kUartMsr), kMsrDeltas, &c.uart.msr};
  tQuietStatus.busWanted = &c.machine->bus.WantedFlag();
}

namespace {

// The port is one of the kept card's, and nobody waits for the bus.
[[gnu::always_inline]] inline bool OnKeptCard(const ComWiring* c, uint16_t port) {
  return c && uint16_t(port - c->base) < 8 && !c->machine->bus.Wanted();
}

// A card is kept when it answers all eight of its ports and its accesses
// are simple ones (UartKeptSimple); null when it cannot be.
ComWiring* KeepCard(Machine& m, const PortDevice& device) {
  ComWiring& c = *static_cast<ComWiring*>(device.context);
  if (!UartKeptSimple(m, c)) return nullptr;
  for (uint16_t offset = 0; offset < 8; ++offset) {
    if (&m.ports.devices[m.ports.owner[uint16_t(c.base + offset)]] != &device) return nullptr;
  }
  tKeptCard = &c;
  KeepQuietStatus(c);
  return &c;
}

[[gnu::noinline]] uint8_t InAnyDevice(Machine& m, uint16_t port) {
  ForgetKeptCard();
  if (KeptUncontended(m)) {
    const PortDevice& device = m.ports.devices[m.ports.owner[port]];
    if (device.read == UartPortRead) {
      if (ComWiring* c = KeepCard(m, device)) return UartKeptRead(m, *c, port);
      return KeptUartRead(m, device, port);
    }
  }
  return InUnderBus(m, port);
}

[[gnu::noinline]] void OutAnyDevice(Machine& m, uint16_t port, uint8_t value) {
  ForgetKeptCard();
  if (KeptUncontended(m)) {
    const PortDevice& device = m.ports.devices[m.ports.owner[port]];
    if (device.write == UartPortWrite) {
      if (ComWiring* c = KeepCard(m, device)) return UartKeptWrite(m, *c, port, value);
      return KeptUartWrite(m, device, port, value);
    }
  }
  OutUnderBus(m, port, value);
}

}  // namespace

// The kept card first: a quiet read (see UartQuietRead) changes neither the
// chip, nor its IRQ line, nor what the machine thread must do, so it costs a
// few loads, and THRE's acknowledgement a few more. (In reads the line and
// modem status without even this call.)
uint8_t InPort(uint16_t port) {
  ComWiring* c = tKeptCard;
  if (OnKeptCard(c, port)) [[likely]] {
    const uint8_t reg = uint8_t((port - c->base) & 7);
    int quiet = UartQuietRead(c->uart, reg);
    if (quiet < 0) {
      uint8_t value;
      if (UartKeptAcknowledgeThre(*c->machine, *c, reg, value)) [[likely]] return value;
      return UartKeptRead(*c->machine, *c, port);
    }
    if (tHardwareDepth > 0) ++c->machine->handlerUartAccesses;
    return uint8_t(quiet);
  }
  Machine* m = CurrentMachine();
  if (!m) return 0xFF;
  return InAnyDevice(*m, port);
}

namespace {

// Every write but a kept card's THR byte through to its line's stage.
[[gnu::noinline]] void OutOtherwise(uint16_t port, uint8_t value) {
  ComWiring* c = tKeptCard;
  Machine* m;
  if (OnKeptCard(c, port)) {
    m = c->machine;
    UartKeptWrite(*m, *c, port, value);
  } else {
    m = CurrentMachine();
    if (!m) return;
    OutAnyDevice(*m, port, value);
  }
  // A driver's transmit loop runs with interrupts disabled: nothing to deliver.
  if (m->intPending.load(std::memory_order_acquire) && FlagSet())
    DeliverInterrupts();
}

}  // namespace

// The kept card's THR byte first. It is written outside a handler by the
// thread that holds the CPU, so nothing can be delivered after it.
void Out(uint16_t port, uint8_t value) {
  ComWiring* c = tKeptCard;
  if (OnKeptCard(c, port) && UartKeptSendThrough(*c->machine, *c, uint8_t((port - c->base) & 7), value)) [[likely]]
    return;
  OutOtherwise(port, value);
}

// ---------------------------------------------------------------------------
// The interrupt flag.

bool InterruptsEnabled() { return FlagSet(); }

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
    CpuRelease release{*m};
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
  CpuRelease release{*m};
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
// The CPU at the machine's start and stop.

void ResetCpuContext() {
  tBusKept = nullptr;
  ForgetKeptCard();
  tHoldsCpu = false;
  tHardwareDepth = 0;
  tHandlerIf = false;
}

void ReleaseCpu(Machine& m) {
  if (tHoldsCpu) {
    LetGoOfBus();
    tHoldsCpu = false;
    m.cpu.unlock();
  }
}
