// The sysop's console: the virtual PC's text screen on the sysop's real
// terminal, and the terminal's keys as PC keys.
//
// A drawing thread of its own shows page 0 of the text video memory (B800h,
// or B000h on a monochrome machine) with ncursesw: code page 437 as Unicode,
// the sixteen colours and blink, and the hardware cursor. It redraws only
// the cells that changed, woken by the machine's video observer: a change is
// drawn as soon as the door waits again (an echo shows at once), and while
// the screen keeps changing one frame is drawn a frame interval after the
// last, about 60 a second, whatever the door writes. The door's thread never
// waits on the terminal. The same thread reads the terminal's keys and
// queues them with PushKey; when the terminal goes away it reads and draws
// no more (and, for a LOCAL run, asks for the hang-up).
//
// Use from main.cpp:
//
//   ConsoleChoice choice = ChooseConsole(getenv("QUILLPOST_CONSOLE"), local, lineSettings);
//   MachineConfig config;  ...  config.restoreTerminal = ConsoleRestoreTerminal;
//   MachineStart(config);
//   std::string error;
//   if (!ConsoleStart(choice, error)) { /* one line: error; go on headless or stop */ }
//
// The terminal is put back by ConsoleStop, by ConsoleRestoreTerminal (the
// machine's restoreTerminal hook at program end, and std::exit's exit
// routines), and on every signal whose default action ends the program
// (SIGINT, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, the timer and limit signals,
// and the crash signals): the console's handler puts it back and re-raises
// the signal with its default action. A signal that already has a handler,
// or is ignored, when ConsoleStart runs (the program's own, host/hangup.h)
// keeps it; that handler calls ConsoleRestoreFromSignal. SIGHUP and SIGTERM
// are the caller's hang-up, which ends through EndProgram, which restores.
//
// While the console holds the terminal, a line end written to it (standard
// error on the same terminal) still returns the carriage: output keeps its
// newline translation, and only the input side is raw.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The byte of the detach key, Ctrl-] (also Ctrl-5 on many terminals): the
// sysop's way out of an attached console (host/attach.h). The door reads no
// Ctrl-], and the console of a door's own terminal passes it on as a key.
constexpr unsigned char kConsoleDetachByte = 0x1D;

struct ConsoleChoice {
  enum Kind { None, ControllingTty, Path, Descriptor } kind = None;
  std::string path;  // Path: the terminal to open
  std::string why;   // one line for the start-up trace
  std::string notice{};  // a console the sysop named and that is refused: one line for standard error
  int fd = -1;          // Descriptor: a terminal handed over at run time (duplicated; the caller keeps its own)
  // The console is the only way in (a LOCAL run): its terminal going away
  // (hang-up, end of file) ends the run as a lost carrier does, through
  // RequestHangup. Otherwise the door goes on headless.
  bool endsRunWhenGone = false;
  // A console lent for a while (an attached sysop's terminal): the detach
  // key ends it, and when it ends on its own (that key, or the terminal
  // gone) ended is called from the console's thread, which then draws and
  // reads no more; the owner calls ConsoleStop from its own thread. The
  // terminal is put back as it was, without the last screen printed on it.
  bool detachable = false;
  std::function<void()> ended = nullptr;
};

// What the choice depends on, gathered by the caller. Terminals are named by
// an identity that is equal for the same device however it was reached (the
// gathering ChooseConsole below uses the device number).
struct ConsoleFacts {
  std::string setting;                     // QUILLPOST_CONSOLE; empty when unset (= auto)
  bool localRun = false;                   // the command line holds LOCAL
  std::vector<std::string> lines;          // the configured lines, as given: "stdio", "fd:5", "/dev/pts/3,raw", ...
  std::vector<std::string> lineTerminals;  // the terminals those lines are on (stdio, fd:N or device paths that are ttys)
  bool stdinIsTty = false;
  bool stdoutIsTty = false;
  std::string controllingTerminal;         // the controlling terminal; empty when there is none
  std::string settingTerminal;             // the terminal a path setting reaches; empty when none or not known
};

// The console rule, as a pure function:
//   none      headless;
//   tty       the controlling terminal;
//   a path    that terminal;
//   auto      (or unset) the controlling terminal only for a local run (LOCAL)
//             with standard input and output on a terminal; headless otherwise.
// In every case a terminal that carries a configured line is refused
// (headless): the console has the sysop's keys, the shell among them, and
// must never be the caller's terminal. So is a path whose terminal is not
// known. A refused tty or path setting says so in notice. Unknown settings run headless (the
// program refuses them first, with CheckConsoleSetting). The console of a
// local run is the only way in: endsRunWhenGone.
ConsoleChoice ChooseConsole(const ConsoleFacts& facts);

// A QUILLPOST_CONSOLE value: unset, empty, auto, none, tty or a path (it
// holds a "/"). Anything else is refused with a one-line reason.
bool CheckConsoleSetting(const char* value, std::string& error);

// Gathers the facts for this process (isatty, the controlling terminal, the
// devices behind "stdio", "fd:N" and device path lines) and applies the rule.
// setting may be null (unset).
ConsoleChoice ChooseConsole(const char* setting, bool localRun, const std::vector<std::string>& lines);

// Opens the terminal, starts the drawing and key-reading thread. None starts
// nothing and succeeds (video memory is kept by the machine as always). Call
// after MachineStart, from any thread: a console may start and stop any
// number of times while the door runs. On failure the terminal is left as it
// was and error holds one line.
bool ConsoleStart(const ConsoleChoice& choice, std::string& error);

// Stops the thread and puts the terminal back. Harmless when not started.
void ConsoleStop();

// Puts the terminal back (stopping the thread first when called from another
// thread). Safe to call twice, and from exit paths.
void ConsoleRestoreTerminal();

// Async-signal-safe: the terminal's modes and screen put back, for a signal
// that ends the program. Harmless when there is no console.
void ConsoleRestoreFromSignal();
// The sysop's shell. ConsoleSuspend hands the terminal back: the console
// stops drawing and reading keys, and the terminal is in its normal mode with
// the cursor shown. It returns the terminal's descriptor for the shell, or
// -1 when there is no console. ConsoleResume takes the terminal again and
// redraws the screen whole.
int ConsoleSuspend();
void ConsoleResume();

// Rings the terminal's bell; safe from any thread, nothing without a console.
void ConsoleBell();

// Sets the program's character type to UTF-8 for the console's drawing, once,
// before other threads run: a console started later (attached) then need not
// change the locale under a running door. False when there is none.
bool ConsoleEnsureLocale();
