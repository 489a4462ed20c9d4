// Opening a line of each kind: standard input and output, an inherited
// descriptor, a connection to a door server, one caller on a listening
// socket, a device.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/line.h"
#include "host/line_internal.h"

using namespace line_internal;

namespace {

// Numeric flags mean no name lookup can hold up the announcement. A failure gives "?" rather than
// an error.
std::string AddressText(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  std::string h = host;
  // An IPv6 address has colons of its own, so it is bracketed to keep the port apart: "::1" with
  // port 23 comes out as "[::1]:23".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + port;
}

// Tries one address with a non-blocking connect, so that the wait can be bounded by connectSeconds
// and cut short by stopFd. Returns the connected descriptor, still non-blocking, or -1 with
// nothing left open. On a failure why has the reason; on a stop opening.hungUp is set instead.
int ConnectWithin(const addrinfo* a, LineOpening& opening, std::string& why) {
  double seconds = opening.connectSeconds;
  int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      why = std::strerror(errno);
      close(fd);
      return -1;
    }
    // A fixed deadline, from which the time left is worked out anew each round, keeps signals that
    // interrupt poll from stretching the wait.
    double deadline = Now() + seconds;
    int ready = 0;
    for (;;) {
      double left = deadline - Now();
      if (left <= 0) break;
      pollfd p[2] = {{fd, POLLOUT, 0}, {opening.stopFd, POLLIN, 0}};
      // Rounding up matters at the end of the wait: 0.0004 seconds left becomes 1 ms, where
      // cutting to 0 would make poll return at once. Without a stopFd only the first entry is
      // polled.
      ready = poll(p, opening.stopFd >= 0 ? 2 : 1, int(std::ceil(left * 1000)));
      if (ready > 0 && opening.stopFd >= 0 && (p[1].revents & POLLIN)) {
        opening.hungUp = true;
        close(fd);
        return -1;
      }
      if (ready >= 0 || errno != EINTR) break;
    }
    if (ready <= 0) {
      char text[64];
      std::snprintf(text, sizeof text, "no answer within %g seconds", seconds);
      why = text;
      close(fd);
      return -1;
    }
    // Writable means only that the attempt is over, for better or worse; SO_ERROR holds the
    // outcome, 0 for a connection.
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      why = std::strerror(error);
      close(fd);
      return -1;
    }
  }
  return fd;
}

int OpenTcp(const LineSetting& s, LineOpening& opening, std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(s.host.c_str(), s.port.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot find " + s.host + ": " + gai_strerror(rc);
    return -1;
  }
  std::string why = "no address";
  int fd = -1;
  // Addresses are tried in the resolver's order until one connects, each with the full
  // connectSeconds: two dead addresses at 10 seconds each can take 20. A stop ends the loop early.
  for (addrinfo* a = found; a && fd < 0 && !opening.hungUp; a = a->ai_next) fd = ConnectWithin(a, opening, why);
  freeaddrinfo(found);
  if (fd < 0) error = "cannot connect to " + s.host + " port " + s.port + ": " + why;
  return fd;
}

int Listen(const LineSetting& s, LineOpening& opening, std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // An empty host is passed as null, which with AI_PASSIVE yields the wildcard address, so callers
  // can come in on any interface.
  int rc = getaddrinfo(s.host.empty() ? nullptr : s.host.c_str(), s.port.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot find " + s.host + ": " + gai_strerror(rc);
    return -1;
  }
  int listener = -1;
  std::string why = "no address";
  for (addrinfo* a = found; a && listener < 0; a = a->ai_next) {
    listener = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (listener < 0) {
      why = std::strerror(errno);
      continue;
    }
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, a->ai_addr, a->ai_addrlen) != 0 || listen(listener, 1) != 0) {
      why = std::strerror(errno);
      close(listener);
      // Back to -1, or the loop would end holding a closed descriptor.
      listener = -1;
    }
  }
  freeaddrinfo(found);
  if (listener < 0) {
    error = "cannot listen on port " + s.port + ": " + why;
    return -1;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Port 0 lets the system pick a free one, so the address to announce is read back from the
  // socket, not taken from the setting.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  if (opening.announce)
    opening.announce("waiting for a caller on " + AddressText(reinterpret_cast<sockaddr*>(&address), length));

  int caller = -1;
  while (caller < 0) {
    // Built anew each round so that revents starts at 0: after an interrupted poll neither test
    // below finds a stale event.
    pollfd p[2] = {{listener, POLLIN, 0}, {opening.stopFd, POLLIN, 0}};
    int ready = poll(p, opening.stopFd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno != EINTR) {
      error = std::string("waiting for a caller: ") + std::strerror(errno);
      break;
    }
    // Tested before the listener, so a stop wins over a caller who arrives in the same round.
    if (opening.stopFd >= 0 && (p[1].revents & POLLIN)) {
      opening.hungUp = true;
      break;
    }
    if (ready > 0 && (p[0].revents & POLLIN)) caller = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  close(listener);  // one caller only
  return caller;
}

}  // namespace

std::unique_ptr<LineEndpoint> OpenLine(const LineSetting& s, LineOpening& opening, std::string& error) {
  LineEndpoint::Options options;
  options.telnet = s.telnet;
  options.utf8 = s.utf8;
  switch (s.kind) {
    case LineSetting::Stdio: {
      if (fcntl(0, F_GETFL) < 0 || fcntl(1, F_GETFL) < 0) {
        error = "standard input or output is not open";
        return nullptr;
      }
      // One descriptor for both ways where stdin is the caller's pty or
      // socket opened for reading and writing.
      int outFd = (fcntl(0, F_GETFL) & O_ACCMODE) == O_RDWR && SameObject(0, 1) ? 0 : 1;
      return std::make_unique<LineEndpoint>(0, outFd, options);
    }
    case LineSetting::Fd: {
      int fd = s.fd;
      struct stat st;
      if (fcntl(fd, F_GETFD) < 0 || fstat(fd, &st) != 0) {
        error = "descriptor " + std::to_string(fd) + " is not open";
        return nullptr;
      }
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      // getpeername fails on a listening or unconnected socket, so such a descriptor is refused
      // below along with files and pipes.
      bool connected = S_ISSOCK(st.st_mode) && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
      if (!connected && !isatty(fd)) {
        error = "descriptor " + std::to_string(fd) + " is not a connected socket or a terminal";
        return nullptr;
      }
      // The sysop's shell and other children get no copy of the caller.
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      return std::make_unique<LineEndpoint>(fd, fd, options);
    }
    case LineSetting::Tcp: {
      int fd = OpenTcp(s, opening, error);
      if (fd < 0) return nullptr;
      // The descriptor was opened here, so the endpoint is told that it owns it. The Stdio and Fd
      // cases, whose descriptors were inherited, leave this option at its default.
      options.ownsFds = true;
      return std::make_unique<LineEndpoint>(fd, fd, options);
    }
    case LineSetting::Listen: {
      int fd = Listen(s, opening, error);
      if (fd < 0) return nullptr;
      options.ownsFds = true;
      return std::make_unique<LineEndpoint>(fd, fd, options);
    }
    case LineSetting::Device: {
      // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps
      // open from waiting for carrier on a port whose modem is idle.
      int fd = open(s.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        error = "cannot open " + s.path + ": " + std::strerror(errno);
        return nullptr;
      }
      if (!isatty(fd)) {
        close(fd);
        error = s.path + " is not a serial device or terminal";
        return nullptr;
      }
      options.ownsFds = true;
      options.device = true;
      return std::make_unique<LineEndpoint>(fd, fd, options);
    }
  }
  error = "unknown line";
  return nullptr;
}
