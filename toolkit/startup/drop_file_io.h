// What the drop-file readers and writers share: the file's bytes and lines,
// numbers as boards write them, the stop when a file cannot be read, the
// caller's line, the caller's clock, and the atomic write-back.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "toolkit/startup/board_text.h"
#include "toolkit/startup/door_state.h"

// ---------------------------------------------------------------------------
// Lines. Boards write LF, CR LF or a mix of both; a lone CR is text.
struct DropLine {
  std::string text;
  std::string end;  // "\r\n", "\n", or "" for a last line without one
};
using DropLines = std::vector<DropLine>;

DropLines SplitDropLines(const std::string& bytes);

// The bytes of a rewritten text file: `owned` as its first lines, then every
// line of `present` after them. Each line ends as the same line of `present`
// did; a line that had none there ends with the line end the file used most
// (CR LF when it used none). A file whose last line had no line end still
// ends without one.
std::string JoinDropLines(const DropLines& present, const std::vector<std::string>& owned);

// A line's value with the blanks (and stray CRs) before and after it removed.
std::string TrimBlanks(const std::string& text);

// ---------------------------------------------------------------------------
// Numbers: the decimal number at the start of a text (blanks before it
// skipped; sign, fraction and exponent as BASIC reads them), 0 when there is
// none. It must fit the field it is read into.
enum class NumberField {
  Int16,    // whole number -32768..32767 (rounded to it)
  Int32,    // whole number of 32 bits
  Single,   // single precision
  Double,   // double precision
  Minutes,  // minutes of a caller's time: their seconds must fit 32 bits
};
bool ReadNumberField(const std::string& text, NumberField field, double& value);

// What the readers throw, inside their loading steps, for a file they cannot
// read: the reason, naming the line or offset.
struct DropFileUnreadable {
  std::string why;
};

// Line n (1-based) of a file that must have it; the reason names the first
// line missing.
const std::string& NeedLine(const DropLines& lines, int n);
// Line n as a number for the field; the reason names the line and its text.
double LineNumber(const DropLines& lines, int n, NumberField field);
// The text of line n as a number for the field, or the same reason.
double TextNumber(const std::string& text, int n, NumberField field);

// A fixed-width field for a write-back: its full width, or the board's own
// longer text when the field holds that text cut to its width, so that no
// text a board wrote is cut short by the door's rewrite. A board's UTF-8
// text, shown in code page 437, goes back in the board's own bytes.
template <std::size_t N>
std::string FieldBack(const FixedText<N>& field, const std::string& asRead) {
  const std::string shown = BoardText(asRead);
  if (shown != asRead && field.str() == FixedText<N>(shown).str()) return asRead;
  if (asRead.size() > N && field.str() == asRead.substr(0, N)) return asRead;
  return field.str();
}

// The value of a single character as a digit, 0 for any other character.
inline int DigitValue(char c) { return c >= '0' && c <= '9' ? c - '0' : 0; }

// ---------------------------------------------------------------------------
// Files. The path as the configuration names it, trailing blanks dropped as
// DOS drops them. A drop file is a regular file of at most kMaxDropFileBytes.
constexpr std::size_t kMaxDropFileBytes = 1 << 20;
std::string DropFileName(const std::string& path);
bool ReadDropFileBytes(const std::string& path, std::string& bytes, std::string& why);

// A regular file of at most maxBytes, read without waiting: a FIFO, a device
// or a directory in its place is refused at once ("it is not a plain file",
// "it is a directory"), and so is a larger file ("it is larger than " + what
// + " can be"). The configuration file is read so too.
bool ReadPlainFile(const std::string& path, std::size_t maxBytes, const std::string& what,
                   std::string& bytes, std::string& why);

// Replaces the file atomically: the new bytes go to a file beside it, created
// by mkstemp (a name nobody can guess, opened with O_EXCL, so nothing planted
// there is ever opened), flushed to the disk, given the old file's
// permissions and (where the door's rights allow) its owner and group, then
// renamed over it, and the directory is flushed. Only a regular file is
// replaced. A symbolic link is followed: its target is replaced. On failure
// the old file is left as it was and why says what went wrong. Temporaries of
// ours that a killed write-back left there, a minute old or more, are removed.
bool ReplaceFileAtomically(const std::string& path, const std::string& bytes, std::string& why);

// Tests: runs once the new file is written and flushed, just before the
// rename (a test ends the process there).
void SetBeforeReplaceHook(void (*hook)());

// ---------------------------------------------------------------------------
// Start-up steps every reader shares.

// dataBits = 8, sysopName from the configuration, and the missing-file stop.
void BeginDropFileRead();

// A reader that cannot read the file stops start-up with one light-red line
// naming the file and the reason. When the name, in another case, is that of
// another kind of drop file (door.sys), the line says which word to give.
[[noreturn]] void StopUnreadableDropFile(const std::string& formatName, const std::string& why);

// BeginDropFileRead, then the file read and loaded by `load`, or the stop
// line for `formatName` when either fails.
using DropFileLoader = bool (*)(const std::string& bytes, std::string& why);
void LoadDropFileOrStop(const std::string& formatName, DropFileLoader load);

// Whether a UART is wired to COM n: the BIOS data area word of the port is
// set only for a UART that is there.
bool LineWired(int comPort);

// The caller's name split as DOOR.SYS, CALLINFO.BBS and DOOR32.SYS boards
// expect it back: JOHN SMITH gives "JOHN " and " SMITH" (the first name keeps
// the blank after it, the last name begins with it); one word is both.
void SplitCallerNameKeepingBlank();

// A file that marks the call local (port 0, a local speed) while a line is
// wired to the COM port it names (COM1 when it names none) has the caller on
// that line, as boards that start native doors on standard input and output
// or a socket do: the caller is served there at 38400 (or the LOCKED: speed).
// With no line wired a local mark is a local call: baudRate 1, comPort 0.
// Returns true when the caller is served on a wired line.
bool SettleLocalMark(int namedPort);

// What every reader does once the file is loaded: a local mark settled (see
// SettleLocalMark), the caller's port opened unless the call is local, and
// the caller's clock started. Returns SettleLocalMark's answer.
bool OpenCallerLine(int namedPort, const std::string& irqWord, const std::string& addrWord);

// The caller's clock from minutesAllowed: logoffMinute, timeLeft, logonTime.
void StartCallerClock();

// Minutes left for a write-back: none below zero once time is up.
int MinutesLeftForWriteBack();

// ---------------------------------------------------------------------------
// Write-back. Reads the present file and replaces it with what compose makes
// of it; a failure is one light-red line on the local screen, kept for
// standard error at the program's end, and the door goes on to end as usual.
// Only the file the start read is written back: a name that has become a
// symbolic link or leads elsewhere, anything but a regular file, or a file
// that now belongs to another user is left as it is, with that line.
using ComposeWriteBack = bool (*)(const std::string& present, std::string& out, std::string& why);
void WriteDropFileBack(ComposeWriteBack compose);

// The write-back failure line of this run, empty when there was none.
const std::string& DropFileWriteBackFailure();
