// The machine's own state, shared by its source files. Not for use above
// machine/: everything there goes through machine.h.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "machine/clock.h"
#include "machine/machine.h"
#include "machine/music_player.h"
#include "machine/pic8259.h"
#include "machine/pit_speaker.h"
#include "machine/port_bus.h"
#include "machine/uart16550.h"

constexpr uint32_t kMemoryBytes = 1u << 20;
constexpr double kTickHz = kPitHz / 65536.0;

struct HostRuntime;  // host_mode.cpp

// A spin-wait's pause between looks at what another thread is about to change.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class BusLock;
// The bus this thread keeps between port accesses (see BusLock), or none.
extern constinit thread_local BusLock* tBusKept;

// The bus lock: taken for every port access, held for a register's work or a
// line's read or write (microseconds at most). One exchange to take it and a
// store to let go, since it is nearly always free; a taker that finds it held
// spins, then yields, then naps, so a holder that was preempted is not
// starved of the processor it needs to finish.
//
// A thread that holds the CPU (interrupts disabled, or in a handler) keeps
// the bus from its first port access until it lets the CPU go, as the
// processor's bus cycles are its own while nothing can interrupt it: the
// accesses of a CLI section (a driver's transmit loop) cost no locked
// instruction each. A taker that finds the bus kept says so (wanted), and
// the keeper hands it over at its next access; lock and unlock are no-ops
// for the thread that keeps it.
class BusLock {
 public:
  void lock() {
    if (tBusKept == this) return;
    if (!taken_.exchange(true, std::memory_order_acquire)) return;
    LockContended();
  }
  bool try_lock() {
    if (tBusKept == this) return true;
    return !taken_.load(std::memory_order_relaxed) && !taken_.exchange(true, std::memory_order_acquire);
  }
  void unlock() {
    if (tBusKept == this) return;
    taken_.store(false, std::memory_order_release);
  }
  // Another thread waits for the bus.
  bool Wanted() const { return wanted_.load(std::memory_order_relaxed) != 0; }
  const std::atomic<int>& WantedFlag() const { return wanted_; }
  // Takes the bus for this thread to keep; it is let go by LetGo.
  void Keep() {
    lock();
    tBusKept = this;
  }

 private:
  void LockContended();
  std::atomic<bool> taken_{false};
  std::atomic<int> wanted_{0};
};

// The UART card a driver's service loop is working while this thread keeps
// the bus (see In and Out): found once, then reached without the bus's
// lookups. Forgotten with the bus and at any other device's access.
struct ComWiring;
extern constinit thread_local ComWiring* tKeptCard;

inline void ForgetKeptCard() {
  tKeptCard = nullptr;
  tQuietStatus = {};
}

// Lets go of the bus this thread keeps, if any.
inline void LetGoOfBus() {
  ForgetKeptCard();
  if (BusLock* kept = tBusKept) {
    tBusKept = nullptr;
    kept->unlock();
  }
}

// One COM port's wiring: which UART, where on the bus and the PIC.
struct Machine;
struct ComWiring {
  Machine* machine = nullptr;  // the machine the card sits in
  bool present = false;
  uint16_t base = 0;
  int irq = 0;  // PIC input 0-15, or -1: the card's interrupt reaches no PIC input
  bool irqOut = false;     // the card's interrupt as last put on the PIC input (all inputs start low)
  bool sharesIrq = false;  // another wired UART is on the same PIC input
  Uart16550 uart;
};

struct Machine {
  MachineConfig config;
  ClockSource* clock = nullptr;  // config.clock, else the manual or system clock
  ManualClockSource manualClock;
  SystemClockSource systemClock;  // host mode without a configured clock

  // 1 MiB from calloc, so pages the program never touches take no memory;
  // accessed through std::atomic_ref (bytes, and aligned words for blocks).
  struct FreeMemory {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], FreeMemory> memory;

  // The CPU mutex: held by the main flow while it has interrupts disabled
  // and by whichever thread runs a hardware interrupt handler.
  std::mutex cpu;
  // The bus mutex: serialises device state (ports, PIC, timer, UARTs)
  // between In/Out and the machine thread. Taken after the CPU, never before.
  BusLock bus;
  // Hardware handlers running, on any thread: counted up under the bus as
  // the PIC acknowledges, down as each returns. While one runs on another
  // thread, the main flow's In/Out wait for it: the CPU is in it.
  std::atomic<int> handlersRunning{0};
  // Main-flow port accesses waiting for such a handler to end. The machine
  // thread stays awake for them: what they write (a byte for THR) is then
  // moved at once rather than after a wake-up.
  std::atomic<int> accessesWaiting{0};
  uint64_t handlerUartAccesses = 0;  // under the bus: UART registers read or written by handlers

  PortBus ports;
  PicPair pic;
  std::atomic<bool> intPending{false};  // mirror of the PIC's INT output, for quick checks
  bool wakeHost = false;                // set under the bus: the machine thread has work
  PitSpeaker pit;
  MusicState music;  // PLAY's octave, length, tempo, style and mode, carried over
  ComWiring com[4];
  uint8_t retraceReads = 0;  // CGA status port: toggles on every read

  // Timer: ticks raised on IRQ 0 since the start, against the clock.
  double timerStart = 0;
  uint64_t ticksRaised = 0;

  // Keyboard buffer: scan code in the high byte, character in the low.
  std::mutex keyMutex;
  std::deque<uint16_t> keys;

  // DOS.
  int childDepth = 0;        // children started by 4Bh and not yet ended
  uint8_t childExitCode = 0; // for 4Dh
  std::vector<void (*)()> exitRoutines;
  bool terminalRestored = false;

  // The program's tick handler has work queued (TimerWorkPending).
  std::atomic<bool> timerWorkPending{false};

  std::atomic<uint64_t> idleCount{0};
  std::function<void()> idleHook;

  // Video change notification (see machine.h). videoChanged: written since
  // the console's last look; videoBurstOpen: written since the program last
  // released its time slice; the wake flags: what the console asked to be
  // told of, once.
  std::mutex observerMutex;
  std::function<void()> videoObserver;
  std::atomic<bool> videoChanged{true};
  std::atomic<bool> videoBurstOpen{false};
  std::atomic<bool> wakeOnVideoChange{false};
  std::atomic<bool> wakeOnVideoQuiet{false};

  HostRuntime* host = nullptr;  // host mode only
  std::atomic<uint64_t> machineThreadWakeups{0};  // returns from the thread's wait, for benchmarks
};

// Under the bus: refreshes intPending from the PIC's INT output.
inline void SyncInterruptPending(Machine& m) {
  m.intPending.store(PicInterruptPending(m.pic), std::memory_order_release);
}

extern std::atomic<Machine*> gMachine;
inline Machine* CurrentMachine() { return gMachine.load(std::memory_order_acquire); }

// Thread context of the "CPU", see interrupts.cpp.
extern constinit thread_local int tHardwareDepth;
void ResetCpuContext();        // this thread holds no CPU and runs no handler
void ReleaseCpu(Machine& m);   // lets go of the CPU if this thread holds it, delivering nothing

// Internal services shared between the machine's files.
void InstallBiosServices(Machine& m);
void InstallDosServices(Machine& m);
void WireDevices(Machine& m);
void CallVector(uint8_t vector, Registers& regs);
void DeliverInterrupts();            // any context; delivers if interrupts are enabled
[[noreturn]] void ProgramEndNow(Machine& m, int exitCode);
void ManualStep(Machine& m);         // pump and deliver, no time passes
void ServiceTimer(Machine& m);       // raises and delivers every tick due by the clock
bool PumpUarts(Machine& m);          // moves line bytes, updates IRQ lines (takes the bus)
void WriteOutLines(Machine& m);      // every line writes out what it buffers (takes the bus)
void VideoWritten(Machine& m);       // a write into video memory or the BIOS cursor: marks the screen changed
void VideoBurstEnd(Machine& m);      // the program released its time slice: a burst of writes is complete
// Block moves and fills of 16-bit words (video cells), linear addresses,
// with one video notification for the block.
void MoveWords(Machine& m, uint32_t to, uint32_t from, uint32_t words);
void FillWords(Machine& m, uint32_t to, uint16_t value, uint32_t words);
bool KeyWaiting();
[[noreturn]] void TerminateProcess(int exitCode);

// Host mode (host_mode.cpp).
void HostStart(Machine& m);
void HostStop(Machine& m);
void HostWake(Machine& m);
void HostKeyPushed(Machine& m);
void HostTimerWork(Machine& m);  // tick work is pending: ticks must run on time
void HostHangup(Machine& m);     // async-signal-safe
void HostIdle(Machine& m, double maxSeconds);
void HostWait(Machine& m, double seconds);
