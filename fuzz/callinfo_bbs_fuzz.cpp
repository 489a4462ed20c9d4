/*
 * Runs fuzzer bytes through the CALLINFO.BBS reader and its write-back, trapping on failure.
 */
#include "fuzz/drop_file_fuzz.h"
#include "toolkit/startup/callinfo_bbs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzDropFile(data, size, "WILDCAT", LoadCallinfoBbs, ComposeCallinfoBbs);
}
