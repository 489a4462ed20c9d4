// Host mode: a machine thread owns the hardware side. It waits on the
// lines' descriptors and an eventfd, moves bytes between the lines and the
// UARTs, keeps the timer and delivers interrupts whenever the main flow has
// them enabled (it takes the CPU mutex, which the main flow holds while it
// has them disabled).
//
// Tickless idling: while the main flow sleeps in Idle and no UART is
// sending, the thread does not wake for ticks. Idle sleeps until a key, an
// interrupt, or the next whole second of the clock, and the ticks that fell
// due meanwhile are delivered, one after another, when either side wakes.
#include <poll.h>
#include <sys/eventfd.h>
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

}  // namespace

struct HostRuntime {
  std::thread thread;
  int eventFd = -1;
  std::atomic<bool> stop{false};

  // Idle coordination. idleEvents counts what should end an Idle sleep.
  std::mutex idleMutex;
  std::condition_variable idleCv;
  uint64_t idleEvents = 0;
  std::atomic<bool> mainIdle{false};
  std::atomic<double> idleDeadline{0};  // monotonic seconds; Idle returns by then
  std::atomic<bool> machineTickless{false};
  // Rounds of the machine thread that moved line traffic (and delivered its
  // interrupts). Idle compares it with the count as of its own last return:
  // traffic that came in after the door last looked, but before Idle could
  // say it was asleep, must still end the next Idle at once.
  std::atomic<uint64_t> lineRounds{0};
  uint64_t lineRoundsSeen = 0;  // main flow only
  bool rxReported[4] = {false, false, false, false};  // under the bus
};

namespace {

void SignalIdle(HostRuntime& host) {
  {
    std::lock_guard lock(host.idleMutex);
    ++host.idleEvents;
  }
  host.idleCv.notify_all();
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
  double next = m.timerStart + double(m.ticksRaised + 1) / kTickHz;
  return next - m.clock->MonotonicSeconds();
}

void MachineThread(Machine& m) {
  tMachineThread = true;
  HostRuntime& host = *m.host;
  std::vector<pollfd> fds;
  bool stuckWrite[4] = {false, false, false, false};
  while (!host.stop.load(std::memory_order_acquire)) {
    // Work: lines, timer, interrupts, until nothing moves.
    bool lineActivity = false, busy = true;
    for (int rounds = 0; rounds < 64; ++rounds) {
      bool moved = PumpUarts(m);
      lineActivity |= moved;
      ServiceTimer(m);
      bool pending = m.intPending.load(std::memory_order_acquire);
      if (pending) DeliverInterrupts();
      if (!moved && !pending) {
        busy = false;
        break;
      }
    }

    // What the thread waits for next.
    bool transmitting = false, unpolled = false, wakeIdle = false;
    fds.clear();
    fds.push_back({host.eventFd, POLLIN, 0});
    int lineOf[5] = {-1, -1, -1, -1, -1};
    {
      std::lock_guard lock(m.bus);
      for (int i = 0; i < 4; ++i) {
        ComWiring& c = m.com[i];
        if (!c.present) continue;
        bool sending = UartTransmitting(c.uart);
        transmitting |= sending;
        int fd = c.uart.line ? c.uart.line->PollDescriptor() : -1;
        if (fd < 0) {
          unpolled = true;
          continue;
        }
        short events = 0;
        // Ask for input only when the UART can take it: a readable
        // descriptor behind a full receiver would never stop waking us.
        if (!UartReceiveWaiting(c.uart)) events |= POLLIN;
        // In loop-back the byte goes to the chip's own receiver, never to
        // the descriptor: waiting for it to be writable would never rest.
        if (sending && !stuckWrite[i] && !(c.uart.mcr & kMcrLoop)) events |= POLLOUT;
        if (events) {
          lineOf[fds.size()] = i;
          fds.push_back({fd, events, 0});
        }
      }
      wakeIdle = lineActivity || UnreportedReceive(m, false) || m.intPending.load();
    }
    if (lineActivity) host.lineRounds.fetch_add(1);
    if (wakeIdle && host.mainIdle.load()) SignalIdle(host);

    bool tickless = host.mainIdle.load(std::memory_order_acquire) && !transmitting;
    host.machineTickless.store(tickless, std::memory_order_release);
    double wait;
    if (tickless) {
      // Back a tick after Idle's own deadline, in case the main flow does
      // not come back to Idle and the ticks must run again.
      wait = host.idleDeadline.load() - m.clock->MonotonicSeconds() + 1.0 / kTickHz;
    } else {
      wait = SecondsToNextTick(m);
    }
    if (unpolled) wait = std::min(wait, kUnpolledLineSeconds);
    if (busy) wait = 0;
    int timeoutMs = int(std::ceil(std::clamp(wait, 0.0, 3600.0) * 1000.0));

    int ready = poll(fds.data(), fds.size(), timeoutMs);
    m.machineThreadWakeups.fetch_add(1, std::memory_order_relaxed);
    host.machineTickless.store(false, std::memory_order_release);
    if (ready > 0) {
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        if (read(host.eventFd, &count, sizeof count) < 0) count = 0;
      }
      for (size_t k = 1; k < fds.size(); ++k) {
        int i = lineOf[k];
        if (i >= 0 && (fds[k].revents & POLLOUT)) {
          // Writable but the line still takes nothing: wait for a tick
          // instead of spinning on the descriptor.
          std::lock_guard lock(m.bus);
          stuckWrite[i] = !m.com[i].uart.line->TransmitReady();
        }
      }
    } else {
      for (bool& stuck : stuckWrite) stuck = false;
    }
  }
}

}  // namespace

void HostStart(Machine& m) {
  m.host = new HostRuntime;
  m.host->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m.host->eventFd < 0) {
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
  m.host = nullptr;
  delete host;
}

void HostWake(Machine& m) {
  if (!m.host || tMachineThread) return;
  uint64_t one = 1;
  if (write(m.host->eventFd, &one, sizeof one) < 0) {
    // The counter is full: the thread has wake-ups enough waiting.
  }
}

void HostKeyPushed(Machine& m) {
  if (m.host) SignalIdle(*m.host);
}

void HostIdle(Machine& m) {
  HostRuntime& host = *m.host;
  if (tMachineThread) return;
  bool enabled = InterruptsEnabled();
  bool now;
  {
    std::lock_guard lock(m.bus);
    now = UnreportedReceive(m, true) || m.intPending.load();
  }
  if (!now && !KeyWaiting()) {
    // Sleep until the next whole second of the time of day at the latest.
    double s = m.clock->Now().secondsOfDay;
    double rate = std::max(m.clock->Rate(), 1e-6);
    double sleep = (std::floor(s) + 1.0 - s) / rate;
    double deadline = m.clock->MonotonicSeconds() + sleep;
    uint64_t seen;
    {
      std::lock_guard lock(host.idleMutex);
      seen = host.idleEvents;
    }
    host.idleDeadline.store(deadline, std::memory_order_release);
    host.mainIdle.store(true);  // seq_cst: ordered before the lineRounds check below
    // A thread already asleep without ticks needs no word of this: it
    // wakes after the deadline by itself. One that is ticking is told to stop.
    if (!host.machineTickless.load(std::memory_order_acquire)) HostWake(m);
    {
      std::unique_lock lock(host.idleMutex);
      host.idleCv.wait_for(lock, std::chrono::duration<double>(sleep), [&] {
        return host.idleEvents != seen || KeyWaiting() ||
               host.lineRounds.load() != host.lineRoundsSeen;
      });
    }
    host.mainIdle.store(false, std::memory_order_release);
  }
  // Catch up the ticks the machine thread slept through, and deliver.
  if (enabled) {
    ServiceTimer(m);
    DeliverInterrupts();
  }
  host.lineRoundsSeen = host.lineRounds.load();
}

void HostWait(Machine& m, double seconds) {
  // A wait is machine time: on a clock running RATE times faster it passes
  // RATE times sooner, so a beep takes the same share of the sped-up day.
  double rate = std::max(m.clock->Rate(), 1e-6);
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds / rate));
}
