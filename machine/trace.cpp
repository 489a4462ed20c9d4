/*
 * Checks a trace setting word by word and filters trace lines against the environment's setting,
 * which is read once into a comma-wrapped list that TraceOn searches.
 */
#include "machine/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kTraceWords[] = {"uart", "pic",   "timer",   "speaker", "dos",
                                       "bios", "guest", "console", "all"};

// The outer commas let a search match whole words only: "uart,pic" is kept as ",uart,pic,", where
// ",pic," is found.
const std::string& TraceList() {
  static const std::string list = [] {
    const char* value = std::getenv("QUILLPOST_TRACE");
    return std::string(",") + (value ? value : "") + ",";
  }();
  return list;
}

}  // namespace

bool CheckTraceSetting(const char* value, std::string& error) {
  const std::string list = value ? value : "";
  std::size_t start = 0;
  while (start < list.size()) {
    // Without a further comma, npos is cut to the list's size, so the last word ends there and the
    // loop stops.
    std::size_t end = std::min(list.find(',', start), list.size());
    const std::string word = list.substr(start, end - start);
    bool known = word.empty();  // "uart," names uart
    for (const char* w : kTraceWords) known = known || word == w;
    if (!known) {
      error = "QUILLPOST_TRACE=" + list + ": \"" + word +
              "\" is not one of uart, pic, timer, speaker, dos, bios, guest, console, all";
      return false;
    }
    start = end + 1;
  }
  return true;
}

// An unset or empty variable leaves just ",,", two characters, so anything longer asks for a
// trace.
const bool gTraceAny = TraceList().size() > 2;

bool TraceOn(const char* device) {
  if (!gTraceAny) return false;
  const std::string& list = TraceList();
  if (list.find(",all,") != std::string::npos) return true;
  return list.find("," + std::string(device) + ",") != std::string::npos;
}

void TraceLine(const char* device, const char* format, ...) {
  if (!TraceOn(device)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  // Text beyond 511 characters is cut off, still null-terminated.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "[%s] %s\n", device, text);
}
