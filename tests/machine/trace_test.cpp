// The trace switch's setting: device names and "all", comma-separated.
#include <gtest/gtest.h>

#include <string>

#include "machine/trace.h"

namespace {

TEST(TraceSetting, KnownWordsPassAndAnyOtherIsNamed) {
  struct Case {
    const char* value;
    bool ok;
    const char* named;  // the word the refusal names
  } cases[] = {
      {nullptr, true, ""},          {"", true, ""},
      {"uart", true, ""},           {"uart,pic,timer,speaker,dos,bios,guest,console", true, ""},
      {"all", true, ""},            {"uart,", true, ""},  // a stray comma names nothing
      {"disk", false, "\"disk\""},  {"uart,UART", false, "\"UART\""},  // names are lower case
      {"uart pic", false, "\"uart pic\""},  {"video", false, "\"video\""},  // nothing traces video
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::string error;
    EXPECT_EQ(CheckTraceSetting(c.value, error), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error.rfind(std::string("QUILLPOST_TRACE=") + c.value + ": " + c.named, 0), 0u) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
  }
}

}  // namespace
