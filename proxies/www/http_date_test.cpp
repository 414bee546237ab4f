#include "proxies/www/http_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Seconds since 1970 of a GMT date (what every HTTP date means).
std::time_t Gmt(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

// Runs a test in a time zone far from GMT, so that a date read as local
// time shows.
class AwayFromGmt : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_ = tz;
    setenv("TZ", "EST5EDT", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_;
};

struct DateCase {
  const char* text;
  bool valid;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class DateTable : public testing::TestWithParam<DateCase> {};

TEST_P(DateTable, ReadsTheThreeLayoutsAndRefusesTheRest) {
  const DateCase& c = GetParam();
  CTime t;
  ASSERT_EQ(ParseHTTPDate(c.text, t) != FALSE, c.valid) << c.text;
  if (!c.valid) return;
  EXPECT_EQ(t.GetTime(), Gmt(c.year, c.month, c.day, c.hour, c.minute, c.second)) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Dates, DateTable,
    testing::Values(DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", true, 1994, 11, 6, 8, 49, 37},
                    DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", true, 1994, 11, 6, 8, 49, 37},
                    DateCase{"Sun Nov  6 08:49:37 1994", true, 1994, 11, 6, 8, 49, 37},
                    DateCase{"Wed Nov 16 08:49:37 1994", true, 1994, 11, 16, 8, 49, 37},
                    DateCase{"Thursday, 01-Jan-26 00:00:00 GMT", true, 2026, 1, 1, 0, 0, 0},
                    DateCase{"Sunday, 06-Nov-1994 08:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
                    DateCase{"Sun, 06 Foo 1994 08:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
                    DateCase{"Sun, 32 Nov 1994 08:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
                    DateCase{"Sun, 06 Nov 1994 24:00:00 GMT", false, 0, 0, 0, 0, 0, 0},
                    DateCase{"Sun, 06 Nov 1994 08:60:00 GMT", false, 0, 0, 0, 0, 0, 0},
                    DateCase{"Sun, 06 Nov 3001 08:00:00 GMT", false, 0, 0, 0, 0, 0, 0},
                    DateCase{"Sun, 06 Nov 19x4 08:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
                    DateCase{"Sun, 06 Nov", false, 0, 0, 0, 0, 0, 0}, DateCase{"", false, 0, 0, 0, 0, 0, 0},
                    DateCase{"abc", false, 0, 0, 0, 0, 0, 0}, DateCase{"Sun Nov", false, 0, 0, 0, 0, 0, 0}));

TEST(Months, NamesInAnyCaseAndNothingElse) {
  EXPECT_EQ(MonthFromName("jan"), 1);
  EXPECT_EQ(MonthFromName("DEC"), 12);
  EXPECT_EQ(MonthFromName("Sep"), 9);
  EXPECT_EQ(MonthFromName("sept"), 0);
  EXPECT_EQ(MonthFromName(""), 0);
}

TEST_F(AwayFromGmt, DatesAreReadAsGmtAndWrittenBackUnchanged) {
  CTime t;
  ASSERT_TRUE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT", t));
  EXPECT_EQ(t.GetTime(), Gmt(1994, 11, 6, 8, 49, 37));
  EXPECT_EQ(FormatKeptDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatKeptDate(CTime(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(Dates, AKeptDateIsWrittenBackUnchanged) {
  CTime t;
  ASSERT_TRUE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT", t));
  EXPECT_EQ(FormatKeptDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
