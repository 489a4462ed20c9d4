/*
 * Traps when an input breaks a line promise, so libFuzzer records it.
 */
#include "fuzz/line_input_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (BrokenLineInputPromise(std::string(reinterpret_cast<const char*>(data), size))) __builtin_trap();
  return 0;
}
