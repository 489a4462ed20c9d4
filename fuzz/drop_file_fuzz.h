// What every drop-file reader promises for any bytes a board may leave: it
// never crashes, hangs or allocates without bound (the sanitizers and
// libFuzzer's limits watch that); a file it reads writes back; the
// write-back reads again; and a second write-back of the same visit gives
// the same bytes. The fuzz targets stop on a broken promise; the unit tests
// replay every input a run ever stopped on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "toolkit/startup/door_state.h"

using LoadFn = bool (*)(const std::string& bytes, std::string& why);
using ComposeFn = bool (*)(const std::string& present, int minutesLeft, std::string& out,
                           std::string& why);

// The write-back of a kind the close leaves as the board wrote it (DOOR32.SYS).
inline bool LeaveAsWritten(const std::string& present, int, std::string& out, std::string&) {
  out = present;
  return true;
}

// The promise the bytes break, or nullptr when they keep every one.
inline const char* BrokenDropFilePromise(const std::string& bytes, const char* kind, LoadFn load,
                                         ComposeFn compose) {
  ResetDoorState();
  door.dropFileType = kind;
  std::string why, out, again;
  if (!load(bytes, why)) return why.empty() ? "a stop that does not say why" : nullptr;
  if (!compose(bytes, 42, out, why)) return "a file read that does not write back";
  if (!load(out, why)) return "a write-back that does not read again";
  if (!compose(out, 42, again, why) || again != out) return "a second write-back that differs";
  return nullptr;
}

inline int FuzzDropFile(const uint8_t* data, size_t size, const char* kind, LoadFn load,
                        ComposeFn compose) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (BrokenDropFilePromise(bytes, kind, load, compose)) __builtin_trap();
  return 0;
}
