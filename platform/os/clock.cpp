#include "platform/os/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace trovane::platform {
namespace {

class SteadyClock : public Clock {
 public:
  std::uint64_t NowMs() const override {
    // The same scale WaitUntil converts back with.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
};

// Never destroyed: threads that outlive main (the log writer, the socket
// window) still read the clock while static objects are torn down.
SteadyClock& g_steady = *new SteadyClock;
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& SystemClock() { return g_steady; }

Clock& CurrentClock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : g_steady;
}

void SetClockForTesting(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

std::uint64_t DeadlineAfter(DWORD timeout_ms) {
  if (timeout_ms == INFINITE) return UINT64_MAX;
  return CurrentClock().NowMs() + timeout_ms;
}

}  // namespace trovane::platform

DWORD GetTickCount() {
  return static_cast<DWORD>(trovane::platform::CurrentClock().NowMs());
}

ULONGLONG GetTickCount64() { return trovane::platform::CurrentClock().NowMs(); }

void Sleep(DWORD ms) {
  using namespace trovane::platform;
  Clock& clock = CurrentClock();
  if (!clock.IsManual()) {
    if (ms == 0) {
      std::this_thread::yield();
      return;
    }
    if (ms == INFINITE) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  std::uint64_t deadline = DeadlineAfter(ms);
  while (clock.NowMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
