/*
 * Turns text into one printable line and hands it to the installed sink, or to standard error
 * without one. SysopLog escapes first, through VisibleText, which asks PrintableUtf8Length about
 * bytes from 80h up. Delivery then runs under the mutex that also guards the sink pointer.
 */
#include "machine/sysop_log.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex gLogMutex;
SysopLogSink* gSink = nullptr;

// Length of the valid UTF-8 sequence that starts at text[i] and is not a C1
// control (U+0080 to U+009F); 0 when there is none.
std::size_t PrintableUtf8Length(const std::string& text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // F5h to FFh got length 3 from the chain above, so they are refused here, as is a sequence cut
  // short by the end of the text.
  if (length == 0 || lead >= 0xF5 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = byte(i + 1);
  if (lead == 0xC2 && second < 0xA0) return 0;                   // C1 controls
  if (lead == 0xE0 && second < 0xA0) return 0;                   // overlong
  if (lead == 0xED && second >= 0xA0) return 0;                  // surrogates
  if (lead == 0xF0 && second < 0x90) return 0;                   // overlong
  if (lead == 0xF4 && second >= 0x90) return 0;                  // above U+10FFFF
  return length;
}

}  // namespace

void SetSysopLogSink(SysopLogSink* sink) {
  std::lock_guard lock(gLogMutex);
  gSink = sink;
}

void SysopLog(const std::string& text) {
  std::string line = VisibleText(text);
  std::lock_guard lock(gLogMutex);
  if (gSink) {
    // The mutex is held here and is not recursive, so a sink must not call SysopLog from
    // WriteLine.
    gSink->WriteLine(line);
    return;
  }
  std::string whole = "quillpost: " + line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

std::string VisibleText(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '^';
      // Flipping bit 6 gives the caret character: 0Ah becomes 4Ah (^J), 7Fh becomes 3Fh (^?).
      out += static_cast<char>(c ^ 0x40);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (std::size_t length = PrintableUtf8Length(text, i)) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      // Only one byte is consumed, so the next is judged afresh: C2h 85h gives \xC2\x85.
      ++i;
    }
  }
  return out;
}
