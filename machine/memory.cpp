// The first MiB of memory and the text video memory in it: byte, word and
// block access for the program, the word moves and fills of the video
// services, and the marks that tell the console the screen changed.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "machine/machine_state.h"
#include "machine/memory_access.h"

namespace {

// Video memory is read from another thread only while a video observer is
// set: the console sets its own before its thread starts and clears it once
// the thread has ended. Until then nobody can see a cell half written, and
// block stores and the video services' moves and fills are plain copies, as
// wide as the processor takes them; while one is set, they are made in whole
// aligned words like every other write. The two flags keep a plain copy and
// the setting of an observer apart (both look with sequentially consistent
// loads after their own store): a copy begins only once it has seen no
// observer after marking itself under way, and setting an observer waits
// for a copy it finds under way.
std::atomic<bool> gVideoReader{false};  // an observer is set
std::atomic<bool> gPlainCopy{false};    // a plain copy is under way

// Runs copy, a plain copy, when no other thread can be reading video memory,
// and says whether it ran.
template <typename Copy>
bool CopyUnobserved(Copy&& copy) {
  if (gVideoReader.load(std::memory_order_relaxed)) return false;
  gPlainCopy.store(true);  // sequentially consistent: before the look below
  const bool unobserved = !gVideoReader.load();
  if (unobserved) copy();
  gPlainCopy.store(false, std::memory_order_release);
  return unobserved;
}

void CallVideoObserver(Machine& m) {
  std::function<void()> observer;
  {
    std::lock_guard lock(m.observerMutex);
    observer = m.videoObserver;
  }
  if (observer) observer();
}

}  // namespace

void NotifyVideo(Machine& m, std::atomic<bool>& armed) {
  if (armed.load() && armed.exchange(false)) CallVideoObserver(m);
}

uint8_t PeekByte(uint16_t segment, uint16_t offset) {
  Machine* m = CurrentMachine();
  if (!m) return 0xFF;
  return At<uint8_t>(*m, Linear(segment, offset)).load(std::memory_order_relaxed);
}

void PokeByte(uint16_t segment, uint16_t offset, uint8_t value) {
  Machine* m = CurrentMachine();
  if (!m) return;
  uint32_t linear = Linear(segment, offset);
  At<uint8_t>(*m, linear).store(value, std::memory_order_relaxed);
  if (IsVideo(linear)) MarkVideoWritten(*m);
}

// An aligned word is one access; an odd address is two bytes, as the bus
// of an 8088 takes every word.
uint16_t PeekWord(uint16_t segment, uint16_t offset) {
  Machine* m = CurrentMachine();
  if (!m) return 0xFFFF;
  uint32_t linear = Linear(segment, offset);
  if (linear % 2 == 0) return At<uint16_t>(*m, linear).load(std::memory_order_relaxed);
  return uint16_t(PeekByte(segment, offset) | (PeekByte(segment, uint16_t(offset + 1)) << 8));
}

void PokeWord(uint16_t segment, uint16_t offset, uint16_t value) {
  Machine* m = CurrentMachine();
  if (!m) return;
  uint32_t linear = Linear(segment, offset);
  if (linear % 2 != 0) {
    PokeByte(segment, offset, uint8_t(value));
    PokeByte(segment, uint16_t(offset + 1), uint8_t(value >> 8));
    return;
  }
  At<uint16_t>(*m, linear).store(value, std::memory_order_relaxed);
  if (IsVideo(linear)) MarkVideoWritten(*m);
}

void PeekBlock(uint16_t segment, uint16_t offset, void* out, uint32_t bytes) {
  auto* to = static_cast<uint8_t*>(out);
  Machine* m = CurrentMachine();
  if (!m) {
    std::memset(to, 0xFF, bytes);
    return;
  }
  uint8_t* memory = Memory(*m);
  uint32_t linear = Linear(segment, offset);
  uint32_t i = 0;
  if (linear + bytes <= kMemoryBytes) {
    // Cells (aligned words) are read whole, eight bytes at a time where aligned.
    auto word = [&](uint32_t at) {
      uint16_t value = At<uint16_t>(memory, linear + at).load(std::memory_order_relaxed);
      std::memcpy(to + at, &value, 2);
    };
    if (linear % 2 != 0 && bytes > 0) to[i++] = At<uint8_t>(memory, linear).load(std::memory_order_relaxed);
    for (; i + 2 <= bytes && (linear + i) % 8 != 0; i += 2) word(i);
    auto eight = [&](uint32_t at) {
      uint64_t value = At<uint64_t>(memory, linear + at).load(std::memory_order_relaxed);
      std::memcpy(to + at, &value, 8);
    };
    // The console takes a whole page at a time: 32 bytes a pass.
    for (; i + 32 <= bytes; i += 32) eight(i), eight(i + 8), eight(i + 16), eight(i + 24);
    for (; i + 8 <= bytes; i += 8) eight(i);
    for (; i + 2 <= bytes; i += 2) word(i);
  }
  for (; i < bytes; ++i) {
    to[i] = At<uint8_t>(memory, (linear + i) & (kMemoryBytes - 1)).load(std::memory_order_relaxed);
  }
}

bool SameBlock(uint16_t segment, uint16_t offset, const void* data, uint32_t bytes) {
  Machine* m = CurrentMachine();
  auto* with = static_cast<const uint8_t*>(data);
  if (!m) return std::all_of(with, with + bytes, [](uint8_t b) { return b == 0xFF; });
  uint8_t* memory = Memory(*m);
  uint32_t linear = Linear(segment, offset);
  size_t i = 0;
  if (linear + bytes <= kMemoryBytes) {
    uint8_t* base = memory + linear;
    // A word of memory where it lies against the same bytes of data.
    auto differs = [&](auto word, size_t at) {
      using Word = decltype(word);
      Word expected;
      std::memcpy(&expected, with + at, sizeof expected);
      return std::atomic_ref<Word>(*reinterpret_cast<Word*>(base + at)).load(std::memory_order_relaxed) ^
             expected;
    };
    for (; i < bytes && (linear + i) % 8 != 0; ++i) {
      if (differs(uint8_t(), i)) return false;
    }
    // 32 bytes between two looks: a status row is checked for every line shown.
    for (; i + 32 <= bytes; i += 32) {
      if (differs(uint64_t(), i) | differs(uint64_t(), i + 8) | differs(uint64_t(), i + 16) |
          differs(uint64_t(), i + 24))
        return false;
    }
    for (; i + 8 <= bytes; i += 8) {
      if (differs(uint64_t(), i)) return false;
    }
    // The tail of a row of cells: a pair of cells, then one.
    if (i + 4 <= bytes) {
      if (differs(uint32_t(), i)) return false;
      i += 4;
    }
    if (i + 2 <= bytes) {
      if (differs(uint16_t(), i)) return false;
      i += 2;
    }
  }
  for (; i < bytes; ++i) {
    if (At<uint8_t>(memory, uint32_t(linear + i) & (kMemoryBytes - 1)).load(std::memory_order_relaxed) != with[i])
      return false;
  }
  return true;
}

namespace {

// Bytes stored in whole aligned words where they are a run of cells (eight
// bytes at a time where aligned), safe alongside another thread's reads.
void PokeWhole(uint8_t* memory, uint32_t linear, const uint8_t* from, uint32_t bytes) {
  uint32_t i = 0;
  if (linear + bytes <= kMemoryBytes && linear % 2 == 0 && bytes % 2 == 0) {
    auto word = [&](uint32_t at) {
      uint16_t value;
      std::memcpy(&value, from + at, 2);
      At<uint16_t>(memory, linear + at).store(value, std::memory_order_relaxed);
    };
    for (; i < bytes && (linear + i) % 8 != 0; i += 2) word(i);
    for (; i + 8 <= bytes; i += 8) {
      uint64_t value;
      std::memcpy(&value, from + i, 8);
      At<uint64_t>(memory, linear + i).store(value, std::memory_order_relaxed);
    }
    for (; i < bytes; i += 2) word(i);
  }
  for (; i < bytes; ++i) {
    At<uint8_t>(memory, (linear + i) & (kMemoryBytes - 1)).store(from[i], std::memory_order_relaxed);
  }
}

// count words of the given size from one aligned address to another, lowest
// first or highest first.
template <typename Word>
void MoveAligned(uint8_t* memory, uint32_t to, uint32_t from, uint32_t count, bool upward) {
  Word* d = reinterpret_cast<Word*>(memory + to);
  Word* s = reinterpret_cast<Word*>(memory + from);
  auto move = [](Word* dw, Word* sw) {
    std::atomic_ref<Word>(*dw).store(std::atomic_ref<Word>(*sw).load(std::memory_order_relaxed),
                                     std::memory_order_relaxed);
  };
  if (upward) {
    // Eight at a time: a scroll moves the whole window for every line shown
    // (in whole words while the console looks).
    size_t k = 0;
    for (; k + 8 <= count; k += 8) {
      move(d + k, s + k), move(d + k + 1, s + k + 1), move(d + k + 2, s + k + 2), move(d + k + 3, s + k + 3);
      move(d + k + 4, s + k + 4), move(d + k + 5, s + k + 5), move(d + k + 6, s + k + 6), move(d + k + 7, s + k + 7);
    }
    for (; k < count; ++k) move(d + k, s + k);
  } else {
    for (size_t k = count; k > 0; --k) move(d + k - 1, s + k - 1);
  }
}

// A move in whole aligned words (eight bytes where both ends allow), safe
// alongside another thread's reads.
void MoveWhole(uint8_t* memory, uint32_t to, uint32_t from, uint32_t words) {
  uint32_t bytes = words * 2;
  bool upward = to < from;  // the direction that never reads a word already overwritten
  if (to + bytes > kMemoryBytes || from + bytes > kMemoryBytes || to % 2 != 0 || from % 2 != 0) {
    // Across the end of the first MiB, or odd: byte by byte.
    for (uint32_t k = 0; k < bytes; ++k) {
      uint32_t i = upward ? k : bytes - 1 - k;
      At<uint8_t>(memory, (to + i) & (kMemoryBytes - 1))
          .store(At<uint8_t>(memory, (from + i) & (kMemoryBytes - 1)).load(std::memory_order_relaxed),
                 std::memory_order_relaxed);
    }
  } else if ((to - from) % 8 != 0) {
    MoveAligned<uint16_t>(memory, to, from, words, upward);
  } else {
    // Rows of a scroll lie a multiple of 160 bytes apart: eight bytes at a
    // time between a head and a tail of words.
    uint32_t head = std::min(words, ((8 - to % 8) % 8) / 2);
    uint32_t wide = (words - head) / 4;
    uint32_t tail = words - head - wide * 4;
    uint32_t middle = to + head * 2, end = middle + wide * 8;
    uint32_t shift = from - to;  // the same for every part, modulo 2^32
    auto part = [&](auto word, uint32_t at, uint32_t count) {
      MoveAligned<decltype(word)>(memory, at, at + shift, count, upward);
    };
    if (upward) {
      part(uint16_t(), to, head), part(uint64_t(), middle, wide), part(uint16_t(), end, tail);
    } else {
      part(uint16_t(), end, tail), part(uint64_t(), middle, wide), part(uint16_t(), to, head);
    }
  }
}

// A fill in whole aligned words, eight bytes at a time where aligned, safe
// alongside another thread's reads.
void FillWhole(uint8_t* memory, uint32_t to, uint16_t value, uint32_t words) {
  uint32_t bytes = words * 2;
  if (to % 2 != 0 || to + bytes > kMemoryBytes) {
    for (uint32_t i = 0; i < bytes; ++i) {
      At<uint8_t>(memory, (to + i) & (kMemoryBytes - 1))
          .store(uint8_t(i % 2 ? value >> 8 : value), std::memory_order_relaxed);
    }
    return;
  }
  uint64_t four = uint64_t(value) * 0x0001000100010001ull;
  uint32_t i = 0;
  for (; i < bytes && (to + i) % 8 != 0; i += 2) At<uint16_t>(memory, to + i).store(value, std::memory_order_relaxed);
  for (; i + 8 <= bytes; i += 8) At<uint64_t>(memory, to + i).store(four, std::memory_order_relaxed);
  for (; i < bytes; i += 2) At<uint16_t>(memory, to + i).store(value, std::memory_order_relaxed);
}

}  // namespace

void PokeBlock(uint16_t segment, uint16_t offset, const void* data, uint32_t bytes) {
  Machine* m = CurrentMachine();
  if (!m || bytes == 0) return;
  auto* from = static_cast<const uint8_t*>(data);
  uint8_t* memory = Memory(*m);
  uint32_t linear = Linear(segment, offset);
  // The windows store a run of cells for every line shown: one plain copy
  // when nobody else can be looking.
  if (linear + bytes > kMemoryBytes || !CopyUnobserved([&] { std::memcpy(memory + linear, from, bytes); })) {
    PokeWhole(memory, linear, from, bytes);
  }
  // A block that reaches into video memory from below, or wraps into it, is
  // rare; what matters is a block inside it.
  uint32_t last = (linear + bytes - 1) & (kMemoryBytes - 1);
  if (IsVideo(linear) || IsVideo(last) || (linear < 0xB0000 && last >= 0xC0000)) MarkVideoWritten(*m);
}

void MoveWords(Machine& m, uint32_t to, uint32_t from, uint32_t words) {
  if (words == 0 || to == from) return;
  uint32_t bytes = words * 2;
  uint8_t* memory = Memory(m);
  // A scroll moves the whole window for every line shown: in one plain move
  // when nobody else can be looking.
  bool inside = to + bytes <= kMemoryBytes && from + bytes <= kMemoryBytes;
  if (!inside || !CopyUnobserved([&] { std::memmove(memory + to, memory + from, bytes); })) {
    MoveWhole(memory, to, from, words);
  }
  if (IsVideo(to & (kMemoryBytes - 1))) MarkVideoWritten(m);
}

void FillWords(Machine& m, uint32_t to, uint16_t value, uint32_t words) {
  if (words == 0) return;
  uint32_t bytes = words * 2;
  uint8_t* memory = Memory(m);
  // The row a scroll brings in, for every line shown: plain stores of
  // sixteen bytes when nobody else can be looking.
  auto plain = [&] {
    using Cells = uint16_t __attribute__((vector_size(16)));
    const Cells cells = Cells{} + value;
    uint32_t i = 0;
    for (; i + 16 <= bytes; i += 16) std::memcpy(memory + to + i, &cells, 16);
    for (; i < bytes; i += 2) std::memcpy(memory + to + i, &value, 2);
  };
  if (to + bytes > kMemoryBytes || !CopyUnobserved(plain)) FillWhole(memory, to, value, words);
  if (IsVideo(to & (kMemoryBytes - 1))) MarkVideoWritten(m);
}

// ---------------------------------------------------------------------------
// The console's view of video memory.

void SetVideoObserver(std::function<void()> observer) {
  Machine* m = CurrentMachine();
  if (!m) return;
  const bool reader = static_cast<bool>(observer);
  if (reader) {
    gVideoReader.store(true);  // sequentially consistent: before the look below
    while (gPlainCopy.load()) std::this_thread::yield();
  }
  {
    std::lock_guard lock(m->observerMutex);
    m->videoObserver = std::move(observer);
  }
  // Its thread's reads are over (it was joined before this): plain copies
  // may begin again.
  if (!reader) gVideoReader.store(false, std::memory_order_release);
}

void ArmVideoObserver(unsigned events) {
  Machine* m = CurrentMachine();
  if (!m) return;
  if (events & kVideoChange) m->wakeOnVideoChange.store(true);
  if (events & kVideoQuiet) m->wakeOnVideoQuiet.store(true);
}

bool VideoChanged() {
  Machine* m = CurrentMachine();
  return m && m->videoChanged.load();
}

bool TakeVideoChanged() {
  Machine* m = CurrentMachine();
  return m && m->videoChanged.exchange(false);
}

bool VideoBurstOpen() {
  Machine* m = CurrentMachine();
  return m && m->videoBurstOpen.load();
}

void VideoWritten(Machine& m) { MarkVideoWritten(m); }

void VideoBurstEnd(Machine& m) {
  if (!m.videoBurstOpen.load(std::memory_order_relaxed)) return;
  // Marked once more, after every write of the burst: a write that found the
  // mark still set just as the console cleared it is drawn all the same.
  if (!m.videoChanged.exchange(true)) NotifyVideo(m, m.wakeOnVideoChange);
  m.videoBurstOpen.store(false);
  NotifyVideo(m, m.wakeOnVideoQuiet);
}

