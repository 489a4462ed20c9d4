// The main menu: every command, and answers that are no command.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "door/door.h"
#include "tests/support/door_fixture.h"
#include "toolkit/startup/door_state.h"

namespace {

// Each test types its whole script in advance and then checks the transcript. The script must end
// with a quit that reaches the main menu, since Run expects the loop to end the program.
class Menu : public DoorFixture {
 protected:
  // Runs the menu until the caller quits; what the caller saw, as plain text.
  std::string Run(const std::string& keys) {
    // The caller has no graphics, so the transcript holds no colour sequences and can be matched
    // as plain text.
    Remote(false);
    FakeComType(keys);
    EXPECT_TRUE(EndsProgram([] { MainMenuLoop(); }));
    return FakeCom().sent;
  }
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const char* const kMenuTail =
    "\r\n"
    "[A]nsi Music\r\n"
    "[V]iew Requests\r\n"
    "[M]ake Requests\r\n"
    "[P]age SysOp\r\n"
    "[Q]uit Outa Here\r\n"
    "\r\n"
    "Command (A,V,M,P,Q): ";

TEST_F(Menu, ShowsTheMenuAndQuits) {
  std::string seen = Run("q\r");
  EXPECT_EQ(seen.substr(0, 2), "\r\n") << "the menu starts with an empty line";
  EXPECT_NE(seen.find("\r\nQuillpost v1.2"), std::string::npos);
  EXPECT_NE(seen.find("Sysop: Sam Sysop\r\nBBS Name: The Quill Board\r\n"), std::string::npos);
  EXPECT_NE(seen.find(kMenuTail), std::string::npos);
  // Nine characters: the q and four line ends of two each.
  EXPECT_EQ(seen.substr(seen.find(kMenuTail) + std::string(kMenuTail).size(), 9),
            "q\r\n\r\n\r\n\r\n")
      << "echo and line end, the empty line after the command, then two more before closing";
  EXPECT_EQ(door.notFoundMessage, "No Requests Available...");
}

TEST_F(Menu, WrongButtons) {
  // ENTER alone, a blank before the letter, a doubled letter, a letter that is no command.
  std::string seen = Run("\r q\rqq\rx\rQ\r");
  EXPECT_EQ(Count(seen, "\r\n\r\n\r\nWrong button my friend!\r\n"), 4);
  // Four wrong answers and the final Q make five prompts, each with the menu above it.
  EXPECT_EQ(Count(seen, kMenuTail), 5);
}

TEST_F(Menu, CommandLettersInEitherCase) {
  // Some keys answer inner prompts: x ends the pause after a view, q or Q leaves the music menu,
  // and the lone ENTER after m gives no filename. That leaves nine commands for the main menu, v V
  // A a P p m M Q, hence nine menus.
  std::string seen = Run("v\rxV\rxA\rq\ra\rQ\rP\rp\rm\r\rM\r\rQ\r");
  EXPECT_EQ(Count(seen, "No Requests Available..."), 2) << "view, with the bell, then a pause";
  EXPECT_EQ(Count(seen, "Filename/Description (1): "), 2);
  EXPECT_EQ(Count(seen, "Wrong button"), 0);
  EXPECT_EQ(Count(seen, kMenuTail), 9);
  EXPECT_EQ(Count(seen, "Welcome To AnsiMusic Menu!"), 2);
  EXPECT_NE(seen.find("P\r\n\r\n\r\nSorry, the sysop isn't around right now!\r\n\r\n\r\n"),
            std::string::npos)
      << "the page (bell off) has an empty line before and after it";
}

TEST_F(Menu, ViewShowsTheRequests) {
  {
    // Leaving the inner block closes the file, so its text is on disk before the menu reads it.
    std::ofstream out("request.txt", std::ios::binary);
    out << "\r\n@X01first\r\n";
  }
  std::string seen = Run("v\rxq\r");
  EXPECT_NE(seen.find("v\r\n\r\n\r\nfirst\r\n"), std::string::npos);
  EXPECT_NE(seen.find("Press [ANY KEY] to continue:"), std::string::npos);
}

}  // namespace
