// What the node is doing, for the sysop's list of running nodes. The door's
// thread sets it where the visit changes state; any thread may read a copy.
// DoorState itself belongs to the door's thread alone, so the caller's name
// is copied into the snapshot, under a short lock, with each change.
//
// Also the node's number as the board gave it, which names the node in the
// visit summary, the sysop's log, the list of nodes and the control socket.
#pragma once

#include <string>
#include <vector>

enum NodeActivity {
  kActivityStarting,      // before the caller reaches the menu
  kActivityMenu,
  kActivityRequestEntry,
  kActivityDisplay,
  kActivityChat,
  kActivityPaging,
  kActivityShell,         // the sysop's shell (F5)
  kActivityClosing,       // the goodbye and the drop file written back
};

// The door's thread: the node now does this. Returns what it did before, for
// a state that ends by going back to it (a chat started at any prompt).
NodeActivity SetNodeActivity(NodeActivity activity);

struct NodeActivitySnapshot {
  NodeActivity activity = kActivityStarting;
  int node = 0;               // BoardNodeNumber(); 0 before the first change
  std::string callerName;     // empty before the drop file is read
  std::string boardName;      // the configuration's second line
  std::string dropFilePath;   // the configuration's first line: where the board put the drop file
};

// Any thread.
NodeActivitySnapshot ReadNodeActivity();

// "menu", "request entry", "display", "chat", "paging", ...
const char* NodeActivityName(NodeActivity activity);

// The node number the board gave outside the drop file (its %# or %N on the
// command line, or QUILLPOST_NODE), set by the host side before the door
// starts; 0 for none.
void SetGivenNodeNumber(int node);
// A node number as a board writes one: decimal digits alone, 1 to 65535.
bool ParseNodeNumber(const std::string& text, int& node);
// The node the board gave outside the drop file: setting (QUILLPOST_NODE)
// when set, else the first of the words after the configuration file that
// is a number alone (%# or %N on the board's command line; Talisman appends
// the node so); 0 for none. False with one line in error for a setting that
// is no node number.
bool GivenNodeNumber(const char* setting, const std::vector<std::string>& words, int& node, std::string& error);

// The board's node: the one given outside the drop file, else the drop
// file's (DOOR.SYS line 4, DOOR32.SYS line 11, PCBOARD.SYS's node byte, the
// n of DORINFOn.DEF), else what the door shows as its node, else 1.
int BoardNodeNumber();

// A failure the caller or the local screen was told of, as one line of the
// sysop's log: "node N: text".
void LogNodeFailure(const std::string& text);
