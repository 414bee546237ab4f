#include "foundation/local_time.h"

#include <atomic>
#include <ctime>
#include <string>

#include "platform/classlib/date_time.h"

namespace {

// Seconds between 1 January 1601 and 1 January 1970.
constexpr long long kEpochDifference = 11644473600LL;

COleDateTime FromUtcSeconds(long long utc) {
  std::time_t local =
      static_cast<std::time_t>(utc - static_cast<long long>(GetTimeZoneBias()) * 60);
  const std::tm tm = UtcCalendarFields(local);
  return COleDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
}

class ComputerClock : public trovane::foundation::LocalClock {
 public:
  // Asked for every log line and every rights decision: each thread keeps
  // the local time of the current second, made again when the second or
  // the TZ setting changes.
  COleDateTime Now() override {
    thread_local std::time_t second = 0;
    thread_local std::string zone;
    thread_local bool zone_set = false;
    thread_local COleDateTime value;
    thread_local bool made = false;
    const std::time_t now = std::time(nullptr);
    const char* tz = TimeZoneSetting();
    if (made && now == second && zone_set == (tz != nullptr) && (tz == nullptr || zone == tz)) {
      return value;
    }
    value = FromUtcSeconds(static_cast<long long>(now));
    second = now;
    zone_set = tz != nullptr;
    zone = tz != nullptr ? tz : "";
    made = true;
    return value;
  }
};

std::atomic<trovane::foundation::LocalClock*> g_local_clock{nullptr};

}  // namespace

namespace trovane::foundation {

LocalClock& SystemLocalClock() {
  static ComputerClock* computer = new ComputerClock;  // outlives every caller
  return *computer;
}

void SetLocalClockForTesting(LocalClock* clock) { g_local_clock.store(clock); }

}  // namespace trovane::foundation

LONG GetTimeZoneBias() {
  return static_cast<LONG>(-LocalUtcOffsetSeconds(std::time(nullptr)) / 60);
}

COleDateTime GetLocalNow() {
  trovane::foundation::LocalClock* installed = g_local_clock.load();
  return installed != nullptr ? installed->Now() : trovane::foundation::SystemLocalClock().Now();
}

COleDateTime FileTimeToLocalDate(const FILETIME& ft) {
  unsigned long long ticks =
      (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  long long seconds = static_cast<long long>(ticks / 10000000ULL) - kEpochDifference;
  return FromUtcSeconds(seconds);
}
