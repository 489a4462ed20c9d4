// Host mode: a machine thread owns the hardware side. It waits on the
// lines' descriptors and an eventfd, moves bytes between the lines and the
// UARTs, keeps the timer and delivers interrupts whenever the main flow has
// them enabled (it takes the CPU mutex, which the main flow holds while it
// has them disabled).
//
// Tickless idling: while the main flow sleeps in Idle and no tick could
// change what it waits for, the machine thread does not wake for ticks. A
// tick matters while the program's tick handler has work queued
// (TimerWorkPending), while a UART has a byte to send, or while one holds a
// received byte its driver has asked to hear of (IER) and not yet read: then
// every tick is delivered on time, Idle or not. Otherwise Idle sleeps until
// a key, line traffic, a hang-up request or the next whole second of the
// clock, and the ticks that fell due meanwhile are delivered, one after
// another, when it wakes.
//
// One timer for the whole process while idle: Idle's own deadline. The
// machine thread then sleeps on descriptors only, with a timerfd that Idle
// sets a tick past its deadline (pushed on at every Idle), so the thread
// wakes by itself only when the main flow stops coming back to Idle.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "machine/machine_state.h"
#include "machine/trace.h"

namespace {

thread_local bool tMachineThread = false;

// Lines without a descriptor (test fakes) are looked at this often.
constexpr double kUnpolledLineSeconds = 0.001;
constexpr double kTickSeconds = 1.0 / kTickHz;

}  // namespace

struct HostRuntime {
  std::thread thread;
  int eventFd = -1;   // wakes the machine thread
  int idleFd = -1;    // wakes the main flow in Idle
  int timerFd = -1;   // the machine thread's timer while it is tickless
  std::atomic<bool> stop{false};
  // A wake-up is on its way (the eventfd written) and the thread has not yet
  // returned from its wait: later requests need no write of their own.
  std::atomic<bool> wakeSent{false};

  // Idle coordination. idleEvents counts what the door should look at since
  // it last did: line traffic, a handler on the machine thread working a
  // UART, a key, a hang-up request. Idle returns at once when it moved since
  // Idle last returned, so an event that came after the door last looked,
  // but before Idle could say it was asleep, still ends the next Idle. A
  // state that lasts (a key nobody reads) ends one Idle, not every one.
  std::atomic<uint64_t> idleEvents{0};
  uint64_t idleEventsSeen = 0;  // main flow only
  std::atomic<bool> mainIdle{false};
  std::atomic<bool> machineTickless{false};
  bool rxReported[4] = {false, false, false, false};  // under the bus
};

namespace {

void WriteEvent(int fd) {
  uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) {
    // The counter is full: wake-ups enough are waiting.
  }
}

void DrainEvent(int fd) {
  uint64_t count;
  if (read(fd, &count, sizeof count) < 0) count = 0;
}

// Async-signal-safe: atomics and a write.
void WakeIdle(HostRuntime& host) {
  if (host.mainIdle.load()) WriteEvent(host.idleFd);
}

void SignalIdle(HostRuntime& host) {
  host.idleEvents.fetch_add(1);  // seq_cst: ordered before the mainIdle check
  WakeIdle(host);
}

// Sets the machine thread's timer the given seconds of machine time ahead.
void ArmMachineTimer(Machine& m, double seconds) {
  double ns = std::clamp(seconds, 1e-6, 3600.0) * 1e9;
  itimerspec timer{};
  timer.it_value.tv_sec = time_t(ns / 1e9);
  timer.it_value.tv_nsec = long(ns - double(timer.it_value.tv_sec) * 1e9);
  timerfd_settime(m.host->timerFd, 0, &timer, nullptr);
}

// Under the bus: a UART holds a received byte that Idle has not yet been told
// of. A byte nobody reads (the port not opened) ends one Idle, not every one.
bool UnreportedReceive(Machine& m, bool markReported) {
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    ComWiring& c = m.com[i];
    if (!c.present) continue;
    if (!UartReceiveWaiting(c.uart)) {
      m.host->rxReported[i] = false;
    } else if (!m.host->rxReported[i]) {
      any = true;
      if (markReported) m.host->rxReported[i] = true;
    }
  }
  return any;
}

double SecondsToNextTick(Machine& m) {
  std::lock_guard lock(m.bus);
  // The last tick not yet taken (IRQ 0 masked, or held back behind a CLI):
  // the next cannot be raised before it is, so look again a tick later.
  if (m.pic.master.irr & 1) return kTickSeconds;
  double next = m.timerStart + double(m.ticksRaised + 1) / kTickHz;
  return next - m.clock->MonotonicSeconds();
}

uint64_t HandlerUartAccesses(Machine& m) {
  std::lock_guard lock(m.bus);
  return m.handlerUartAccesses;
}

void MachineThread(Machine& m) {
  tMachineThread = true;
  HostRuntime& host = *m.host;
  std::vector<pollfd> fds;
  bool stuckWrite[4] = {false, false, false, false};
  // The line has ended and the UART has been pumped since, so the driver
  // has seen its carrier go: the line is watched no more.
  bool endSeen[4] = {false, false, false, false};
  while (!host.stop.load(std::memory_order_acquire)) {
    // Work: lines, timer, interrupts, until nothing moves.
    uint64_t accessesBefore = HandlerUartAccesses(m);
    bool lineActivity = false, busy = true, stayed = false;
    for (int rounds = 0; rounds < 64; ++rounds) {
      bool moved = PumpUarts(m);
      lineActivity |= moved;
      uint64_t accessesBeforeRound = HandlerUartAccesses(m);
      ServiceTimer(m);
      bool pending = m.intPending.load(std::memory_order_acquire);
      if (pending) DeliverInterrupts();
      // A tick handler that worked a UART (the driver's watchdog reading a
      // byte) made room for the line's next byte: pump again for it, or the
      // rest of a burst waits for the next whole second.
      if (HandlerUartAccesses(m) != accessesBeforeRound) moved = true;
      if (!moved && !pending) {
        // A main-flow access waits for the handler just run: stay for it,
        // and pump once more after it, for what it wrote.
        if (m.accessesWaiting.load() > 0) {
          stayed = true;
          CpuRelax();
          continue;
        }
        if (stayed) {
          stayed = false;
          continue;
        }
        busy = false;
        break;
      }
    }

    // What the thread waits for next.
    bool driverTickWork = m.timerWorkPending.load();
    bool tickWork = false, unpolled = false, wakeIdle = false, news = false;
    // Every UART waits for its line, and every line for room on its
    // descriptor (a caller who stopped reading): no tick can move a byte,
    // the descriptor's room wakes the thread, and the driver's own tick
    // work waits with it rather than waking the door many times a second.
    bool allWaitForRoom = true, anyUart = false;
    fds.clear();
    fds.push_back({host.eventFd, POLLIN, 0});
    fds.push_back({host.timerFd, POLLIN, 0});
    constexpr size_t kFirstLine = 2;
    int lineOf[kFirstLine + 4] = {-1, -1, -1, -1, -1, -1};
    {
      std::lock_guard lock(m.bus);
      for (int i = 0; i < 4; ++i) {
        ComWiring& c = m.com[i];
        if (!c.present) continue;
        bool sending = UartTransmitting(c.uart);
        bool received = UartReceiveWaiting(c.uart);
        HostLine* line = c.uart.line;
        anyUart = true;
        bool waitsForRoom = sending && line && line->OutputHeld();
        allWaitForRoom &= waitsForRoom;
        // A byte to send, or one the driver wants to hear of and has not
        // read (its interrupt line may be dead): the watchdog's ticks count.
        tickWork |= (sending && !waitsForRoom) || (received && (c.uart.ier & kIerRdi));
        int fd = line ? line->PollDescriptor() : -1;
        if (fd < 0) {
          if (!line || !line->Ended()) {
            unpolled = true;
          } else if (!endSeen[i]) {
            endSeen[i] = true;
            busy = true;  // one more round: the modem lines drop in the UART now
          }
          continue;
        }
        short events = 0;
        // Ask for input only when the UART can take it and the line wants
        // it: a readable descriptor behind a full receiver, or behind a
        // line holding its caller back, would never stop waking us.
        if (!received && !line->InputHeld()) events |= POLLIN;
        // In loop-back the byte goes to the chip's own receiver, never to
        // the descriptor: waiting for it to be writable would never rest.
        bool toSend = sending && !stuckWrite[i] && !(c.uart.mcr & kMcrLoop);
        if (toSend || line->OutputHeld()) events |= POLLOUT;
        if (events) {
          lineOf[fds.size()] = i;
          fds.push_back({fd, events, 0});
        }
      }
      allWaitForRoom &= anyUart;
      if (driverTickWork && !allWaitForRoom) tickWork = true;
      // A handler here that worked a UART (the driver's watchdog moving a
      // byte, a resumed transmitter) may have changed what the door waits for.
      news = lineActivity || m.handlerUartAccesses != accessesBefore;
      wakeIdle = news || UnreportedReceive(m, false) || m.intPending.load();
    }
    if (news) host.idleEvents.fetch_add(1);
    if (wakeIdle) WakeIdle(host);

    bool tickless = host.mainIdle.load() && !tickWork;
    host.machineTickless.store(tickless);  // seq_cst: before the second look below
    // TimerWorkPending wakes a thread it sees tickless; one set since the
    // first look above, before the thread said so, is caught here.
    if (tickless && !allWaitForRoom && m.timerWorkPending.load()) {
      tickless = false;
      host.machineTickless.store(false);
    }
    double wait = tickless ? -1 : SecondsToNextTick(m);
    if (unpolled) wait = wait < 0 ? kUnpolledLineSeconds : std::min(wait, kUnpolledLineSeconds);
    if (busy) wait = 0;
    int timeoutMs = wait < 0 ? -1 : int(std::ceil(std::min(wait, 3600.0) * 1000.0));

    int ready = poll(fds.data(), fds.size(), timeoutMs);
    m.machineThreadWakeups.fetch_add(1, std::memory_order_relaxed);
    host.machineTickless.store(false);
    if (ready > 0 && (fds[0].revents & POLLIN)) DrainEvent(host.eventFd);
    // After the drain and before the next round of work, which sees every
    // request made up to here: a request after this writes the eventfd again.
    host.wakeSent.store(false);
    if (ready > 0) {
      if (fds[1].revents & POLLIN) DrainEvent(host.timerFd);
      for (size_t k = kFirstLine; k < fds.size(); ++k) {
        int i = lineOf[k];
        if (i >= 0 && (fds[k].revents & (POLLOUT | POLLERR | POLLHUP))) {
          // Writable but the line still takes nothing: wait for a tick
          // instead of spinning on the descriptor.
          std::lock_guard lock(m.bus);
          HostLine& line = *m.com[i].uart.line;
          line.DescriptorWritable();
          stuckWrite[i] = !line.TransmitReady();
        }
      }
    } else {
      for (bool& stuck : stuckWrite) stuck = false;
    }
  }
}

// What ends an Idle at once, or its sleep: anything the door has not looked
// at since Idle last returned.
bool IdleShouldReturn(Machine& m, bool markReported) {
  HostRuntime& host = *m.host;
  if (host.idleEvents.load() != host.idleEventsSeen) return true;
  std::lock_guard lock(m.bus);
  return UnreportedReceive(m, markReported) || m.intPending.load();
}

}  // namespace

void HostStart(Machine& m) {
  m.host = new HostRuntime;
  m.host->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m.host->idleFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m.host->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (m.host->eventFd < 0 || m.host->idleFd < 0 || m.host->timerFd < 0) {
    std::perror("quillpost: eventfd");
    TerminateProcess(1);
  }
  m.host->thread = std::thread([&m] {
    try {
      MachineThread(m);
    } catch (const ProgramEnded& end) {
      // A handler on this thread ended the program of a test machine
      // (endThrows): nothing is left to run it.
      Trace("dos", "program ended with code %d inside an interrupt handler", end.exitCode);
    }
  });
}

void HostStop(Machine& m) {
  HostRuntime* host = m.host;
  host->stop.store(true, std::memory_order_release);
  HostWake(m);
  host->thread.join();
  close(host->eventFd);
  close(host->idleFd);
  close(host->timerFd);
  m.host = nullptr;
  delete host;
}

void HostWake(Machine& m) {
  if (!m.host || tMachineThread) return;
  HostRuntime& host = *m.host;
  if (host.wakeSent.load(std::memory_order_relaxed) || host.wakeSent.exchange(true)) return;
  WriteEvent(host.eventFd);
}

void HostKeyPushed(Machine& m) {
  if (m.host) SignalIdle(*m.host);
}

void HostTimerWork(Machine& m) {
  // A thread asleep without ticks must start ticking now.
  if (m.host && m.host->machineTickless.load()) HostWake(m);
}

void HostHangup(Machine& m) {
  if (!m.host) return;
  SignalIdle(*m.host);
  HostWake(m);
}

void HostIdle(Machine& m, double maxSeconds) {
  HostRuntime& host = *m.host;
  if (tMachineThread) return;
  LetGoOfBus();  // the machine thread has the bus while the program sleeps
  // What the program sent before it released its time slice goes out now.
  WriteOutLines(m);
  bool enabled = InterruptsEnabled();
  bool early = false;
  if (!IdleShouldReturn(m, true)) {
    // Sleep until the next whole second of the time of day at the latest.
    double s = m.clock->Now().secondsOfDay;
    double rate = std::max(m.clock->Rate(), 1e-6);
    double sleep = std::min((std::floor(s) + 1.0 - s) / rate, std::max(maxSeconds, 0.0));
    double deadline = m.clock->MonotonicSeconds() + sleep;
    // The thread's timer goes a tick past the deadline before the thread
    // may see Idle asleep, in case the main flow does not come back.
    ArmMachineTimer(m, sleep + kTickSeconds);
    host.mainIdle.store(true);  // seq_cst: ordered before the checks below
    for (;;) {
      if (IdleShouldReturn(m, true)) {
        early = true;
        break;
      }
      double left = deadline - m.clock->MonotonicSeconds();
      if (left <= 0) break;
      pollfd fd{host.idleFd, POLLIN, 0};
      timespec timeout{time_t(left), long((left - std::floor(left)) * 1e9)};
      if (ppoll(&fd, 1, &timeout, nullptr) > 0) DrainEvent(host.idleFd);
    }
    host.mainIdle.store(false);
  }
  // A line's modem inputs can change with no descriptor event (a tty's DCD
  // dropping, a board's hang-up seen by another thread): sampled here, once
  // per idle second, since the machine thread sleeps on descriptors only.
  if (!early) PumpUarts(m);
  // Catch up the ticks the machine thread slept through, and deliver.
  if (enabled) {
    ServiceTimer(m);
    DeliverInterrupts();
  }
  // Back before the deadline: a thread still asleep without ticks starts
  // ticking again by the next tick, unless Idle comes back before that.
  if (early) ArmMachineTimer(m, SecondsToNextTick(m));
  host.idleEventsSeen = host.idleEvents.load();
}

void HostWait(Machine& m, double seconds) {
  // A wait is machine time: on a clock running RATE times faster it passes
  // RATE times sooner, so a beep takes the same share of the sped-up day.
  double rate = std::max(m.clock->Rate(), 1e-6);
  LetGoOfBus();
  if (!tMachineThread) WriteOutLines(m);
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds / rate));
}
