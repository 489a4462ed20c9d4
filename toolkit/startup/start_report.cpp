/*
 * Gathers start-up text in one bounded buffer and splits it into lines only when asked.
 */
#include "toolkit/startup/start_report.h"

#include "toolkit/startup/door_state.h"

namespace {

constexpr std::size_t kMaxBytes = 16384;
std::string gNoted;

}  // namespace

void NoteStartText(const std::string& text, bool lineEnd) {
  if (!door.programName.empty() || gNoted.size() >= kMaxBytes) return;
  // The size test above keeps this subtraction from wrapping; the line end can still bring the
  // buffer to 16385 bytes.
  gNoted += text.substr(0, kMaxBytes - gNoted.size());
  if (lineEnd) gNoted += '\n';
}

std::vector<std::string> StartReportLines() {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < gNoted.size()) {
    std::size_t end = gNoted.find('\n', start);
    // Text whose line end has not come yet still counts as a line.
    if (end == std::string::npos) end = gNoted.size();
    std::string line = gNoted.substr(start, end - start);
    std::size_t last = line.find_last_not_of(' ');
    if (last != std::string::npos) lines.push_back(line.substr(0, last + 1));
    start = end + 1;
  }
  return lines;
}
