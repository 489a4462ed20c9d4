// Macros: a word between two "@" signs stands for a detail of the caller, the
// board or the clock, or for an action at that point of the output.
#include "toolkit/terminal/macros.h"

#include <cmath>

#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/file_display.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/time_status.h"

namespace {

// SpecialFunction takes no parameters, so the request and its answer travel through door fields.
// It looks at the first four letters of the command, and PRES sets no result, so what comes back
// then is left over from an earlier call.
std::string Special(const char* command, const std::string& argument) {
  door.specialCommand = command;
  door.specialArgument = argument;
  SpecialFunction();
  return door.specialResult;
}

}  // namespace

// OutputText writes the text before the token first, so an action happens at its place in the
// output, and it sends the value as it is, so an "@" inside a value starts no further macro.
std::string ExpandMacro(const std::string& token) {
  // NumberText puts a blank where a minus sign would go: 5 gives " 5".
  if (token == "@BYTESLEFT@") return NumberText(door.bytesLeft);
  if (token == "@BYTELIMIT@") return NumberText(door.byteLimit);
  if (token == "@CITY@") return door.city;
  if (token == "@DATAPHONE@") return door.dataPhone;
  if (token == "@DLBYTES@") return NumberText(door.downloadBytes);
  if (token == "@DLFILES@") return NumberText(static_cast<int>(door.downloads));
  if (token == "@EXPDATE@") return door.expirationDate;
  // MARY ANN becomes Mary Ann here, while @FIRSTU@ gives the stored spelling.
  if (token == "@FIRST@") return Special("NAME", door.callerFirstName);
  if (token == "@FIRSTU@") return door.callerFirstName;
  if (token == "@HOMEPHONE@") return door.homePhone;
  // Part kilobytes are dropped: 2047 bytes give " 1".
  if (token == "@KBLEFT@") return NumberText(std::floor(door.bytesLeft / 1024));
  if (token == "@LASTDATEON@") return door.lastDateOn;
  if (token == "@LASTTIMEON@") return door.lastTimeOn;
  if (token == "@MINLEFT@" || token == "@TIMELEFT@") return NumberText(MinutesLeft());
  if (token == "@NUMTIMESON@") return NumberText(static_cast<int>(door.timesOn));
  if (token == "@SECURITY@") return NumberText(static_cast<int>(door.securityLevel));
  if (token == "@UPBYTES@") return NumberText(door.uploadBytes);
  if (token == "@UPFILES@") return NumberText(static_cast<int>(door.uploads));
  if (token == "@USER@") return door.callerName;
  if (token == "@BOARDNAME@") return door.boardName;
  if (token == "@NODE@") return NumberText(door.nodeNumber);
  if (token == "@SYSDATE@") return DateText();
  if (token == "@SYSTIME@") return TimeOfDayText().substr(0, 5);
  if (token == "@BEEP@") {
    Beep();
  } else if (token == "@CLS@") {
    ClearScreen();
  } else if (token == "@MORE@") {
    // The prompt overwrites door.inputText with Y, N or C, so a caller that still needs its input
    // must save it first.
    Special("MORE", door.specialArgument);
  } else if (token == "@WAIT@") {
    Special("PRES", door.specialArgument);
  }
  return {};
}
