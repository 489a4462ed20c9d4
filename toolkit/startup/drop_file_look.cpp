/*
 * Decides what a drop file is from its contents alone. LookOfDropFile splits the bytes into
 * trimmed lines, then tries one kind's marks after another, and the first set that fits gives the
 * answer. The line-based kinds come before the binary record, and bytes that fit none give an
 * empty look. LooksLikeUtf16 is a separate check that LookOfDropFile does not make itself.
 */
#include "toolkit/startup/drop_file_look.h"

#include <vector>

#include "toolkit/startup/drop_file_io.h"

namespace {

// Case matters, and only the first digit is looked at, so "COM1:" and "COM0" both pass.
bool IsComPort(const std::string& text) {
  return text.size() >= 4 && text.compare(0, 3, "COM") == 0 && text[3] >= '0' && text[3] <= '9';
}

// "-1" passes; "" and a lone "-" do not. Size is not limited.
bool IsWholeNumber(const std::string& text) {
  std::size_t digits = text.size() > 1 && text[0] == '-' ? 1 : 0;
  return digits < text.size() && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

bool IsFlag(const std::string& bytes, std::size_t at) {
  return bytes.compare(at, 2, "-1") == 0 || bytes.compare(at, 2, " 0") == 0;
}

}  // namespace

bool LooksLikeUtf16(const std::string& bytes) {
  if (bytes.rfind("\xFF\xFE", 0) == 0 || bytes.rfind("\xFE\xFF", 0) == 0) return true;
  // Four characters of text, each with a zero byte beside it.
  if (bytes.size() < 8) return false;
  // The zero comes first in big-endian text and second in little-endian: "D", 0, "O", 0 fits
  // zeroAt 1.
  for (int zeroAt : {0, 1}) {
    bool pattern = true;
    for (std::size_t i = 0; i < 8 && pattern; ++i) {
      const unsigned char b = static_cast<unsigned char>(bytes[i]);
      pattern = (i % 2 == static_cast<std::size_t>(zeroAt)) ? b == 0 : b >= 0x20 && b < 0x7F;
    }
    if (pattern) return true;
  }
  return false;
}

DropFileLook LookOfDropFile(const std::string& bytes) {
  std::vector<std::string> v;
  for (const DropLine& line : SplitDropLines(bytes)) v.push_back(TrimBlanks(line.text));
  // A line past the end reads as empty, so the tests below need no bounds check of their own.
  auto line = [&v](std::size_t n) { return n <= v.size() ? v[n - 1] : std::string(); };

  if (v.size() >= 31 && IsComPort(line(1))) return {"DOOR.SYS", "DOORSYS", "line 1 is " + line(1)};
  if (v.size() >= 11 && v.size() <= 13 && (line(1) == "0" || line(1) == "1" || line(1) == "2") &&
      IsWholeNumber(line(2)) && IsWholeNumber(line(3))) {
    return {"DOOR32.SYS", "DOOR32", "a comm type and handle, " + line(1) + " and " + line(2) + ", on lines 1 and 2"};
  }
  // ENiGMA½ writes the speed alone, with no BAUD after it.
  if (v.size() >= 12 && IsComPort(line(4)) && (line(5).find("BAUD") != std::string::npos || IsWholeNumber(line(5)))) {
    return {"DORINFO", "RBBS", "line 4 is " + line(4) + " and line 5 " + line(5)};
  }
  if (v.size() >= 29 && (line(28) == "LOCAL" || line(28) == "REMOTE")) {
    return {"CALLINFO.BBS", "WILDCAT", "line 28 is " + line(28)};
  }
  // The size test must come first: compare throws when its start lies past the end.
  if (bytes.size() >= 128 && IsFlag(bytes, 0) && IsFlag(bytes, 2) && IsFlag(bytes, 4) && IsFlag(bytes, 6)) {
    return {"PCBOARD.SYS", "", "a record that begins with its -1 and 0 flags"};
  }
  return {};
}
