#include "machine/trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string& TraceList() {
  static const std::string list = [] {
    const char* value = std::getenv("QUILLPOST_TRACE");
    return std::string(",") + (value ? value : "") + ",";
  }();
  return list;
}

}  // namespace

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
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "[%s] %s\n", device, text);
}
