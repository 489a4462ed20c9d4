/*
 * Filters this process's environment by name prefix, then appends the test's settings.
 */
#include "tests/support/door_env.h"

extern char** environ;

std::vector<std::string> DoorEnvironment(const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("QUILLPOST_", 0) != 0) env.push_back(entry);
  }
  bool attachGiven = false;
  // The = belongs to the match: QUILLPOST_ATTACHED=1 would not count as naming a socket.
  for (const std::string& setting : settings) attachGiven |= setting.rfind("QUILLPOST_ATTACH=", 0) == 0;
  if (!attachGiven) env.push_back("QUILLPOST_ATTACH=none");
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}
