#include "foundation/local_time.h"
#include "test_support/fake_local_clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace {

// Runs the body with TZ set to `zone`, restoring it afterwards.
class TimeZone : public ::testing::Test {
 protected:
  void Use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", saved_.c_str(), 1);
    tzset();
  }
  std::string saved_ = getenv("TZ") ? getenv("TZ") : "";
};

FILETIME FromUnix(long long seconds) {
  unsigned long long t = static_cast<unsigned long long>(seconds + 11644473600LL) * 10000000ULL;
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

TEST_F(TimeZone, BiasIsUtcMinusLocalMinutes) {
  Use("UTC0");
  EXPECT_EQ(GetTimeZoneBias(), 0);
  Use("XYZ-5:30");  // 5 h 30 east of UTC all year
  EXPECT_EQ(GetTimeZoneBias(), -330);
  Use("ABC+3");
  EXPECT_EQ(GetTimeZoneBias(), 180);
}

TEST_F(TimeZone, FileTimesBecomeLocalDatesWithTheCurrentBias) {
  Use("XYZ-2");
  // 2000-01-01 00:00:00 UTC is 02:00 local.
  COleDateTime d = FileTimeToLocalDate(FromUnix(946684800));
  EXPECT_EQ(d, COleDateTime(2000, 1, 1, 2, 0, 0));
  Use("UTC0");
  EXPECT_EQ(FileTimeToLocalDate(FromUnix(0)), COleDateTime(1970, 1, 1, 0, 0, 0));
}

TEST_F(TimeZone, LocalNowFollowsTheZone) {
  Use("UTC0");
  COleDateTime utc = GetLocalNow();
  Use("XYZ-3");
  COleDateTime east = GetLocalNow();
  double hours = (east.m_dt - utc.m_dt) * 24;
  EXPECT_NEAR(hours, 3.0, 0.01);
}

TEST(LocalNow, ATestMayFixItAndGiveTheClockBack) {
  const COleDateTime fixed(1999, 9, 5, 10, 30, 0);
  {
    trovane::test_support::FakeLocalClock clock(fixed);
    EXPECT_EQ(GetLocalNow(), fixed);
  }
  EXPECT_GT(GetLocalNow().GetYear(), 2000);
}

// A test replaces the local time and keeps the computer's date: a wrapper
// forwards what it does not change.
TEST(LocalNow, AWrapperForwardsWhatItDoesNotReplace) {
  class Midnight : public trovane::foundation::LocalClockWrapper {
   public:
    using LocalClockWrapper::LocalClockWrapper;
    COleDateTime Now() override {
      COleDateTime now = target().Now();
      return COleDateTime(now.GetYear(), now.GetMonth(), now.GetDay(), 0, 0, 0);
    }
  };
  Midnight midnight(trovane::foundation::SystemLocalClock());
  trovane::foundation::SetLocalClockForTesting(&midnight);
  const COleDateTime now = GetLocalNow();
  trovane::foundation::SetLocalClockForTesting(nullptr);
  EXPECT_GT(now.GetYear(), 2000);
  EXPECT_EQ(now.GetHour(), 0);
  EXPECT_EQ(now.GetMinute(), 0);
}

}  // namespace
