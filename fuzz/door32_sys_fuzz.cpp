/*
 * Fuzzes the DOOR32.SYS reader, with a write-back that returns its input unchanged.
 */
#include "fuzz/drop_file_fuzz.h"
#include "toolkit/startup/door32_sys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzDropFile(data, size, "DOOR32", LoadDoor32Sys, LeaveAsWritten);
}
