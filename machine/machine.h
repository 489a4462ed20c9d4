// The virtual PC: what the door, the toolkit, the serial driver and the windows
// see of the machine they run on. Everything above machine/ reaches the
// hardware only through this header: ports, memory, the interrupt flag, the
// vector table and software interrupts (BIOS 10h, 15h, 16h; DOS 20h, 21h, 2Fh).
//
// There is one machine per process, as there is one PC under a DOS program.
// MachineStart builds it (host mode for the program, manual mode for tests),
// MachineStop takes it down again so that each test starts from a fresh PC.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "machine/host_interfaces.h"

// ---------------------------------------------------------------------------
// CPU registers as a software interrupt sees them.
struct Registers {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, ds = 0, es = 0;
  bool carry = false;  // CF on return: set by a service to report failure
  bool zero = false;   // ZF on return: INT 16h 01h sets it when no key is waiting

  uint8_t al() const { return ax & 0xFF; }
  uint8_t ah() const { return ax >> 8; }
  uint8_t bl() const { return bx & 0xFF; }
  uint8_t bh() const { return bx >> 8; }
  uint8_t cl() const { return cx & 0xFF; }
  uint8_t ch() const { return cx >> 8; }
  uint8_t dl() const { return dx & 0xFF; }
  uint8_t dh() const { return dx >> 8; }
  void setAl(uint8_t v) { ax = (ax & 0xFF00) | v; }
  void setAh(uint8_t v) { ax = (ax & 0x00FF) | (v << 8); }
  void setBl(uint8_t v) { bx = (bx & 0xFF00) | v; }
  void setBh(uint8_t v) { bx = (bx & 0x00FF) | (v << 8); }
  void setCl(uint8_t v) { cx = (cx & 0xFF00) | v; }
  void setCh(uint8_t v) { cx = (cx & 0x00FF) | (v << 8); }
  void setDl(uint8_t v) { dx = (dx & 0xFF00) | v; }
  void setDh(uint8_t v) { dx = (dx & 0x00FF) | (v << 8); }
};

// A real-mode far address. Handlers live at addresses handed out by
// RegisterHandler, so vectors can be saved, compared and put back as on a PC.
struct FarPointer {
  uint16_t segment = 0;
  uint16_t offset = 0;
  bool operator==(const FarPointer&) const = default;
};

// An interrupt handler. Hardware interrupts get an all-zero register set.
using InterruptHandler = void (*)(Registers&);

// ---------------------------------------------------------------------------
// I/O ports. An unclaimed port reads FFh and ignores writes.
uint8_t InPort(uint16_t port);
void Out(uint16_t port, uint8_t value);

// While this thread keeps the bus to work one UART (a driver's service loop
// with interrupts disabled, outside a handler), the two status registers it
// reads for every byte it moves are read here without a call whenever the
// read changes nothing; any other read is InPort's. Kept by the port entry
// points (interrupts.cpp).
struct QuietStatusRegister {
  uint16_t port = 0;
  uint8_t sideEffectBits = 0;      // with any of these set the read changes the chip
  const uint8_t* value = nullptr;  // null: no register kept
};
struct QuietStatus {
  QuietStatusRegister line, modem;
  const std::atomic<int>* busWanted = nullptr;  // another thread waits for the bus
};
extern constinit thread_local QuietStatus tQuietStatus;

inline uint8_t In(uint16_t port) {
  const QuietStatus& q = tQuietStatus;
  const QuietStatusRegister* r = port == q.line.port ? &q.line : port == q.modem.port ? &q.modem : nullptr;
  if (r && r->value && !(*r->value & r->sideEffectBits) && !q.busWanted->load(std::memory_order_relaxed))
    return *r->value;
  return InPort(port);
}

// ---------------------------------------------------------------------------
// Memory: the first MiB, addressed segment:offset (linear = segment*16+offset,
// wrapping at 1 MiB). Video memory (B000h, B800h) and the BIOS data area
// (0040h) live here. Safe to read from another thread (the console does)
// while that thread's video observer is set (see SetVideoObserver).
uint8_t PeekByte(uint16_t segment, uint16_t offset);
void PokeByte(uint16_t segment, uint16_t offset, uint8_t value);
uint16_t PeekWord(uint16_t segment, uint16_t offset);
void PokeWord(uint16_t segment, uint16_t offset, uint16_t value);
// Copies bytes of memory out, or in, in one pass (the console takes a whole
// page of video memory this way; the windows store a run of cells). Linear
// addresses from segment:offset on, wrapping at 1 MiB. Safe alongside
// another thread's reads, as PeekByte and PokeByte are.
void PeekBlock(uint16_t segment, uint16_t offset, void* out, uint32_t bytes);
void PokeBlock(uint16_t segment, uint16_t offset, const void* data, uint32_t bytes);
// Whether memory from segment:offset on (wrapping as PeekBlock does) holds
// these bytes, compared where they lie: the windows check a row of cells
// against video memory before they store it.
bool SameBlock(uint16_t segment, uint16_t offset, const void* data, uint32_t bytes);

// ---------------------------------------------------------------------------
// The interrupt flag. With interrupts disabled no hardware interrupt handler
// runs; a handler runs with them disabled unless it enables them itself, and
// then a higher-priority interrupt can nest inside it. Enabling delivers any
// interrupt request that is waiting.
void DisableInterrupts();  // CLI
void EnableInterrupts();   // STI
bool InterruptsEnabled();

// Gives a C++ routine a far address in the program's code, so it can be put
// in the vector table. Registering the same routine twice gives the same address.
FarPointer RegisterHandler(InterruptHandler handler);

// INT n: calls the handler that vector n points at, with interrupts disabled
// for the handler's duration as the CPU does (restored on return).
void Int86(uint8_t vector, Registers& regs);

// PUSHF + CALL FAR: runs the handler at a saved address, the way a hook chains
// to the vector it replaced. A null or unknown address does nothing.
void CallHandler(FarPointer target, Registers& regs);

// Direct vector table access, for tests and the machine's own set-up; the door
// and the driver use DOS functions 35h and 25h instead.
FarPointer ReadVector(uint8_t vector);
void WriteVector(uint8_t vector, FarPointer target);

// ---------------------------------------------------------------------------
// Program end and the run-time's exit-routine list.
void AddExitRoutine(void (*routine)());

// Runs the exit routines (last added first), ends through DOS function 4Ch
// with the code, puts the host terminal back and exits the process. On a
// machine started with endThrows it throws ProgramEnded instead of exiting.
[[noreturn]] void EndProgram(int exitCode);

struct ProgramEnded {
  int exitCode;
};

// ---------------------------------------------------------------------------
// Time-slice release, called by polling loops on a pass on which nothing
// happened. Returns at once when anything new is pending (a key pushed, line
// traffic, a received byte, an interrupt request, a handler's work on a UART,
// a hang-up request, since Idle last returned); otherwise sleeps until one comes or the next
// whole second. A key or byte nobody takes ends one Idle, not every one. On a
// manual machine it runs the idle hook, or advances the clock to the next
// whole second when there is none.
void Idle();

// Idle that sleeps no longer than maxSeconds of the host's time, for a loop
// that must look again soon (a lock another process holds). On a manual
// machine it runs the idle hook, or advances the clock by maxSeconds at most.
void IdleAtMost(double maxSeconds);

// The program's timer-tick handler has work that cannot wait (bytes queued
// behind a held-back transmitter, a retry due): while set, Idle and the
// machine thread deliver every tick on time instead of catching up later.
void TimerWorkPending(bool pending);

// The host asks the program to end its visit as a lost caller does: SIGHUP
// or SIGTERM from the board, the sysop's terminal gone. Safe from any thread
// and from a signal handler. The request ends the Idle in progress (or the
// next one) at once and wakes the machine thread, so the door reacts within
// a second; it lasts until the machine stops.
void RequestHangup();
bool HangupRequested();

// ---------------------------------------------------------------------------
// Set-up.
enum class MachineMode { Manual, Host };
enum class VideoAdapter { Vga, Cga, Mda };

struct MachineConfig {
  MachineMode mode = MachineMode::Manual;
  VideoAdapter adapter = VideoAdapter::Vga;

  // What is wired to the UARTs of COM1..COM4 (3F8h/IRQ4, 2F8h/IRQ3, 3E8h/IRQ4,
  // 2E8h/IRQ3). nullptr: no UART there; its port range reads FFh and its
  // BIOS word is 0. The machine does not own the lines.
  HostLine* com[4] = {nullptr, nullptr, nullptr, nullptr};
  // Where each wired UART sits: any base port and IRQ line 0-15, as a card's
  // jumpers set it (IRQ 8-15 reach the slave PIC; IRQ 2, the master's cascade
  // input, is IRQ 9 on an AT bus). The BIOS word of COM n holds its base.
  uint16_t comBase[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  uint8_t comIrq[4] = {4, 3, 4, 3};

  ClockSource* clock = nullptr;   // nullptr: a manual clock (see ManualClock()); in host mode the host's time
  DateTime manualClockStart{};    // the manual clock's date and time of day at start
  ToneSink* speaker = nullptr;    // nullptr: tones go nowhere

  // BIOS 15h/C0h system configuration answer.
  bool systemConfigSupported = true;
  uint8_t modelByte = 0xFC;
  uint8_t submodelByte = 0x01;

  // Tests: EndProgram throws ProgramEnded instead of exiting the process.
  bool endThrows = false;

  // DOS 4Bh: runs the command interpreter; returns its exit code.
  std::function<int(const std::string& program, const std::string& tail)> exec;

  // Puts the host terminal back; run once on every program end.
  std::function<void()> restoreTerminal;
};

void MachineStart(const MachineConfig& config);
void MachineStop();
bool MachineRunning();

// ---------------------------------------------------------------------------
// Host side of the keyboard: the console (or a test) queues PC keys here.
// ascii 0 with a scan code is an extended key (F1 = 0/59, Alt-X = 0/45).
// The door reads them through INT 16h.
void PushKey(uint8_t ascii, uint8_t scanCode);

// ---------------------------------------------------------------------------
// Manual mode controls (tests only).
ManualClockControl& ManualClock();       // the manual clock of a manual machine
void ManualAdvance(double seconds);      // moves the clock; delivers due ticks and line traffic
void ManualPump();                       // moves waiting line bytes and delivers interrupts, no time passes
void SetIdleHook(std::function<void()> hook);  // replaces Idle's default on a manual machine
uint64_t IdleCount();                    // how many times Idle was called (both modes)

// ---------------------------------------------------------------------------
// What the console needs to know of the screen, to draw it from a thread of
// its own. A write into text video memory, or to the BIOS cursor position,
// shape or active page, marks the screen changed and opens a burst of
// writes; the burst closes when the program next releases its time slice
// (Idle), which is when what it meant to show is complete.
//
// The observer runs on the writing thread, once for each arming, at the first
// of the armed events: it must do no more than wake its own thread. The
// console arms, then looks at VideoChanged and VideoBurstOpen once more, so an
// event that came just before the arming is not missed.
//
// Setting an observer also says that another thread reads video memory from
// now on: set it before that thread starts, clear it (nullptr) once the thread
// has ended; a stopped machine has none. While one is set, every write into
// video memory is made in whole cells, so a read never sees half a cell; while
// none is, block stores and the BIOS scroll use plain copies, as wide as the
// processor takes them.
enum VideoEvent : unsigned {
  kVideoChange = 1,  // the screen is marked changed after it was not
  kVideoQuiet = 2,   // a burst closed
};
void SetVideoObserver(std::function<void()> observer);
void ArmVideoObserver(unsigned events);
bool VideoChanged();      // changed since the last TakeVideoChanged
bool TakeVideoChanged();  // clears the mark; call just before reading the screen
bool VideoBurstOpen();    // written since the program last released its time slice
