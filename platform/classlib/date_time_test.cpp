#include "platform/classlib/date_time.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"

namespace {

struct DateCase {
  int year, month, day, hour, minute, second;
  double days;
  int day_of_week;
};

const DateCase kDates[] = {
    {1899, 12, 30, 0, 0, 0, 0.0, 7},
    {1899, 12, 30, 6, 0, 0, 0.25, 7},
    {1899, 12, 29, 6, 0, 0, -1.25, 6},
    {1900, 1, 1, 0, 0, 0, 2.0, 2},
    {1900, 3, 1, 0, 0, 0, 61.0, 5},
    {2000, 1, 1, 0, 0, 0, 36526.0, 7},
    {2000, 1, 1, 12, 0, 0, 36526.5, 7},
    {2026, 12, 18, 14, 5, 9, 46374.0 + (14 * 3600 + 5 * 60 + 9) / 86400.0, 6},
    {100, 1, 1, 0, 0, 0, -657434.0, 6},
    {9999, 12, 31, 23, 59, 59, 2958465.0 + 86399 / 86400.0, 6},
};

TEST(OleDateTime, ComponentsGiveTheDayCountExactly) {
  for (const DateCase& c : kDates) {
    COleDateTime d(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(d.GetStatus(), COleDateTime::valid) << c.year;
    EXPECT_EQ(d.m_dt, c.days) << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(OleDateTime, DayCountGivesBackTheComponents) {
  for (const DateCase& c : kDates) {
    COleDateTime d(c.days);
    EXPECT_EQ(d.GetYear(), c.year) << c.days;
    EXPECT_EQ(d.GetMonth(), c.month) << c.days;
    EXPECT_EQ(d.GetDay(), c.day) << c.days;
    EXPECT_EQ(d.GetHour(), c.hour) << c.days;
    EXPECT_EQ(d.GetMinute(), c.minute) << c.days;
    EXPECT_EQ(d.GetSecond(), c.second) << c.days;
    EXPECT_EQ(d.GetDayOfWeek(), c.day_of_week) << c.days;
  }
}

TEST(OleDateTime, PartsRoundToTheNearestSecond) {
  EXPECT_EQ(COleDateTime(36526.0 + 0.49 / 86400).GetSecond(), 0);
  EXPECT_EQ(COleDateTime(36526.0 + 0.51 / 86400).GetSecond(), 1);
  COleDateTime almost_midnight(36526.0 + 86399.6 / 86400);
  EXPECT_EQ(almost_midnight.GetDay(), 2);
  EXPECT_EQ(almost_midnight.GetHour(), 0);
}

TEST(OleDateTime, DatesOutsideTheCalendarAreInvalid) {
  struct {
    int year, month, day, hour, minute, second;
  } cases[] = {
      {2023, 2, 29, 0, 0, 0}, {1900, 2, 29, 0, 0, 0}, {2000, 13, 1, 0, 0, 0},
      {2000, 4, 31, 0, 0, 0}, {2000, 1, 1, 24, 0, 0}, {2000, 1, 1, 0, 60, 0},
      {2000, 1, 1, 0, 0, 60}, {99, 1, 1, 0, 0, 0},    {10000, 1, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    COleDateTime d(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(d.GetStatus(), COleDateTime::invalid) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(d.GetYear(), -1);
    EXPECT_EQ(d.Format("%Y"), "");
  }
  EXPECT_EQ(COleDateTime(2024, 2, 29, 0, 0, 0).GetStatus(), COleDateTime::valid);
  EXPECT_EQ(COleDateTime(1e12).GetYear(), -1);
}

TEST(OleDateTime, SetTimeIsTheTimeOfDayOnTheFirstDay) {
  COleDateTime t;
  EXPECT_EQ(t.SetTime(17, 0, 0), 0);
  EXPECT_EQ(t.m_dt, 17 / 24.0);
  EXPECT_EQ(t.SetTime(25, 0, 0), 1);
  EXPECT_EQ(t.GetStatus(), COleDateTime::invalid);
}

TEST(OleDateTime, OrderAndArithmeticFollowTimeAcrossDayZero) {
  COleDateTime morning(1899, 12, 29, 6, 0, 0);   // -1.25
  COleDateTime evening(1899, 12, 29, 18, 0, 0);  // -1.75
  COleDateTime next(1899, 12, 30, 6, 0, 0);      // 0.25
  EXPECT_TRUE(morning < evening);
  EXPECT_TRUE(evening < next);
  EXPECT_EQ(morning + COleDateTimeSpan(1, 0, 0, 0), next);
  EXPECT_EQ(next - COleDateTimeSpan(1, 0, 0, 0), morning);
  EXPECT_DOUBLE_EQ((next - evening).GetTotalHours(), 12.0);
  EXPECT_EQ(COleDateTime(2000, 1, 1, 0, 0, 0) + COleDateTimeSpan(10000, 0, 0, 0),
            COleDateTime(2027, 5, 19, 0, 0, 0));
}

TEST(OleDateTime, InvalidOperandsGiveAnInvalidResult) {
  COleDateTime bad(2023, 2, 29, 0, 0, 0);
  EXPECT_EQ((bad + COleDateTimeSpan(1.0)).GetStatus(), COleDateTime::invalid);
  EXPECT_EQ((COleDateTime(2000, 1, 1, 0, 0, 0) - bad).GetStatus(), COleDateTimeSpan::invalid);
  EXPECT_EQ((COleDateTime(9999, 12, 31, 0, 0, 0) + COleDateTimeSpan(2.0)).GetStatus(),
            COleDateTime::invalid);
}

TEST(OleDateTime, CurrentTimeEqualsTheSameMomentBuiltFromItsParts) {
  // Take the parts from CTime around the reading; retry when a second
  // boundary fell between the two.
  for (int attempt = 0; attempt < 5; ++attempt) {
    CTime before = CTime::GetCurrentTime();
    COleDateTime now = COleDateTime::GetCurrentTime();
    CTime after = CTime::GetCurrentTime();
    if (before != after) continue;
    EXPECT_EQ(now, COleDateTime(before.GetYear(), before.GetMonth(), before.GetDay(),
                                before.GetHour(), before.GetMinute(), before.GetSecond()));
    return;
  }
  FAIL() << "the clock never stood still for a second";
}

TEST(OleDateTime, ArchiveImageIsStatusThenDouble) {
  CMemFile file;
  CArchive ar(&file, CArchive::store);
  ar << COleDateTime(2000, 1, 1, 0, 0, 0) << COleDateTime(2023, 2, 29, 0, 0, 0);
  ar.Close();
  std::vector<BYTE> expected = {0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xD5, 0xE1, 0x40,
                                1, 0, 0, 0, 0,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(file.GetData(), expected);

  CMemFile in(file.GetData().data(), file.GetData().size());
  CArchive load(&in, CArchive::load);
  COleDateTime a, b;
  load >> a >> b;
  EXPECT_EQ(a, COleDateTime(2000, 1, 1, 0, 0, 0));
  EXPECT_EQ(b.GetStatus(), COleDateTime::invalid);
}

TEST(OleDateTime, FormatUsesTheFixedRenderings) {
  COleDateTime d(2026, 12, 18, 14, 5, 9);
  EXPECT_EQ(d.Format("%X"), "14:05:09");
  EXPECT_EQ(d.Format("%c"), "12/18/26 14:05:09");
  EXPECT_EQ(d.Format("%d%b%y %A"), "18Dec26 Friday");
  EXPECT_EQ(d.Format("100%% %%c"), "100% %c");
}

TEST(CTimeFormat, LogLinesAndFileNamesUseTheirFixedForms) {
  EXPECT_EQ(FormatLogTime(CTime(2026, 12, 18, 14, 5, 9)), "12/18/26 14:05:09");
  EXPECT_EQ(FormatLogTime(CTime(2001, 2, 3, 4, 5, 6)), "02/03/01 04:05:06");
  EXPECT_EQ(FormatFileNameDate(CTime(1999, 9, 5, 12, 0, 0)), "05Sep99");
  EXPECT_EQ(FormatFileNameDate(CTime(2026, 12, 17, 0, 0, 0)), "17Dec26");
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 1; m <= 12; ++m) {
    EXPECT_EQ(FormatFileNameDate(CTime(2010, m, 1, 12, 0, 0)),
              std::string("01") + months[m - 1] + "10");
  }
}

TEST(CTimeParts, LocalPartsAndDifferences) {
  CTime t(2026, 12, 18, 14, 5, 9);
  EXPECT_EQ(t.GetYear(), 2026);
  EXPECT_EQ(t.GetMonth(), 12);
  EXPECT_EQ(t.GetDay(), 18);
  EXPECT_EQ(t.GetHour(), 14);
  EXPECT_EQ(t.GetMinute(), 5);
  EXPECT_EQ(t.GetSecond(), 9);
  EXPECT_EQ(t.GetDayOfWeek(), 6);
  EXPECT_EQ((t + CTimeSpan(0, 2, 0, 0) - t).GetTotalHours(), 2);
  EXPECT_EQ(CTime(0).FormatGmt("%Y-%m-%d %H:%M:%S"), "1970-01-01 00:00:00");
}

TEST(CTimeArchive, TimeTravelsAsUnsigned32BitSeconds) {
  CMemFile file;
  CArchive ar(&file, CArchive::store);
  // After 2038 the seconds no longer fit a signed 32-bit value.
  ar << CTime(0x01020304) << CTime(static_cast<std::time_t>(0xF0000000u));
  ar.Close();
  std::vector<BYTE> expected = {4, 3, 2, 1, 0x00, 0x00, 0x00, 0xF0};
  EXPECT_EQ(file.GetData(), expected);
  CMemFile in(file.GetData().data(), file.GetData().size());
  CArchive load(&in, CArchive::load);
  CTime a, b;
  load >> a >> b;
  EXPECT_EQ(a.GetTime(), 0x01020304);
  EXPECT_EQ(b.GetTime(), static_cast<std::time_t>(0xF0000000u));
}

TEST(CalendarFields, UtcFieldsAndTheLocalOffsetAgreeWithLocalParts) {
  const std::time_t t = 1766152800;  // 2025-12-19 14:00:00 UTC
  const struct tm utc = UtcCalendarFields(t);
  EXPECT_EQ(utc.tm_year + 1900, 2025);
  EXPECT_EQ(utc.tm_mon + 1, 12);
  EXPECT_EQ(utc.tm_mday, 19);
  EXPECT_EQ(utc.tm_hour, 14);
  EXPECT_EQ(utc.tm_min, 0);
  // The UTC fields of the moment shifted by the offset are the local parts.
  const struct tm local = UtcCalendarFields(t + LocalUtcOffsetSeconds(t));
  const CTime time(t);
  EXPECT_EQ(local.tm_mday, time.GetDay());
  EXPECT_EQ(local.tm_hour, time.GetHour());
  EXPECT_EQ(local.tm_min, time.GetMinute());
}

}  // namespace
