// The serial driver's cost for each byte of a long display, on its own and
// without threads, so that callgrind counts the same instructions every run:
// a manual machine, COM1 on a line that takes every byte the moment the UART
// shifts it out (as the door's socket and pty lines do), and the display's
// shape: lines of about 66 bytes, each queued as the door queues it (the
// colour sequence, the text, the line end: three ComSendString calls on an
// idle transmitter, each of which the kick then sends at once, one register
// pass a byte).
// The baseline, in the same run, is the same bytes put into the same line's
// stage one at a time.
//   bench_driver_output_bench [MEGABYTES]   (default 20)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "serial/com.h"
#include "serial/driver.h"

namespace {

// Takes every byte as the door's own lines do: into its stage without a
// call, drained when full (here into a count and a hash of the bytes).
class SinkLine : public HostLine {
 public:
  size_t taken = 0;
  uint64_t hash = 1469598103934665603ull;
  TransmitStage stage;
  bool ReceiveReady() override { return false; }
  uint8_t ReceiveByte() override { return 0; }
  bool TransmitReady() override { return true; }
  bool Buffered() override { return true; }
  TransmitStage* Stage() override { return &stage; }
  bool TransmitIfReady(uint8_t value) override {
    TransmitByte(value);
    return true;
  }
  void TransmitByte(uint8_t value) override {
    Drain();
    Take(value);
  }
  void Drain() {
    const size_t head = stage.head.load(std::memory_order_acquire);
    for (size_t at = stage.tail.load(std::memory_order_relaxed); at != head; ++at)
      Take(stage.bytes[at % TransmitStage::kSize]);
    stage.tail.store(head, std::memory_order_release);
  }
  void Take(uint8_t value) {
    ++taken;
    hash = (hash ^ value) * 1099511628211ull;
  }
  ModemLines Modem() override { return {.dcd = true, .cts = true, .dsr = true, .ri = false}; }
  void ControlChanged(bool, bool) override {}
  void FormatChanged(uint16_t, uint8_t) override {}
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A line as the display sends it: the colour sequence, the text, the line end.
std::vector<std::string> DisplayLine(long i) {
  return {"\x1b[0;34;40m", "Requested file number " + std::to_string(i) + ", with a description of it", "\r\n"};
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 20;
  const size_t target = size_t(megabytes * 1e6);

  SinkLine line;
  MachineConfig config;
  config.com[0] = &line;
  MachineStart(config);
  DriverReset();
  int status = 0;
  ComOpen(1, -1152, 0, 1, 8, status);
  if (status != kComOk) {
    std::fprintf(stderr, "driver_output_bench: open failed with %d\n", status);
    return 1;
  }
  std::vector<std::vector<std::string>> lines;
  for (long i = 0; i < 1000; ++i) lines.push_back(DisplayLine(i));

  size_t queued = 0;
  double start = Now();
  for (long i = 0; queued < target; ++i) {
    for (const std::string& text : lines[size_t(i) % lines.size()]) {
      ComSendString(1, text, status);
      if (status != kComOk) {
        std::fprintf(stderr, "driver_output_bench: a line was refused (%d)\n", status);
        return 1;
      }
      queued += text.size();
    }
    ManualPump();
  }
  line.Drain();
  double driverSeconds = Now() - start;
  if (line.taken != queued) {
    std::fprintf(stderr, "driver_output_bench: %zu bytes queued, %zu sent\n", queued, line.taken);
    return 1;
  }
  uint64_t driverHash = line.hash;
  ComClose(1, status);
  MachineStop();

  // Baseline: the same bytes put into the line's stage one at a time.
  SinkLine bare;
  HostLine* sink = &bare;
  size_t copied = 0;
  start = Now();
  for (long i = 0; copied < target; ++i) {
    for (const std::string& text : lines[size_t(i) % lines.size()]) {
      for (char c : text) {
        if (!bare.stage.TryPut(uint8_t(c))) sink->TransmitIfReady(uint8_t(c));
      }
      copied += text.size();
    }
  }
  bare.Drain();
  double bareSeconds = Now() - start;

  std::printf("driver_output_bench: %.1f MB in lines of about 66 bytes, manual machine (hash %016llx %s)\n",
              double(queued) / 1e6, (unsigned long long)driverHash, driverHash == bare.hash ? "same" : "DIFFERS");
  std::printf("  driver:                 %7.2f ns per byte\n", driverSeconds * 1e9 / double(queued));
  std::printf("  byte copy (baseline):   %7.2f ns per byte   driver/baseline %.1fx\n", bareSeconds * 1e9 / double(copied),
              driverSeconds / bareSeconds);
  return 0;
}
