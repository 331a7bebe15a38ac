#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace tavren::testing {

// A monotonic clock that stands still until the test moves it; its readings may be taken on any
// thread.
class ManualClock {
 public:
  using Clock = std::chrono::steady_clock;

  void advance(Clock::duration by) { offset_ += by.count(); }
  Clock::time_point now() const { return start_ + Clock::duration(offset_.load()); }
  // A reading function for code that takes its clock as one.
  std::function<Clock::time_point()> reading() {
    return [this] { return now(); };
  }

 private:
  Clock::time_point start_ = Clock::now();
  std::atomic<Clock::rep> offset_{0};
};

}  // namespace tavren::testing
