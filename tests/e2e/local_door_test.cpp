// The real binary on a real terminal (tmux): a local visit from the login to
// the goodbye, the sysop's status rows and keys, the time limit on a fast
// clock across midnight, and every start-up failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/door_process.h"
#include "tests/support/tmux_session.h"
#include "tests/support/command.h"

namespace {

using namespace std::chrono_literals;

// Terminal colour numbers (ANSI order, bright + 8) of the PC colours.
int Term(int pc) {
  // PC colours number blue 1 and red 4, ANSI has them the other way round, so the low three bits
  // go through the table and the bright bit is carried over. Term(12), light red, is kAnsi[4] + 8
  // = 9; Term(14), yellow, is kAnsi[6] + 8 = 11; Term(7) stays 7.
  static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return kAnsi[pc & 7] + (pc & 8);
}

// googletest builds a new fixture for each test, so no test sees the files or the terminal of
// another. The helpers read the screen as tmux holds it, counting rows and columns from 1 as the
// door's own layout does.
class LocalDoor : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, and the test body then does not run. Without tmux no
  // configuration file is copied either.
  void SetUp() override {
    if (!TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
    std::filesystem::copy_file(std::string(QUILLPOST_SOURCE_DIR) + "/examples/door.cfg",
                               dir + "/door.cfg");
  }

  // Starts the door with this command tail on the terminal as its console.
  void Start(const std::string& tail, std::map<std::string, std::string> env = {}) {
    // emplace leaves an entry that is already there, so a test may pass its own QUILLPOST_CONSOLE
    // and keep it.
    env.emplace("QUILLPOST_CONSOLE", "tty");
    ASSERT_TRUE(tmux.Start(ShellQuote(QUILLPOST_BINARY) + " " + tail, dir, env));
  }

  // Waits for each prompt before typing the answer, so no key is sent ahead of its question. A
  // failed ASSERT leaves just this helper; the calling test goes on and fails at its own next
  // check.
  void LogIn(const std::string& name = "john q public", const std::string& graphics = "y") {
    ASSERT_TRUE(tmux.WaitForText("Please enter your full complete name?")) << tmux.Screen();
    tmux.Type(name);
    tmux.SendKeys("Enter");
    ASSERT_TRUE(tmux.WaitForText("Do you want ANSI graphics (Y/N)?")) << tmux.Screen();
    tmux.Type(graphics);
    tmux.SendKeys("Enter");
    ASSERT_TRUE(tmux.WaitForText("Command (A,V,M,P,Q):")) << tmux.Screen();
  }

  // Row r (1-based) of the screen, from column c (1-based).
  std::string RowFrom(int r, int c, std::size_t n) {
    // Joins cell texts until n bytes are gathered. The result is shorter than n where the row ends
    // first, and empty when the screen has no row r. Both r and c must be at least 1, since 1 is
    // taken off for the index.
    std::vector<std::vector<ScreenCell>> cells = tmux.Cells();
    std::string text;
    if (r > static_cast<int>(cells.size())) return text;
    const auto& row = cells[r - 1];
    for (std::size_t i = c - 1; i < row.size() && text.size() < n; ++i) text += row[i].text;
    return text;
  }
  // Polls every 40 ms for up to 10 seconds, because the door redraws its rows some time after a
  // key arrives. The length of text sets how many columns are compared, so a trailing blank in it
  // is checked too.
  bool WaitForRowText(int r, int c, const std::string& text) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (RowFrom(r, c, text.size()) == text) return true;
      std::this_thread::sleep_for(40ms);
    }
    return false;
  }
  // A position off the screen gives a default cell instead of an index past the end, so the
  // caller's expectation decides what that means.
  ScreenCell Cell(int r, int c) {
    std::vector<std::vector<ScreenCell>> cells = tmux.Cells();
    if (r > static_cast<int>(cells.size()) || c > static_cast<int>(cells[r - 1].size())) return {};
    return cells[r - 1][c - 1];
  }
  // Takes one snapshot without waiting: call it after WaitForRowText has shown that the row is
  // drawn.
  void ExpectColour(int r, int c, int fg, int bg, const char* what) {
    ScreenCell cell = Cell(r, c);
    EXPECT_EQ(cell.fg, Term(fg)) << what;
    EXPECT_EQ(cell.bg, Term(bg)) << what;
  }

  // The order of these members matters: dir is initialised from scratch.path, so scratch must come
  // first. Destruction runs backwards, so the session goes before the directory it was started in.
  TempDir scratch{"e2e"};
  std::string dir = scratch.path;
  TmuxSession tmux;
};

TEST_F(LocalDoor, VisitFromLoginToGoodbye) {
  Start("door.cfg LOCAL");
  LogIn();
  tmux.Type("m");
  tmux.SendKeys("Enter");
  ASSERT_TRUE(tmux.WaitForText("Filename/Description (1):")) << tmux.Screen();
  tmux.Type("QUILL.ZIP");
  tmux.SendKeys("Enter");
  ASSERT_TRUE(tmux.WaitForText("Description (2):"));
  tmux.Type("the source");
  tmux.SendKeys("Enter");
  ASSERT_TRUE(tmux.WaitForText("Description (3):"));
  // An empty third description line ends the description and brings up the name question.
  tmux.SendKeys("Enter");
  ASSERT_TRUE(tmux.WaitForText("Your name/alias"));
  // Enter alone keeps the caller's login name, which the stored request and the later display both
  // show.
  tmux.SendKeys("Enter");
  // The menu prompt from the login may still be on the screen, so a search for its text alone
  // could match at once. Comparing positions asks for a prompt below the name question.
  ASSERT_TRUE(tmux.WaitFor([](const std::string& s) {
    return s.rfind("Command (A,V,M,P,Q):") > s.find("Your name/alias");
  })) << tmux.Screen();

  // Read while the door is still running, once the menu is back. The name was typed in lower case
  // and is expected in capitals.
  std::ifstream file(dir + "/request.txt");
  std::stringstream stored;
  stored << file.rdbuf();
  EXPECT_NE(stored.str().find("QUILL.ZIP"), std::string::npos) << stored.str();
  EXPECT_NE(stored.str().find("JOHN Q PUBLIC"), std::string::npos) << stored.str();

  tmux.Type("v");
  tmux.SendKeys("Enter");
  ASSERT_TRUE(tmux.WaitForText("Requested by: JOHN Q PUBLIC")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitForText("the source"));
  // The display may pause for a key at its end before the menu comes back.
  tmux.WaitFor([](const std::string& s) { return s.find("Press") != std::string::npos; }, 2s);
  // Sent whether or not the pause was seen, as the result of the wait above is not used. The check
  // that follows looks for the last menu prompt below the displayed request, so an older prompt
  // does not count.
  tmux.SendKeys("Enter");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& s) {
    return s.rfind("Command (A,V,M,P,Q):") > s.rfind("the source");
  })) << tmux.Screen();

  tmux.Type("q");
  tmux.SendKeys("Enter");
  ASSERT_TRUE(tmux.WaitForEnd()) << tmux.Screen();
  EXPECT_EQ(tmux.ExitStatus(), 0);
  std::string screen = tmux.Screen();
  EXPECT_NE(screen.find("Thank you for using Quillpost!"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Talk to you later JOHN!"), std::string::npos) << screen;
  // The summary on stderr, after the screen is put back; the terminal wraps it.
  std::string unwrapped = screen;
  // Joining the rows lets a phrase that the terminal split over two rows be found in one piece.
  std::erase(unwrapped, '\n');
  EXPECT_NE(unwrapped.find("quillpost: visit ended: JOHN Q PUBLIC on node 1, quit, "), std::string::npos)
      << screen;
  EXPECT_NE(unwrapped.find(" used, local, no drop file"), std::string::npos) << screen;
}

TEST_F(LocalDoor, StatusRowsTextsPositionsAndColours) {
  Start("door.cfg LOCAL");
  LogIn();
  // This wait stands for the whole status display; the checks after it read the screen once each,
  // without polling.
  ASSERT_TRUE(WaitForRowText(24, 3, " (Local) JOHN Q PUBLIC")) << tmux.Screen();
  EXPECT_EQ(RowFrom(24, 1, 2), "  ");
  EXPECT_EQ(RowFrom(24, 40, 4), "(BA)");
  EXPECT_EQ(RowFrom(24, 46, 4), "(GR)");
  EXPECT_EQ(RowFrom(24, 62, 15), "Timeleft :  500");
  EXPECT_EQ(RowFrom(25, 1, 12), " Harbex 4.0B");
  // The field is 48 columns from column 13. The name has 13 characters, which leaves 35 blanks: 17
  // before it and 18 after, so it starts at column 30, where its colour is checked below.
  EXPECT_EQ(RowFrom(25, 13, 30), std::string(17, ' ') + "Quillpost 1.3") << "centred in 48";
  // The logon time fills columns 68 to 72 and depends on the real clock, so its length and colon
  // are checked, not its digits. Column 73 is blank until a sysop flag goes there, and the time of
  // day starts at 74, with its colon at 76.
  std::string logon = RowFrom(25, 68, 5);
  EXPECT_EQ(logon.size(), 5u);
  EXPECT_EQ(logon[2], ':');
  EXPECT_EQ(RowFrom(25, 73, 1), " ");
  EXPECT_EQ(RowFrom(25, 76, 1), ":") << "the time of day after the logon time";
  ExpectColour(24, 1, 0, 7, "row 24 black on light grey");
  ExpectColour(24, 62, 0, 7, "Timeleft black on light grey");
  ExpectColour(25, 2, 1, 7, "toolkit name blue on light grey");
  ExpectColour(25, 30, 0, 7, "door name black on light grey");
  ExpectColour(25, 74, 0, 7, "time of day black on light grey");
}

TEST_F(LocalDoor, NoGraphicsShowsNgr) {
  // The word is in lower case here and capitals in the other tests: both start a local visit.
  Start("door.cfg local");
  LogIn("ann", "n");
  ASSERT_TRUE(WaitForRowText(24, 3, " (Local) ANN")) << tmux.Screen();
  EXPECT_EQ(RowFrom(24, 46, 5), "(NGR)");
}

TEST_F(LocalDoor, SysopTogglesShowOnTheStatusRowsAndF8HangsUp) {
  Start("door.cfg LOCAL");
  LogIn();
  ASSERT_TRUE(WaitForRowText(24, 40, "(BA)")) << tmux.Screen();
  // The keys build on each other: F3 adds the P to (BA), F4 takes the B out of (PBA), and F7 takes
  // the A out of (PA). Another order would show other texts in between.
  tmux.SendKeys("F3");
  EXPECT_TRUE(WaitForRowText(24, 40, "(PBA)")) << tmux.Screen();
  tmux.SendKeys("F4");
  EXPECT_TRUE(WaitForRowText(24, 40, "(PA)")) << tmux.Screen();
  tmux.SendKeys("F7");
  // The fourth character is a blank on purpose: it shows that the closing bracket of the longer
  // (PA) was wiped.
  EXPECT_TRUE(WaitForRowText(24, 40, "(P) ")) << tmux.Screen();
  // M-x is tmux's name for Alt-X. The flag goes into column 73, between the logon time and the
  // time of day.
  tmux.SendKeys("M-x");
  EXPECT_TRUE(WaitForRowText(25, 73, "X")) << tmux.Screen();
  ScreenCell x = Cell(25, 73);
  EXPECT_TRUE(x.blink) << "X blinks";
  EXPECT_EQ(x.fg, Term(7));
  EXPECT_EQ(x.bg, Term(0));
  tmux.SendKeys("M-n");
  EXPECT_TRUE(WaitForRowText(25, 73, "N")) << "Alt-N clears exit after call";
  // The flag column holds one letter: the first Alt-N replaced the X, and this second one switches
  // N off and leaves a blank.
  tmux.SendKeys("M-n");
  EXPECT_TRUE(WaitForRowText(25, 73, " ")) << tmux.Screen();

  // A hang-up by the sysop counts as a normal end, hence exit status 0 along with the message to
  // the caller.
  tmux.SendKeys("F8");
  ASSERT_TRUE(tmux.WaitForEnd()) << tmux.Screen();
  EXPECT_EQ(tmux.ExitStatus(), 0);
  EXPECT_NE(tmux.Screen().find("Sysop requested you return to The Quill Board..."),
            std::string::npos)
      << tmux.Screen();
}

TEST_F(LocalDoor, TimeWarningsAndTimeUpAcrossMidnightOnAFastClock) {
  // 500 minutes from a login just after 15:50 end after midnight; at
  // 600 times real speed that is under a minute. The inactivity limit runs
  // as fast (half a second), so a key goes into the answer all the time.
  Start("door.cfg LOCAL", {{"QUILLPOST_CLOCK", "15:50:00x600"}});
  LogIn();
  // The local speaker's beep with each warning lasts real time, minutes on
  // this clock: with the page bell off the warnings take none.
  tmux.SendKeys("F4");
  // Three times the expected 50 seconds, so a slow machine still gets through while a door that
  // does not end cannot hold the loop for good.
  auto until = std::chrono::steady_clock::now() + 150s;
  bool afterMidnight = false;
  for (int pass = 0; !tmux.Ended() && std::chrono::steady_clock::now() < until; ++pass) {
    // The backspace takes the letter out again, so the answer stays empty however many passes
    // there are.
    tmux.Type("a");
    tmux.SendKeys("BSpace");
    // From midnight to the end is about ten clock minutes, one real second. Reading the clock
    // every fourth pass, at least 120 ms apart, allows several looks in that second without
    // slowing the keys much.
    if (pass % 4 == 0 && RowFrom(25, 74, 3) == "00:") afterMidnight = true;
    std::this_thread::sleep_for(30ms);
  }
  // The loop also stops at its deadline, so this tells a finished visit from one that ran out of
  // time.
  ASSERT_TRUE(tmux.Ended()) << tmux.Screen();
  EXPECT_EQ(tmux.ExitStatus(), 0);
  std::string screen = tmux.Screen();
  // The positions are kept so that the order on the screen can be compared as well: 5 minutes, 3,
  // 1, then time up.
  std::size_t five = screen.find("You have 5 minutes remaining.");
  std::size_t three = screen.find("You have 3 minutes remaining.");
  std::size_t one = screen.find("You have 1 minute remaining.");
  std::size_t up = screen.find("Sorry, but your time is up!");
  EXPECT_NE(five, std::string::npos) << screen;
  EXPECT_NE(three, std::string::npos) << screen;
  EXPECT_NE(one, std::string::npos) << screen;
  ASSERT_NE(up, std::string::npos) << screen;
  EXPECT_LT(five, three);
  EXPECT_LT(three, one);
  EXPECT_LT(one, up);
  // Shows that the visit ended on the time limit and not on the inactivity limit, which runs 600
  // times as fast too.
  EXPECT_EQ(screen.find("keyboard time has expired"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Thank you for using Quillpost!"), std::string::npos) << screen;
  EXPECT_TRUE(afterMidnight) << "the visit went on past midnight";
  std::erase(screen, '\n');
  EXPECT_NE(screen.find(", time up, 500 minutes used, local, no drop file"), std::string::npos)
      << "500 minutes of the clock, as the time left counts them: " << screen;
}

TEST_F(LocalDoor, EveryStartUpFailureWithItsTextAndColour) {
  // short.cfg has two of the four lines needed. board.cfg has all four, but its first names a drop
  // file that is expected to be absent, so the start gets past the configuration and stops there.
  std::ofstream(dir + "/short.cfg") << "/bbs/PCBOARD.SYS\nBoard\n";
  std::ofstream(dir + "/board.cfg") << "/bbs/node1/DOOR.SYS\nBoard\nSam\nSysop\n";
  const std::string usage1 = "Example: DOOR DOORCONF.CFG        (for local or remote use)";
  const std::string usage2 = "         DOOR DOORCONF.CFG LOCAL  (for local mode use)";
  struct Case {
    std::string tail;
    std::string first;
    bool usage;
  };
  // The directory holds door.cfg, so DOORCONF.CFG is missing, and so is Door.cfg where file names
  // are case-sensitive. The messages repeat the name as it was typed.
  const Case cases[] = {
      {"", "No configuration file given!", true},
      {"LOCAL", "Must still include a configuration file for local mode use!", true},
      {"DOORCONF.CFG LOCAL", "Configuration file ( DOORCONF.CFG  ) not found!", false},
      {"Door.cfg LOCAL", "Configuration file ( Door.cfg  ) not found!", false},
      {"short.cfg LOCAL", "Configuration file ( short.cfg  ) has only 2 of its 4 lines!", false},
      // Standard input not a terminal: the sysop's terminal is no caller's line.
      {"board.cfg </dev/null", "Could not find ( /bbs/node1/DOOR.SYS )!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tail [" + c.tail + "]");
    // A session of its own for each case keeps the text of an earlier failure off the screen being
    // searched; the fixture's session is not started here.
    TmuxSession session;
    // Standard input away from the terminal: a run that is not LOCAL would
    // otherwise take the terminal for a board's caller and refuse it as the
    // console.
    ASSERT_TRUE(session.Start(ShellQuote(QUILLPOST_BINARY) + " " + c.tail + " </dev/null", dir,
                              {{"QUILLPOST_CONSOLE", "tty"}}));
    ASSERT_TRUE(session.WaitForEnd());
    EXPECT_EQ(session.ExitStatus(), 1);
    // Cells and rows are two separate reads. They agree because the program has ended and the
    // screen no longer changes.
    std::vector<std::vector<ScreenCell>> cells = session.Cells();
    std::vector<std::string> rows = session.Rows();
    int at = -1;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // rfind with position 0 tries just the start of the row, so the message must begin in the
      // first column. That is also the cell whose colour is checked.
      if (rows[r].rfind(c.first, 0) == 0) at = static_cast<int>(r);
    }
    ASSERT_GE(at, 0) << session.Screen();
    EXPECT_EQ(cells[at][0].fg, Term(12)) << "light red";
    EXPECT_EQ(cells[at][0].bg, Term(0));
    if (c.usage) {
      // Guards the two usage rows below the message before they are indexed.
      ASSERT_LT(at + 2, static_cast<int>(rows.size()));
      EXPECT_EQ(rows[at + 1].substr(0, usage1.size()), usage1);
      EXPECT_EQ(rows[at + 2].substr(0, usage2.size()), usage2);
      EXPECT_EQ(cells[at + 1][0].fg, Term(14)) << "yellow";
    }
  }
}

TEST(CommandLine, HelpAndVersion) {
  std::string binary = QUILLPOST_BINARY;
  // status receives the raw wait status, which is why the checks take it apart with WEXITSTATUS.
  auto run = [](const std::string& command, int& status) { return RunCommand(command, &status); };
  int status = 0;
  EXPECT_EQ(run(ShellQuote(binary) + " --version", status), "Quillpost 1.3\n");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string help = run(ShellQuote(binary) + " --help", status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const char* word : {"LOCAL", "DOORSYS", "LOCKED:", "NETWORK", "QUILLPOST_COM1",
                           "QUILLPOST_CONSOLE", "QUILLPOST_SPEAKER", "QUILLPOST_CLOCK"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
}

// --help and the manual page say the same things: every variable named in
// one is named in the other, and so are the option words.
TEST(CommandLine, HelpAndTheManualPageNameTheSameVariablesAndWords) {
  std::string help = RunCommand(ShellQuote(QUILLPOST_BINARY) + " --help");
  std::ifstream file(std::string(QUILLPOST_SOURCE_DIR) + "/docs/quillpost.1");
  std::stringstream read;
  read << file.rdbuf();
  std::string page = read.str();
  // The escape would split a word for a plain search. Once it is gone, LOCKED\&: reads as LOCKED:
  // and is found.
  for (std::size_t at; (at = page.find("\\&")) != std::string::npos;) page.erase(at, 2);  // roff's zero-width escape
  // Collects the distinct names: QUILLPOST_COM1=stdio gives QUILLPOST_COM1, cut at the equals
  // sign. For a name at the very end of the text, end is npos; substr then takes the rest and the
  // next find ends the loop.
  auto variables = [](const std::string& text) {
    std::set<std::string> names;
    for (std::size_t at = 0; (at = text.find("QUILLPOST_", at)) != std::string::npos;) {
      std::size_t end = text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", at);
      names.insert(text.substr(at, end - at));
      at = end;
    }
    return names;
  };
  std::set<std::string> inHelp = variables(help), inPage = variables(page);
  EXPECT_EQ(inHelp, inPage);
  // Equal sets could both lack a variable, or both be empty, so the expected names are looked up
  // as well.
  for (const char* name : {"QUILLPOST_COM1", "QUILLPOST_COM4", "QUILLPOST_CONSOLE", "QUILLPOST_SPEAKER",
                           "QUILLPOST_MUSIC", "QUILLPOST_TRACE", "QUILLPOST_CLOCK"}) {
    EXPECT_TRUE(inHelp.count(name)) << name;
  }
  for (const char* word : {"LOCAL", "PCB121", "PCB122", "DOORSYS", "RBBS", "WILDCAT", "DOOR32", "IRQ=", "ADDR=&H", "PS2",
                           "LOCKED:", "NETWORK", "stdio", "fd:", "tcp:", "listen:", ",telnet", ",raw", ",utf8",
                           "ansi", "enable", "bar", "uart", "guest", "console", "HH:MM:SS", "wav:", "audio",
                           "F3", "F4", "F5", "F7", "F8", "F10", "ESC", "Alt-X", "Alt-N"}) {
    EXPECT_NE(help.find(word), std::string::npos) << "--help lacks " << word;
    EXPECT_NE(page.find(word), std::string::npos) << "the manual page lacks " << word;
  }
}

TEST(CommandLine, HostSetUpFailuresStopWithOneLine) {
  std::string binary = QUILLPOST_BINARY;
  struct Case {
    std::string env;
    std::string says;
  };
  const Case cases[] = {
      {"QUILLPOST_COM1=serial", "QUILLPOST_COM1=serial: not stdio, fd:N, tcp:HOST:PORT"},
      {"QUILLPOST_COM2=stdio,ansi", "QUILLPOST_COM2=stdio,ansi: unknown option"},
      {"QUILLPOST_SPEAKER=beep", "QUILLPOST_SPEAKER=beep: not none, bell, wav:PATH or audio"},
      {"QUILLPOST_SPEAKER=wav:/no/such/directory/door.wav",
       "QUILLPOST_SPEAKER=wav:/no/such/directory/door.wav: cannot create the file"},
      {"QUILLPOST_CLOCK=25:99", "QUILLPOST_CLOCK"},
      {"QUILLPOST_MUSIC=loud", "QUILLPOST_MUSIC=loud: must be ansi, enable or bar"},
      {"QUILLPOST_TRACE=uart,disk", "QUILLPOST_TRACE=uart,disk: \"disk\" is not one of uart, pic"},
      {"QUILLPOST_CONSOLE=sometimes", "QUILLPOST_CONSOLE=sometimes: must be auto, none, tty or a terminal path"},
      {"", "a LOCAL run needs the sysop's console to log in at, and there is none"},
  };
  for (const Case& c : cases) {
    // env takes its assignments in order, so the QUILLPOST_CONSOLE=sometimes case overrides the
    // none before it. The empty case keeps none, and that is what leaves the LOCAL run without a
    // console. Standard error is pointed at the captured output before standard output is dropped;
    // the other way round both would be lost.
    std::string command = "env QUILLPOST_CONSOLE=none " + c.env + " " + ShellQuote(binary) +
                          " door.cfg LOCAL 2>&1 >/dev/null </dev/null";
    int status = 0;
    std::string out = RunCommand(command, &status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.env;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.env << ": " << out;
    // Exactly one newline: a second message, or a usage text after the first, would fail here.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line: " << out;
  }
}


TEST(CommandLine, AHeadlessStartThatStopsSaysWhyOnStderr) {
  // A board starts the door without a console: the local screen is seen by
  // nobody, so the lines that stop the start reach stderr too.
  TempDir scratch("e2e");
  std::string dir = scratch.path;
  std::ofstream(dir + "/board.cfg") << "/bbs/node1/DOOR.SYS\nBoard\nSam\nSysop\n";
  std::ofstream(dir + "/lower.cfg") << "node.dat\nBoard\nSam\nSysop\n";
  // COM1 and 38400 with their newlines are 5 + 6 = 11 bytes, the offset that the expected message
  // names. lower.cfg gives this file without a path, which works because the command changes to
  // the directory first.
  std::ofstream(dir + "/node.dat") << "COM1\n38400\n";
  struct Case {
    std::string tail;
    std::string stderrText;
  };
  const Case cases[] = {
      {"",
       "quillpost: No configuration file given!\n"
       "quillpost: Example: DOOR DOORCONF.CFG        (for local or remote use)\n"
       "quillpost:          DOOR DOORCONF.CFG LOCAL  (for local mode use)\n"},
      {"nope.cfg", "quillpost: Configuration file ( nope.cfg ) not found!\n"},
      {"board.cfg", "quillpost: Could not find ( /bbs/node1/DOOR.SYS )!\n"},
      {"lower.cfg",  // longer than the screen's 80 columns: still one line
       "quillpost: Could not read ( node.dat ): it ends at offset 11, and the record "
       "needs 126 bytes!\n"},
      // Neither a FIFO nor a device holds the start: one line at once.
      {"fifo.cfg", "quillpost: Configuration file ( fifo.cfg ) cannot be opened: it is not a plain file!\n"},
      {"/dev/zero", "quillpost: Configuration file ( /dev/zero ) cannot be opened: it is not a plain file!\n"},
  };
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait for good.
  // The door has to look at the kind of file first.
  ASSERT_EQ(mkfifo((dir + "/fifo.cfg").c_str(), 0600), 0);
  for (const Case& c : cases) {
    // timeout: a door that waits fails here instead of holding the suite.
    std::string command = "cd " + ShellQuote(dir) + " && env QUILLPOST_CONSOLE=none timeout 10 " +
                          ShellQuote(QUILLPOST_BINARY) + " " + c.tail + " 2>&1 >/dev/null </dev/null";
    int status = 0;
    std::string out = RunCommand(command, &status);
    // When its ten seconds run out, timeout exits with 124, so a door that hangs cannot pass for
    // one that stopped with 1.
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.tail;
    // The whole of stderr is compared, so an extra line, a missing prefix or a message wrapped at
    // the screen's width fails.
    EXPECT_EQ(out, c.stderrText) << c.tail;
  }
}

}  // namespace
