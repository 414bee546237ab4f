#include "foundation/local_time.h"

#include <ctime>
#include <memory>
#include <mutex>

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

std::mutex& NowMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<std::function<COleDateTime()>>& NowOverride() {
  static std::shared_ptr<std::function<COleDateTime()>> now;
  return now;
}

}  // namespace

namespace trovane::foundation {

void SetLocalNowForTesting(std::function<COleDateTime()> now) {
  std::lock_guard<std::mutex> lock(NowMutex());
  NowOverride() = now ? std::make_shared<std::function<COleDateTime()>>(std::move(now)) : nullptr;
}

}  // namespace trovane::foundation

LONG GetTimeZoneBias() {
  return static_cast<LONG>(-LocalUtcOffsetSeconds(std::time(nullptr)) / 60);
}

COleDateTime GetLocalNow() {
  std::shared_ptr<std::function<COleDateTime()>> now;
  {
    std::lock_guard<std::mutex> lock(NowMutex());
    now = NowOverride();
  }
  if (now) return (*now)();
  return FromUtcSeconds(static_cast<long long>(std::time(nullptr)));
}

COleDateTime FileTimeToLocalDate(const FILETIME& ft) {
  unsigned long long ticks =
      (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  long long seconds = static_cast<long long>(ticks / 10000000ULL) - kEpochDifference;
  return FromUtcSeconds(seconds);
}
