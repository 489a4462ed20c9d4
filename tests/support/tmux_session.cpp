/*
 * Runs a program in a detached tmux session on a private server and reads its screen back as text
 * or coloured cells. Each operation is a separate tmux command run through the shell, addressed by
 * the socket name made in the constructor. Start must come before keys are sent or the screen is
 * read. The program's end is learned from a status file that the window's shell writes, not from
 * tmux, because the session outlives the program.
 */
#include "tests/support/tmux_session.h"
#include "tests/support/command.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Together with the process id this gives each session its own socket name, so tests running side
// by side do not share a server.
std::atomic<int> sessionCount{0};

std::string Run(const std::string& command) { return RunCommand(command); }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// SGR parameters onto a cell's colours.
void ApplySgr(const std::vector<int>& params, ScreenCell& pen) {
  // A bare ESC[m has no parameters and means the same as 0.
  if (params.empty()) {
    pen = ScreenCell{};
    return;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    int p = params[i];
    if (p == 0) {
      pen = ScreenCell{};
    } else if (p == 1) {
      pen.bold = true;
    } else if (p == 5) {
      pen.blink = true;
    } else if (p == 7) {
      pen.reverse = true;
    } else if (p == 22) {
      pen.bold = false;
    } else if (p == 25) {
      pen.blink = false;
    } else if (p == 27) {
      pen.reverse = false;
    } else if (p >= 30 && p <= 37) {
      pen.fg = p - 30;
    } else if (p >= 40 && p <= 47) {
      pen.bg = p - 40;
    } else if (p >= 90 && p <= 97) {
      // Bright colours follow the eight normal ones: 93 becomes 11.
      pen.fg = p - 90 + 8;
    } else if (p >= 100 && p <= 107) {
      pen.bg = p - 100 + 8;
    } else if (p == 39) {
      pen.fg = -1;
    } else if (p == 49) {
      pen.bg = -1;
    } else if ((p == 38 || p == 48) && i + 2 < params.size() && params[i + 1] == 5) {
      (p == 38 ? pen.fg : pen.bg) = params[i + 2];
      // Steps over the 5 and the colour number. Otherwise 38;5;1 would also switch on blink and
      // bold.
      i += 2;
    }
  }
}

}  // namespace

// Inside single quotes the shell expands nothing, but a single quote cannot appear there. It
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Gives one cell per encoded character. pen is both input and output: it holds the colours in
// force before the row and, on return, those after it.
std::vector<ScreenCell> ParseCapturedRow(const std::string& row, ScreenCell& pen) {
  std::vector<ScreenCell> cells;
  for (std::size_t i = 0; i < row.size();) {
    unsigned char c = static_cast<unsigned char>(row[i]);
    if (c == 0x1B && i + 1 < row.size() && row[i + 1] == '[') {
      std::size_t j = i + 2;
      std::vector<int> params;
      int value = 0;
      bool any = false;
      while (j < row.size() && ((row[j] >= '0' && row[j] <= '9') || row[j] == ';')) {
        if (row[j] == ';') {
          params.push_back(value);
          value = 0;
          any = false;
        } else {
          value = value * 10 + (row[j] - '0');
          any = true;
        }
        ++j;
      }
      // A number left out counts as 0: "1;" gives 1 and 0, while an empty list stays empty for
      // ApplySgr to treat as a reset.
      if (any || !params.empty()) params.push_back(value);
      if (j < row.size() && row[j] == 'm') ApplySgr(params, pen);
      // Passes the final byte, whatever it is, so sequences other than colours leave no cells. For
      // a sequence cut off by the row's end, i lands beyond the size and the loop stops.
      i = j + 1;
      continue;
    }
    // The first byte of a UTF-8 character tells its length: 0xE2, which starts the box-drawing
    // characters, gives 3.
    std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ScreenCell cell = pen;
    cell.text = row.substr(i, length);
    cells.push_back(cell);
    i += length;
  }
  return cells;
}

TmuxSession::TmuxSession() {
  socket_ = "quillpost-e2e-" + std::to_string(getpid()) + "-" + std::to_string(sessionCount++);
  char pattern[] = "/tmp/quillpost-tmux-XXXXXX";
  int fd = mkstemp(pattern);
  if (fd >= 0) close(fd);
  configFile_ = pattern;
  statusFile_ = configFile_ + ".status";
  std::ofstream(configFile_) << "set -g default-terminal xterm-256color\n"
                                "set -g history-limit 0\n"
                                // The last screen stays after the program ends, as on DOS.
                                "set -g alternate-screen off\n";
}

TmuxSession::~TmuxSession() {
  if (started_) Tmux("kill-server");
  std::remove(configFile_.c_str());
  std::remove(statusFile_.c_str());
}

bool TmuxSession::Available() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

// arguments goes into the shell line as it is, so callers quote their own values. Only standard
// output comes back; a failed call shows as missing text.
std::string TmuxSession::Tmux(const std::string& arguments) {
  return Run("LC_ALL=C.UTF-8 tmux -L " + socket_ + " -f " + configFile_ + " " + arguments +
             " 2>/dev/null");
}

bool TmuxSession::Start(const std::string& command, const std::string& directory,
                        const std::map<std::string, std::string>& environment, int columns,
                        int rows) {
  // A status left by an earlier run would make Ended true at once.
  std::remove(statusFile_.c_str());
  std::string line = "cd " + ShellQuote(directory) + " && env LC_ALL=C.UTF-8 LANG=C.UTF-8";
  for (const auto& [name, value] : environment) line += " " + name + "=" + ShellQuote(value);
  // The command's exit status goes to a file, and the window's shell then
  // waits, so the screen stays exactly as the command left it.
  line += " " + command + "; echo $? > " + ShellQuote(statusFile_) + "; exec sleep 3600";
  // line is quoted as a whole because two shells read it: RunCommand's takes off this layer, and
  // the window's shell then sees the inner quotes. If cd fails, the command is skipped and cd's
  // status is recorded.
  Tmux("new-session -d -s door -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
       " " + ShellQuote(line));
  // Set before the check, so that the destructor stops the server even when Start returns false.
  started_ = true;
  return Tmux("has-session -t door && echo yes").find("yes") != std::string::npos;
}

void TmuxSession::SendKeys(const std::string& keys, bool literal) {
  // With -l the text is typed as it stands; without it tmux looks up key names, so "Enter" presses
  // the key instead of typing five letters.
  Tmux(std::string("send-keys -t door ") + (literal ? "-l " : "") + ShellQuote(keys));
}

std::string TmuxSession::PaneTerminal() {
  std::string tty = Tmux("display -p -t door '#{pane_tty}'");
  while (!tty.empty() && (tty.back() == '\n' || tty.back() == '\r')) tty.pop_back();
  return tty;
}

void TmuxSession::Kill() {
  if (started_) Tmux("kill-server");
  started_ = false;
}

std::vector<std::string> TmuxSession::Rows() { return SplitLines(Tmux("capture-pane -p -t door")); }

std::vector<std::vector<ScreenCell>> TmuxSession::Cells() {
  std::vector<std::vector<ScreenCell>> out;
  // tmux writes a colour change only where it changes, so the colours at
  // the end of one row carry on into the next.
  ScreenCell pen;
  for (const std::string& row : SplitLines(Tmux("capture-pane -p -e -t door"))) {
    out.push_back(ParseCapturedRow(row, pen));
  }
  return out;
}

std::string TmuxSession::Screen() {
  std::string text;
  // Every row ends in a newline, so WaitForText cannot find text that wraps from one row to the
  // next.
  for (const std::string& row : Rows()) text += row + "\n";
  return text;
}

bool TmuxSession::WaitFor(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The screen is tested before the clock, so even a zero timeout gets one look.
    if (done(Screen())) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

bool TmuxSession::WaitForText(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
}

bool TmuxSession::Ended() {
  std::ifstream in(statusFile_);
  std::string line;
  // The shell creates the file before echo writes to it, so an empty file does not yet count as
  // the end.
  return static_cast<bool>(std::getline(in, line)) && !line.empty();
}

int TmuxSession::ExitStatus() {
  std::ifstream in(statusFile_);
  int status = -1;
  if (!(in >> status)) return -1;
  return status;
}

bool TmuxSession::WaitForEnd(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Watches the status file because the window's shell goes on sleeping after the command ends.
  while (!Ended()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return true;
}
