// Cost of one console frame on a real terminal (a pty whose far end is
// drained by a thread): after a change of all 2000 cells, against the
// baseline of a frame in which nothing changed, in the same run.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/console_display.h"

namespace {

struct PtyTerminal {
  int master = -1, slave = -1;
  FILE* out = nullptr;
  FILE* in = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bytes{0};
  std::thread drain;
  ConsoleDisplay display;

  bool Open() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return false;
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    ioctl(master, TIOCSWINSZ, &ws);
    drain = std::thread([this] {
      char buf[65536];
      while (!stop.load()) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          ssize_t n = read(master, buf, sizeof buf);
          if (n > 0) bytes += uint64_t(n);
        }
      }
    });
    out = fdopen(dup(slave), "w");
    in = fdopen(dup(slave), "r");
    setlocale(LC_CTYPE, "C.UTF-8");
    std::string error;
    if (!DisplayOpen(display, out, in, slave, "xterm-256color", error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    return true;
  }

  ~PtyTerminal() {
    DisplayClose(display);
    stop = true;
    if (drain.joinable()) drain.join();
    if (out) fclose(out);
    if (in) fclose(in);
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

// Two screens that differ in every cell: character and attribute.
void Fill(TextScreen& s, int seed) {
  for (int i = 0; i < kScreenCells; ++i) {
    uint8_t ch = uint8_t(0x21 + (i + seed) % 0xDE);
    uint8_t attr = uint8_t(((i / 80 + seed) % 7 + 1) << 4 | ((i + seed) % 15 + 1));
    s.cells[i] = uint16_t(attr << 8 | ch);
  }
  s.cursorRow = seed % 25;
  s.cursorColumn = 10;
}

void Frames(benchmark::State& state, bool changeAll) {
  PtyTerminal t;
  if (!t.Open()) {
    state.SkipWithError("no pty terminal");
    return;
  }
  static TextScreen a, b;
  Fill(a, 0);
  Fill(b, 1);
  DisplayFrame(t.display, a);
  uint64_t cells = 0, frames = 0, bytesBefore = t.bytes.load();
  bool flip = false;
  for (auto _ : state) {
    const TextScreen& next = changeAll && (flip = !flip) ? b : a;
    cells += uint64_t(DisplayFrame(t.display, next));
    ++frames;
  }
  usleep(100000);  // let the drain catch up before counting bytes
  state.counters["cells/frame"] = double(cells) / double(frames);
  state.counters["bytes/frame"] = double(t.bytes.load() - bytesBefore) / double(frames);
}

void BM_ConsoleFrameAllChanged(benchmark::State& state) { Frames(state, true); }
void BM_ConsoleFrameNothingChanged(benchmark::State& state) { Frames(state, false); }

BENCHMARK(BM_ConsoleFrameNothingChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConsoleFrameAllChanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
