// The console's thread: video memory to the terminal, the terminal's keys
// to the keyboard queue, and putting the terminal back on every way out.

#include "host/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <mutex>
#include <thread>

#include "host/console_display.h"
#include "host/keys.h"
#include "machine/bios_data.h"
#include "machine/machine.h"

namespace {

using Clock = std::chrono::steady_clock;

// Frames at most about 60 times a second.
constexpr auto kFrameInterval = std::chrono::microseconds(16667);
// A lone ESC is told from the start of a key sequence by this much quiet.
constexpr auto kEscapeDelay = std::chrono::milliseconds(100);
// A terminal other than the controlling one sends no SIGWINCH: its size is
// asked this often.
constexpr auto kSizeCheckInterval = std::chrono::seconds(1);
// The machine calls the video observer at the first write of a burst and
// again when the burst ends (cursor set, scroll, idle). Without any wake-up
// the screen is still compared this often, in case a burst never ends. Each
// wake-up of an idle console costs about 0.1 ms, so this is rare.
constexpr auto kSafetyInterval = std::chrono::seconds(10);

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
  std::thread thread;
  std::atomic<bool> stop{false};
};

std::mutex gLifecycle;
Console* gConsole = nullptr;  // from ConsoleStart to the restore; under gLifecycle

// The wake-up pipe and flags live as long as the process: the machine may
// still be inside a call of the video observer when the console goes away,
// and that call must find a pipe to write to.
int gWake[2] = {-1, -1};
std::atomic<bool> gVideoChanged{true};
std::atomic<bool> gWakePending{false};
std::atomic<bool> gObserving{false};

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
constexpr int kEndSignals[] = {SIGINT, SIGQUIT};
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

void InstallSignals() {
  for (int sig : kEndSignals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;  // someone else's
    struct sigaction sa {};
    sa.sa_handler = OnEndSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    gOurHandler[sig] = true;
  }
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

void RemoveSignals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!gOurHandler[sig]) continue;
    signal(sig, SIG_DFL);
    gOurHandler[sig] = false;
  }
}

// ncursesw draws Unicode only under a UTF-8 character type. The door's own
// text is code page 437 bytes; the C library's byte classification (toupper
// and the like) gives the same answers for them under C.UTF-8 as under C.
bool EnsureUtf8Locale() {
  auto utf8 = [] { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; };
  if (setlocale(LC_CTYPE, "") && utf8()) return true;
  if (setlocale(LC_CTYPE, "C.UTF-8") && utf8()) return true;
  return setlocale(LC_CTYPE, "en_US.UTF-8") && utf8();
}

void ReadTextScreen(TextScreen& text) {
  bool mono = (PeekWord(kBiosSegment, kBdaEquipment) & kEquipVideoMask) == kEquipVideoMono;
  uint16_t segment = mono ? kMonoVideoSegment : kColorVideoSegment;
  for (int i = 0; i < kScreenCells; ++i) text.cells[i] = PeekWord(segment, uint16_t(i * 2));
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

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return int(std::min<decltype(ms)>(ms, 60000));
}

void Run(Console& c) {
  KeyDecoder decoder;
  std::vector<PcKey> keys;
  TextScreen text;
  bool inputOpen = true;
  auto now = Clock::now();
  auto lastByte = now;
  auto nextFrame = now;         // frames no closer together than this
  auto nextSizeCheck = c.sizeBySignal ? Clock::time_point::max() : now + kSizeCheckInterval;
  auto nextSafety = now + kSafetyInterval;
  bool frameWanted = true;      // the first frame draws everything
  bool settleWanted = false;    // one more look after a frame: writes that came with no new wake-up

  while (!c.stop.load()) {
    now = Clock::now();
    int timeout = MillisecondsUntil(std::min(nextSizeCheck, nextSafety), now);
    if (frameWanted || settleWanted) timeout = std::min(timeout, MillisecondsUntil(nextFrame, now));
    if (KeyDecoderPending(decoder)) timeout = std::min(timeout, MillisecondsUntil(lastByte + kEscapeDelay, now));

    pollfd fds[2] = {{gWake[0], POLLIN, 0}, {inputOpen ? c.fd : -1, POLLIN, 0}};
    int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) break;
    now = Clock::now();

    if (ready > 0 && (fds[0].revents & POLLIN)) {
      char drain[64];
      while (read(gWake[0], drain, sizeof drain) > 0) {
      }
      gWakePending.store(false);
    }
    if (c.stop.load()) break;

    if (ready > 0 && fds[1].revents) {
      uint8_t bytes[256];
      ssize_t n = read(c.fd, bytes, sizeof bytes);
      if (n > 0) {
        keys.clear();
        for (ssize_t i = 0; i < n; ++i) KeyDecoderFeed(decoder, bytes[i], keys);
        for (const PcKey& k : keys) PushKey(k.ascii, k.scan);
        lastByte = now;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        inputOpen = false;  // the terminal hung up: keep drawing into the void, read no more
      }
    }
    if (KeyDecoderPending(decoder) && now >= lastByte + kEscapeDelay) {
      keys.clear();
      KeyDecoderTimeout(decoder, keys);
      for (const PcKey& k : keys) PushKey(k.ascii, k.scan);
    }

    if (gResized) {
      gResized = 0;
      if (CheckSize(c)) frameWanted = true;
    }
    if (now >= nextSizeCheck) {
      nextSizeCheck = now + kSizeCheckInterval;
      if (CheckSize(c)) frameWanted = true;
    }
    if (now >= nextSafety) {
      nextSafety = now + kSafetyInterval;
      if (CheckSize(c)) frameWanted = true;
      frameWanted = true;
    }
    bool observed = gVideoChanged.exchange(false);
    if (observed) frameWanted = true;

    if ((frameWanted || settleWanted) && now >= nextFrame) {
      ReadTextScreen(text);
      const TextScreen& shown = c.display.shown;
      bool cursorMoved = shown.cursorRow != text.cursorRow || shown.cursorColumn != text.cursorColumn ||
                         shown.cursorVisible != text.cursorVisible;
      int drawn = DisplayFrame(c.display, text);
      settleWanted = observed || drawn > 0 || cursorMoved;
      frameWanted = false;
      nextFrame = now + kFrameInterval;
    }
  }
  // One last frame: the program's last lines (a goodbye, a start-up failure)
  // are on the terminal when it ends, not the frame before them.
  ReadTextScreen(text);
  DisplayFrame(c.display, text);
}

void OnVideoChanged() {
  // Runs on the writer's thread (the door's): two atomics and at most one
  // byte into a pipe that never blocks.
  if (!gObserving.load()) return;
  gVideoChanged.store(true);
  Wake();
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
    c->thread.join();
  }
  gObserving.store(false);
  SetVideoObserver(nullptr);
  RemoveSignals();
  gConsole = nullptr;
  int fd = gSignalFd.exchange(-1);
  if (fd >= 0) {  // not yet put back by a signal
    bool alternate = c->display.alternateScreen;
    DisplayClose(c->display);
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
  std::string path = choice.kind == ConsoleChoice::ControllingTty ? "/dev/tty" : choice.path;
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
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
  gConsole = c;
  if (!gAtExitRegistered) {
    std::atexit(RestoreAtExit);
    gAtExitRegistered = true;
  }
  gVideoChanged.store(true);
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
