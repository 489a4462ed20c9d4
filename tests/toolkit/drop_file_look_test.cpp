// What a drop file looks like, for every board's file the tests keep: each
// is taken for its own kind or for none, never for another.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"
#include "toolkit/startup/drop_file_look.h"

namespace {

const std::string kFixtures = QUILLPOST_SOURCE_DIR "/tests/toolkit/dropfiles/";

TEST(DropFileLook, EveryBoardsFileIsTakenForItsOwnKind) {
  struct Case {
    const char* file;
    const char* format;  // "" when it cannot be told
  } cases[] = {
      {"dos_door31.sys", "DOOR.SYS"},           {"socket_mixed_door.sys", "DOOR.SYS"},
      {"stdio_door52.sys", "DOOR.SYS"},         {"wwiv_door.sys", "DOOR.SYS"},
      {"enigma_door32.sys", "DOOR32.SYS"},      {"mystic_door32.sys", "DOOR32.SYS"},
      {"serial_door32.sys", "DOOR32.SYS"},      {"synchronet_door32.sys", "DOOR32.SYS"},
      {"wwiv_door32.sys", "DOOR32.SYS"},        {"short_door32.sys", ""},
      {"enigma_dorinfo1.def", "DORINFO"},       {"seven_bit_dorinfo2.def", "DORINFO"},
      {"synchronet_dorinfo1.def", "DORINFO"},   {"wwiv_dorinfo1.def", "DORINFO"},
      {"synchronet_callinfo.bbs", "CALLINFO.BBS"}, {"wildcat_callinfo.bbs", "CALLINFO.BBS"},
      {"wwiv_callinfo.bbs", "CALLINFO.BBS"},
  };
  for (const Case& c : cases) {
    const std::string bytes = ReadFile(kFixtures + c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    EXPECT_EQ(LookOfDropFile(bytes).format, c.format) << c.file;
    EXPECT_FALSE(LooksLikeUtf16(bytes)) << c.file;
  }
  std::string pcboard(144, ' ');
  pcboard.replace(0, 8, "-1 0-1 0");
  EXPECT_EQ(LookOfDropFile(pcboard).format, "PCBOARD.SYS");
  EXPECT_EQ(LookOfDropFile(pcboard.substr(0, 100)).format, "") << "too short for the record";
  EXPECT_EQ(LookOfDropFile("").format, "");
}

}  // namespace
