/*
 * Drains a child's output through a pipe to end of file, and only then lets pclose wait and give
 * the status.
 */
#include "tests/support/command.h"

#include <cstdio>

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int code = pclose(pipe);
  if (status) *status = code;
  return out;
}
