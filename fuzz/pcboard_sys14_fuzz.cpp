/*
 * Feeds fuzzer input to the PCB14 loader and composer; the adapter drops the int that FuzzDropFile
 * hands a composer.
 */
#include "fuzz/drop_file_fuzz.h"
#include "toolkit/startup/pcboard_sys.h"

namespace {
bool Compose14(const std::string& present, int, std::string& out, std::string& why) {
  return ComposePcboardSys14(present, out, why);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzDropFile(data, size, "PCB14", LoadPcboardSys14, Compose14);
}
