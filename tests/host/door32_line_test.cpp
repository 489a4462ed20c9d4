// The line a DOOR32.SYS hands over: its first two lines, what the handle is,
// and the COM1 setting (or the stop) that follows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "host/door32_line.h"

namespace {

// Checks how the text of a DOOR32.SYS becomes a COM1 setting, one step per test. The first parses
// whole texts, built here as a type line, a handle line and nine fixed lines, into a
// Door32Handoff. The second fills a Door32LineFacts by hand and compares the setting, notice and
// failure that ChooseDoor32Line returns, so it opens no descriptor. The third opens real
// descriptors and checks the DescriptorKind that ProbeDescriptor reports, the fact on which the
// choice turns for comm types 1 and 2.
std::string File(const std::string& type, const std::string& handle, const char* end = "\r\n") {
  std::string bytes = type + end + handle + end;
  // With the two arguments these nine make eleven lines, the fewest the parser accepts.
  for (const char* line : {"38400", "Board", "1", "JOHN DOE", "JD", "20", "30", "1", "1"}) {
    bytes += std::string(line) + end;
  }
  return bytes;
}

TEST(Door32Line, TheFirstTwoLines) {
  const struct {
    std::string bytes;
    bool read;
    // Each is -1 when the text gives no usable number: type 7, handle SOCKET3, or 99999999999,
    // which does not fit an int. A handle written as -1 ends up the same, so only handleText tells
    // these apart.
    int commType, handle;
    // The handle line without its surrounding blanks, kept even when no number came of it.
    const char* handleText;
    const char* why;
  } cases[] = {
      {File("2", "5"), true, 2, 5, "5", "CR LF"},
      {File(" 2 ", " 17 ", "\n"), true, 2, 17, "17", "LF, blanks around the numbers"},
      {File("0", "-1"), true, 0, -1, "-1", "local with no handle"},
      {File("1", "SOCKET3"), true, 1, -1, "SOCKET3", "no descriptor number"},
      {File("7", "5"), true, -1, 5, "5", "a comm type nobody writes"},
      {File("2", "99999999999"), true, 2, -1, "99999999999", "too large to be a descriptor"},
      {File("2", "5").substr(0, File("2", "5").size() - 2), true, 2, 5, "5",
       "no line end after line 11"},
      {File("2", "5").substr(0, File("2", "5").size() - 3), false, -1, -1, "", "ten lines"},
      {"2\r\n5\r\n38400\r\n", false, -1, -1, "", "ends before line 11"},
      {"", false, -1, -1, "", "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Door32Handoff h;
    ASSERT_EQ(ParseDoor32Handoff(c.bytes, h), c.read);
    // Refused rows stop here, so their -1s and empty text are compared with nothing.
    if (!c.read) continue;
    EXPECT_EQ(h.commType, c.commType);
    EXPECT_EQ(h.handle, c.handle);
    EXPECT_EQ(h.handleText, c.handleText);
  }
}

// The rows pin down an order. A full setting of the sysop's wins; otherwise type 0 or an unknown
// type leaves COM1 empty; otherwise the handle is used if its kind fits, a terminal for type 1 and
// a connected socket for type 2; otherwise standard input and output, and failing those the start
// stops.
TEST(Door32Line, TheChoice) {
  using K = DescriptorKind;
  struct Case {
    int commType, handle;
    const char* handleText;
    K handleKind;
    // Decides only between fallback and failure, once a type 1 or 2 handle turns out to be of the
    // wrong kind.
    bool stdioIsLine;
    // Comes in three shapes: empty, options alone with a leading comma, or a full setting. Options
    // are appended to the line chosen, so ",telnet" with handle 5 gives "fd:5,telnet"; under type
    // 0 there is no line to append them to and they are dropped.
    const char* sysop;
    // Empty without a failure is a valid result: the door is local, or the reader deals with the
    // unknown type.
    const char* com1;
    const char* notice;
    // Goes with an empty com1, while a notice goes with a stdio fallback, so no row expects both
    // texts.
    const char* failure;
    const char* why;
  };
  const char* const kFile = "/bbs/node1/door32.sys";
  const Case cases[] = {
      {2, 5, "5", K::ConnectedSocket, false, "", "fd:5", "", "", "the caller's socket, raw"},
      {2, 5, "5", K::ConnectedSocket, true, ",telnet", "fd:5,telnet", "", "",
       "the sysop's options are added to it"},
      {2, 5, "5", K::ConnectedSocket, true, "stdio", "stdio", "", "", "a setting of the sysop's wins"},
      {2, 5, "5", K::ConnectedSocket, true, "tcp:127.0.0.1:2323,utf8", "tcp:127.0.0.1:2323,utf8",
       "", "", "whatever it is"},
      {1, 4, "4", K::Terminal, false, "", "fd:4", "", "", "type 1 on a serial line's terminal"},
      {0, 7, "7", K::ConnectedSocket, true, "", "", "", "",
       "type 0 is local, whatever the handle (WWIV writes its socket there)"},
      {0, -1, "-1", K::NotOpen, true, ",telnet", "", "", "", "type 0 with options only: still local"},
      {0, -1, "-1", K::NotOpen, false, "stdio", "stdio", "", "",
       "type 0 and the sysop's stdio: the reader serves the caller there"},
      {-1, 5, "5", K::ConnectedSocket, true, "", "", "", "", "an unknown type: the reader stops"},
      {2, -1, "-1", K::NotOpen, true, "", "stdio",
       "/bbs/node1/door32.sys line 2: handle -1 is no descriptor, not the connected socket comm "
       "type 2 asks for; the caller is taken on standard input and output",
       "", "ENiGMA: 2 and -1, the caller on the pty"},
      {2, -1, "-1", K::NotOpen, true, ",utf8", "stdio,utf8",
       "/bbs/node1/door32.sys line 2: handle -1 is no descriptor, not the connected socket comm "
       "type 2 asks for; the caller is taken on standard input and output",
       "", "the options go with the fallback"},
      {2, 9, "9", K::NotOpen, false, "", "", "",
       "/bbs/node1/door32.sys line 2: handle 9 is not open, not the connected socket comm type 2 "
       "asks for, and standard input and output are no socket or terminal to serve the caller on "
       "instead",
       "a closed handle and nothing on stdio: the start stops"},
      {2, 3, "3", K::File, false, "", "", "",
       "/bbs/node1/door32.sys line 2: handle 3 is a file, not the connected socket comm type 2 "
       "asks for, and standard input and output are no socket or terminal to serve the caller on "
       "instead",
       "a file"},
      {2, 3, "3", K::UnconnectedSocket, true, "", "stdio",
       "/bbs/node1/door32.sys line 2: handle 3 is a socket with nobody on the other end, not the "
       "connected socket comm type 2 asks for; the caller is taken on standard input and output",
       "", "a listening socket is no caller"},
      {2, 4, "4", K::Terminal, true, "", "stdio",
       "/bbs/node1/door32.sys line 2: handle 4 is a terminal, not the connected socket comm type 2 "
       "asks for; the caller is taken on standard input and output",
       "", "a terminal for a socket"},
      {1, 5, "5", K::ConnectedSocket, false, "", "", "",
       "/bbs/node1/door32.sys line 2: handle 5 is a connected socket, not the terminal comm type 1 "
       "asks for, and standard input and output are no socket or terminal to serve the caller on "
       "instead",
       "a socket for a serial line"},
      {2, -1, "SOCKET3", K::NotOpen, false, "", "", "",
       "/bbs/node1/door32.sys line 2: \"SOCKET3\" is no descriptor number, not the connected "
       "socket comm type 2 asks for, and standard input and output are no socket or terminal to "
       "serve the caller on instead",
       "text where the number belongs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Door32LineFacts facts;
    facts.fileRead = true;
    facts.handoff.commType = c.commType;
    facts.handoff.handle = c.handle;
    facts.handoff.handleText = c.handleText;
    facts.handle = c.handleKind;
    facts.stdioIsLine = c.stdioIsLine;
    facts.sysopCom1 = c.sysop;
    Door32LineChoice choice = ChooseDoor32Line(kFile, facts);
    EXPECT_EQ(choice.com1, c.com1);
    EXPECT_EQ(choice.notice, c.notice);
    EXPECT_EQ(choice.failure, c.failure);
  }

  // A file that could not be read is the reader's to report; the sysop's
  // own line is wired all the same.
  Door32LineFacts unread;
  // Standard input and output could serve the caller, yet they are not chosen: the fallback needs
  // a file that was read and names an unfit handle.
  unread.stdioIsLine = true;
  EXPECT_EQ(ChooseDoor32Line(kFile, unread).com1, "");
  // Options alone name no line, so the result stays empty.
  unread.sysopCom1 = ",telnet";
  EXPECT_EQ(ChooseDoor32Line(kFile, unread).com1, "");
  unread.sysopCom1 = "fd:3";
  EXPECT_EQ(ChooseDoor32Line(kFile, unread).com1, "fd:3");
}

TEST(Door32Line, WhatADescriptorIs) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Never bound or connected, so it has no peer, unlike either end of the pair above.
  int lone = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(lone, 0);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  char name[] = "/tmp/door32_probe_XXXXXX";
  int file = mkstemp(name);
  ASSERT_GE(file, 0);
  // The open descriptor keeps the file alive without its name, so nothing is left in /tmp even if
  // a later check ends the test.
  unlink(name);
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int pty = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  // Made last on purpose: a descriptor opened after the close could be given the same number, and
  // the probe would then find it open.
  int closed = dup(file);
  close(closed);

  EXPECT_EQ(ProbeDescriptor(pair[1]), DescriptorKind::ConnectedSocket);
  EXPECT_EQ(ProbeDescriptor(lone), DescriptorKind::UnconnectedSocket);
  EXPECT_EQ(ProbeDescriptor(pipeEnds[0]), DescriptorKind::Other);
  EXPECT_EQ(ProbeDescriptor(file), DescriptorKind::File);
  EXPECT_EQ(ProbeDescriptor(pty), DescriptorKind::Terminal);
  EXPECT_EQ(ProbeDescriptor(closed), DescriptorKind::NotOpen);
  EXPECT_EQ(ProbeDescriptor(-1), DescriptorKind::NotOpen);

  // The closed duplicate is left out, since its number no longer belongs to this test.
  for (int fd : {pair[0], pair[1], lone, pipeEnds[0], pipeEnds[1], file, pty}) close(fd);
}

}  // namespace
