// The sysop and the caller together, with the real binary on a real terminal
// (tmux): the shell, the chat, the page and the tunes, heard through a WAV
// recording of the speaker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "door/door.h"
#include "machine/music_player.h"
#include "tests/support/door_process.h"
#include "tests/support/tmux_session.h"

namespace {

using namespace std::chrono_literals;

// Drives the real door binary through a tmux terminal and checks what the screen, the files and
// the speaker recordings show afterwards. The base fixture gives the door a scratch directory to
// run in, types the login and waits for a known prompt before the next key, because door and test
// are separate processes. The derived fixture adds a loopback TCP connection as the caller and
// gathers the bytes received in one string, which tests search from a marked position. Recordings
// are read once the door has ended, then split into tones whose count, pitch and length are
// compared with the expected notes.
class SysopAtTheConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
    // The door is started with this directory as its working directory, so the bare name door.cfg
    // on its command line finds this copy.
    std::filesystem::copy_file(std::string(QUILLPOST_SOURCE_DIR) + "/examples/door.cfg",
                               dir + "/door.cfg");
  }

  void StartAndLogIn(std::map<std::string, std::string> env = {}) {
    // emplace leaves an entry that is already there, so a test may pass its own QUILLPOST_CONSOLE
    // and keep it.
    env.emplace("QUILLPOST_CONSOLE", "tty");
    ASSERT_TRUE(tmux.Start(ShellQuote(QUILLPOST_BINARY) + " door.cfg LOCAL", dir, env));
    // Keys are sent after the question that takes them has appeared. A failed ASSERT returns from
    // this helper alone, which is also why it has to be void.
    ASSERT_TRUE(tmux.WaitForText("Please enter your full complete name?")) << tmux.Screen();
    tmux.Type("john q public");
    tmux.SendKeys("Enter");
    ASSERT_TRUE(tmux.WaitForText("Do you want ANSI graphics (Y/N)?")) << tmux.Screen();
    tmux.Type("y");
    tmux.SendKeys("Enter");
    ASSERT_TRUE(tmux.WaitForText("Command (A,V,M,P,Q):")) << tmux.Screen();
  }
  void Command(const std::string& letter) {
    tmux.Type(letter);
    tmux.SendKeys("Enter");
  }
  // Must be called with the main menu waiting for a command. Besides the end of the session it
  // checks the exit status, so a door that crashes on the way out fails here.
  void Quit() {
    Command("q");
    ASSERT_TRUE(tmux.WaitForEnd()) << tmux.Screen();
    EXPECT_EQ(tmux.ExitStatus(), 0);
  }
  // The row (0-based) that holds the text, or -1.
  int RowOf(const std::string& text) {
    std::vector<std::string> rows = tmux.Rows();
    // The search runs from the top, so with the text on several rows the uppermost one is
    // returned.
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].find(text) != std::string::npos) return static_cast<int>(r);
    }
    return -1;
  }

  // The order of these three matters: dir is initialised from scratch, and destruction runs
  // backwards, so the tmux session object goes before the scratch directory it worked in.
  TempDir scratch{"e2e"};
  std::string dir = scratch.path;
  TmuxSession tmux;
};

// Two rows match when they have the same length and each cell agrees in text, both colours, bold,
// blink and reverse. A row with the right letters in a wrong colour therefore counts as different.
bool SameCells(const std::vector<ScreenCell>& a, const std::vector<ScreenCell>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].text != b[k].text || a[k].fg != b[k].fg || a[k].bg != b[k].bg ||
        a[k].bold != b[k].bold || a[k].blink != b[k].blink || a[k].reverse != b[k].reverse) {
      return false;
    }
  }
  return true;
}

TEST_F(SysopAtTheConsole, ShellHandsTheTerminalOverAndTheScreenComesBackExactly) {
  // A fixed shell and prompt string give the test a text to wait for that does not depend on the
  // settings of the machine's user.
  StartAndLogIn({{"SHELL", "/bin/sh"}, {"PS1", "sysop-shell$ "}});
  // The row is noted before the shell starts, because the rows of both notices are later counted
  // from it.
  const int prompt = RowOf("Command (A,V,M,P,Q):");
  ASSERT_GE(prompt, 0);
  ASSERT_LT(prompt, 15) << "room below for the shell's lines without scrolling";
  // Taken while the door waits at its prompt, so nothing is being drawn during the snapshot.
  const std::vector<std::vector<ScreenCell>> before = tmux.Cells();

  tmux.SendKeys("F5");
  ASSERT_TRUE(tmux.WaitForText("sysop-shell$", 30s)) << tmux.Screen();
  // Checked while the shell is still running; the same file has to be gone once the door has its
  // screen back.
  EXPECT_TRUE(std::filesystem::exists(dir + "/HBX4.BSV"));
  EXPECT_EQ(std::filesystem::file_size(dir + "/HBX4.BSV"), 4007u);
  // The typed line holds 6 * 7 but no 42, so the number comes from the shell's arithmetic and not
  // from the echo of the keys.
  tmux.Type("cd /; echo $((6 * 7))");
  tmux.SendKeys("Enter");
  ASSERT_TRUE(tmux.WaitForText("42")) << tmux.Screen();
  tmux.Type("exit");
  tmux.SendKeys("Enter");

  ASSERT_TRUE(tmux.WaitForText("Thank you for waiting!", 30s)) << tmux.Screen();
  const std::vector<std::vector<ScreenCell>> after = tmux.Cells();
  // Guards the indexing below: the loop reads rows 0 to prompt - 1 of the second snapshot.
  ASSERT_GT(after.size(), static_cast<std::size_t>(prompt));
  // Rows above the prompt must be untouched. The prompt's own row and those after it are left out
  // because the notices are written below the prompt.
  for (int r = 0; r < prompt; ++r) {
    EXPECT_TRUE(SameCells(before[r], after[r])) << "row " << r + 1 << " is back as it was";
  }
  // With the prompt on row 10, for instance, this notice belongs on row 12 and the thanks on row
  // 15.
  EXPECT_EQ(RowOf("Sysop has exited to DOS, please wait..."), prompt + 2);
  EXPECT_EQ(RowOf("Thank you for waiting!"), prompt + 5);
  EXPECT_FALSE(std::filesystem::exists(dir + "/HBX4.BSV")) << "the screen file is gone";
  // Index 23 is the 24th row. The loop above stops before it, since prompt is below 15, so it
  // needs a comparison of its own.
  EXPECT_TRUE(SameCells(before[23], after[23])) << "the status row as it was";

  // The door reads the sysop's keys again.
  Quit();
}

TEST_F(SysopAtTheConsole, ChatFromAPromptAndBack) {
  StartAndLogIn();
  tmux.Type("v");  // half an answer
  tmux.SendKeys("F10");
  ASSERT_TRUE(tmux.WaitForText("Sysop started chat at")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitForText("Hello, JOHN Q PUBLIC. This is")) << tmux.Screen();
  tmux.Type("how can I help");
  ASSERT_TRUE(tmux.WaitForText("Sysop. how can I help")) << tmux.Screen();
  tmux.SendKeys("Escape");
  ASSERT_TRUE(tmux.WaitForText("Sysop ended chat at")) << tmux.Screen();
  // The same prompt with its half answer stood on the screen before the chat, so finding it is not
  // enough: its last position is compared with that of the line that closes the chat.
  ASSERT_TRUE(tmux.WaitFor([](const std::string& s) {
    return s.rfind("Command (A,V,M,P,Q): v") > s.find("Sysop ended chat at");
  })) << tmux.Screen();
  tmux.SendKeys("Enter");  // the answer goes on: V
  ASSERT_TRUE(tmux.WaitForText("No Requests Available...")) << tmux.Screen();
  // The result is not checked. The wait gives the text up to two seconds to show, and Enter is
  // sent either way.
  tmux.WaitFor([](const std::string& s) { return s.find("Press") != std::string::npos; }, 2s);
  tmux.SendKeys("Enter");
  Quit();
}

// The board's signals in the middle of a request entry: the lines answered
// so far are appended as one record before the door ends.
TEST_F(SysopAtTheConsole, TheBoardsSignalsMidEntryKeepTheAnsweredLines) {
  // One full run of the door for each signal; both must end it in the same way, with the same
  // bytes stored.
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // The second round would otherwise find the first round's record in the file and fail the
    // comparison of its whole content. Removing a file that does not exist is no error.
    std::filesystem::remove(dir + "/request.txt");
    TmuxSession session;
    // The inner shell writes its own process id and then execs the door, which keeps that id, so
    // the pid file names the door itself. The binary is quoted for the inner shell and the whole
    // script once more for the outer one.
    ASSERT_TRUE(session.Start(
        "sh -c " + ShellQuote("echo $$ > pid && exec " + ShellQuote(QUILLPOST_BINARY) +
                              " door.cfg LOCAL"),
        dir, {{"QUILLPOST_CONSOLE", "tty"}}));
    ASSERT_TRUE(session.WaitForText("Please enter your full complete name?")) << session.Screen();
    session.Type("john q public");
    session.SendKeys("Enter");
    ASSERT_TRUE(session.WaitForText("Do you want ANSI graphics (Y/N)?")) << session.Screen();
    session.Type("y");
    session.SendKeys("Enter");
    ASSERT_TRUE(session.WaitForText("Command (A,V,M,P,Q):")) << session.Screen();
    session.Type("m");
    session.SendKeys("Enter");
    ASSERT_TRUE(session.WaitForText("Filename/Description (1):")) << session.Screen();
    session.Type("first");
    session.SendKeys("Enter");
    ASSERT_TRUE(session.WaitForText("Description (2):")) << session.Screen();
    session.Type("second");
    session.SendKeys("Enter");
    ASSERT_TRUE(session.WaitForText("Description (3):")) << session.Screen();
    // file_size throws when the file is missing, so this also requires that the door has already
    // created it, still empty.
    EXPECT_EQ(std::filesystem::file_size(dir + "/request.txt"), 0u) << "the answers wait in memory";
    std::ifstream pidFile(dir + "/pid");
    pid_t pid = 0;
    pidFile >> pid;
    // pid stays 0 if the file could not be read, and kill with 0 would signal the test's own
    // process group.
    ASSERT_GT(pid, 1);
    kill(pid, sig);
    ASSERT_TRUE(session.WaitForEnd()) << session.Screen();
    // A status of 0 means that the door caught the signal and ended by itself; a process killed by
    // the signal would not exit normally.
    EXPECT_EQ(session.ExitStatus(), 0);
    std::ifstream file(dir + "/request.txt", std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Two answers were given and the third question was still open, so the record holds two lines.
    // The file is read in binary mode, so the carriage returns are compared too.
    EXPECT_EQ(stored, "\r\n@X01first\r\n@X09second\r\n");
  }
}

// Returns an empty vector when the file cannot be opened. The buffer has one sample per frame, so
// the whole recording is read when it is mono.
std::vector<int16_t> ReadWav(const std::string& path) {
  // libsndfile wants the format field zero when a file is opened for reading.
  SF_INFO info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return {};
  std::vector<int16_t> samples(static_cast<std::size_t>(info.frames));
  sf_read_short(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

struct Measured {
  // hz is 0 when the tone was too short to measure a period.
  double seconds, hz;
};

// A tone is a run of samples without a zero, and zeros are the silence between tones. This fits a
// wave that jumps between a positive and a negative level; a wave passing through zero would be
// cut into pieces, and two tones with no zero between them would count as one.
std::vector<Measured> Tones(const std::vector<int16_t>& s) {
  std::vector<Measured> tones;
  // No step in the loop head: the branch for silence and the inner loop both move k on, and the
  // inner one leaves it at the first sample after the tone.
  for (std::size_t k = 0; k < s.size();) {
    if (s[k] == 0) {
      ++k;
      continue;
    }
    std::size_t begin = k;
    std::vector<std::size_t> rising;  // from low to high: one a period
    for (; k < s.size() && s[k] != 0; ++k) {
      // k > begin keeps the look back at s[k - 1] inside this tone, and inside the vector when the
      // tone starts at sample 0.
      if (k > begin && s[k] > 0 && s[k - 1] < 0) rising.push_back(k);
    }
    double seconds = double(k - begin) / 44100;
    // n rising edges span n - 1 periods. Edges at samples 100, 320 and 541 give 2 * 44100 / 441 =
    // 200 Hz. Measuring from edge to edge leaves out the cut periods at both ends of the tone.
    double hz = rising.size() < 2 ? 0
                                  : (rising.size() - 1) * 44100.0 / double(rising.back() - rising.front());
    tones.push_back({seconds, hz});
  }
  return tones;
}

// The page heard in the recording: three tones a call; the sysop answers
// the third call with a key, chats, and the menu comes back.
TEST_F(SysopAtTheConsole, PageSoundsItsTonesAndTheSysopsKeyOpensAChat) {
  // The file name is relative, so the recording lands in the door's working directory and is read
  // from there below.
  StartAndLogIn({{"QUILLPOST_SPEAKER", "wav:page.wav"}});
  Command("p");
  // The dots are looked for from the banner on, so dots elsewhere on the screen do not count as
  // progress of the page.
  ASSERT_TRUE(tmux.WaitFor([](const std::string& s) {
    std::size_t banner = s.find("PAGING THE MIGHTY KING");
    return banner != std::string::npos && s.find("...", banner) != std::string::npos;
  })) << tmux.Screen();
  tmux.Type("x");
  ASSERT_TRUE(tmux.WaitForText("Sysop started chat at")) << tmux.Screen();
  tmux.SendKeys("Escape");
  ASSERT_TRUE(tmux.WaitForText("Sysop ended chat at")) << tmux.Screen();
  // The prompt that took the p may still be on the screen, so the last prompt has to stand after
  // the end of the chat.
  ASSERT_TRUE(tmux.WaitFor([](const std::string& s) {
    return s.rfind("Command (A,V,M,P,Q):") > s.find("Sysop ended chat at");
  })) << tmux.Screen();
  Quit();

  // Read after Quit has seen the door end, when nothing is being added to the recording any more.
  std::vector<Measured> tones = Tones(ReadWav(dir + "/page.wav"));
  ASSERT_GE(tones.size(), 9u);
  ASSERT_EQ(tones.size() % 3, 0u) << "whole calls of three tones";
  const double hz[3] = {200, 300, 800};
  for (std::size_t k = 0; k < tones.size(); ++k) {
    SCOPED_TRACE(k);
    // The remainder picks the place within a call: tone 4 is the second of its call, so 300 Hz,
    // give or take 3.
    EXPECT_NEAR(tones[k].hz, hz[k % 3], hz[k % 3] * 0.01);
    // Three clock ticks, waited in real time on a machine that may be loaded.
    EXPECT_GE(tones[k].seconds, 3 * 65536 / 1193182.0 * 0.99);
    // Three ticks are 3 * 65536 / 1193182, about 0.165 s, and one percent less is 0.163 s as the
    // lower bound. The upper bound allows about three times the nominal length.
    EXPECT_LT(tones[k].seconds, 0.5);
  }
}

// A tune from the music menu, recorded on a clock run ten times faster: the
// file keeps the machine's time, so it lasts as long as the tune's notes.
TEST_F(SysopAtTheConsole, ATuneIsRecordedNoteForNote) {
  StartAndLogIn({{"QUILLPOST_SPEAKER", "wav:tune.wav"}, {"QUILLPOST_CLOCK", "12:00:00x10"}});
  Command("a");
  ASSERT_TRUE(tmux.WaitForText("Command (B,D,Q):")) << tmux.Screen();
  Command("d");
  // The first and the last prompt differ in position once a second one has appeared, which means
  // the menu is back after the tune. With one prompt, or none, both searches give the same value.
  ASSERT_TRUE(tmux.WaitFor([](const std::string& s) {
    return s.find("Command (B,D,Q):") != s.rfind("Command (B,D,Q):");
  }, 60s)) << tmux.Screen();
  Command("q");
  ASSERT_TRUE(tmux.WaitForText("Command (A,V,M,P,Q):")) << tmux.Screen();
  Quit();

  // What the tune's notes say: from the first note's start to the last one's end.
  MusicState state;
  // first below zero means that no sounding note has been met yet; at is the running start time of
  // the next note.
  double first = -1, last = 0, at = 0;
  int sounding = 0;
  // One state goes through all the pieces, so what a piece sets can carry over to the next.
  for (const std::string& piece : TunePieces('D')) {
    for (const MusicNote& note : ParseMusicMacro(piece, state)) {
      // A rest has no pitch: it moves the time on but sets neither end. A rest of 0.5 s and two
      // notes of 0.5 s that sound for 0.4 s give first 0.5 and last 1.4, so 0.9 s of recording.
      if (note.hz > 0) {
        if (first < 0) first = at;
        last = at + note.soundSeconds;
        ++sounding;
      }
      at += note.seconds;
    }
  }
  std::vector<int16_t> samples = ReadWav(dir + "/tune.wav");
  ASSERT_FALSE(samples.empty());
  EXPECT_NEAR(double(samples.size()) / 44100, last - first, (last - first) * 0.01);
  std::vector<Measured> tones = Tones(samples);
  // Each sounding note must come out as a run of its own; two notes run together or one broken in
  // two would change the count.
  EXPECT_EQ(static_cast<int>(tones.size()), sounding);
}

// ---------------------------------------------------------------------------
// A caller on a TCP line and the sysop at the console (tmux): everything the
// sysop does reaches the caller, and nothing the caller sends reaches the
// sysop's keys.

class CallerOnTheLine : public SysopAtTheConsole {
 protected:
  void SetUp() override {
    SysopAtTheConsole::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function alone, so without this check the
    // set-up would go on without tmux.
    if (IsSkipped()) return;
    // Replaces the sample configuration copied by the base class. The temporary stream is closed
    // at the end of the statement, so the file is complete before the door starts.
    std::ofstream(dir + "/door.cfg") << "DOOR.SYS\nThe Quill Board\nSam\nSysop\n";
    std::filesystem::copy_file(std::string(QUILLPOST_SOURCE_DIR) + "/examples/doorsys/DOOR.SYS",
                               dir + "/DOOR.SYS");
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one; getsockname below tells which, and
    // tests running side by side do not collide.
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string line = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // The test is the server and the door dials in. The socket is listening already, so the door's
    // connection cannot come too early.
    ASSERT_TRUE(tmux.Start(ShellQuote(QUILLPOST_BINARY) + " door.cfg", dir,
                           {{"QUILLPOST_CONSOLE", "tty"},
                            {"QUILLPOST_COM1", line},
                            {"SHELL", "/bin/sh"},
                            {"PS1", "sysop-shell$ "}}));
    // Waiting here with a limit of 30 seconds makes a door that does not connect a failure, where
    // accept alone would block.
    pollfd p{listener_, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 30000), 0) << tmux.Screen();
    caller_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(caller_, 0);
    ASSERT_TRUE(CallerSees("Command (A,V,M,P,Q): ")) << seen;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp; the -1 the descriptors start with tells
    // which were opened.
    if (caller_ >= 0) close(caller_);
    if (listener_ >= 0) close(listener_);
    SysopAtTheConsole::TearDown();
  }

  // Waits for the text in what the caller received after `from`.
  bool CallerSees(const std::string& text, std::size_t from = 0) {
    auto until = std::chrono::steady_clock::now() + 30s;
    // What has been received is searched before reading on, so text that came earlier matches at
    // once, and text split over two reads is still found.
    while (seen.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      pollfd p{caller_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t got = read(caller_, buffer, sizeof buffer);
      // The door has closed the line or the read failed, so no more can come and waiting for the
      // time limit would be pointless.
      if (got <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  void CallerTypes(const std::string& bytes) {
    ASSERT_EQ(write(caller_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Counts the bytes read so far. Bytes that have arrived but wait unread in the socket fall after
  // the mark, because seen grows in CallerSees alone.
  std::size_t Mark() const { return seen.size(); }

  std::string seen;  // every byte the caller received

 private:
  int listener_ = -1, caller_ = -1;
};

TEST_F(CallerOnTheLine, TheCallerWaitsThroughTheShellAndTheKeysTypedMeanwhileCount) {
  std::size_t from = Mark();
  tmux.SendKeys("F5");
  ASSERT_TRUE(CallerSees("Sysop has exited to DOS, please wait...\r\n", from)) << seen;
  ASSERT_TRUE(tmux.WaitForText("sysop-shell$", 30s)) << tmux.Screen();
  CallerTypes("v\r");  // waits on the line while the shell runs
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen.find("No Requests", from), std::string::npos) << "nothing read during the shell";
  tmux.Type("exit");
  tmux.SendKeys("Enter");
  ASSERT_TRUE(CallerSees("Thank you for waiting!\r\n", from)) << seen;
  // The search starts at the thanks, so this echo of the v was sent after the shell had ended: the
  // keys waited and were not lost.
  ASSERT_TRUE(CallerSees("v\r\n", seen.find("Thank you for waiting!", from))) << seen;
  ASSERT_TRUE(CallerSees("No Requests Available...", from)) << seen;
  EXPECT_TRUE(tmux.WaitForText("No Requests Available...")) << tmux.Screen();
}

TEST_F(CallerOnTheLine, ChatBothWays) {
  std::size_t from = Mark();
  tmux.SendKeys("F10");
  ASSERT_TRUE(CallerSees("Hello, JOHN Q PUBLIC. This is Sam Sysop. ", from)) << seen;
  CallerTypes("hi sam");
  ASSERT_TRUE(tmux.WaitForText("This is Sam Sysop. hi sam")) << tmux.Screen();
  tmux.Type("!");
  ASSERT_TRUE(CallerSees("\x1b[1;32;40m!", from)) << "the sysop's letters in light green";
  CallerTypes("\x1b");  // the caller's ESC is only a character
  tmux.SendKeys("Escape");
  ASSERT_TRUE(CallerSees("Sysop ended chat at", from)) << seen;
  // The ESC byte follows the colour sequence for bright cyan on black, so it was sent back as chat
  // text.
  EXPECT_NE(seen.find("\x1b[1;36;40m\x1b", from), std::string::npos) << "the caller's ESC went in";
  ASSERT_TRUE(CallerSees("Command (A,V,M,P,Q): ", seen.find("Sysop ended chat at", from))) << seen;
}

TEST_F(CallerOnTheLine, PageStoppedByTheCallersSpaceBar) {
  std::size_t from = Mark();
  CallerTypes("p\r");
  ASSERT_TRUE(CallerSees("PAGING THE MIGHTY KING", from)) << seen;
  // A dot after the banner shows that the page is under way before the space bar is sent.
  ASSERT_TRUE(CallerSees(".", seen.find("PAGING THE MIGHTY KING", from))) << seen;
  CallerTypes(" ");
  ASSERT_TRUE(CallerSees("Command (A,V,M,P,Q): ", seen.find("PAGING THE MIGHTY KING", from)))
      << seen;
  std::size_t banner = seen.find("PAGING THE MIGHTY KING", from);
  EXPECT_EQ(seen.find("Sysop started chat", banner), std::string::npos);
}

TEST_F(CallerOnTheLine, MusicFramesReachTheCallerAndNotTheScreen) {
  tmux.SendKeys("F4");  // page bell off: the caller's terminal plays, the speaker is silent
  std::size_t from = Mark();
  // Both answers are sent at once: a opens the music menu, and b waits on the line until that menu
  // asks.
  CallerTypes("a\rb\r");
  ASSERT_TRUE(CallerSees("Command (B,D,Q): ", from)) << seen;
  std::string frames;
  // A piece travels as ESC, an opening bracket, its text and the byte 0x0e. The frames are joined
  // into one string, so nothing may stand between them on the line.
  for (const std::string& piece : TunePieces('B')) frames += "\x1b[" + piece + "\x0e";
  ASSERT_TRUE(CallerSees(frames, from)) << seen;
  ASSERT_TRUE(CallerSees("Command (B,D,Q): ", seen.find(frames, from))) << seen;
  EXPECT_EQ(tmux.Screen().find("MNT150"), std::string::npos) << tmux.Screen();
}

TEST_F(CallerOnTheLine, NothingTheCallerSendsStartsTheShell) {
  // ESC [15~ and ESC [[E are what common terminals send for F5, the key that opens the shell at
  // the console.
  CallerTypes("\x1b[15~\x1bOT\x1b[[E\x1bOt");
  // The length is given because the text begins with a zero byte, at which a plain C string would
  // end. The question mark and \x3f are the same byte.
  CallerTypes(std::string("\0?\0\x3f\r", 5));
  std::size_t from = Mark();
  ASSERT_TRUE(CallerSees("Command (A,V,M,P,Q): ", from)) << seen;
  // Leaves a shell time to come up on the console and its screen file time to appear before the
  // checks that neither is there.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(seen.find("Sysop has exited to DOS", 0), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/HBX4.BSV"));
  EXPECT_EQ(tmux.Screen().find("sysop-shell$"), std::string::npos) << tmux.Screen();
}

}  // namespace
