// What the node is doing, for the sysop's list of running nodes. The door's
// thread sets it where the visit changes state; any thread may read a copy.
// DoorState itself belongs to the door's thread alone, so the caller's name
// is copied into the snapshot, under a short lock, with each change.
#pragma once

#include <string>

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
  int node = 0;            // the drop file's node number (1 when it gives none); 0 before the first change
  std::string callerName;  // empty before the drop file is read
};

// Any thread.
NodeActivitySnapshot ReadNodeActivity();

// "menu", "request entry", "display", "chat", "paging", ...
const char* NodeActivityName(NodeActivity activity);
