// Local window throughput: WinWrite on plain text and on ANSI-heavy art,
// against a baseline measured in the same run, which stores the same bytes
// (character and attribute, cell after cell) into video memory through
// PokeByte with no interpretation at all.
//
// Each WinWrite benchmark reports chars/s (input bytes per second) and
// vs_baseline: its chars/s over the baseline's chars/s for the same text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "machine/machine.h"
#include "screen/windows.h"

namespace {

constexpr uint16_t kVideo = 0xB800;
constexpr int kCells = 80 * 23;

// Ordinary door output: words, CR LF, scrolling.
std::string PlainText() {
  std::string text;
  const char* words[] = {"request", "file", "the", "sysop", "description", "of", "a", "door"};
  uint32_t seed = 1;
  int column = 0;
  while (text.size() < 64 * 1024) {
    seed = seed * 1103515245u + 12345u;
    const std::string word = words[(seed >> 16) % 8];
    if (column + word.size() + 1 > 78) {
      text += "\r\n";
      column = 0;
    }
    text += word + " ";
    column += static_cast<int>(word.size()) + 1;
  }
  return text;
}

// ANSI art as boards draw it: each row placed with a cursor position, then
// runs of code page 437 shade and block characters in changing colours with
// the odd cursor skip.
std::string AnsiArt() {
  const uint8_t blocks[] = {0xB0, 0xB1, 0xB2, 0xDB, 0xDC, 0xDF, 0xDD, 0xDE, ' '};
  std::string text;
  uint32_t seed = 7;
  auto next = [&](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % range;
  };
  while (text.size() < 64 * 1024) {
    for (int row = 1; row <= 23; ++row) {
      text += "\x1b[" + std::to_string(row) + ";1H";
      int column = 0;
      while (column < 79) {
        text += "\x1b[" + std::to_string(next(2)) + ";3" + std::to_string(next(8)) + ";4" +
                std::to_string(next(8)) + "m";
        if (next(6) == 0) {
          const int skip = 1 + static_cast<int>(next(4));
          text += "\x1b[" + std::to_string(skip) + "C";
          column += skip;
        }
        const int run = 1 + static_cast<int>(next(6));
        for (int i = 0; i < run && column < 79; ++i, ++column) text += static_cast<char>(blocks[next(9)]);
      }
      text += "\x1b[0m";
    }
  }
  return text;
}

// One window's worth of plain text, less its last row so that nothing
// scrolls: the cell writer alone.
std::string PlainScreen() {
  std::string text = PlainText();
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text.substr(0, 80 * 22);
}

const std::string& Text(int kind) {
  static const std::string plain = PlainText(), art = AnsiArt(), screen = PlainScreen();
  return kind == 0 ? plain : kind == 1 ? art : screen;
}

struct Screen {
  explicit Screen(VideoAdapter adapter) {
    MachineConfig config;
    config.mode = MachineMode::Manual;
    config.adapter = adapter;
    MachineStart(config);
    WinResetAll();
    int status = 0;
    WinDefine(1, 0, 1, 1, 23, 80, status);
    WinAnsiOn(1, status);
  }
  ~Screen() {
    WinResetAll();
    MachineStop();
  }
};

void PokeCells(const std::string& text) {
  uint16_t offset = 0;
  for (const char c : text) {
    PokeByte(kVideo, offset, static_cast<uint8_t>(c));
    PokeByte(kVideo, static_cast<uint16_t>(offset + 1), 0x07);
    offset = static_cast<uint16_t>(offset + 2 >= kCells * 2 ? 0 : offset + 2);
  }
}

// Baseline chars/s per text, measured once per run.
double BaselineRate(int kind) {
  static std::map<int, double> rates;
  if (auto found = rates.find(kind); found != rates.end()) return found->second;
  Screen screen(VideoAdapter::Vga);
  const std::string& text = Text(kind);
  double best = 0;
  for (int trial = 0; trial < 5; ++trial) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) PokeCells(text);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::max(best, 20.0 * text.size() / elapsed.count());
  }
  return rates[kind] = best;
}

void BM_PokeByteBaseline(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& text = Text(kind);
  Screen screen(VideoAdapter::Vga);
  for (auto _ : state) PokeCells(text);
  state.counters["chars/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * text.size()), benchmark::Counter::kIsRate);
}

void WriteBenchmark(benchmark::State& state, VideoAdapter adapter) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& text = Text(kind);
  const double baseline = BaselineRate(kind);
  Screen screen(adapter);
  int status = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (kind == 2) WinSetCursor(1, 1, 1, status);
    WinWrite(1, text, status);
    benchmark::DoNotOptimize(status);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double chars = static_cast<double>(state.iterations() * text.size());
  state.counters["chars/s"] = benchmark::Counter(chars, benchmark::Counter::kIsRate);
  state.counters["vs_baseline"] = chars / elapsed.count() / baseline;
  state.SetLabel(kind == 0 ? "plain, scrolling" : kind == 1 ? "ansi art" : "plain, one screen");
}

void BM_WinWrite(benchmark::State& state) { WriteBenchmark(state, VideoAdapter::Vga); }
void BM_WinWriteCga(benchmark::State& state) { WriteBenchmark(state, VideoAdapter::Cga); }

// Argument: 0 plain text with a CR LF every line (each one scrolls the
// window through the BIOS), 1 ANSI art, 2 plain text filling one screen.
BENCHMARK(BM_PokeByteBaseline)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_WinWrite)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_WinWriteCga)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
