#include "test_support/fake_clock.h"

namespace trovane::test_support {

std::uint64_t FakeClock::NowMs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_ms_;
}

void FakeClock::Advance(std::uint64_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ms_ += ms;
}

void FakeClock::Set(std::uint64_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ms > now_ms_) now_ms_ = ms;
}

}  // namespace trovane::test_support
