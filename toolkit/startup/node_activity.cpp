/*
 * Publishes what this node is doing and settles which node number it goes by. SetNodeActivity
 * copies the caller, board and path from door into one snapshot under the mutex, and
 * ReadNodeActivity copies it out under the same mutex, so a reader gets one whole update. Later
 * changes to door show only after the next SetNodeActivity.
 */
#include "toolkit/startup/node_activity.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "machine/sysop_log.h"
#include "toolkit/startup/door_state.h"

namespace {
std::mutex gActivityMutex;
NodeActivitySnapshot gActivity;
std::atomic<int> gGivenNode{0};
}  // namespace

// Hands back the activity it replaced, so a caller can restore it afterwards.
NodeActivity SetNodeActivity(NodeActivity activity) {
  int node = BoardNodeNumber();
  std::lock_guard lock(gActivityMutex);
  NodeActivity before = gActivity.activity;
  gActivity.activity = activity;
  if (gActivity.callerName != door.callerName) gActivity.callerName = door.callerName;
  if (gActivity.boardName != door.boardName) gActivity.boardName = door.boardName;
  if (gActivity.dropFilePath != door.dropFilePath) gActivity.dropFilePath = door.dropFilePath;
  gActivity.node = node;
  return before;
}

NodeActivitySnapshot ReadNodeActivity() {
  std::lock_guard lock(gActivityMutex);
  return gActivity;
}

const char* NodeActivityName(NodeActivity activity) {
  switch (activity) {
    case kActivityStarting: return "starting";
    case kActivityMenu: return "menu";
    case kActivityRequestEntry: return "request entry";
    case kActivityDisplay: return "display";
    case kActivityChat: return "chat";
    case kActivityPaging: return "paging";
    case kActivityShell: return "shell";
    case kActivityClosing: return "closing";
  }
  return "?";
}

// Zero or a negative number clears the given node, and BoardNodeNumber falls back to door.
void SetGivenNodeNumber(int node) { gGivenNode = node > 0 ? node : 0; }

bool ParseNodeNumber(const std::string& text, int& node) {
  // Five digits at most keeps stoi from overflowing; "00007" gives 7, "000007" is refused.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  int value = std::stoi(text);
  if (value < 1 || value > 65535) return false;
  node = value;
  return true;
}

// A non-empty setting decides alone, and a bad one is an error even if a word would do. Otherwise
// the first word that parses wins: DOORSYS 3 4 gives 3. With none, node stays 0 and the result is
// still true.
bool GivenNodeNumber(const char* setting, const std::vector<std::string>& words, int& node, std::string& error) {
  node = 0;
  if (setting && *setting) {
    if (ParseNodeNumber(setting, node)) return true;
    error = std::string("QUILLPOST_NODE=") + setting + " is not a node number (1 to 65535)";
    return false;
  }
  for (const std::string& word : words) {
    if (ParseNodeNumber(word, node)) break;
  }
  return true;
}

int BoardNodeNumber() {
  if (gGivenNode > 0) return gGivenNode;
  if (door.boardNode > 0) return door.boardNode;
  // Rounded to the nearest whole number: 2.6 gives 3, while 0.4 gives 0 and so falls back to node
  // 1.
  long shown = std::lround(door.nodeNumber);
  return shown > 0 && shown < 100000 ? int(shown) : 1;
}

void LogNodeFailure(const std::string& text) {
  SysopLog("node " + std::to_string(BoardNodeNumber()) + ": " + text);
}
