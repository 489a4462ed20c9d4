// The four drop-file formats as today's boards write them: the state each
// file loads, and the bytes of its write-back against golden files (the
// lines and bytes the door does not own included).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "fuzz/drop_file_fuzz.h"
#include "toolkit/startup/callinfo_bbs.h"
#include "toolkit/startup/door32_sys.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/door_sys.h"
#include "toolkit/startup/dorinfo.h"
#include "toolkit/startup/pcboard_sys.h"

namespace {

// Ends with a slash, so file names and the golden/ and fuzz/ folders are appended as they are. It
// is built from the source directory, so the tests find their files from whatever working
// directory they are started in.
const std::string kFixtures = std::string(QUILLPOST_SOURCE_DIR) + "/tests/toolkit/dropfiles/";

// Opened in binary mode, so CR, LF and 0x1A bytes arrive unchanged on each platform. A file that
// cannot be opened gives an empty string and no error, so a caller that must tell the two apart
// has to check for itself.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The check is not fatal: with a fixture missing, the test carries on with an empty string, and
// this message names the file before the later failures appear.
std::string Fixture(const std::string& name) {
  std::string bytes = ReadBytes(kFixtures + name);
  EXPECT_FALSE(bytes.empty()) << "no fixture " << name;
  return bytes;
}

// The golden write-back of a fixture; QUILLPOST_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& name, const std::string& bytes) {
  std::string path = kFixtures + "golden/" + name;
  const char* update = std::getenv("QUILLPOST_UPDATE_GOLDEN");
  // Only the exact value 1 turns on rewriting. The comparison below still runs then, against the
  // file just written, so a golden file that could not be written fails the test.
  if (update && std::strcmp(update, "1") == 0) {
    std::filesystem::create_directories(kFixtures + "golden");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the comparison reads the file back.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  EXPECT_EQ(bytes, ReadBytes(path)) << "golden " << name;
}

// The type goes into the shared state before the bytes are parsed because the PCBoard 12 loader
// takes its port from it: PCB121 gives port 1 and PCB122 port 2. A kind that matches none of the
// names falls through to that loader, which is how both of those reach it; a misspelled kind would
// land there too.
bool Load(const std::string& kind, const std::string& bytes, std::string& why) {
  door.dropFileType = kind;
  if (kind == "DOORSYS") return LoadDoorSys(bytes, why);
  if (kind == "WILDCAT") return LoadCallinfoBbs(bytes, why);
  if (kind == "RBBS") return LoadDorinfo(bytes, why);
  if (kind == "DOOR32") return LoadDoor32Sys(bytes, why);
  if (kind == "PCB14") return LoadPcboardSys14(bytes, why);
  return LoadPcboardSys12(bytes, why);
}

// Follows the same order and the same fall-through as Load, so a kind must be added to both. The
// kinds differ in what they take: the PCBoard 14 composer has no use for the minutes left, and
// DOOR32 goes to LeaveAsWritten.
bool Compose(const std::string& kind, const std::string& present, int minutesLeft,
             std::string& out, std::string& why) {
  if (kind == "DOORSYS") return ComposeDoorSys(present, minutesLeft, out, why);
  if (kind == "WILDCAT") return ComposeCallinfoBbs(present, minutesLeft, out, why);
  if (kind == "RBBS") return ComposeDorinfo(present, minutesLeft, out, why);
  if (kind == "DOOR32") return LeaveAsWritten(present, minutesLeft, out, why);
  if (kind == "PCB14") return ComposePcboardSys14(present, out, why);
  return ComposePcboardSys12(present, minutesLeft, out, why);
}

// What a loaded file must leave in DoorState. baudRate 1 and comPort 0 are a
// local mark (the reader then serves the caller on a wired line, or locally).
struct Loaded {
  const char* file;
  const char* kind;
  // Names are compared with their blanks. DOOR.SYS and CALLINFO.BBS split "JOHN Q PUBLIC" into
  // "JOHN " and " Q PUBLIC", both halves keeping the separating blank, and put a one-word name in
  // both halves. DORINFO holds the two names on their own, so they carry no such blank.
  std::string name, first, last, city;
  int32_t baudRate;
  float comPort, dataBits, ansiGraphics, minutesAllowed;
  int32_t securityLevel;
  // Flags in the door state are -1 for on and 0 for off.
  float pageBell;
  const char* why;
};

TEST(DropFileLoad, TextFormatsAsBoardsWriteThem) {
  const Loaded cases[] = {
      {"wwiv_door.sys", "DOORSYS", "JOHN Q PUBLIC", "JOHN ", " Q PUBLIC", "SPRINGFIELD, IL", 38400,
       1, 8, 1, 60, 30, -1, "WWIV: LF, 52 lines, COM1 without a colon"},
      {"dos_door31.sys", "DOORSYS", "BARTHOLOMEW FITZGERALD-MONTGOMERY III", "BARTHOLOMEW ",
       " FITZGERALD-MONTGOMERY III", "SAN FRANCISCO, CALIFORNI", 19200, 2, 7, 0, 3, 10, 0,
       "CR LF, 31 lines, Y on line 5 locks 19200, 7E, a city cut to 24, three minutes"},
      {"stdio_door52.sys", "DOORSYS", "SYSOP", "SYSOP", "SYSOP", "NOWHERE", 1, 0, 8, 0, 1440,
       255, 0, "COM0:STDIO: a local mark; a one-word name; 1440 minutes"},
      {"socket_mixed_door.sys", "DOORSYS", "JANE DOE", "JANE ", " DOE", "AUSTIN, TX", 1, 0, 8, 1,
       20, 20, -1, "COM0:SOCKET3, CR LF then LF, no line end at the end"},
      {"wwiv_callinfo.bbs", "WILDCAT", "JOHN Q PUBLIC", "JOHN ", " Q PUBLIC", "SPRINGFIELD, IL",
       9600, 1, 8, 1, 60, 30, 0, "WWIV: mixed line ends, 8N1, port as a bare digit"},
      {"wildcat_callinfo.bbs", "WILDCAT", "MARY JANE WATSON", "MARY ", " JANE WATSON",
       "NEW YORK, NY", 9600, 2, 7, 0, 4, 10, 0, "Wildcat: 45 lines, 7 data bits in its own words"},
      {"synchronet_callinfo.bbs", "WILDCAT", "SYSOP", "SYSOP", "SYSOP", "HERE", 1, 0, 8, 1, 1440,
       99, 0, "Synchronet: LF, LOCAL"},
      {"wwiv_dorinfo1.def", "RBBS", "JOHN PUBLIC", "JOHN", "PUBLIC", "SPRINGFIELD, IL", 38400, 1, 8,
       1, 60, 30, 0, "WWIV: CR LF, 12 lines"},
      {"enigma_dorinfo1.def", "RBBS", "john john", "john", "john", "Austin", 57600, 1, 8, 1, 45, 20,
       0, "ENiGMA: a speed alone, the first word twice, 2 for ANSI, a 13th line"},
      {"synchronet_dorinfo1.def", "RBBS", "SYSOP ", "SYSOP", "", "HERE", 1, 0, 8, 1, 1440, 255, 0,
       "COM0 with a speed: a local mark; an empty last name leaves a blank"},
      {"seven_bit_dorinfo2.def", "RBBS", "MARY WATSON", "MARY", "WATSON", "NEW YORK, NY", 19200, 2,
       7, 0, 5, 10, 0, "BAUD-R,E,7,1 on COM2; 16 lines, mixed line ends"},
  };
  for (const Loaded& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.why);
    // Starts each file from a fresh state, so a field its loader does not set shows the start
    // value and not what the previous file left.
    ResetDoorState();
    std::string why;
    // Fatal, because the checks below mean nothing after a failed load; it ends the whole test,
    // and the remaining files are not tried.
    ASSERT_TRUE(Load(c.kind, Fixture(c.file), why)) << why;
    EXPECT_EQ(door.callerName, c.name);
    EXPECT_EQ(door.callerFirstName, c.first);
    EXPECT_EQ(door.callerLastName, c.last);
    // The state holds the city at a fixed width of 24, so the expected text goes through the same
    // type: "HERE" is compared as itself followed by 20 blanks.
    EXPECT_EQ(door.city, FixedText<24>(c.city).str());
    EXPECT_EQ(door.baudRate, c.baudRate);
    EXPECT_EQ(door.comPort, c.comPort);
    EXPECT_EQ(door.dataBits, c.dataBits);
    EXPECT_EQ(door.ansiGraphics, c.ansiGraphics);
    EXPECT_EQ(door.minutesAllowed, c.minutesAllowed);
    EXPECT_EQ(door.securityLevel, c.securityLevel);
    EXPECT_EQ(door.pageBell, c.pageBell);
  }
}

// Checks the fields the table above leaves out, on one fixture. Texts have a fixed width and are
// filled with blanks: a phone number of 12 characters is held in 13, an empty password as 12
// blanks, and the protocol letter Z in 5.
TEST(DropFileLoad, EveryDoorSysField) {
  ResetDoorState();
  std::string why;
  ASSERT_TRUE(LoadDoorSys(Fixture("wwiv_door.sys"), why)) << why;
  EXPECT_EQ(door.displayOn, -1);
  EXPECT_EQ(door.printerOn, 0);
  EXPECT_EQ(door.callerAlarm, -1);
  EXPECT_EQ(door.nodeNumber, 1) << "line 4, before start-up sets 1";
  EXPECT_EQ(door.homePhone, "217-555-0100 ");
  EXPECT_EQ(door.dataPhone, "217-555-0199 ");
  EXPECT_EQ(door.callerPassword, std::string(12, ' '));
  EXPECT_EQ(door.timesOn, 112);
  EXPECT_EQ(door.lastDateOn, FixedText<20>("03/14/95").str());
  EXPECT_EQ(door.pageLength, 25);
  EXPECT_EQ(door.expertMode, "N");
  EXPECT_EQ(door.conferencesJoined, FixedText<50>("1,2,3").str());
  EXPECT_EQ(door.conferenceNumber, 1);
  EXPECT_EQ(door.expiryDate, "12/31/99  ");
  EXPECT_EQ(door.userRecordNumber, 17);
  EXPECT_EQ(door.defaultProtocol, "Z    ");
  EXPECT_EQ(door.uploads, 4);
  EXPECT_EQ(door.downloads, 9);
  EXPECT_EQ(door.downloadBytes, 120);
  EXPECT_EQ(door.byteLimit, 2048);
}

// Covers the CALLINFO.BBS fields that the table does not compare, with the same fixed-width
// padding as for DOOR.SYS.
TEST(DropFileLoad, EveryCallinfoField) {
  ResetDoorState();
  std::string why;
  ASSERT_TRUE(LoadCallinfoBbs(Fixture("wildcat_callinfo.bbs"), why)) << why;
  EXPECT_EQ(door.city, "NEW YORK, NY            ") << "line 3 whole, its blanks included";
  EXPECT_EQ(door.callerPassword, "TIGER       ");
  EXPECT_EQ(door.userRecordNumber, 9);
  EXPECT_EQ(door.startTimeText, "09:30");
  EXPECT_EQ(door.conferencesJoined, FixedText<50>("1").str());
  EXPECT_EQ(door.byteLimit, 100);
  EXPECT_EQ(door.homePhone, "212-555-0100 ");
  EXPECT_EQ(door.lastDateOn, FixedText<20>("03/10/95").str());
  EXPECT_EQ(door.expertMode, "N");
  EXPECT_EQ(door.defaultProtocol, "X    ");
  // Held as text, so its leading zeros survive.
  EXPECT_EQ(door.callinfoLine21, "0000000000");
  EXPECT_EQ(door.timesOn, 3);
  EXPECT_EQ(door.pageLength, 24);
}

// DOOR32.SYS: the comm type is loaded as the port (types 1 and 2 on COM1,
// type 0 the local mark); the reader then serves COM1 when a line is wired.
TEST(DropFileLoad, Door32SysAsBoardsWriteIt) {
  const struct {
    const char* file;
    std::string name, first, last;
    int32_t baudRate;
    float comPort, ansiGraphics, minutesAllowed;
    int32_t securityLevel;
    float nodeNumber, userRecord;
    const char* why;
  } cases[] = {
      {"mystic_door32.sys", "John Q Public", "John ", " Q Public", 115200, 1, 1, 45, 20, 3, 12,
       "CR LF, type 2 with the caller's socket, emulation 1"},
      {"enigma_door32.sys", "jane", "jane", "jane", 115200, 1, 1, 240, 100, 2, 1,
       "lower-case name, type 2 with handle -1 (the caller on the pty), a one-word name"},
      {"wwiv_door32.sys", "SYSOP", "SYSOP", "SYSOP", 1, 0, 0, 1440, 255, 1, 3,
       "LF, type 0 with the socket number as the handle, emulation 0"},
      {"synchronet_door32.sys", "Ghost Rider", "Ghost ", " Rider", 38400, 1, 1, 30, 50, 1, 44,
       "LF, no real name (the handle is the name), speed 0, emulation 3 (RIP), no last line end"},
      {"serial_door32.sys", "MARY WATSON", "MARY ", " WATSON", 19200, 1, 0, 5, 10, 1, 2,
       "type 1 at 19200, emulation 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.why);
    // The reset also gives the last four checks of this loop their meaning: they compare against
    // start values, which an earlier file must not have touched.
    ResetDoorState();
    std::string why;
    ASSERT_TRUE(LoadDoor32Sys(Fixture(c.file), why)) << why;
    EXPECT_EQ(door.callerName, c.name);
    EXPECT_EQ(door.callerFirstName, c.first);
    EXPECT_EQ(door.callerLastName, c.last);
    EXPECT_EQ(door.baudRate, c.baudRate);
    EXPECT_EQ(door.comPort, c.comPort);
    EXPECT_EQ(door.ansiGraphics, c.ansiGraphics);
    EXPECT_EQ(door.minutesAllowed, c.minutesAllowed);
    EXPECT_EQ(door.securityLevel, c.securityLevel);
    EXPECT_EQ(door.nodeNumber, c.nodeNumber);
    EXPECT_EQ(door.userRecordNumber, c.userRecord);
    // What the file does not hold keeps its start value.
    EXPECT_EQ(door.city, std::string(24, ' '));
    EXPECT_EQ(door.pageBell, 0);
    EXPECT_EQ(door.timesOn, 0);
    EXPECT_EQ(door.callerPassword, std::string(12, ' '));
  }

  // One input for each way to fail: too few lines, a value outside the permitted set, and a number
  // too large for its field. The two inline texts have all 11 lines, so the line count cannot be
  // what rejects them.
  const struct {
    std::string bytes, why;
  } unreadable[] = {
      {Fixture("short_door32.sys"), "it ends before line 11"},
      {"7\n5\n38400\nB\n1\nJ D\nJD\n20\n30\n1\n1\n", "line 1 holds 7, not a comm type (0, 1 or 2)"},
      {"2\n5\n38400\nB\n1\nJ D\nJD\n20\n99999999\n1\n1\n",
       "line 9 holds 99999999, a number too large for its field"},
  };
  for (const auto& c : unreadable) {
    ResetDoorState();
    std::string why;
    EXPECT_FALSE(LoadDoor32Sys(c.bytes, why));
    // The reason is compared whole, line number included. Lines count from 1: in the third text
    // 99999999 is the ninth line, where the minutes stand.
    EXPECT_EQ(why, c.why);
  }
}

// ---------------------------------------------------------------------------
// Write-back: the caller turned the page bell over (F4), has 42 minutes left
// (the three-minute DOS caller 0), and nothing else changed.

TEST(DropFileWriteBack, TextFormatsAgainstGoldenFiles) {
  const struct {
    const char* file;
    const char* kind;
    int minutesLeft;
  } cases[] = {
      {"wwiv_door.sys", "DOORSYS", 42},
      {"dos_door31.sys", "DOORSYS", 0},
      {"stdio_door52.sys", "DOORSYS", 42},
      {"socket_mixed_door.sys", "DOORSYS", 42},
      {"wwiv_callinfo.bbs", "WILDCAT", 42},
      {"wildcat_callinfo.bbs", "WILDCAT", 42},
      {"synchronet_callinfo.bbs", "WILDCAT", 42},
      {"wwiv_dorinfo1.def", "RBBS", 42},
      {"enigma_dorinfo1.def", "RBBS", 42},
      {"synchronet_dorinfo1.def", "RBBS", 42},
      {"seven_bit_dorinfo2.def", "RBBS", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ResetDoorState();
    std::string bytes = Fixture(c.file), why, out;
    ASSERT_TRUE(Load(c.kind, bytes, why)) << why;
    // Turns the flag to the opposite of what the file loaded, so the write-back has a change to
    // show whichever way the board had set it.
    door.pageBell = door.pageBell == -1 ? 0 : -1;
    door.baudRate = 1;  // a lost carrier or a local call: nothing of the line changes
    // Composes from the same bytes that were loaded, as if the board had left the file alone
    // during the visit.
    ASSERT_TRUE(Compose(c.kind, bytes, c.minutesLeft, out, why)) << why;
    ExpectGolden(std::string(c.file) + ".back", out);
    // The write-back is a file the door reads as well as the board's.
    std::string again;
    // The state is deliberately not reset here. The second load and write-back belong to the same
    // visit, and with the same minutes left they must give the same bytes.
    ASSERT_TRUE(Load(c.kind, out, why)) << "the write-back reads back: " << why;
    ASSERT_TRUE(Compose(c.kind, out, c.minutesLeft, again, why)) << why;
    EXPECT_EQ(again, out) << "a second write-back of the same visit changes nothing";
  }
}

TEST(DropFileWriteBack, TheFileAsItIsAtTheCloseGivesTheBoardsLines) {
  // Between start-up and the close the board (or the sysop) changed the
  // lines the door carries: the write-back takes them from the file.
  ResetDoorState();
  std::string why, out;
  ASSERT_TRUE(LoadDoorSys(Fixture("wwiv_door.sys"), why)) << why;
  // The visit ends with graphics off although the fixture loaded them on, so the state and the
  // file now differ in more than the port lines.
  door.ansiGraphics = 0;
  // Five lines are enough for the composer; the rest of the file is made from the state. Port,
  // speed, data bits and node all differ from what the fixture loaded, which shows where each
  // written line came from.
  std::string present = "COM2:\n19200\n7\n3\nN\n";
  ASSERT_TRUE(ComposeDoorSys(present, 5, out, why)) << why;
  // The first five lines come from the file at the close, the two numbers after the port set
  // between blanks. The next four are flags from the loaded state: -1, 0, -1 and -1 become Y, N, Y
  // and Y.
  EXPECT_EQ(out.substr(0, out.find("JOHN")), "COM2:\n 19200 \n 7 \n3\nN\nY\nN\nY\nY\n");
  EXPECT_NE(out.find("\n 300 \n 5 \n7E\n"), std::string::npos) << "7 data bits read at the close";
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 31) << "lines 6 to 31 in the file's line end";

  EXPECT_FALSE(ComposeDoorSys("COM2:\n19200\n7\n", 5, out, why));
  EXPECT_EQ(why, "it ends before line 4");
  EXPECT_FALSE(ComposeDorinfo("a\nb\nc\nCOM1\n2400 BAUD,N,8,1\n1e99\n", 5, out, why));
  EXPECT_EQ(why, "it ends before line 7");
}

// ---------------------------------------------------------------------------
// PCBOARD.SYS, built field by field; the bytes the door does not own are a
// pattern, so a write in the wrong place shows.

struct Pcb14 {
  // Four flags of two characters each, in the order display, printer, page bell and caller alarm:
  // here on, off, on, off. The text must stay eight characters long, because Bytes puts it in
  // place of eight bytes and another length would shift everything behind it.
  std::string flags = "-1 0-1 0";
  char sysop = ' ';
  char graphics = 'Y';
  // The loader prefers the port speed and falls back on the connect speed when the first is blank,
  // so the two defaults differ to show which one was taken.
  std::string portSpeed = "38400", connectSpeed = "14400";
  uint16_t userRecord = 17;
  std::string password = "SECRET";
  uint16_t byteLimit = 2048;
  uint8_t conference = 3;
  // Minutes credited during a visit are added to this number at the write-back.
  uint16_t credit = 5;
  std::string name = "JOHN Q PUBLIC";
  uint16_t minutes = 60;
  uint8_t node = 2;
  int32_t memorized = 123456;
  char port = '1';
  // Must be at least 126, because Bytes writes as far as offset 125. The 128-byte case relies on
  // that.
  std::size_t size = 144;
  char pad = ' ';  // what pads the text fields: some boards use NUL

  std::string Bytes() const {
    std::string r(size, '\0');
    // Fills the record with values from 0x80 to 0xBC. None of them is a digit, a letter, a blank
    // or a NUL, so a pattern byte read as a field, or a field written over the pattern, is easy to
    // tell.
    for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<char>(0x80 + i % 61);
    // Cuts or pads the value to exactly the width before it replaces that many bytes, so the
    // record never changes length and later offsets stay right.
    auto text = [&](std::size_t at, std::size_t width, const std::string& value) {
      std::string field = value.substr(0, width);
      field.resize(width, pad);
      r.replace(at, width, field);
    };
    // Low byte first: 40000 is 0x9C40 and is stored as 0x40, 0x9C.
    auto word = [&](std::size_t at, uint16_t v) {
      r[at] = static_cast<char>(v & 0xFF);
      r[at + 1] = static_cast<char>(v >> 8);
    };
    r.replace(0, 8, flags);
    r[8] = sysop;
    r[11] = graphics;
    text(13, 5, portSpeed);
    text(18, 5, connectSpeed);
    word(23, userRecord);
    text(40, 12, password);
    word(63, byteLimit);
    r[65] = static_cast<char>(conference);
    word(78, credit);
    text(84, 25, name);
    word(109, minutes);
    r[111] = static_cast<char>(node);
    // Also low byte first: 123456 is 0x0001E240 and is stored as 0x40, 0xE2, 0x01, 0x00. The
    // conversion to unsigned keeps the shift free of sign bits.
    for (int i = 0; i < 4; ++i) r[121 + i] = static_cast<char>(static_cast<uint32_t>(memorized) >> (8 * i));
    r[125] = port;
    return r;
  }
};

TEST(DropFileLoad, PcboardSys14Records) {
  struct Case {
    const char* why;
    // Changes the default record before it is turned into bytes, so each case states only what
    // differs from the first one.
    std::function<void(Pcb14&)> board;
    std::function<void()> expect;
  };
  const Case cases[] = {
      {"a PCBoard 15 record of 144 bytes: the port speed wins", [](Pcb14&) {},
       [] {
         EXPECT_EQ(door.baudRate, 38400);
         EXPECT_EQ(door.comPort, 1);
         EXPECT_EQ(door.comPortName, "COM1:");
         EXPECT_EQ(door.callerName, "JOHN Q PUBLIC");
         // Unlike the text formats above, this layout gives name halves without the separating
         // blank.
         EXPECT_EQ(door.callerFirstName, "JOHN");
         EXPECT_EQ(door.callerLastName, "Q PUBLIC");
         EXPECT_EQ(door.displayOn, -1);
         EXPECT_EQ(door.printerOn, 0);
         EXPECT_EQ(door.pageBell, -1);
         EXPECT_EQ(door.callerAlarm, 0);
         EXPECT_EQ(door.ansiGraphics, 1);
         EXPECT_EQ(door.dataBits, 8);
         EXPECT_EQ(door.minutesAllowed, 60);
         EXPECT_EQ(door.userRecordNumber, 17);
         EXPECT_EQ(door.byteLimit, 2048);
         EXPECT_EQ(door.conferenceNumber, 3);
         EXPECT_EQ(door.nodeNumber, 2);
         EXPECT_EQ(door.memorizedMessage, 123456);
         EXPECT_EQ(door.callerPassword, "SECRET      ");
         EXPECT_EQ(door.sysopNext, 0);
       }},
      {"a blank port speed gives the connect speed", [](Pcb14& r) { r.portSpeed = ""; },
       [] { EXPECT_EQ(door.baudRate, 14400); }},
      {"a Local connect speed is local on port 1 too",
       [](Pcb14& r) { r.connectSpeed = "Local"; },
       [] {
         EXPECT_EQ(door.baudRate, 1);
         EXPECT_EQ(door.comPort, 1) << "the port the reader serves a wired line on";
       }},
      {"port digit 0 is local", [](Pcb14& r) { r.port = '0'; },
       [] {
         EXPECT_EQ(door.baudRate, 1);
         EXPECT_EQ(door.comPort, 0);
       }},
      {"a blank port digit is local", [](Pcb14& r) { r.port = ' '; },
       [] { EXPECT_EQ(door.baudRate, 1); }},
      {"a NUL port byte is local", [](Pcb14& r) { r.port = '\0'; },
       [] { EXPECT_EQ(door.baudRate, 1); }},
      {"WWIV: NUL padding, 3840 for 38400, 7 data bits",
       [](Pcb14& r) {
         r.pad = '\0';
         r.portSpeed = "";
         r.connectSpeed = "3840";
         r.graphics = '7';
         r.flags = "-1 0 0 0";
       },
       [] {
         EXPECT_EQ(door.callerName, "JOHN Q PUBLIC") << "NUL bytes read as blanks";
         EXPECT_EQ(door.callerPassword, "SECRET      ");
         // The shortened speed is taken as it stands and is not turned back into 38400.
         EXPECT_EQ(door.baudRate, 3840);
         // The digit 7 in the graphics byte says two things: no graphics, and 7 data bits.
         EXPECT_EQ(door.ansiGraphics, 0);
         EXPECT_EQ(door.dataBits, 7);
         EXPECT_EQ(door.pageBell, 0);
       }},
      {"a one-word name leaves the last name", [](Pcb14& r) { r.name = "SYSOP"; },
       [] {
         EXPECT_EQ(door.callerFirstName, "SYSOP");
         EXPECT_EQ(door.callerLastName, "BEFORE");
       }},
      {"a blank node byte is node 1; 255 too", [](Pcb14& r) { r.node = ' '; },
       [] { EXPECT_EQ(door.nodeNumber, 1); }},
      {"255 as the node byte", [](Pcb14& r) { r.node = 255; },
       [] { EXPECT_EQ(door.nodeNumber, 1); }},
      {"record numbers above 32767 are unsigned", [](Pcb14& r) { r.userRecord = 40000; },
       [] { EXPECT_EQ(door.userRecordNumber, 40000); }},
      {"sysop next and exit after the call", [](Pcb14& r) { r.sysop = 'X'; },
       [] {
         EXPECT_EQ(door.exitAfterCall, -1);
         EXPECT_EQ(door.sysopNext, 0);
       }},
      {"the PCBoard 12 record length is enough for the 14 layout", [](Pcb14& r) { r.size = 128; },
       [] { EXPECT_EQ(door.baudRate, 38400); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ResetDoorState();
    // A mark that shows whether the loader wrote the last name. With two words or more it is
    // replaced; with "SYSOP" alone it must still be there, whereas the text formats put a single
    // word in both halves.
    door.callerLastName = "BEFORE";
    Pcb14 record;
    c.board(record);
    std::string why;
    ASSERT_TRUE(LoadPcboardSys14(record.Bytes(), why)) << why;
    c.expect();
  }
}

// Builds a 128-byte record like Pcb14, over a pattern from 0xA0 to 0xD4. The speed and the name
// are cut or padded here, but graphics and sysop must be given as exactly two characters, or the
// bytes behind them move.
std::string Pcb12(const std::string& speed, const std::string& graphics, float seconds,
                  const std::string& sysop = "  ") {
  std::string r(128, '\0');
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>(0xA0 + i % 53);
  r.replace(0, 8, " 0-1-1 0");
  r.replace(8, 2, sysop);
  std::string s = speed;
  s.resize(4, ' ');
  r.replace(10, 4, s);
  std::string name = "MARY JANE WATSON";
  name.resize(27, ' ');
  r.replace(14, 27, name);
  r.replace(56, 2, graphics);
  // The user record number, low byte first: 0x10, 0x00 is the 16 that the load test expects.
  r[70] = 0x10;
  r[71] = 0x00;
  // The seconds are a four-byte float in the middle of a character buffer; copying the bytes
  // avoids any demand on alignment.
  std::memcpy(&r[76], &seconds, 4);
  return r;
}

TEST(DropFileLoad, PcboardSys12Records) {
  std::string why;
  ResetDoorState();
  door.dropFileType = "PCB121";
  // 3599 seconds are 59.98 minutes, one second short of the hour, so rounding up or to the nearest
  // would give 60 and fail.
  ASSERT_TRUE(LoadPcboardSys12(Pcb12("2400", "-1", 3599.0f, "N "), why)) << why;
  EXPECT_EQ(door.baudRate, 2400);
  EXPECT_EQ(door.comPortName, "COM1:");
  EXPECT_EQ(door.comPort, 1);
  EXPECT_EQ(door.callerFirstName, "MARY");
  EXPECT_EQ(door.callerLastName, "JANE WATSON");
  EXPECT_EQ(door.ansiGraphics, 1);
  EXPECT_EQ(door.minutesAllowed, 59) << "whole minutes of the seconds, rounded down";
  EXPECT_EQ(door.userRecordNumber, 16);
  EXPECT_EQ(door.displayOn, 0);
  EXPECT_EQ(door.printerOn, -1);
  EXPECT_EQ(door.pageBell, -1);
  EXPECT_EQ(door.sysopNext, -1);
  EXPECT_EQ(door.nodeNumber, 0) << "this layout has no node";

  ResetDoorState();
  door.dropFileType = "PCB122";
  ASSERT_TRUE(LoadPcboardSys12(Pcb12("LOCL", " 0", 600.0f, "X "), why)) << why;
  EXPECT_EQ(door.baudRate, 1);
  // The port follows from the type PCB122 even though the speed field marks the call as local;
  // only the speed becomes 1.
  EXPECT_EQ(door.comPort, 2);
  EXPECT_EQ(door.ansiGraphics, 0);
  EXPECT_EQ(door.exitAfterCall, -1);

  ResetDoorState();
  door.dropFileType = "PCB121";
  // 1e30 is a valid float but far beyond any count of minutes, so the load must refuse it and not
  // convert it.
  EXPECT_FALSE(LoadPcboardSys12(Pcb12("2400", "-1", 1e30f), why));
  EXPECT_EQ(why, "offset 76 holds no number of seconds the door can count");
}

TEST(DropFileWriteBack, PcboardSys14ChangesOnlyWhatTheDoorChanged) {
  struct Case {
    const char* why;
    std::function<void()> visit;
    // Edits a copy of the board's record into the expected one. The whole records are then
    // compared, so a byte changed anywhere else fails the case.
    std::function<void(std::string&)> expectedChanges;
  };
  const Case cases[] = {
      {"nothing changed: every byte as the board wrote it", [] {}, [](std::string&) {}},
      {"page bell off, sysop next on, a 10-minute chat credited",
       [] {
         door.pageBell = 0;
         door.sysopNext = -1;
         door.minutesCredited = 10;
       },
       [](std::string& r) {
         // A changed flag is written as "0 ", digit first, while the board wrote " 0". Flags the
         // visit did not touch keep the board's form, so rewriting all four would fail.
         r.replace(4, 2, "0 ");
         r[8] = 'N';
         // The board's credit of 5 plus the 10 minutes of the visit gives 15. The high byte at
         // offset 79 is already 0 and stays so.
         r[78] = 15;
       }},
      {"both sysop flags: X wins; a flag turned on is -1",
       [] {
         door.sysopNext = -1;
         door.exitAfterCall = -1;
         door.printerOn = -1;
       },
       [](std::string& r) {
         r[8] = 'X';
         r.replace(2, 2, "-1");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ResetDoorState();
    Pcb14 board;
    board.pad = '\0';  // NUL-padded texts stay NUL where the door changed nothing
    std::string bytes = board.Bytes(), why, out;
    ASSERT_TRUE(LoadPcboardSys14(bytes, why)) << why;
    c.visit();
    ASSERT_TRUE(ComposePcboardSys14(bytes, out, why)) << why;
    std::string expected = bytes;
    c.expectedChanges(expected);
    EXPECT_EQ(out, expected);
  }
}

TEST(DropFileWriteBack, PcboardSys12GetsTheSecondsLeft) {
  ResetDoorState();
  door.dropFileType = "PCB121";
  std::string bytes = Pcb12("9600", "-1", 3600.0f), why, out;
  ASSERT_TRUE(LoadPcboardSys12(bytes, why)) << why;
  door.minutesCredited = 10;
  door.pageBell = 0;
  ASSERT_TRUE(ComposePcboardSys12(bytes, 42, out, why)) << why;
  std::string expected = bytes;
  // Credited minutes count as time left: (42 + 10) * 60 = 3120 seconds.
  float seconds = (42 + 10) * 60.0f;
  std::memcpy(&expected[76], &seconds, 4);
  expected.replace(4, 2, "0 ");
  EXPECT_EQ(out, expected);
  // Composing also updates the shared state: the time left now includes the credit, 42 + 10.
  EXPECT_EQ(door.timeLeft, 52);

  // Starts from the board's bytes again, so the credit is added to zero minutes and not to the
  // 3120 seconds written before: 10 * 60 = 600.
  ASSERT_TRUE(ComposePcboardSys12(bytes, 0, out, why)) << why;
  seconds = 10 * 60.0f;
  std::memcpy(&expected[76], &seconds, 4);
  EXPECT_EQ(out, expected) << "time run out: none left but the credited minutes";
}

}  // namespace

namespace {

// Takes the minutes and drops them, so that this composer has the same signature as the others in
// the table below.
bool Compose14(const std::string& present, int, std::string& out, std::string& why) {
  return ComposePcboardSys14(present, out, why);
}

// Every input a fuzz run ever stopped on stays here and keeps every promise.
TEST(DropFileFuzzFindings, KeepEveryPromise) {
  const struct {
    const char* target;
    const char* kind;
    LoadFn load;
    ComposeFn compose;
  } targets[] = {
      {"door_sys", "DOORSYS", LoadDoorSys, ComposeDoorSys},
      {"pcboard_sys14", "PCB14", LoadPcboardSys14, Compose14},
      {"pcboard_sys12", "PCB121", LoadPcboardSys12, ComposePcboardSys12},
      {"callinfo_bbs", "WILDCAT", LoadCallinfoBbs, ComposeCallinfoBbs},
      {"dorinfo", "RBBS", LoadDorinfo, ComposeDorinfo},
      {"door32_sys", "DOOR32", LoadDoor32Sys, LeaveAsWritten},
  };
  for (const auto& t : targets) {
    std::filesystem::path folder = kFixtures + "fuzz/" + t.target;
    // A format without a folder of findings is passed over and does not fail.
    if (!std::filesystem::is_directory(folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      SCOPED_TRACE(entry.path().string());
      // Gives null when every promise holds, otherwise the text of the broken one, which becomes
      // the failure message.
      const char* broken = BrokenDropFilePromise(ReadBytes(entry.path()), t.kind, t.load, t.compose);
      EXPECT_EQ(broken, nullptr) << (broken ? broken : "");
    }
  }
}

}  // namespace

namespace {

// The samples in examples/ are files the door reads, with the kind their
// configuration (and the README's command line) gives.
TEST(DropFileExamples, EverySampleLoads) {
  const std::string examples = std::string(QUILLPOST_SOURCE_DIR) + "/examples/";
  const struct {
    const char* file;
    const char* kind;
    int32_t baudRate;
  } samples[] = {
      {"pcboard/PCBOARD.SYS", "PCB14", 38400},  {"pcboard12/PCBOARD.SYS", "PCB121", 2400},
      {"doorsys/DOOR.SYS", "DOORSYS", 38400},   {"wwiv/door.sys", "DOORSYS", 38400},
      {"stdio/DOOR.SYS", "DOORSYS", 1},         {"wildcat/CALLINFO.BBS", "WILDCAT", 9600},
      {"rbbs/DORINFO1.DEF", "RBBS", 19200},
      {"door32/door32.sys", "DOOR32", 115200},
  };
  for (const auto& s : samples) {
    SCOPED_TRACE(s.file);
    ResetDoorState();
    std::string why;
    ASSERT_TRUE(Load(s.kind, ReadBytes(examples + s.file), why)) << why;
    // The speed stands for the whole load here; the value 1 for the stdio sample is the local
    // mark.
    EXPECT_EQ(door.baudRate, s.baudRate);
    std::string out;
    // Only asks that a write-back can be made with 30 minutes left; its bytes are not compared.
    EXPECT_TRUE(Compose(s.kind, ReadBytes(examples + s.file), 30, out, why)) << why;
  }
}

}  // namespace
