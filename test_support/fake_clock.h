// A clock that stands still until the test moves it: installed in place of
// the system's with trovane::platform::SetClockForTesting (or ScopedClock),
// it makes timers, waits and time-outs depend on the test's steps only.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/os/clock.h"

namespace trovane::test_support {

class FakeClock : public trovane::platform::Clock {
 public:
  explicit FakeClock(std::uint64_t start_ms = 1000) : now_ms_(start_ms) {}
  std::uint64_t NowMs() const override;
  bool IsManual() const override { return true; }
  // Moves the clock on by `ms`.
  void Advance(std::uint64_t ms);
  // Moves the clock to `ms`; a time before the current one leaves it where
  // it is (the clock never goes backwards).
  void Set(std::uint64_t ms);

 private:
  mutable std::mutex mu_;
  std::uint64_t now_ms_;
};

// Installs `clock` for its lifetime; the system's clock is back afterwards.
class ScopedClock {
 public:
  explicit ScopedClock(trovane::platform::Clock& clock) {
    trovane::platform::SetClockForTesting(&clock);
  }
  ~ScopedClock() { trovane::platform::SetClockForTesting(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace trovane::test_support
