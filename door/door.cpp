// The request door's main program: start-up, the door's own texts for the
// toolkit, and the main menu.
#include "door/door.h"

#include "toolkit/startup/close_door.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/node_activity.h"
#include "toolkit/startup/start_door.h"
#include "toolkit/terminal/file_display.h"
#include "toolkit/terminal/line_editor.h"
#include "toolkit/terminal/output.h"

namespace {

// Changes ASCII letters only: 'q' (113) becomes 'Q' (81), while digits and bytes above 127 stay as
// they are.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

void ShowMenu() {
  static const char* const kTop[] = {
      "",
      "@X02Quillpost v1.2 by the Quillpost developers",
      "@X0AFile requests for your sysop, with a tune or two on the side",
      "@X02Questions and ideas: leave a request, the sysop passes them on",
  };
  for (const char* line : kTop) PrintLine(line, 1);
  PrintLine("@X0ASysop:@X0C " + door.sysopName, 1);
  PrintLine("@X02BBS Name:@X0C " + door.boardName, 1);
  static const char* const kCommands[] = {
      "",
      "@X09[A]nsi Music",
      "@X01[V]iew Requests",
      "@X09[M]ake Requests",
      "@X01[P]age SysOp",
      "@X09[Q]uit Outa Here",
      "",
  };
  for (const char* line : kCommands) PrintLine(line, 1);
}

}  // namespace

// StartDoor comes first because the closing message below copies the caller's first name at once;
// a name set later would not appear in it.
void DoorMain() {
  StartDoor();
  door.programName = "Quillpost";
  door.programVersion = "1.3";
  ClearScreen();
  // StartDoor has closed the configuration file already.
  door.closingMessage1 = "@X0DThank you for using @X0BQuillpost@X0D!";
  door.closingMessage2 = "@X0DTalk to you later @X0B" + door.callerFirstName + "@X0D!";
  MainMenuLoop();
}

// The loop has no exit of its own: leaving depends on CloseDoor ending the visit, and if that
// returned, the menu would be drawn again.
void MainMenuLoop() {
  for (;;) {
    // Set again on every pass, since RequestEntry changes the activity and returns without
    // restoring it.
    SetNodeActivity(kActivityMenu);
    door.notFoundMessage = "No Requests Available...";
    ShowMenu();
    InputLine("Command (A,V,M,P,Q): ", 0, 3, 1);
    PrintLine("", 1);
    // The whole answer is compared, so "v" works, but an empty line or "VV" falls through to the
    // wrong-button message.
    std::string command = Upper(door.inputText);
    if (command == "V") {
      DisplayFile("request.txt", 0, 1, 1);
    } else if (command == "A") {
      MusicMenu();
    } else if (command == "M") {
      RequestEntry();
    } else if (command == "P") {
      PrintLine("", 1);
      // Two ornaments (infinity, rule, infinity) around the title.
      door.pagePrompt =
          "@X0A\xEC\xC4\xEC@X0CPAGING THE MIGHTY KING@X0A\xEC\xC4\xEC";
      // PageSysop takes no arguments: it reads the prompt and these tones from door, so they must
      // be set before the call. Each of its up to 30 cycles plays 200, 300, then 800.
      door.pageTone1 = 200;
      door.pageTone2 = 300;
      door.pageTone3 = 800;
      PageSysop();
      PrintLine("", 1);
    } else if (command == "Q") {
      PrintLine("", 1);
      PrintLine("", 1);
      CloseDoor();
    } else {
      PrintLine("", 1);
      PrintLine("", 1);
      PrintLine("@X0EWrong button my friend!", 1);
    }
  }
}
