/*
 * Runs fuzzer bytes through the DORINFO reader and its write-back, trapping on failure.
 */
#include "fuzz/drop_file_fuzz.h"
#include "toolkit/startup/dorinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzDropFile(data, size, "RBBS", LoadDorinfo, ComposeDorinfo);
}
