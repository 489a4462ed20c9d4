// The caller's line on real descriptors: a socket pair, pipes, a pty, TCP on
// loopback and a socat pty pair as a serial device.

#include "host/line.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <functional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // generous: a loaded machine is slow, never wrong

// Owns up to two descriptors, with -1 for none; copying is deleted because two owners would close
// the same number twice. Tests declare it before the line, so the line is destroyed first, while
// its descriptors are still open.
struct Fds {
  int a = -1, b = -1;
  Fds() = default;
  Fds(const Fds&) = delete;
  Fds& operator=(const Fds&) = delete;
  ~Fds() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  void CloseB() {
    close(b);
    // Without this the destructor would close the number a second time, and by then it could
    // belong to another descriptor.
    b = -1;
  }
};

void SocketPair(Fds& f) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  f.a = fds[0];
  f.b = fds[1];
}

// A connected pair on loopback TCP: a is ours, b the caller's.
void TcpPair(Fds& f) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, so the kernel picks a free one. getsockname below writes that
  // port back into address, which connect then needs.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  f.b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // One thread can do both ends: the kernel finishes the handshake from the listen queue, so
  // connect returns before accept4 is called.
  ASSERT_EQ(connect(f.b, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  f.a = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(f.a, 0);
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // A failed assertion leaves only this helper; the calling test runs on and fails at its next
    // check.
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += size_t(n);
  }
}

// What the far side reads: count bytes, or what came within the time.
std::string ReadFor(int fd, size_t count, std::chrono::milliseconds within = 10000ms) {
  std::string got;
  auto until = Clock::now() + within;
  while (got.size() < count && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // The short 20 ms waits bring the loop back to its deadline; a timeout and an interrupted poll
    // are handled alike.
    if (poll(&p, 1, 20) <= 0) continue;
    char buffer[65536];
    // Asks for no more than is still missing, so bytes beyond count stay in the descriptor for the
    // next read. End of file or an error returns what has come so far.
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.append(buffer, size_t(n));
  }
  return got;
}

// What the UART takes from the line, waiting as the machine thread does: on
// the descriptor the line offers.
std::string Receive(LineEndpoint& line, size_t count, std::chrono::milliseconds within = 10000ms) {
  std::string got;
  auto until = Clock::now() + within;
  while (got.size() < count && Clock::now() < until) {
    while (got.size() < count && line.ReceiveReady()) got.push_back(char(line.ReceiveByte()));
    int fd = line.PollDescriptor();
    // Leaves before another wait once the count is reached. A negative descriptor means that the
    // carrier is gone and nothing more can come, so the caller gets a short string instead of
    // waiting out its time.
    if (got.size() >= count || fd < 0) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 20);
  }
  return got;
}

// The UART's side of sending: a byte whenever the line has room.
void Send(LineEndpoint& line, const std::string& bytes) {
  // The deadline covers the whole string, not each byte.
  auto until = Clock::now() + kPatience;
  for (char c : bytes) {
    while (!line.TransmitReady()) {
      ASSERT_LT(Clock::now(), until) << "the line never took more";
      int fd = line.PollDescriptor();
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 20);
    }
    line.TransmitByte(uint8_t(c));
  }
  line.PollDescriptor();  // as the machine thread does before it waits: what is buffered goes out
}

// Reads the line dry on each round and throws the bytes away, so a test that cares about the last
// input must call Receive first. Asking for Modem only after that lets input sent before the end
// be taken in ahead of the drop.
bool CarrierGoesDown(LineEndpoint& line) {
  auto until = Clock::now() + kPatience;
  while (Clock::now() < until) {
    while (line.ReceiveReady()) line.ReceiveByte();
    if (!line.Modem().dcd) return true;
    int fd = line.PollDescriptor();
    pollfd p{fd, POLLIN, 0};
    // With no descriptor left the count is 0 and poll is just a 20 ms pause.
    poll(&p, fd < 0 ? 0 : 1, 20);
  }
  return false;
}

std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(char(i));
  return s;
}

// The period is odd and below 256, so it doesn't line up with buffers sized in powers of two. If a
// 4096-byte block were lost, the values after it would be off by 4096 % 251 = 80, and a comparison
// would show it.
std::string Pattern(size_t count, int period = 251) {
  std::string s(count, 0);
  for (size_t i = 0; i < count; ++i) s[i] = char(i % period);
  return s;
}

TEST(LineSetting, Values) {
  using K = LineSetting::Kind;
  // Listening implies telnet unless raw is given, while the other kinds start out raw. Port 0 is
  // allowed only for listen, where the kernel picks one; for tcp the range is 1 to 65535. IPv6
  // brackets are taken off the host. A host may be left out of listen, but an empty one before a
  // colon is refused, and so are telnet and raw together.
  const struct {
    const char* value;
    bool ok;
    K kind;
    bool telnet, utf8;
    const char* host;
    const char* port;
  } cases[] = {
      {"stdio", true, K::Stdio, false, false, "", ""},
      {"stdio,telnet,utf8", true, K::Stdio, true, true, "", ""},
      {"fd:3", true, K::Fd, false, false, "", ""},
      {"fd:3,utf8", true, K::Fd, false, true, "", ""},
      {"tcp:127.0.0.1:2323", true, K::Tcp, false, false, "127.0.0.1", "2323"},
      {"tcp:[::1]:23,telnet", true, K::Tcp, true, false, "::1", "23"},
      {"tcp:doors.example:5000", true, K::Tcp, false, false, "doors.example", "5000"},
      {"listen:2323", true, K::Listen, true, false, "", "2323"},
      {"listen:0", true, K::Listen, true, false, "", "0"},
      {"listen:127.0.0.1:2323,raw", true, K::Listen, false, false, "127.0.0.1", "2323"},
      {"/dev/ttyS0", true, K::Device, false, false, "", ""},
      {"/dev/pts/4,telnet", true, K::Device, true, false, "", ""},
      {"", false, K::Stdio, false, false, "", ""},
      {"stdin", false, K::Stdio, false, false, "", ""},
      {"fd:", false, K::Stdio, false, false, "", ""},
      {"fd:-1", false, K::Stdio, false, false, "", ""},
      {"fd:3x", false, K::Stdio, false, false, "", ""},
      {"tcp:host", false, K::Stdio, false, false, "", ""},
      {"tcp::23", false, K::Stdio, false, false, "", ""},
      {"tcp:host:0", false, K::Stdio, false, false, "", ""},
      {"tcp:host:65536", false, K::Stdio, false, false, "", ""},
      {"listen:", false, K::Stdio, false, false, "", ""},
      {"listen::23", false, K::Stdio, false, false, "", ""},
      {"listen:telnet", false, K::Stdio, false, false, "", ""},
      {"ttyS0", false, K::Stdio, false, false, "", ""},
      {"stdio,telnet,raw", false, K::Stdio, false, false, "", ""},
      {"stdio,utf-8", false, K::Stdio, false, false, "", ""},
  };
  for (const auto& c : cases) {
    LineSetting s;
    std::string error;
    bool ok = ParseLineSetting(c.value, s, error);
    EXPECT_EQ(ok, c.ok) << c.value << ": " << error;
    if (!ok) {
      EXPECT_FALSE(error.empty()) << c.value;
      EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << c.value;
      // After a refusal the setting isn't looked at, so the kind in those rows is only a filler.
      continue;
    }
    EXPECT_EQ(s.kind, c.kind) << c.value;
    EXPECT_EQ(s.telnet, c.telnet) << c.value;
    EXPECT_EQ(s.utf8, c.utf8) << c.value;
    EXPECT_EQ(s.host, c.host) << c.value;
    EXPECT_EQ(s.port, c.port) << c.value;
  }
}

TEST(LineEndpoint, EveryByteBothWaysUnchanged) {
  Fds f;
  SocketPair(f);
  LineEndpoint line(f.a, f.a, {});
  // 256 bytes fit into the socket buffer, so one thread can write them all before it reads.
  WriteAll(f.b, AllBytes());
  EXPECT_EQ(Receive(line, 256), AllBytes());
  Send(line, AllBytes());
  EXPECT_EQ(ReadFor(f.b, 256), AllBytes());
  EXPECT_TRUE(line.Modem().dcd);
  EXPECT_TRUE(line.Modem().cts);
  // Divisors count down from 115200 bps, so 3 stands for 38400, the value reported when the
  // descriptor has no speed of its own.
  EXPECT_EQ(line.InitialDivisor(), 3) << "a socket has no speed";
  line.FormatChanged(0, 0x03);  // a divisor of 0 is taken without fault
  line.ControlChanged(false, false);  // DTR down does nothing to a socket
  EXPECT_TRUE(line.Modem().dcd);
}

// The UART hands bytes over as TransmitIfReady (through the lock-free
// stage) or as TransmitReady and TransmitByte; mixed, the two must keep one
// order.
enum class Handover { Asked, Staged, Mixed };

bool Hand(LineEndpoint& line, Handover way, size_t i, uint8_t value) {
  if (way == Handover::Staged || (way == Handover::Mixed && i % 3 != 0))
    return line.TransmitIfReady(value);
  if (!line.TransmitReady()) return false;
  line.TransmitByte(value);
  return true;
}

// The UART only sends while the line has room; nothing is dropped while the
// caller reads slowly, and the order holds, in both directions, also with
// three-byte UTF-8 sequences cut by short writes and short reads.
TEST(LineEndpoint, BackpressureLosesNothing) {
  for (bool utf8 : {false, true})
  for (Handover way : {Handover::Asked, Handover::Staged, Handover::Mixed}) {
    SCOPED_TRACE(testing::Message() << "way " << int(way));
    Fds f;
    SocketPair(f);
    LineEndpoint::Options options;
    options.utf8 = utf8;
    LineEndpoint line(f.a, f.a, options);

    // Out: the caller does not read at first, so the line must fill up.
    size_t offered = 0;
    while (offered < (64u << 20) && Hand(line, way, offered, utf8 ? 0xB3 : uint8_t(offered % 251)))
      ++offered;
    ASSERT_LT(offered, 64u << 20) << "the line never said it was full";
    // Full stays full while the caller reads nothing: offers go on being
    // refused, and the line holds no more than its buffer's worth.
    size_t late = 0;
    for (int k = 0; k < (1 << 18); ++k) {
      if (!Hand(line, way, offered, utf8 ? 0xB3 : uint8_t(offered % 251))) continue;
      ++offered;
      ++late;
    }
    EXPECT_LE(late, LineEndpoint::kOutCapacity) << "utf8 " << utf8;
    const size_t total = offered + 300000;
    std::string expected;
    if (utf8) {
      for (size_t i = 0; i < total; ++i) expected += "\xE2\x94\x82";
    } else {
      expected = Pattern(total);
    }
    std::string got;
    std::thread reader([&] { got = ReadFor(f.b, expected.size(), 60000ms); });
    auto until = Clock::now() + 60s;
    for (size_t i = offered; i < total && Clock::now() < until;) {
      if (!Hand(line, way, i, utf8 ? 0xB3 : uint8_t(i % 251))) {
        pollfd p{line.PollDescriptor(), POLLOUT, 0};
        poll(&p, 1, 20);
        continue;
      }
      ++i;
    }
    line.Flush(30);
    reader.join();
    ASSERT_EQ(got.size(), expected.size()) << "utf8 " << utf8;
    EXPECT_TRUE(got == expected) << "utf8 " << utf8 << ": bytes out of order or changed";

    // In: a megabyte from the caller, taken one byte at a time.
    std::string incoming = utf8 ? std::string() : Pattern(1 << 20);
    if (utf8)
      for (int i = 0; i < 200000; ++i) incoming += "\xE2\x94\x82";
    std::thread writer([&] { WriteAll(f.b, incoming); });
    std::string in = Receive(line, utf8 ? 200000 : incoming.size(), 60000ms);
    writer.join();
    EXPECT_TRUE(in == (utf8 ? std::string(200000, char(0xB3)) : incoming)) << "utf8 " << utf8;
  }
}

TEST(LineEndpoint, TelnetOnTheWire) {
  Fds f;
  SocketPair(f);
  LineEndpoint::Options options;
  options.telnet = true;
  LineEndpoint line(f.a, f.a, options);
  line.PollDescriptor();  // the opening negotiation goes out
  // Ends at 21 bytes or after two seconds, whichever comes first; the order of the offers is left
  // open.
  std::string opening = ReadFor(f.b, 21, 2000ms);
  EXPECT_NE(opening.find("\xFF\xFB\x01"), std::string::npos) << "WILL ECHO";
  EXPECT_NE(opening.find("\xFF\xFB\x03"), std::string::npos) << "WILL SGA";

  // The caller: a doubled IAC, Enter as CR NUL and as CR LF, a window size.
  WriteAll(f.b, std::string("a\xFF\xFF" "b\r\0c\r\nd\xFF\xFA\x1F\x00\x50\x00\x19\xFF\xF0", 19));
  EXPECT_EQ(Receive(line, 7), "a\xFF" "b\rc\rd");
  EXPECT_EQ(line.Columns(), 80);
  EXPECT_EQ(line.Rows(), 25);

  Send(line, "x\xFFy");
  EXPECT_EQ(ReadFor(f.b, 4), "x\xFF\xFFy");
}

// A caller who never reads and sends negotiation without end: our answers
// fill the output, and then the line reads nothing more from the caller, so
// the caller's own sends stop (the socket buffers fill) long before the
// door holds megabytes. Once the caller reads, every answer arrives: held
// back, none dropped.
TEST(LineEndpoint, ACallerWhoNeverReadsIsHeldBackNotBuffered) {
  Fds f;
  SocketPair(f);
  LineEndpoint::Options options;
  options.telnet = true;
  LineEndpoint line(f.a, f.a, options);
  const std::string offer{'\xFF', '\xFB', 34};  // IAC WILL LINEMODE, refused every time
  std::string offers;
  for (int i = 0; i < 1000; ++i) offers += offer;
  constexpr size_t kGiveUpAt = 8u << 20;  // no line that reads on would ever stop the caller
  size_t sent = 0;
  auto blockedSince = Clock::now();
  bool held = false;
  while (sent < kGiveUpAt && !held) {
    size_t part = sent % offer.size();  // the rest of an offer cut short first
    ssize_t n = send(f.b, offers.data() + part, offers.size() - part, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      blockedSince = Clock::now();
    }
    // The machine's part: the UART looks for bytes, the thread waits.
    while (line.ReceiveReady()) line.ReceiveByte();
    pollfd p{line.PollDescriptor(), short(line.InputHeld() ? POLLOUT : POLLIN | POLLOUT), 0};
    if (poll(&p, 1, 5) > 0 && (p.revents & POLLOUT)) line.DescriptorWritable();
    held = Clock::now() - blockedSince > 300ms;
  }
  ASSERT_TRUE(held) << "the caller sent " << sent << " bytes and the line took them all";
  EXPECT_TRUE(line.InputHeld());
  EXPECT_FALSE(line.TransmitReady()) << "the answers count against the output's cap";

  // The caller reads: everything comes, the line reads again.
  size_t expected = sent / offer.size() * offer.size();
  std::string answers;
  auto until = Clock::now() + kPatience;
  while (answers.size() < expected + 21 && Clock::now() < until) {
    answers += ReadFor(f.b, expected + 21 - answers.size(), 20ms);
    while (line.ReceiveReady()) line.ReceiveByte();
    line.DescriptorWritable();
    line.PollDescriptor();
  }
  EXPECT_EQ(answers.size(), expected + 21) << "the opening negotiation and one refusal per offer";
  EXPECT_EQ(answers.substr(answers.size() - 3), std::string({'\xFF', '\xFE', 34})) << "DONT LINEMODE";
  EXPECT_FALSE(line.InputHeld());
}

// A UTF-8 character cut between two reads still comes in as one.
TEST(LineEndpoint, Utf8SplitAcrossReads) {
  Fds f;
  SocketPair(f);
  LineEndpoint::Options options;
  options.utf8 = true;
  LineEndpoint line(f.a, f.a, options);
  WriteAll(f.b, "\xE2\x94");
  // The wait has to run out here: the first two of three bytes must be held back, neither
  // delivered nor turned into a question mark.
  EXPECT_EQ(Receive(line, 1, 200ms), "") << "half a character is nothing yet";
  WriteAll(f.b, "\x82z");
  EXPECT_EQ(Receive(line, 2), "\xB3z");
  Send(line, "\xC9\xCD\xBB");
  EXPECT_EQ(ReadFor(f.b, 9), "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97");
}

// Each sign that the caller is gone drops carrier for good.
TEST(LineEndpoint, CarrierDrops) {
  // Each case builds its own pair with make and then ends the call with end. That function gets
  // the line as well, since two of the endings start on our side.
  struct Case {
    const char* why;
    std::function<void(Fds&)> make;
    std::function<void(Fds&, LineEndpoint&)> end;
    std::string before;  // what the caller sent before it went; still delivered
  };
  const Case cases[] = {
      {"end of file", SocketPair, [](Fds& f, LineEndpoint&) { f.CloseB(); }, ""},
      {"end of file after the last keys", SocketPair,
       [](Fds& f, LineEndpoint&) {
         WriteAll(f.b, "bye");
         f.CloseB();
       },
       "bye"},
      {"connection reset", TcpPair,
       [](Fds& f, LineEndpoint&) {
         // Lingering for zero seconds makes close send a reset instead of an orderly end, so the
         // line's next read fails with an error rather than returning 0.
         linger hard{1, 0};
         setsockopt(f.b, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         f.CloseB();
       },
       ""},
      {"broken pipe while sending", SocketPair,
       [](Fds& f, LineEndpoint& line) {
         // The caller's end stays open but takes no more, so our write fails with EPIPE. A SIGPIPE
         // left at its default action would end the whole test program here.
         shutdown(f.b, SHUT_RD);
         Send(line, std::string(1000, 'x'));
       },
       ""},
      {"the board's hang-up", SocketPair, [](Fds&, LineEndpoint& line) { line.DropCarrier(); }, ""},
  };
  for (const Case& c : cases) {
    Fds f;
    c.make(f);
    LineEndpoint line(f.a, f.a, {});
    EXPECT_TRUE(line.Modem().dcd) << c.why;
    c.end(f, line);
    // With nothing sent before, the count is 0 and this returns at once. In the "bye" case the
    // three keys must come through although the end of file is already behind them.
    EXPECT_EQ(Receive(line, c.before.size()), c.before) << c.why;
    EXPECT_TRUE(CarrierGoesDown(line)) << c.why;
    EXPECT_TRUE(line.DropSeen()) << c.why;
    EXPECT_EQ(line.PollDescriptor(), -1) << c.why << ": no descriptor to spin on";
    EXPECT_TRUE(line.TransmitReady()) << c.why << ": bytes go nowhere, the UART is not held";
    line.TransmitByte('x');
    EXPECT_FALSE(line.Modem().dcd) << c.why << ": for good";
  }
}

// stdio on two pipes: the board redirected standard input and output.
TEST(LineEndpoint, PipesInAndOut) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // Noted before the line touches the descriptor, for the comparison after Restore.
  int inFlags = fcntl(in[0], F_GETFL);
  {
    LineEndpoint line(in[0], out[1], {});
    EXPECT_EQ(line.PollDescriptor(), in[0]);
    WriteAll(in[1], "keys");
    EXPECT_EQ(Receive(line, 4), "keys");
    // Nobody reads standard output: the line fills, and then waits on it.
    while (line.TransmitReady()) line.TransmitByte('o');
    // The descriptor offered depends on the state: input while the line is idle, output while
    // bytes are stuck.
    EXPECT_EQ(line.PollDescriptor(), out[1]) << "waits for room on standard output";
    // Asks for a megabyte, far more than came in, so the read ends by time and leaves the pipe
    // empty.
    std::string drained = ReadFor(out[0], 1 << 20, 300ms);
    EXPECT_GT(drained.size(), 0u);
    // PollDescriptor isn't called after the draining, so TransmitReady itself has to notice the
    // new room.
    EXPECT_TRUE(line.TransmitReady());
    close(in[1]);
    EXPECT_TRUE(CarrierGoesDown(line)) << "standard input at end of file";
    // Called by hand so the flags can be checked while the line still exists. The destructor then
    // runs on a line that is already restored and must cope with that.
    line.Restore();
    EXPECT_EQ(fcntl(in[0], F_GETFL), inFlags) << "the board's descriptor flags are put back";
  }
  // The line was given these descriptors and leaves them open, so closing them is up to the test.
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

struct Pty {
  int master = -1, slave = -1;
  termios original{};
  Pty() {
    // On failure both numbers stay -1, which the tests check before they use the pair.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // As boards leave it: cooked, echoing, CR to LF, signals from keys.
    tcgetattr(slave, &original);
    // 9600 is set on purpose: 115200 / 9600 = 12 is the divisor a test expects to read back from
    // the line.
    cfsetspeed(&original, B9600);
    tcsetattr(slave, TCSANOW, &original);
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
};

TEST(LineEndpoint, PtySetRawForTheVisitAndPutBack) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  ASSERT_TRUE(pty.original.c_lflag & ECHO) << "a fresh pty echoes";
  {
    LineEndpoint line(pty.slave, pty.slave, {});
    EXPECT_TRUE(line.IsTerminal());
    EXPECT_EQ(line.InitialDivisor(), 12) << "the pty's speed, 9600";
    termios raw;
    tcgetattr(pty.slave, &raw);
    EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
    EXPECT_FALSE(raw.c_iflag & (ISTRIP | ICRNL | INLCR | IGNCR | IXON));
    EXPECT_FALSE(raw.c_oflag & OPOST);

    // CR stays CR, Ctrl-C is a byte, the 8th bit is kept, LF goes out alone.
    WriteAll(pty.master, "a\r\x03\xE9\x1A\x1C");
    // 0x03, 0x1A and 0x1C are the interrupt, suspend and quit keys, which would raise signals if
    // ISIG were still on. 0xE9 would lose its top bit under ISTRIP, and the CR would turn into LF
    // under ICRNL.
    EXPECT_EQ(Receive(line, 6), "a\r\x03\xE9\x1A\x1C");
    Send(line, "x\ny\r\n");
    EXPECT_EQ(ReadFor(pty.master, 5), "x\ny\r\n");
    EXPECT_TRUE(line.Modem().dcd) << "a pty has no modem lines: carrier is up";
    EXPECT_TRUE(line.Modem().cts);
  }
  termios back;
  // The line is gone by now but the slave is still open, so the settings can be read back and
  // compared.
  tcgetattr(pty.slave, &back);
  EXPECT_EQ(back.c_lflag, pty.original.c_lflag);
  EXPECT_EQ(back.c_iflag, pty.original.c_iflag);
  EXPECT_EQ(back.c_oflag, pty.original.c_oflag);
  // The flag belongs to the open file, not to this descriptor alone, so other processes sharing
  // the terminal would be left with non-blocking reads.
  EXPECT_FALSE(fcntl(pty.slave, F_GETFL) & O_NONBLOCK);
}

TEST(LineEndpoint, PtyWhoseOtherSideIsGoneDropsCarrier) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  LineEndpoint line(pty.slave, pty.slave, {});
  close(pty.master);
  pty.master = -1;
  EXPECT_TRUE(CarrierGoesDown(line));
}

// A device line follows the UART: speed from the divisor, format from the
// line control register.
TEST(LineEndpoint, UartFormatAsTermios) {
  // The speed is 115200 / divisor, so 7 gives 16457, which is nearer to 19200 than to 9600. In the
  // control register the low two bits choose 5 to 8 data bits, 0x04 adds a stop bit, 0x08 turns
  // parity on, 0x10 makes it even and 0x20 makes it stick. 0x1A is thus 7 bits with even parity;
  // 0x40 is break and leaves the format alone.
  const struct {
    uint16_t divisor;
    uint8_t lcr;
    speed_t speed;
    tcflag_t size;
    bool parity, odd, stick, twoStops;
    const char* why;
  } cases[] = {
      {12, 0x1A, B9600, CS7, true, false, false, false, "9600 7E1"},
      {3, 0x03, B38400, CS8, false, false, false, false, "38400 8N1"},
      {0, 0x0B, B38400, CS8, true, true, false, false, "divisor 0 keeps the speed; 8O1"},
      {1, 0x07, B115200, CS8, false, false, false, true, "115200 8N2"},
      {2, 0x2B, B57600, CS8, true, true, true, false, "57600, mark parity"},
      {7, 0x01, B19200, CS6, false, false, false, false, "16457 bps: the nearest speed; 6 bits"},
      {0xFFFF, 0x40, B50, CS5, false, false, false, false, "1.76 bps: the slowest there is; break is no format"},
  };
  // One termios goes through all rows, so the order of the rows matters. The row with divisor 0
  // expects the 38400 set by the row before it, and the 8N1 row proves that parity left by the
  // first row is cleared.
  termios t{};
  cfsetspeed(&t, B2400);
  t.c_cflag |= CREAD | CLOCAL;
  for (const auto& c : cases) {
    UartFormatToTermios(c.divisor, c.lcr, t);
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.why;
    EXPECT_EQ(cfgetispeed(&t), c.speed) << c.why;
    // The character size is a field of several bits and has to be compared under its mask, while
    // the settings below are single bits.
    EXPECT_EQ(t.c_cflag & CSIZE, c.size) << c.why;
    EXPECT_EQ(bool(t.c_cflag & PARENB), c.parity) << c.why;
    EXPECT_EQ(bool(t.c_cflag & PARODD), c.odd) << c.why;
    EXPECT_EQ(bool(t.c_cflag & CMSPAR), c.stick) << c.why;
    EXPECT_EQ(bool(t.c_cflag & CSTOPB), c.twoStops) << c.why;
    EXPECT_TRUE(t.c_cflag & CLOCAL) << c.why << ": other settings stay";
  }
}

// What a serial port's modem lines tell the UART.
TEST(LineEndpoint, ModemLinesOfASerialPort) {
  const int all = TIOCM_CD | TIOCM_DSR | TIOCM_CTS | TIOCM_RI;
  // CLOCAL wins over the port's bits: carrier, DSR and CTS are reported up, ring down. Otherwise
  // carrier, DSR and ring follow their bits, and CTS follows its bit only under CRTSCTS. So
  // TIOCM_CD alone gives cts false with flow control and true without it.
  const struct {
    int bits;
    tcflag_t cflag;
    bool dcd, dsr, cts, ri;
    const char* why;
  } cases[] = {
      {all, 0, true, true, true, true, "a modem with everything up"},
      {TIOCM_DSR | TIOCM_CTS, 0, false, true, true, false, "the modem dropped carrier"},
      {0, CLOCAL, true, true, true, false, "clocal: no modem lines to watch (three wires)"},
      {TIOCM_CD, CRTSCTS, true, false, false, false, "hardware flow control: CTS low holds the door"},
      {TIOCM_CD | TIOCM_CTS, CRTSCTS, true, false, true, false, "CTS up"},
      {TIOCM_CD, 0, true, false, true, false, "no flow control: CTS does not count"},
  };
  for (const auto& c : cases) {
    ModemLines m = ModemFromPort(c.bits, c.cflag);
    EXPECT_EQ(m.dcd, c.dcd) << c.why;
    EXPECT_EQ(m.dsr, c.dsr) << c.why;
    EXPECT_EQ(m.cts, c.cts) << c.why;
    EXPECT_EQ(m.ri, c.ri) << c.why;
  }
}

// On a pty standing in for a serial port the speed reaches the terminal (a
// pty keeps 8 bits without parity whatever it is told); DTR has no pin.
TEST(LineEndpoint, PtyAsDevice) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  LineEndpoint::Options options;
  options.device = true;
  LineEndpoint line(pty.slave, pty.slave, options);
  line.FormatChanged(2, 0x07);
  termios t;
  tcgetattr(pty.slave, &t);
  EXPECT_EQ(cfgetospeed(&t), B57600);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  line.FormatChanged(0, 0x03);
  tcgetattr(pty.slave, &t);
  EXPECT_EQ(cfgetospeed(&t), B57600) << "divisor 0: the speed stays";
  line.ControlChanged(false, false);
  line.FormatChanged(3, 0x43);  // break on a pty: nothing to do, no fault
  EXPECT_TRUE(line.Modem().dcd) << "no DTR to drop, no DCD to lose";
  WriteAll(pty.master, "k");
  EXPECT_EQ(Receive(line, 1, 100ms), "") << "RTS low holds the caller's byte back";
  EXPECT_TRUE(line.InputHeld());
  line.ControlChanged(false, true);
  EXPECT_EQ(Receive(line, 1), "k");
}

TEST(LineEndpoint, FlushAtTheEndIsBounded) {
  Fds f;
  SocketPair(f);
  LineEndpoint line(f.a, f.a, {});
  Send(line, "goodbye");
  line.Flush(1);
  EXPECT_EQ(ReadFor(f.b, 7), "goodbye");
  // A caller who reads nothing holds the end only as long as allowed.
  while (line.TransmitReady()) line.TransmitByte('z');
  auto start = Clock::now();
  line.Flush(0.2);
  // Far more than the 0.2 seconds asked for, so a busy machine passes while a flush without a
  // bound would not.
  EXPECT_LT(Clock::now() - start, 5s);
}

// ---------------------------------------------------------------------------
// Opening each kind of line.

TEST(OpenLine, InheritedDescriptors) {
  Fds sockets;
  SocketPair(sockets);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  Pty pty;
  // An inherited descriptor has to be a connected socket or a terminal. The pipe is open and
  // readable but carries only one direction, and the listening socket has no caller on it.
  const struct {
    int fd;
    bool ok;
    const char* why;
  } cases[] = {
      {sockets.a, true, "a connected socket"},
      {pty.slave, true, "a terminal"},
      {p[0], false, "a pipe"},
      {listener, false, "a listening socket"},
      {987, false, "not open"},
  };
  for (const auto& c : cases) {
    LineSetting s;
    // Filled in by hand, so the checks made here are those of OpenLine and not those of the
    // parser.
    s.kind = LineSetting::Fd;
    s.fd = c.fd;
    LineOpening opening;
    std::string error;
    std::unique_ptr<LineEndpoint> line = OpenLine(s, opening, error);
    EXPECT_EQ(line != nullptr, c.ok) << c.why << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find(std::to_string(c.fd)), std::string::npos) << c.why << ": " << error;
    }
  }
  close(p[0]);
  close(p[1]);
  close(listener);
}

// Fills address with the port the kernel chose. The returned descriptor is the test's to close.
int Listener(int backlog, sockaddr_in& address) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, backlog);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  return listener;
}

LineSetting TcpTo(const sockaddr_in& address) {
  LineSetting s;
  s.kind = LineSetting::Tcp;
  s.host = "127.0.0.1";
  s.port = std::to_string(ntohs(address.sin_port));
  return s;
}

TEST(OpenLine, TcpConnectsToTheDoorServer) {
  sockaddr_in address;
  int listener = Listener(1, address);
  LineOpening opening;
  std::string error;
  // Returns although nobody has accepted yet, because the kernel completes the connection from the
  // listen queue. That is why this test needs no second thread.
  std::unique_ptr<LineEndpoint> line = OpenLine(TcpTo(address), opening, error);
  ASSERT_NE(line, nullptr) << error;
  int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  WriteAll(server, "hi");
  EXPECT_EQ(Receive(*line, 2), "hi");
  Send(*line, "ok");
  EXPECT_EQ(ReadFor(server, 2), "ok");
  close(server);
  EXPECT_TRUE(CarrierGoesDown(*line));
  close(listener);
}

TEST(OpenLine, TcpRefusedOrUnanswered) {
  sockaddr_in address;
  // Opening and closing a listener yields a port number that was free a moment ago, so a
  // connection to it is refused.
  int closed = Listener(1, address);
  close(closed);  // nobody listens there now
  LineOpening opening;
  std::string error;
  EXPECT_EQ(OpenLine(TcpTo(address), opening, error), nullptr);
  EXPECT_NE(error.find("refused"), std::string::npos) << error;

  // A server whose queue is full lets the connection hang: the bound holds.
  int full = Listener(0, address);
  int queued[4];
  for (int& fd : queued) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The results are ignored: the sockets don't block, so connect normally reports that it is
    // still in progress. Four attempts are meant to overfill a queue of length 0, and the pause
    // below gives them time to arrive.
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  std::this_thread::sleep_for(100ms);
  opening.connectSeconds = 0.5;
  // Clears the text left by the refused attempt, so the check below can't read an old message.
  error.clear();
  auto start = Clock::now();
  std::unique_ptr<LineEndpoint> line = OpenLine(TcpTo(address), opening, error);
  if (line) {
    GTEST_LOG_(INFO) << "the kernel took the connection anyway; the bound is not shown here";
  } else {
    EXPECT_NE(error.find("no answer within"), std::string::npos) << error;
    EXPECT_LT(Clock::now() - start, 5s);
  }
  // A hang-up while it waits ends the wait at once.
  int stop[2];
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  // The byte is in the pipe before OpenLine starts, so stopFd is readable from the first wait on.
  WriteAll(stop[1], "h");
  LineOpening hangingUp;
  hangingUp.stopFd = stop[0];
  // Thirty seconds against the ten checked below: only the stop descriptor can end the wait soon
  // enough.
  hangingUp.connectSeconds = 30;
  start = Clock::now();
  line = OpenLine(TcpTo(address), hangingUp, error);
  if (!line) {
    EXPECT_TRUE(hangingUp.hungUp) << error;
    EXPECT_LT(Clock::now() - start, 10s);
  }
  close(stop[0]);
  close(stop[1]);
  for (int fd : queued) close(fd);
  close(full);
}

TEST(OpenLine, ListenServesOneTelnetCaller) {
  for (bool raw : {false, true}) {
    LineSetting s;
    std::string error;
    ASSERT_TRUE(ParseLineSetting(raw ? "listen:127.0.0.1:0,raw" : "listen:127.0.0.1:0", s, error));
    std::string announced;
    // Carries the announcement from the server thread to this one. Waiting for it means the
    // listener is up and its real port known before the caller connects. It can be set only once,
    // so each pass makes a new one.
    std::promise<std::string> where;
    LineOpening opening;
    opening.announce = [&](const std::string& text) { where.set_value(text); };
    std::unique_ptr<LineEndpoint> line;
    // OpenLine blocks until a caller connects, so it gets its own thread. It writes line and
    // error, and this thread reads them only after the join.
    std::thread server([&] { line = OpenLine(s, opening, error); });
    announced = where.get_future().get();
    ASSERT_EQ(announced.rfind("waiting for a caller on 127.0.0.1:", 0), 0u) << announced;
    // Port 0 was asked for, so the real number has to be taken from behind the last colon of the
    // text.
    int port = std::atoi(announced.c_str() + announced.rfind(':') + 1);
    int caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server.join();
    ASSERT_NE(line, nullptr) << error;
    line->PollDescriptor();
    std::string first = ReadFor(caller, 1, 300ms);
    // A raw line sends nothing, so the read runs out after 300 ms with an empty string; a telnet
    // line must begin with IAC. One comparison covers both passes.
    EXPECT_EQ(first == "\xFF", !raw) << "telnet negotiation first, unless raw";
    // One caller only: nobody listens any more.
    int second = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The first caller is still connected at this point, so the refusal comes from the closed
    // listener and not from the end of the call.
    EXPECT_NE(connect(second, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(second);
    close(caller);
  }
}

TEST(OpenLine, ListenEndsOnHangup) {
  int stop[2];
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  LineSetting s;
  std::string error;
  ASSERT_TRUE(ParseLineSetting("listen:127.0.0.1:0", s, error));
  LineOpening opening;
  opening.stopFd = stop[0];
  // Runs inside OpenLine, so the hang-up is already waiting when the wait for a caller goes on,
  // and no second thread is needed.
  opening.announce = [&](const std::string&) { WriteAll(stop[1], "h"); };
  EXPECT_EQ(OpenLine(s, opening, error), nullptr);
  // Tells a hang-up apart from a failure, as both return null.
  EXPECT_TRUE(opening.hungUp);
  close(stop[0]);
  close(stop[1]);
}

TEST(OpenLine, DeviceMustBeATerminal) {
  // The first path can be opened but is no terminal; the second can't be opened at all and must
  // report the system's own error text.
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"/dev/null", "not a serial device or terminal"},
      {"/dev/quillpost-no-such-port", "No such file"},
  };
  for (const auto& c : cases) {
    LineSetting s;
    s.kind = LineSetting::Device;
    s.path = c.path;
    LineOpening opening;
    std::string error;
    EXPECT_EQ(OpenLine(s, opening, error), nullptr) << c.path;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// A socat pty pair stands in for a serial cable: the door on one end, the
// caller's terminal on the other.
TEST(OpenLine, SocatPtyPairAsSerialDevice) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
  // A writable array, because mkdtemp puts the real name in place of the X characters.
  char pattern[] = "/tmp/quillpost-serial-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern, door = dir + "/door", caller = dir + "/caller";
  pid_t socat = fork();
  if (socat == 0) {
    std::string a = "pty,raw,echo=0,link=" + door, b = "pty,raw,echo=0,link=" + caller;
    execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
    // Reached only if execlp failed. _exit skips the exit handlers and buffered output copied from
    // the test program, which a plain exit would run a second time.
    _exit(127);
  }
  auto until = Clock::now() + kPatience;
  // socat makes the two links as it opens its ptys, so both must exist before either end can be
  // used.
  while ((!std::filesystem::exists(door) || !std::filesystem::exists(caller)) && Clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(caller));

  LineSetting s;
  std::string error;
  ASSERT_TRUE(ParseLineSetting(door, s, error));
  LineOpening opening;
  std::unique_ptr<LineEndpoint> line = OpenLine(s, opening, error);
  ASSERT_NE(line, nullptr) << error;
  // O_NOCTTY keeps this pty from becoming the test program's controlling terminal.
  int far = open(caller.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(far, 0);
  line->FormatChanged(12, 0x03);
  // All 256 values, control codes and 0xFF included, so one terminal setting that alters bytes on
  // either end would show.
  WriteAll(far, AllBytes());
  EXPECT_EQ(Receive(*line, 256), AllBytes());
  Send(*line, AllBytes());
  EXPECT_EQ(ReadFor(far, 256), AllBytes());
  EXPECT_TRUE(line->Modem().dcd);

  close(far);
  kill(socat, SIGTERM);
  // Reaps the child and makes sure that it has ended, and so has let go of its ptys, before the
  // carrier is checked.
  waitpid(socat, nullptr, 0);
  EXPECT_TRUE(CarrierGoesDown(*line)) << "socat gone: the pty hangs up";
  line.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
