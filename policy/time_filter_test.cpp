#include "policy/time_filter.h"

#include <gtest/gtest.h>

#include "policy/policy_test_util.h"

namespace {

using namespace policy_testing;

constexpr int kSunday = 1, kMonday = 2, kTuesday = 3, kWednesday = 4, kFriday = 6, kSaturday = 7;

std::unique_ptr<CTimeSlice> Weekly(int mask, int from_hour = -1, int to_hour = -1,
                                   int to_minute = 0) {
  auto slice = std::make_unique<CTimeSlice>();
  slice->Every = TRUE;
  slice->EveryWhat = mask;
  slice->CheckTime = from_hour >= 0;
  if (slice->CheckTime) {
    slice->StartTime = TimeOfDay(from_hour);
    slice->EndTime = TimeOfDay(to_hour, to_minute);
  }
  return slice;
}

std::unique_ptr<CTimeSlice> Absolute(const COleDateTime& from, const COleDateTime& to) {
  auto slice = std::make_unique<CTimeSlice>();
  slice->Every = FALSE;
  slice->CheckTime = TRUE;
  slice->StartTime = from;
  slice->EndTime = to;
  return slice;
}

class TimeFilterTest : public PolicyTest {};

TEST_F(TimeFilterTest, SlicesContainTheirDaysAndBothEndsOfTheirWindow) {
  auto weekdays = Weekly(CTimeSlice::kWeekdays, 8, 17);
  auto reversed = Weekly(CTimeSlice::kEveryDay, 17, 8);
  auto saturdays = Weekly(64);
  auto with_dates = Weekly(CTimeSlice::kEveryDay, 8, 17);
  with_dates->StartTime = COleDateTime(2001, 5, 6, 8, 0, 0);  // only the time of day counts
  with_dates->EndTime = COleDateTime(1999, 1, 1, 17, 0, 0);
  auto high_bits = Weekly(128 | 64);
  auto absolute = Absolute(Day(kTuesday, 9), Day(kFriday, 9));
  struct Case {
    const char* what;
    CTimeSlice* slice;
    COleDateTime time;
    bool inside;
  };
  const Case cases[] = {
      {"weekday noon", weekdays.get(), Day(kTuesday, 12), true},
      {"weekday window end", weekdays.get(), Day(kTuesday, 17), true},
      {"weekday window start", weekdays.get(), Day(kTuesday, 8), true},
      {"a second after the end", weekdays.get(), Day(kTuesday, 17, 0, 1), false},
      {"a second before the start", weekdays.get(), Day(kTuesday, 7, 59, 59), false},
      {"Sunday noon", weekdays.get(), Day(kSunday, 12), false},
      {"a window that starts after it ends", reversed.get(), Day(kTuesday, 12), false},
      {"reversed, at its start", reversed.get(), Day(kTuesday, 17), false},
      {"Saturday", saturdays.get(), Day(kSaturday, 23, 59, 59), true},
      {"not Saturday", saturdays.get(), Day(kFriday, 23, 59, 59), false},
      {"stored times carrying dates", with_dates.get(), Day(kMonday, 16), true},
      {"bits above Saturday ignored", high_bits.get(), Day(kSaturday, 1), true},
      {"bits above Saturday ignored, Sunday", high_bits.get(), Day(kSunday, 1), false},
      {"absolute, inside", absolute.get(), Day(kWednesday, 0), true},
      {"absolute, at its end", absolute.get(), Day(kFriday, 9), true},
      {"absolute, after", absolute.get(), Day(kFriday, 9, 0, 1), false},
      {"absolute, a week later", absolute.get(), Day(kTuesday, 12) + COleDateTimeSpan(7, 0, 0, 0),
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.slice->Contains(c.time), c.inside ? TRUE : FALSE) << c.what;
}

TEST_F(TimeFilterTest, NextStartIsTheNextDayAndTimeTheSliceBeginsToApply) {
  auto saturdays = Weekly(64);
  auto mondays = Weekly(1 << 1, 8, 9);
  auto none = Weekly(0);
  auto high_only = Weekly(128);
  struct Case {
    const char* what;
    CTimeSlice* slice;
    COleDateTime now;
    bool has;
    COleDateTime want;
  };
  const Case cases[] = {
      {"Saturday seen on Friday evening", saturdays.get(), Day(kFriday, 20), true,
       Day(kSaturday, 0)},
      {"Saturday seen on Saturday", saturdays.get(), Day(kSaturday, 20), true, Day(kSaturday, 0)},
      {"Monday 8:00 seen on Monday 10:00: a week on", mondays.get(), Day(kMonday, 10), true,
       Day(kMonday, 8) + COleDateTimeSpan(7, 0, 0, 0)},
      {"Monday 8:00 seen on Monday 7:00", mondays.get(), Day(kMonday, 7), true, Day(kMonday, 8)},
      {"Monday 8:00 seen on Tuesday", mondays.get(), Day(kTuesday, 7), true,
       Day(kMonday, 8) + COleDateTimeSpan(7, 0, 0, 0)},
      {"no days", none.get(), Day(kTuesday, 7), false, COleDateTime()},
      {"only bits above Saturday", high_only.get(), Day(kTuesday, 7), false, COleDateTime()},
  };
  for (const Case& c : cases) {
    now_ = c.now;
    COleDateTime start;
    ASSERT_EQ(c.slice->NextStart(start), c.has ? TRUE : FALSE) << c.what;
    if (c.has) {
      EXPECT_EQ(start, c.want) << c.what << ": " << start.Format("%c");
    }
  }

  auto past = Absolute(Day(kMonday, 8), Day(kMonday, 9));
  auto future = Absolute(Day(kWednesday, 8), Day(kWednesday, 9));
  now_ = Day(kTuesday, 10);
  COleDateTime start;
  EXPECT_FALSE(past->NextStart(start));
  ASSERT_TRUE(future->NextStart(start));
  EXPECT_EQ(start, Day(kWednesday, 8));
}

TEST_F(TimeFilterTest, EndOfIsWhereTheSliceStopsApplying) {
  auto saturdays = Weekly(64);
  auto weekend = Weekly(CTimeSlice::kWeekend);
  auto every_day = Weekly(CTimeSlice::kEveryDay);
  auto every_day_high = Weekly(0xFF);
  auto window = Weekly(CTimeSlice::kWeekdays, 8, 17);
  auto absolute = Absolute(Day(kMonday, 8), Day(kFriday, 9));
  struct Case {
    const char* what;
    CTimeSlice* slice;
    COleDateTime time;
    bool inside;
    COleDateTime want;
  };
  const Case cases[] = {
      {"Saturday ends at Sunday 0:00", saturdays.get(), Day(kSaturday, 15), true,
       Day(kSaturday, 0) + COleDateTimeSpan(1, 0, 0, 0)},
      {"the weekend seen on Saturday ends on Monday", weekend.get(), Day(kSaturday, 15), true,
       Day(kMonday, 0) + COleDateTimeSpan(7, 0, 0, 0)},
      {"every day does not end within reach", every_day.get(), Day(kTuesday, 15), true,
       Day(kTuesday, 0) + COleDateTimeSpan(10000, 0, 0, 0)},
      {"every day with high bits likewise", every_day_high.get(), Day(kTuesday, 15), true,
       Day(kTuesday, 0) + COleDateTimeSpan(10000, 0, 0, 0)},
      {"a window ends at its end today", window.get(), Day(kTuesday, 9), true, Day(kTuesday, 17)},
      {"absolute", absolute.get(), Day(kTuesday, 9), true, Day(kFriday, 9)},
      {"outside", window.get(), Day(kSunday, 9), false, COleDateTime()},
  };
  for (const Case& c : cases) {
    COleDateTime end;
    ASSERT_EQ(c.slice->EndOf(c.time, end), c.inside ? TRUE : FALSE) << c.what;
    if (c.inside) {
      EXPECT_EQ(end, c.want) << c.what << ": " << end.Format("%c");
    }
  }
}

TEST_F(TimeFilterTest, AFilterAdmitsInSomeInclusionAndNoExclusion) {
  CTimeFilter filter;
  EXPECT_FALSE(filter.IsAllowed(Day(kTuesday, 10))) << "without inclusions nothing";
  filter.AddInclusion(Weekly(CTimeSlice::kWeekdays, 8, 17));
  filter.AddInclusion(Weekly(64));
  filter.AddExclusion(Weekly(CTimeSlice::kEveryDay, 12, 13));
  EXPECT_TRUE(filter.IsAllowed(Day(kTuesday, 10)));
  EXPECT_TRUE(filter.IsAllowed(Day(kSaturday, 22)));
  EXPECT_FALSE(filter.IsAllowed(Day(kTuesday, 12, 30)));
  EXPECT_FALSE(filter.IsAllowed(Day(kSunday, 10)));

  auto* slice = static_cast<CTimeSlice*>(filter.Inclusions.GetHead());
  filter.AddInclusion(std::unique_ptr<CTimeSlice>(slice));
  EXPECT_EQ(filter.Inclusions.GetCount(), 2) << "a listed slice is not added twice";
}

TEST_F(TimeFilterTest, AccessEndsWhereTheChainOfInclusionsOrTheNextExclusionEnds) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> inclusions;  // daily windows, hours
    std::vector<std::pair<int, int>> exclusions;
    COleDateTime now;
    COleDateTime want;
  };
  const Case cases[] = {
      {"A then B: A's end", {{8, 12}, {12, 18}}, {}, Day(kTuesday, 10), Day(kTuesday, 12)},
      {"B then A: chained into B", {{12, 18}, {8, 12}}, {}, Day(kTuesday, 10), Day(kTuesday, 18)},
      {"an exclusion that starts first",
       {{8, 12}},
       {{11, 13}},
       Day(kTuesday, 10),
       Day(kTuesday, 11)},
      {"an exclusion after the end", {{8, 12}}, {{14, 15}}, Day(kTuesday, 10), Day(kTuesday, 12)},
      {"a past exclusion of today starts tomorrow",
       {{8, 12}},
       {{6, 7}},
       Day(kTuesday, 10),
       Day(kTuesday, 12)},
      {"outside every inclusion: now", {{8, 9}}, {}, Day(kTuesday, 10), Day(kTuesday, 10)},
  };
  for (const Case& c : cases) {
    now_ = c.now;
    CTimeFilter filter;
    for (auto [from, to] : c.inclusions)
      filter.AddInclusion(Weekly(CTimeSlice::kEveryDay, from, to));
    for (auto [from, to] : c.exclusions)
      filter.AddExclusion(Weekly(CTimeSlice::kEveryDay, from, to));
    COleDateTime end;
    filter.GetAccessEndTime(end);
    EXPECT_EQ(end, c.want) << c.what << ": " << end.Format("%c");
  }

  now_ = Day(kTuesday, 10);
  CTimeFilter filter;
  filter.AddInclusion(Weekly(CTimeSlice::kEveryDay));
  filter.AddExclusion(Absolute(Day(kMonday, 8), Day(kMonday, 9)));  // over: no effect
  COleDateTime end;
  filter.GetAccessEndTime(end);
  // A slice of every day answers "10000 days on" wherever it is asked; the
  // chain stops there instead of walking past the calendar's end.
  EXPECT_EQ(end, Day(kTuesday, 0) + COleDateTimeSpan(10000, 0, 0, 0));
  EXPECT_EQ(end.GetStatus(), COleDateTime::valid);
  filter.AddExclusion(Absolute(Day(kWednesday, 8), Day(kWednesday, 9)));
  filter.GetAccessEndTime(end);
  EXPECT_EQ(end, Day(kWednesday, 8));
}

TEST_F(TimeFilterTest, DisplayTextsNameTheDaysAndTheWindow) {
  struct Case {
    int mask;
    bool window;
    const char* want;
  };
  const Case cases[] = {
      {127, false, "Every day"},
      {62, false, "Every weekday"},
      {65, false, "Every weekend"},
      {42, false, "Every M,W,F"},
      {42 | 128, false, "Every M,W,F"},
      {1, false, "Every Su"},
      {64, false, "Every S"},
      {3, false, "Every M,Su"},
      {42, true, "Every M,W,F from 08:00:00 to 17:00:00"},
      {127, true, "Every day from 08:00:00 to 17:00:00"},
  };
  for (const Case& c : cases) {
    auto slice = c.window ? Weekly(c.mask, 8, 17) : Weekly(c.mask);
    EXPECT_EQ(slice->GetDisplayText(), c.want) << c.mask;
    EXPECT_EQ(slice->Description, c.want);
  }
  auto absolute = Absolute(Day(kMonday, 8), Day(kFriday, 17, 30));
  EXPECT_EQ(absolute->GetDisplayText(), "From 08:00:00 to 17:30:00");
}

TEST_F(TimeFilterTest, ImagesOfSlicesAndFilters) {
  auto slice = Weekly(CTimeSlice::kWeekdays, 8, 17);
  slice->Name = "work";
  slice->Description = "office hours";
  const Bytes slice_image = Image()
                                .Str("work")
                                .Str("office hours")
                                .Int(1)
                                .Int(1)
                                .Int(62)
                                .Date(TimeOfDay(8).m_dt)
                                .Date(TimeOfDay(17).m_dt)
                                .bytes();
  EXPECT_EQ(Store(*slice), slice_image);

  CTimeFilter filter;
  filter.Name = "f";
  filter.AddInclusion(std::move(slice));
  filter.AddExclusion(Absolute(Day(kMonday, 8), Day(kFriday, 9)));
  auto* exclusion = static_cast<CTimeSlice*>(filter.Exclusions.GetHead());
  const Bytes filter_image = Image()
                                 .Str("f")
                                 .Str("")
                                 .Count(1)
                                 .NewClass("CTimeSlice")
                                 .Append(slice_image)
                                 .Count(1)
                                 .ClassRef(1)
                                 .Append(Store(*exclusion))
                                 .bytes();
  EXPECT_EQ(Store(filter), filter_image);

  CTimeFilter loaded;
  loaded.AddInclusion(Weekly(1));
  ASSERT_EQ(Load(loaded, filter_image), CArchiveException::none);
  EXPECT_EQ(loaded.Inclusions.GetCount(), 1);
  EXPECT_EQ(Store(loaded), filter_image);

  const Bytes wrong_class = Image()
                                .Str("f")
                                .Str("")
                                .Count(1)
                                .NewClass("CUser")
                                .Append(Store(*std::make_unique<CUser>()))
                                .bytes();
  EXPECT_EQ(Load(loaded, wrong_class), CArchiveException::badClass);
}

TEST_F(TimeFilterTest, RegistryFormLoadsInNumberOrderAndReplacesTheLists) {
  CTimeFilter filter;
  filter.Name = "f";
  filter.Description = "d";
  for (int i = 0; i < 12; ++i) filter.AddInclusion(Weekly(1 << (i % 7), i, i + 1));
  filter.AddExclusion(Absolute(Day(kMonday, 8), Day(kFriday, 9)));
  filter.SaveToRegistry("Test\\TimeFilter");
  EXPECT_EQ(SubKeysOf("Test\\TimeFilter").size(), 13u);

  // Stray keys: without a number, a number out of range, another prefix.
  WriteRegInt("Test\\TimeFilter\\Inclusion", "EveryWhat", 1);
  WriteRegInt("Test\\TimeFilter\\Inclusion999999", "EveryWhat", 1);
  WriteRegInt("Test\\TimeFilter\\Incl3", "EveryWhat", 1);
  WriteRegInt("Test\\TimeFilter\\Other0", "EveryWhat", 1);

  CTimeFilter loaded;
  loaded.LoadFromRegistry("Test\\TimeFilter");
  loaded.LoadFromRegistry("Test\\TimeFilter");
  EXPECT_EQ(loaded.Name, "f");
  EXPECT_EQ(loaded.Description, "d");
  EXPECT_EQ(loaded.Inclusions.GetCount(), 12);
  EXPECT_EQ(loaded.Exclusions.GetCount(), 1);
  EXPECT_EQ(Store(loaded), Store(filter)) << "the same lists in the same order";

  filter.SaveToRegistry("Test\\TimeFilter");
  EXPECT_EQ(SubKeysOf("Test\\TimeFilter").size(), 13u) << "a save rewrites the section";
}

TEST_F(TimeFilterTest, MissingSliceValuesLoadTheirDefaults) {
  WriteRegString("Test\\Slice", "Name", "s");
  CTimeSlice slice;
  slice.Every = FALSE;
  slice.CheckTime = TRUE;
  slice.EveryWhat = 3;
  slice.LoadFromRegistry("Test\\Slice");
  EXPECT_TRUE(slice.Every);
  EXPECT_FALSE(slice.CheckTime);
  EXPECT_EQ(slice.EveryWhat, 127);
  EXPECT_EQ(slice.StartTime, COleDateTime(0.0));
  EXPECT_EQ(slice.EndTime, COleDateTime(0.0));
}

}  // namespace
