// A real terminal for end-to-end tests: a detached tmux server on a private
// socket, one window of a fixed size running one command, and helpers to type
// keys and read the screen back with its colours.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

// One character cell of a captured screen.
struct ScreenCell {
  std::string text = " ";  // the character as UTF-8
  int fg = -1;             // terminal colour 0-15; -1 the default
  int bg = -1;
  bool bold = false;
  bool blink = false;
  bool reverse = false;
};

class TmuxSession {
 public:
  TmuxSession();
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  static bool Available();  // tmux is installed

  // Starts the command in a window of columns x rows, in the directory, with
  // these variables added to the environment. The window stays after the
  // command ends, so its last screen and exit status can be read.
  bool Start(const std::string& command, const std::string& directory,
             const std::map<std::string, std::string>& environment, int columns = 80,
             int rows = 25);

  // tmux send-keys: key names ("F3", "M-x", "Enter", "BSpace") or, with
  // literal, the text as typed.
  void SendKeys(const std::string& keys, bool literal = false);
  void Type(const std::string& text) { SendKeys(text, true); }

  // The screen: plain rows, or rows of cells with colours (capture-pane -e).
  std::vector<std::string> Rows();
  std::vector<std::vector<ScreenCell>> Cells();
  std::string Screen();  // all rows joined with line ends

  // Polls the screen until the predicate holds or the time runs out.
  bool WaitFor(const std::function<bool(const std::string& screen)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForText(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The terminal device of the window (/dev/pts/N), for a program started
  // elsewhere to use as its console.
  std::string PaneTerminal();
  // Ends the tmux server: the window's terminal goes away, as when the
  // sysop closes it.
  void Kill();

  // The command has ended; its exit status, or -1 while it runs.
  bool Ended();
  int ExitStatus();
  bool WaitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::string Tmux(const std::string& arguments);
  std::string socket_;
  std::string configFile_;
  std::string statusFile_;
  bool started_ = false;
};

// A captured row with escape sequences, as cells; pen holds the colours in
// effect and is left as the row ends them.
std::vector<ScreenCell> ParseCapturedRow(const std::string& row, ScreenCell& pen);

// Shell quoting of one word.
std::string ShellQuote(const std::string& word);
