// The sysop's console on demand. A headless door opens a control socket for
// its node; `quillpost --attach` passes the sysop's terminal through it and
// the door runs its console there (host/console.h) until the detach key
// (Ctrl-]) or the terminal going away; `quillpost --nodes` asks every
// node's socket what it is doing.
//
// The socket is a Unix stream socket in a directory only its user can enter:
// $XDG_RUNTIME_DIR/quillpost/, else /tmp/quillpost-UID/ (made 0700, and
// refused when it is not the user's own or others may enter it), named
// nodeN-XXXXXXXX.sock: N the board's node, XXXXXXXX a hash of the real
// directory of the node's drop file, so that the same node number of two
// boards run by one user gives two sockets. QUILLPOST_ATTACH=none opens
// none; a path puts it there. A door that finds its socket held by another
// door that still answers waits, and takes the socket over as soon as that
// door is gone.
//
// Each connection says one line: "status" or "attach" (the terminal's
// descriptor with it, SCM_RIGHTS). The door answers only a peer of its own
// user or root (SO_PEERCRED); anybody else gets one "refused: ..." line.
// "status" is answered with one line of tab-separated name=value fields
// (node, caller, since, activity, console, board, place); "attach" with
// "attached" and, when the console is given back, "detached" (or one
// "refused: ..." line).
//
// The attaching side checks the door as the door checks it, before it lends
// a terminal: the socket and its directory belong to one user, the door's,
// and nobody else may write in that directory; the listener's SO_PEERCRED
// user is that user; and it answers a status request as a door does. Root
// may attach to any user's door so.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

struct AttachSetting {
  enum Kind { None, Auto, Path } kind = Auto;
  std::string path;  // Path: the socket's path
};

// QUILLPOST_ATTACH: unset or "auto", "none", or a path (holds a '/').
// Anything else is an error (one line).
bool ParseAttachSetting(const char* value, AttachSetting& setting, std::string& error);

// The user's directory of node sockets; made (0700) when create is set.
// Empty and error set when it cannot be used safely.
std::string NodeSocketDirectory(bool create, std::string& error);

// What the door is doing, read by the server on its own thread.
struct AttachNodeStatus {
  int node = 0;  // 0 while not known yet (the drop file not read)
  std::string callerName;
  std::string activity;  // "menu", "request entry", "display", "chat", "paging", ...
  std::string boardName;
  std::string dropFilePath;  // where the board put the node's drop file, as configured
};

// The real directory of the drop file at path (a relative one taken from the
// working directory): what tells two boards apart.
std::string BoardPlace(const std::string& dropFilePath);

// "nodeN-XXXXXXXX.sock" for the node of the board at place.
std::string NodeSocketName(int node, const std::string& place);

// Starts the server's thread: it waits until the node number is known,
// opens the socket (replacing a stale one a crashed door left under the
// same name, waiting for a live one to go) and serves it. Problems are told on standard error in one line
// and leave the door headless. status is called from the server's thread.
void AttachServerStart(const AttachSetting& setting, std::function<AttachNodeStatus()> status);

// Gives back an attached console, closes and removes the socket. Safe to call
// twice, and when nothing was started.
void AttachServerStop();

// The socket the server listens on; empty while it has none (tests).
std::string AttachServerPath();

// The sysop's commands: `quillpost --attach [NODE | PATH]` and
// `quillpost --nodes`. They print what they have to say and return the exit
// code.
int AttachCommand(const std::vector<std::string>& arguments);
int NodesCommand();

// The attaching side's checks of the door at path (see above). A connected
// socket to it, or -1 with one line in error; status gets the door's
// status answer.
int ConnectToDoor(const std::string& path, std::string& status, std::string& error);

// One line of the --nodes list from a status answer; empty when the answer
// is not one. now: for "since" (the time alone when it is today).
std::string NodeListLine(const std::string& answer, std::time_t now);
