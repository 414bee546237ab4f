// CTimeSlice: a weekly window (certain days of the week, optionally between
// two times of day) or an absolute one (between two dates and times). Dates
// are local times.
#pragma once

#include <string>

#include "platform/classlib/date_time.h"
#include "policy/filter_component.h"

// A slice is a plain value owned by its time filter, whose list locks guard
// it.
class CTimeSlice : public CFilterComponent {
  DECLARE_SERIAL(CTimeSlice)

 public:
  // Day-mask bits: bit 0 Sunday ... bit 6 Saturday. Bits above Saturday are
  // ignored wherever the mask is used.
  static constexpr int kEveryDay = 127;
  static constexpr int kWeekdays = 62;
  static constexpr int kWeekend = 65;

  // A weekly slice of every day without a window; both times the time of
  // construction.
  CTimeSlice();

  // The base image, Every, CheckTime, EveryWhat (4 bytes each), StartTime
  // and EndTime (status, then the date as a double).
  void Serialize(CArchive& ar) override;
  // "Name", "Description", "Every", "CheckTime", "EveryWhat", "StartTime"
  // and "EndTime" (doubles as binary); loading gives 1, 0, 127, 0.0, 0.0
  // for missing values, and valid dates.
  void SaveToRegistry(const std::string& section) override;
  void LoadFromRegistry(const std::string& section) override;

  // "Every day", "Every weekday", "Every weekend" or "Every M,W,F" for a
  // weekly slice, followed by "from <start> to <end>" when the window
  // applies; "From <start> to <end>" for an absolute slice. Kept in
  // Description as well.
  std::string GetDisplayText() override;

  // Whether `time` lies in the slice; a window includes both its ends. A
  // weekly window whose start is later than its end contains no moment.
  virtual BOOL Contains(const COleDateTime& time);

  // The next moment, seen from now, at which the slice starts to apply (an
  // absolute slice that has not ended: its start). FALSE when there is none
  // (an absolute slice that is over, a weekly one without days).
  BOOL NextStart(COleDateTime& out);

  // When the slice stops applying, for a time inside it; FALSE for a time
  // outside it. A weekly slice of every day without a window does not end
  // within reach: 10000 days on.
  BOOL EndOf(const COleDateTime& time, COleDateTime& out);

  // The day mask with the bits above Saturday dropped.
  int DayMask() const { return EveryWhat & kEveryDay; }

  BOOL Every = TRUE;       // weekly (TRUE) or absolute
  BOOL CheckTime = FALSE;  // whether the window from StartTime to EndTime applies
  int EveryWhat = kEveryDay;
  COleDateTime StartTime;  // weekly: a time of day; absolute: a full date and time
  COleDateTime EndTime;
};
