// Local-time helpers: the time-zone bias and local dates for the engine's
// texts and listings.
#pragma once

#include "platform/classlib/date_time.h"
#include "platform/os/win_types.h"

// The current bias in minutes (UTC minus local time), with daylight saving
// time included while it is in force: 0 in UTC, -60 in Central European
// winter time, -120 in its summer time.
LONG GetTimeZoneBias();

// The current local time: the computer's, or what a test installed.
COleDateTime GetLocalNow();

namespace trovane::foundation {

// Where GetLocalNow gets the local date and time: the computer's clock
// unless a test has installed another (so that tests of time windows and
// dated file names see a moment of their choosing). Any thread may ask.
class LocalClock {
 public:
  LocalClock() = default;
  LocalClock(const LocalClock&) = delete;
  LocalClock& operator=(const LocalClock&) = delete;
  virtual ~LocalClock() = default;

  virtual COleDateTime Now() = 0;
};

// The computer's clock; lives as long as the process.
LocalClock& SystemLocalClock();

// Installs `clock` for the whole process (nullptr: the computer's again).
// The caller keeps ownership and restores the computer's before it destroys
// the clock. Tests only.
void SetLocalClockForTesting(LocalClock* clock);

// Forwards every call to `target`, which must outlive it.
class LocalClockWrapper : public LocalClock {
 public:
  explicit LocalClockWrapper(LocalClock& target) : target_(target) {}
  COleDateTime Now() override { return target_.Now(); }

 protected:
  LocalClock& target() const { return target_; }

 private:
  LocalClock& target_;
};

}  // namespace trovane::foundation

// A file time (UTC) as a local date, converted with the bias in force now
// (not the one in force at that time), to the second.
COleDateTime FileTimeToLocalDate(const FILETIME& file_time);
