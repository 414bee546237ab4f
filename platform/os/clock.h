// Time as the gateway sees it: a millisecond tick count, Sleep, and a clock
// that tests can replace (test_support's FakeClock moves only by hand).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/os/win_types.h"

namespace trovane::platform {

// The source of every tick count, timer deadline and wait time-out in the
// layer. Implementations must be thread-safe.
//
// Every replaceable facility of the platform has this one shape: an
// interface, the system's implementation (SystemClock), a process-wide
// installer for tests (SetClockForTesting) and a wrapper that forwards every
// call to another implementation, so that a test replaces only the calls it
// overrides (ClockWrapper).
class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // Milliseconds on a monotonic scale; never goes backwards.
  virtual std::uint64_t NowMs() const = 0;

  // True for a clock that only moves when a test moves it. Waits then poll
  // the clock instead of sleeping on the real one.
  virtual bool IsManual() const { return false; }
};

// The real monotonic clock.
Clock& SystemClock();

// The clock in force: the system clock unless a test installed another.
Clock& CurrentClock();

// Installs `clock` for the whole process (nullptr restores the system clock).
// The caller keeps ownership and must restore the system clock before the
// clock is destroyed. Tests only.
void SetClockForTesting(Clock* clock);

// Forwards every call to `target`, which must outlive it.
class ClockWrapper : public Clock {
 public:
  explicit ClockWrapper(Clock& target) : target_(target) {}
  std::uint64_t NowMs() const override { return target_.NowMs(); }
  bool IsManual() const override { return target_.IsManual(); }

 protected:
  Clock& target() const { return target_; }

 private:
  Clock& target_;
};

// Wrap-safe comparisons of 32-bit tick counts: valid while the two ticks are
// less than 2^31 ms (about 24 days) apart.
inline bool TickReached(DWORD now, DWORD deadline) {
  return static_cast<std::int32_t>(now - deadline) >= 0;
}
inline DWORD TickElapsed(DWORD since, DWORD now) { return now - since; }

// Deadline on the current clock for a time-out in milliseconds; INFINITE
// gives UINT64_MAX.
std::uint64_t DeadlineAfter(DWORD timeout_ms);

// Waits on `cv` (with `lock` held) until `pred` holds or the clock reaches
// `deadline_ms`. Returns pred(). On a manual clock it polls every 2 ms of
// real time, so a test that moves the clock sees the wait end promptly.
template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               std::uint64_t deadline_ms, Pred pred);

}  // namespace trovane::platform

// 32-bit milliseconds of the current clock; wraps about every 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

// Suspends the calling thread for `ms` milliseconds of the current clock
// (on a manual clock: until a test has moved it that far).
void Sleep(DWORD ms);

// ---- implementation ------------------------------------------------------

namespace trovane::platform {

template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               std::uint64_t deadline_ms, Pred pred) {
  // The clock in force is asked for again on every pass: a test restores the
  // system clock and destroys its own while other threads wait, and a wait
  // that kept the old one would go on reading it after it is gone.
  for (;;) {
    Clock& clock = CurrentClock();
    if (!clock.IsManual()) {
      if (deadline_ms == UINT64_MAX) {
        cv.wait(lock, pred);
        return true;
      }
      auto tp = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline_ms));
      return cv.wait_until(lock, tp, pred);
    }
    if (pred()) return true;
    if (clock.NowMs() >= deadline_ms) return false;
    cv.wait_for(lock, std::chrono::milliseconds(2));
  }
}

}  // namespace trovane::platform
