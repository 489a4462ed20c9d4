#include "fuzz/drop_file_fuzz.h"
#include "toolkit/startup/pcboard_sys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Either port: the first byte picks the kind word.
  const char* kind = size > 0 && data[0] & 1 ? "PCB122" : "PCB121";
  return FuzzDropFile(data, size, kind, LoadPcboardSys12, ComposePcboardSys12);
}
