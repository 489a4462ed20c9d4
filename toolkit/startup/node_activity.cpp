/*
 * Keeps one snapshot of the node's activity, number and caller, written by the door's thread and
 * copied out by others under the same mutex, so that no reader sees a half-made change.
 */
#include "toolkit/startup/node_activity.h"

#include <cmath>
#include <mutex>

#include "toolkit/startup/door_state.h"

namespace {
std::mutex gActivityMutex;
NodeActivitySnapshot gActivity;
}  // namespace

NodeActivity SetNodeActivity(NodeActivity activity) {
  std::lock_guard lock(gActivityMutex);
  NodeActivity before = gActivity.activity;
  gActivity.activity = activity;
  if (gActivity.callerName != door.callerName) gActivity.callerName = door.callerName;
  // A positive boardNode wins; otherwise nodeNumber is rounded. A result outside 1 to 99999
  // becomes 1.
  long node = door.boardNode > 0 ? door.boardNode : std::lround(door.nodeNumber);
  gActivity.node = node > 0 && node < 100000 ? int(node) : 1;
  return before;
}

NodeActivitySnapshot ReadNodeActivity() {
  std::lock_guard lock(gActivityMutex);
  // The copy is made before the lock is released.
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
