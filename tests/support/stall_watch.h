// For threaded tests that move data until it is all through: the wait ends
// when nothing has moved for a while, not at a fixed deadline far away. A
// fault that loses or holds bytes fails in seconds; a slow (sanitized,
// loaded) machine that keeps moving gets all the time it needs.
#pragma once

#include <atomic>
#include <chrono>

class StallWatch {
 public:
  explicit StallWatch(double seconds = 20) : limit_(seconds) { Moved(); }

  // Any thread: something moved.
  void Moved() { last_.store(Now(), std::memory_order_relaxed); }
  // Any thread: nothing has moved for the whole limit; every loop ends.
  bool Stalled() const { return stop_.load() || Now() - last_.load(std::memory_order_relaxed) > limit_; }
  // Ends every loop that watches this now (the test is done, or failed).
  void Stop() { stop_.store(true); }

 private:
  static double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  double limit_;
  std::atomic<double> last_{0};
  std::atomic<bool> stop_{false};
};
