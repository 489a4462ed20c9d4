// The one door state record shared by every routine of the door and toolkit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A text field of exactly N characters: a longer value is cut to N, a shorter
// one padded on the right with blanks, on every assignment.
template <std::size_t N>
class FixedText {
 public:
  FixedText() : text_(N, ' ') {}
  FixedText(const std::string& value) { *this = value; }  // NOLINT: assigned like a string
  FixedText(const char* value) { *this = value; }         // NOLINT
  // Copies only: a moved-from field would otherwise be left shorter than N.
  FixedText(const FixedText&) = default;
  FixedText& operator=(const FixedText&) = default;
  FixedText& operator=(const std::string& value) {
    text_ = value.substr(0, N);
    text_.resize(N, ' ');
    return *this;
  }
  FixedText& operator=(const char* value) { return *this = std::string(value); }
  operator const std::string&() const { return text_; }  // NOLINT
  const std::string& str() const { return text_; }
  static constexpr std::size_t width = N;

  friend bool operator==(const FixedText& a, const std::string& b) { return a.text_ == b; }
  friend bool operator==(const FixedText& a, const char* b) { return a.text_ == b; }
  friend std::string operator+(const std::string& a, const FixedText& b) { return a + b.text_; }
  friend std::string operator+(const FixedText& a, const std::string& b) { return a.text_ + b; }
  friend std::string operator+(const char* a, const FixedText& b) { return a + b.text_; }
  friend std::string operator+(const FixedText& a, const char* b) { return a.text_ + b; }

 private:
  std::string text_;
};

// How ANSI music frames reach the caller's client (QUILLPOST_MUSIC): as
// ESC "[" frames; the same after ESC "[=2M" once a visit, which tells clients
// that take ESC "[M" for Delete Line to play it; or as ESC "[|" frames, which
// such clients always play.
enum class MusicFraming { Ansi, Enable, Bar };

// How a visit ended, for the summary line the program writes at its end.
// HangupRequest: the host asked for the end (the board's hang-up signal, the
// sysop's terminal gone).
enum class VisitEnd { None, Quit, Carrier, HangupRequest, TimeUp, Inactivity, HangUpKey };

struct DoorState {
  // Configuration and start-up
  std::string dropFilePath;
  std::string boardName;
  std::string sysopFirstName;
  std::string sysopLastName;
  std::string sysopName;
  std::string dropFileType;
  float networkMode = 0;
  int32_t lockedBaud = 0;
  int16_t videoSegment = 0;  // B000h or B800h, held as the signed 16-bit word; read it as uint16_t

  // The caller
  std::string callerName;
  std::string callerFirstName;
  std::string callerLastName;
  FixedText<24> city;
  FixedText<12> callerPassword;
  FixedText<13> dataPhone;
  FixedText<13> homePhone;
  FixedText<20> lastDateOn;
  FixedText<5> lastTimeOn;
  FixedText<1> expertMode;
  FixedText<5> defaultProtocol;
  FixedText<10> callinfoLine21;
  int32_t securityLevel = 0;
  int16_t timesOn = 0;
  int16_t pageLength = 0;
  int16_t uploads = 0;
  int16_t downloads = 0;
  double bytesLeft = 0;
  int16_t callinfoLine9 = 0;
  FixedText<20> expirationDate;
  FixedText<50> conferencesJoined;
  double downloadBytes = 0;
  double uploadBytes = 0;
  FixedText<5> startTimeText;
  int16_t conferenceNumber = 0;
  int32_t memorizedMessage = 0;
  int16_t callinfoLine13 = 0;
  double callinfoLine14 = 0;
  int16_t callinfoLine24 = 0;
  double byteLimit = 0;
  FixedText<10> expiryDate;
  float userRecordNumber = 0;

  // Board and sysop flags (-1 on, 0 off)
  float nodeNumber = 0;
  float displayOn = 0;
  float printerOn = 0;
  float pageBell = 0;
  float callerAlarm = 0;
  float sysopNext = 0;
  float exitAfterCall = 0;
  // The node number as the board's drop file gives it (DOOR.SYS and
  // DOOR32.SYS fields, PCBOARD.SYS's node byte, the n of DORINFOn.DEF); 0
  // when it gives none. nodeNumber is what the door shows, which some
  // start-ups set to 1 whatever the file says; this one names the node's
  // control socket.
  int16_t boardNode = 0;

  // Time
  float minutesAllowed = 0;
  float logoffMinute = 0;
  float timeLeft = 0;
  std::string logonTime;
  float minutesCredited = 0;
  float lastTimeWarning = 0;
  // The end of the caller's time as an absolute minute (days since 1 January
  // 1980 times 1440, plus the minute of the day); 0 = not set. logoffEndMinute
  // is the logoffMinute it belongs to: when the two disagree, logoffMinute was
  // moved directly and the end is taken afresh from it (time_status.h).
  double logoffEnd = 0;
  float logoffEndMinute = 0;
  float inactivityTimeout = 0;
  std::string timeCheckGuard;

  // Serial line
  int32_t baudRate = 0;
  float comPort = 0;
  std::string comPortName;
  float dataBits = 0;

  // Terminal, output and input
  float ansiGraphics = 0;
  float currentForeground = 0;
  float currentBackground = 0;
  float localEchoOff = 0;
  float lineCount = 0;
  float inputColor = 0;
  int16_t activeWindow = 0;
  std::string inputText;
  std::string allowedChars;
  float skipInputNewline = 0;
  std::string specialCommand;
  std::string specialArgument;
  std::string specialResult;
  // 1 while the caller's terminal may still show blink or reverse video that a
  // plain bright colour sequence (ESC [1;...m) would not switch off.
  int16_t callerAttributesOn = 0;
  // 1 when the last byte taken from the caller was CR: an LF or NUL right
  // after it is the rest of the same ENTER (CR LF, telnet's CR NUL) and is
  // dropped by the routine that takes the caller's bytes.
  int16_t callerSentCr = 0;
  MusicFraming musicFraming = MusicFraming::Ansi;
  int16_t musicModeSent = 0;  // 1 once ESC "[=2M" went to the caller this visit
  // Whether the sysop's local screen and keys are there (the host says; a PC
  // always has them). A local call with no console and no line reaches nobody.
  bool consolePresent = true;
  // 1 once CloseDoor has begun: a later call finishes that close instead of
  // starting another, and a hang-up request no longer reads as a lost carrier.
  int16_t doorClosing = 0;

  // 1 once the close has written the drop file back: a close that starts
  // again (the carrier lost during the goodbye) does not write it twice.
  int16_t dropFileWrittenBack = 0;

  // The visit: when start-up handed the caller to the door and when and how
  // it ended (absolute seconds since 1 January 1980 of the machine's clock).
  double visitStartSecond = 0;
  double visitEndSecond = 0;
  VisitEnd visitEnd = VisitEnd::None;

  // Texts the main module hands to the toolkit
  std::string programName;
  std::string programVersion;
  std::string closingMessage1;
  std::string closingMessage2;
  std::string notFoundMessage;
  std::string sysopAwayMessage;
  std::string pagePrompt;
  float pageTone1 = 0, pageTone2 = 0, pageTone3 = 0;

  // The request being entered: its lines so far, appended to request.txt as
  // one record when the entry ends, or by an exit routine when the visit
  // ends first; empty between entries. requestSaveRegistered is 1 once that
  // exit routine is on the program's list.
  std::vector<std::string> requestLines;
  int16_t requestSaveRegistered = 0;
};

// The single instance, in global storage.
extern DoorState door;

// Back to the state at program start: every field 0 or empty (tests).
void ResetDoorState();
