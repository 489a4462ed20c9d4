// Memory as the machine's files reach it: linear addresses in the first MiB,
// relaxed atomic words over the byte array, and the mark every write into
// video memory leaves for the console. Not for use above machine/.
#pragma once

#include <atomic>
#include <cstdint>

#include "machine/machine_state.h"

inline uint8_t* Memory(Machine& m) { return m.memory.get(); }

inline uint32_t Linear(uint16_t segment, uint16_t offset) {
  return (uint32_t(segment) * 16u + offset) & (kMemoryBytes - 1);
}

inline bool IsVideo(uint32_t linear) { return linear >= 0xB0000 && linear < 0xC0000; }

// Tells the console of a change it asked to be woken for (see machine.h).
void NotifyVideo(Machine& m, std::atomic<bool>& armed);

// On every write into video memory: while the screen is already marked
// changed and the burst open, two plain loads and no locked instruction.
[[gnu::always_inline]] inline void MarkVideoWritten(Machine& m) {
  if (!m.videoBurstOpen.load(std::memory_order_relaxed)) m.videoBurstOpen.store(true, std::memory_order_relaxed);
  if (!m.videoChanged.load(std::memory_order_relaxed) && !m.videoChanged.exchange(true)) {
    NotifyVideo(m, m.wakeOnVideoChange);
  }
}

// Relaxed atomic words over the byte array: plain moves on the processor,
// and no data race with the console's thread reading the same cells.
template <typename Word>
std::atomic_ref<Word> At(uint8_t* memory, uint32_t linear) {
  return std::atomic_ref<Word>(*reinterpret_cast<Word*>(memory + linear));
}
template <typename Word>
std::atomic_ref<Word> At(Machine& m, uint32_t linear) {
  return At<Word>(Memory(m), linear);
}
