// The console's thread: video memory to the terminal, the terminal's keys
// to the keyboard queue, and putting the terminal back on every way out.

#include "host/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <mutex>
#include <thread>

#include "host/console_display.h"
#include "host/keys.h"
#include "machine/bios_data.h"
#include "machine/machine.h"
#include "machine/trace.h"

namespace {

using Clock = std::chrono::steady_clock;

// While the screen keeps changing, a frame a frame interval after the last:
// about 60 a second.
constexpr auto kFrameInterval = std::chrono::microseconds(16667);
// A change the door has finished (it waits again) is drawn at once, but
// never sooner than this after the last frame, so a door that writes and
// waits in a tight loop cannot keep the console drawing without rest.
constexpr auto kQuietFrameGap = std::chrono::milliseconds(1);
// A lone ESC is told from the start of a key sequence by this much quiet.
constexpr auto kEscapeDelay = std::chrono::milliseconds(100);
// A terminal other than the controlling one sends no SIGWINCH: its size is
// asked this often.
constexpr auto kSizeCheckInterval = std::chrono::seconds(1);

// Cursor shape byte CH (start line): bit 5 set turns the cursor off.
constexpr uint8_t kCursorOff = 0x20;

struct Console {
  int fd = -1;  // the terminal, read for keys and written through out
  FILE* out = nullptr;
  FILE* in = nullptr;
  termios saved{};
  bool haveSaved = false;
  ConsoleDisplay display;
  bool sizeBySignal = false;  // SIGWINCH tells of a new size
  bool endsRunWhenGone = false;
  bool detachable = false;
  std::function<void()> ended;
  bool gone = false;          // the terminal went away: nothing more is drawn on it
  std::thread thread;
  std::atomic<bool> stop{false};
  // The sysop's shell: wanted by the door's thread, served by the console's.
  std::mutex shellMutex;
  std::condition_variable shellChanged;
  std::atomic<bool> shellWanted{false};
  bool handedBack = false;  // under shellMutex: the terminal is the shell's
};

std::mutex gLifecycle;
Console* gConsole = nullptr;  // from ConsoleStart to the restore; under gLifecycle

// The wake-up pipe and flags live as long as the process: the machine may
// still be inside a call of the video observer when the console goes away,
// and that call must find a pipe to write to.
int gWake[2] = {-1, -1};
std::atomic<bool> gWakePending{false};
std::atomic<bool> gObserving{false};
std::atomic<bool> gBellWanted{false};

// What a signal handler needs, readable without locks: the terminal, its
// saved modes and the bytes that undo ncurses' screen set-up.
std::atomic<int> gSignalFd{-1};
termios gSignalSaved;
bool gSignalHaveSaved = false;
char gSignalRestore[256];
size_t gSignalRestoreLength = 0;
volatile sig_atomic_t gResized = 0;

// SIGHUP and SIGTERM are not among them: they are the board's hang-up, which
// the door answers by ending its visit (host/hangup.h).
constexpr int kEndSignals[] = {SIGINT};
// The other signals whose default action ends the program: the terminal is
// put back before it ends (a core dump, where one is made, still follows).
constexpr int kOtherEndSignals[] = {SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                    SIGXCPU, SIGXFSZ,   SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,    SIGSYS,
                                    SIGTRAP, SIGSTKFLT, SIGPWR,  SIGIO};
bool gOurHandler[NSIG] = {};
bool gAtExitRegistered = false;

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= size_t(n);
  }
}

// Async-signal-safe: the screen set-up undone with write and tcsetattr.
void RestoreFromSignal() {
  int fd = gSignalFd.exchange(-1);
  if (fd < 0) return;
  WriteAll(fd, gSignalRestore, gSignalRestoreLength);
  if (gSignalHaveSaved) tcsetattr(fd, TCSANOW, &gSignalSaved);
}

void OnEndSignal(int sig) {
  int savedErrno = errno;
  RestoreFromSignal();
  signal(sig, SIG_DFL);
  errno = savedErrno;
  raise(sig);  // delivered with the default action once this handler returns
}

void OnResize(int) {
  int savedErrno = errno;
  gResized = 1;
  if (gWake[1] >= 0) {
    char c = 'r';
    [[maybe_unused]] ssize_t n = write(gWake[1], &c, 1);
  }
  errno = savedErrno;
}

void Wake() {
  if (!gWakePending.exchange(true)) {
    char b = 'w';
    [[maybe_unused]] ssize_t n = write(gWake[1], &b, 1);
  }
}

void InstallEndSignal(int sig) {
  struct sigaction old {};
  sigaction(sig, nullptr, &old);
  if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) return;  // someone else's, or ignored
  struct sigaction sa {};
  sa.sa_handler = OnEndSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  gOurHandler[sig] = true;
}

void InstallSignals() {
  for (int sig : kEndSignals) InstallEndSignal(sig);
  for (int sig : kOtherEndSignals) InstallEndSignal(sig);
  struct sigaction old {};
  sigaction(SIGWINCH, nullptr, &old);
  if (old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO)) {
    struct sigaction sa {};
    sa.sa_handler = OnResize;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, nullptr);
    gOurHandler[SIGWINCH] = true;
  }
}

// Only handlers that are still ours go: one put in since (the caller line's) stays.
void RemoveSignals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!gOurHandler[sig]) continue;
    gOurHandler[sig] = false;
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    if ((now.sa_flags & SA_SIGINFO) || (now.sa_handler != OnEndSignal && now.sa_handler != OnResize)) continue;
    signal(sig, SIG_DFL);
  }
}

// ncursesw draws Unicode only under a UTF-8 character type. The door's own
// text is code page 437 bytes; the C library's byte classification (toupper
// and the like) gives the same answers for them under C.UTF-8 as under C.
bool EnsureUtf8Locale() {
  auto utf8 = [] { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; };
  if (utf8()) return true;
  if (setlocale(LC_CTYPE, "") && utf8()) return true;
  if (setlocale(LC_CTYPE, "C.UTF-8") && utf8()) return true;
  return setlocale(LC_CTYPE, "en_US.UTF-8") && utf8();
}

static_assert(std::endian::native == std::endian::little, "cells are read as words in memory order");

void ReadTextScreen(TextScreen& text) {
  bool mono = (PeekWord(kBiosSegment, kBdaEquipment) & kEquipVideoMask) == kEquipVideoMono;
  uint16_t segment = mono ? kMonoVideoSegment : kColorVideoSegment;
  PeekBlock(segment, 0, text.cells, sizeof text.cells);  // little-endian words, as in memory
  text.cursorColumn = PeekByte(kBiosSegment, kBdaCursorPos);
  text.cursorRow = PeekByte(kBiosSegment, kBdaCursorPos + 1);
  text.cursorVisible = (PeekByte(kBiosSegment, kBdaCursorShape + 1) & kCursorOff) == 0;
}

bool CheckSize(Console& c) {
  struct winsize ws;
  if (ioctl(c.fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return false;
  if (ws.ws_row == c.display.terminalRows && ws.ws_col == c.display.terminalColumns) return false;
  DisplayResize(c.display, ws.ws_row, ws.ws_col);
  return true;
}

// The terminal went away (hung up, closed by its other side, end of file):
// nothing more is read or drawn. A LOCAL run ends as a lost carrier does;
// any other goes on headless.
void TerminalGone(Console& c) {
  c.gone = true;
  gObserving.store(false);
  if (c.endsRunWhenGone) RequestHangup();
  if (c.ended) c.ended();
}

// The sysop pressed the detach key: nothing more is read or drawn; the
// owner stops the console and the terminal is put back.
void Detached(Console& c) {
  gObserving.store(false);
  if (c.ended) c.ended();
}

// The mark is taken before video memory is read, so a write made while the
// frame is drawn marks the screen changed again.
void DrawFrame(Console& c, TextScreen& text) {
  TakeVideoChanged();
  ReadTextScreen(text);
  DisplayFrame(c.display, text);
}

timespec Until(Clock::time_point when, Clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(when - now, Clock::duration::zero()));
  ns = std::min<std::chrono::nanoseconds>(ns, std::chrono::hours(1));
  return {time_t(ns.count() / 1000000000), long(ns.count() % 1000000000)};
}

// The terminal is the shell's until the door wants it back (or the program ends).
void ServeShell(Console& c) {
  DisplaySuspend(c.display);
  std::unique_lock lock(c.shellMutex);
  c.handedBack = true;
  c.shellChanged.notify_all();
  while (c.shellWanted.load() && !c.stop.load()) {
    c.shellChanged.wait_for(lock, std::chrono::milliseconds(200));
  }
  lock.unlock();
  DisplayResume(c.display);
  CheckSize(c);
  lock.lock();
  c.handedBack = false;
  c.shellChanged.notify_all();
}

void Run(Console& c) {
  pthread_setname_np(pthread_self(), "qp-console");
  constexpr auto kNever = Clock::time_point::max();
  KeyDecoder decoder;
  std::vector<PcKey> keys;
  TextScreen text;
  auto now = Clock::now();
  auto lastByte = now;
  auto lastFrame = now - kFrameInterval;
  auto nextSizeCheck = c.sizeBySignal ? kNever : now + kSizeCheckInterval;
  // A change waits to be drawn: when the door has finished it (its burst of
  // writes closed), and by this time at the latest.
  auto due = kNever;
  // The last frame was drawn while the door was still writing: the next one
  // comes a frame interval later, with no wake-up for the writes between.
  bool paced = false;
  bool redraw = true;  // draw now: the first frame, a new size
  // QUILLPOST_TRACE=console: how often the thread woke and how many frames
  // it drew, a line for each second or more from a wake-up on.
  const bool traced = TraceOn("console");
  int wakeups = 0, frames = 0;
  auto countedFrom = now;

  while (!c.stop.load()) {
    now = Clock::now();
    if (traced && now - countedFrom >= std::chrono::seconds(1)) {
      if (wakeups > 0 || frames > 0) {
        Trace("console", "%d wake-ups, %d frames in %.2f s", wakeups, frames,
              std::chrono::duration<double>(now - countedFrom).count());
      }
      wakeups = frames = 0;
    }
    if (wakeups == 0 && frames == 0) countedFrom = now;
    if (redraw || VideoChanged()) {
      if (due == kNever) due = (paced ? lastFrame : now) + kFrameInterval;
      bool quiet = !VideoBurstOpen() && now >= lastFrame + kQuietFrameGap;
      if (redraw || quiet || now >= due) {
        DrawFrame(c, text);
        ++frames;
        lastFrame = now;  // frames are paced from start to start
        redraw = false;
        due = kNever;
        paced = VideoBurstOpen();
        continue;
      }
    } else if (paced && now >= lastFrame + kFrameInterval) {
      paced = false;  // the writing stopped: the next change is drawn at once
    }

    // Asleep until the door finishes what it writes (or, with nothing
    // pending, writes at all), a frame falls due, a key comes or the size
    // changes. Armed first, then looked at again, so that nothing that came
    // just before the arming is slept through.
    bool open = VideoBurstOpen();
    auto wakeAt = kNever;
    unsigned events = kVideoQuiet;
    if (due != kNever) {
      wakeAt = open ? due : std::min(due, lastFrame + kQuietFrameGap);
    } else if (paced) {
      wakeAt = lastFrame + kFrameInterval;
    } else {
      events |= kVideoChange;
    }
    ArmVideoObserver(events);
    if ((events & kVideoChange) && VideoChanged()) continue;
    if (open && !VideoBurstOpen()) continue;
    wakeAt = std::min(wakeAt, nextSizeCheck);
    if (KeyDecoderPending(decoder)) wakeAt = std::min(wakeAt, lastByte + kEscapeDelay);

    pollfd fds[2] = {{gWake[0], POLLIN, 0}, {c.fd, POLLIN, 0}};
    timespec timeout = Until(wakeAt, now);
    int ready = ppoll(fds, 2, wakeAt == kNever ? nullptr : &timeout, nullptr);
    if (ready < 0 && errno != EINTR) break;
    now = Clock::now();
    ++wakeups;

    if (ready > 0 && (fds[0].revents & POLLIN)) {
      char drain[64];
      while (read(gWake[0], drain, sizeof drain) > 0) {
      }
      gWakePending.store(false);
    }
    if (c.stop.load()) break;
    if (c.shellWanted.load()) {
      ServeShell(c);
      decoder = KeyDecoder{};
      redraw = true;
      continue;
    }
    if (gBellWanted.exchange(false)) DisplayBell(c.display);

    if (ready > 0 && fds[1].revents) {
      uint8_t bytes[256];
      ssize_t n = (fds[1].revents & POLLIN) ? read(c.fd, bytes, sizeof bytes) : 0;
      if (n > 0) {
        ssize_t used = n;
        if (c.detachable) {
          const void* at = std::memchr(bytes, kConsoleDetachByte, size_t(n));
          if (at) used = static_cast<const uint8_t*>(at) - bytes;
        }
        keys.clear();
        for (ssize_t i = 0; i < used; ++i) KeyDecoderFeed(decoder, bytes[i], keys);
        // A key typed just before the detach key (a lone ESC) is not lost.
        if (used < n) KeyDecoderTimeout(decoder, keys);
        for (const PcKey& k : keys) PushKey(k.ascii, k.scan);
        lastByte = now;
        if (used < n) {
          Detached(c);
          return;
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        TerminalGone(c);
        return;
      }
    }
    if (KeyDecoderPending(decoder) && now >= lastByte + kEscapeDelay) {
      keys.clear();
      KeyDecoderTimeout(decoder, keys);
      for (const PcKey& k : keys) PushKey(k.ascii, k.scan);
    }

    if (gResized) {
      gResized = 0;
      if (CheckSize(c)) redraw = true;
    }
    if (now >= nextSizeCheck) {
      nextSizeCheck = now + kSizeCheckInterval;
      if (CheckSize(c)) redraw = true;
    }
  }
  // One last frame: the program's last lines (a goodbye, a start-up failure)
  // are on the terminal when it ends, not the frame before them.
  DrawFrame(c, text);
}

void OnVideoChanged() {
  // Runs on the writer's thread (the door's): at most one byte into a pipe
  // that never blocks.
  if (gObserving.load()) Wake();
}

void CloseConsole(Console* c) {
  if (c->out) fclose(c->out);
  if (c->in) fclose(c->in);
  if (c->fd >= 0) close(c->fd);
  delete c;
}

void RestoreLocked() {
  Console* c = gConsole;
  if (c == nullptr) return;
  if (c->thread.joinable()) {
    if (c->thread.get_id() == std::this_thread::get_id()) {
      // An exit from inside the console's own thread: it cannot wait for
      // itself, so the terminal is put back the signal handler's way.
      RestoreFromSignal();
      return;
    }
    c->stop.store(true);
    Wake();
    c->shellChanged.notify_all();
    c->thread.join();
  }
  gObserving.store(false);
  SetVideoObserver(nullptr);
  RemoveSignals();
  gConsole = nullptr;
  int fd = gSignalFd.exchange(-1);
  if (fd >= 0) {  // not yet put back by a signal
    bool alternate = c->display.alternateScreen && !c->gone && !c->detachable;
    DisplayClose(c->display);
    // ncurses can leave a scrolling region set, and on a terminal without an
    // alternate screen the shell's lines would then not scroll below the
    // last row: the whole screen scrolls again (the cursor kept where it is).
    if (!c->gone) std::fputs("\0337\033[r\0338", c->out);
    if (alternate) {
      std::string last = ScreenAsText(c->display.shown);
      fwrite(last.data(), 1, last.size(), c->out);
    }
    fflush(c->out);
    if (c->haveSaved) tcsetattr(c->fd, TCSADRAIN, &c->saved);
  }
  CloseConsole(c);
}

void RestoreAtExit() { ConsoleRestoreTerminal(); }

}  // namespace

bool ConsoleStart(const ConsoleChoice& choice, std::string& error) {
  std::lock_guard lock(gLifecycle);
  if (choice.kind == ConsoleChoice::None) return true;
  if (gConsole != nullptr) {
    error = "the console is already running";
    return false;
  }
  std::string path = choice.kind == ConsoleChoice::ControllingTty ? "/dev/tty"
                     : choice.kind == ConsoleChoice::Descriptor    ? "the attached terminal"
                                                                   : choice.path;
  int fd = choice.kind == ConsoleChoice::Descriptor ? fcntl(choice.fd, F_DUPFD_CLOEXEC, 3)
                                                    : open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the console terminal " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!isatty(fd)) {
    close(fd);
    error = "the console " + path + " is not a terminal";
    return false;
  }
  if (!EnsureUtf8Locale()) {
    close(fd);
    error = "no UTF-8 locale for the console (C.UTF-8 or en_US.UTF-8)";
    return false;
  }

  auto* c = new Console;
  c->fd = fd;
  c->haveSaved = tcgetattr(fd, &c->saved) == 0;
  int outFd = dup(fd), inFd = dup(fd);
  c->out = outFd >= 0 ? fdopen(outFd, "w") : nullptr;
  c->in = inFd >= 0 ? fdopen(inFd, "r") : nullptr;
  if (gWake[0] < 0 && pipe2(gWake, O_NONBLOCK | O_CLOEXEC) != 0) gWake[0] = gWake[1] = -1;
  if (!c->out || !c->in || gWake[0] < 0) {
    if (!c->out && outFd >= 0) close(outFd);
    if (!c->in && inFd >= 0) close(inFd);
    error = std::string("cannot set up the console: ") + std::strerror(errno);
    CloseConsole(c);
    return false;
  }

  // Our handlers go in before ncurses looks, so it installs none of its own.
  InstallSignals();
  const char* term = std::getenv("TERM");
  bool opened = DisplayOpen(c->display, c->out, c->in, fd, term && *term ? term : nullptr, error);
  if (!opened && !(term && std::strcmp(term, "xterm") == 0))
    opened = DisplayOpen(c->display, c->out, c->in, fd, "xterm", error);
  if (!opened) {
    RemoveSignals();
    if (c->haveSaved) tcsetattr(fd, TCSANOW, &c->saved);
    CloseConsole(c);
    return false;
  }

  gSignalSaved = c->saved;
  gSignalHaveSaved = c->haveSaved;
  gSignalRestoreLength = std::min(c->display.restoreSequence.size(), sizeof gSignalRestore);
  std::memcpy(gSignalRestore, c->display.restoreSequence.data(), gSignalRestoreLength);
  gSignalFd.store(fd);
  c->sizeBySignal = choice.kind == ConsoleChoice::ControllingTty && gOurHandler[SIGWINCH];
  c->endsRunWhenGone = choice.endsRunWhenGone;
  c->detachable = choice.detachable;
  c->ended = choice.ended;
  gConsole = c;
  if (!gAtExitRegistered) {
    std::atexit(RestoreAtExit);
    gAtExitRegistered = true;
  }
  gObserving.store(true);
  SetVideoObserver(OnVideoChanged);
  c->thread = std::thread(Run, std::ref(*c));
  return true;
}

void ConsoleStop() { ConsoleRestoreTerminal(); }

void ConsoleRestoreFromSignal() { RestoreFromSignal(); }

void ConsoleRestoreTerminal() {
  std::lock_guard lock(gLifecycle);
  RestoreLocked();
}

int ConsoleSuspend() {
  std::lock_guard life(gLifecycle);
  Console* c = gConsole;
  if (c == nullptr || !c->thread.joinable()) return -1;
  std::unique_lock lock(c->shellMutex);
  c->shellWanted.store(true);
  Wake();
  while (!c->handedBack && !c->stop.load()) {
    c->shellChanged.wait_for(lock, std::chrono::milliseconds(200));
  }
  return c->handedBack ? c->fd : -1;
}

void ConsoleResume() {
  std::lock_guard life(gLifecycle);
  Console* c = gConsole;
  if (c == nullptr) return;
  std::unique_lock lock(c->shellMutex);
  c->shellWanted.store(false);
  c->shellChanged.notify_all();
  while (c->handedBack && !c->stop.load()) {
    c->shellChanged.wait_for(lock, std::chrono::milliseconds(200));
  }
}

void ConsoleBell() {
  if (!gObserving.load()) return;
  gBellWanted.store(true);
  Wake();
}

bool ConsoleEnsureLocale() { return EnsureUtf8Locale(); }
