// A local date and time for tests: installed in place of the computer's
// clock for its lifetime, it answers whatever the test's variable holds
// when asked, so that a test moves the local time by assigning to it
// between its steps.
#pragma once

#include "foundation/local_time.h"
#include "platform/classlib/date_time.h"

namespace trovane::test_support {

class FakeLocalClock : public trovane::foundation::LocalClock {
 public:
  // `moment` must outlive the clock; it is read on every question.
  explicit FakeLocalClock(const COleDateTime& moment) : moment_(moment) {
    trovane::foundation::SetLocalClockForTesting(this);
  }
  ~FakeLocalClock() override { trovane::foundation::SetLocalClockForTesting(nullptr); }

  COleDateTime Now() override { return moment_; }

 private:
  const COleDateTime& moment_;
};

}  // namespace trovane::test_support
