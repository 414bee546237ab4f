#include "policy/time_slice.h"

#include "foundation/local_time.h"
#include "foundation/named_args.h"
#include "foundation/registry_helpers.h"
#include "foundation/resource_strings.h"
#include "platform/classlib/archive.h"

IMPLEMENT_SERIAL(CTimeSlice, CFilterComponent, 1)

namespace {

constexpr UINT kEveryDayText = 32474;
constexpr UINT kEveryWeekdayText = 32475;
constexpr UINT kEveryWeekendText = 32476;
constexpr UINT kEveryDaysText = 32477;  // "Every /M/T/W/Th/F/S/Su/"
constexpr UINT kWindowText = 32478;     // "from #time1%s# to #time2%s#"
constexpr UINT kAbsoluteText = 32479;   // "From #time1%s# to #time2%s#"

// The time of day of `t` on 30 December 1899, to the second.
COleDateTime TimeOfDay(const COleDateTime& t) {
  COleDateTime r;
  r.SetTime(t.GetHour(), t.GetMinute(), t.GetSecond());
  return r;
}

// `date`'s day at `time`'s time of day.
COleDateTime At(const COleDateTime& date, const COleDateTime& time) {
  return COleDateTime(date.GetYear(), date.GetMonth(), date.GetDay(), time.GetHour(),
                      time.GetMinute(), time.GetSecond());
}

COleDateTime Midnight(const COleDateTime& date) {
  return COleDateTime(date.GetYear(), date.GetMonth(), date.GetDay(), 0, 0, 0);
}

bool DayInMask(int mask, int day_of_week, int k) {
  return (mask >> ((day_of_week - 1 + k) % 7)) & 1;
}

}  // namespace

CTimeSlice::CTimeSlice() : StartTime(GetLocalNow()), EndTime(StartTime) {}

void CTimeSlice::Serialize(CArchive& ar) {
  CFilterComponent::Serialize(ar);
  if (ar.IsStoring()) {
    ar << Every << CheckTime << EveryWhat << StartTime << EndTime;
  } else {
    ar >> Every >> CheckTime >> EveryWhat >> StartTime >> EndTime;
  }
}

void CTimeSlice::SaveToRegistry(const std::string& section) {
  const char* s = section.c_str();
  CFilterComponent::SaveToRegistry(section);
  WriteRegInt(s, "Every", Every);
  WriteRegInt(s, "CheckTime", CheckTime);
  WriteRegInt(s, "EveryWhat", EveryWhat);
  WriteRegDouble(s, "StartTime", StartTime.m_dt);
  WriteRegDouble(s, "EndTime", EndTime.m_dt);
}

void CTimeSlice::LoadFromRegistry(const std::string& section) {
  const char* s = section.c_str();
  CFilterComponent::LoadFromRegistry(section);
  Every = GetRegInt(s, "Every", 1);
  CheckTime = GetRegInt(s, "CheckTime", 0);
  EveryWhat = GetRegInt(s, "EveryWhat", kEveryDay);
  StartTime = COleDateTime(GetRegDouble(s, "StartTime", 0.0));
  EndTime = COleDateTime(GetRegDouble(s, "EndTime", 0.0));
}

BOOL CTimeSlice::Contains(const COleDateTime& time) {
  COleDateTime local = time;
  COleDateTime start = StartTime;
  COleDateTime end = EndTime;
  if (Every) {
    if (!DayInMask(DayMask(), time.GetDayOfWeek(), 0)) return FALSE;
    // A weekly window compares times of day only, whatever date the stored
    // times carry.
    local = TimeOfDay(time);
    start = TimeOfDay(StartTime);
    end = TimeOfDay(EndTime);
  }
  if (CheckTime && (local > end || local < start)) return FALSE;
  return TRUE;
}

BOOL CTimeSlice::NextStart(COleDateTime& out) {
  const COleDateTime now = GetLocalNow();
  if (!Every) {
    if (now > EndTime) return FALSE;
    out = StartTime;
    return TRUE;
  }
  const int mask = DayMask();
  if (mask == 0) return FALSE;
  int first = 0;
  if (CheckTime && now > At(now, EndTime)) first = 1;  // today's window is over
  const int today = now.GetDayOfWeek();
  int offset = 0;
  for (int k = first; k <= first + 6; ++k) {
    if (DayInMask(mask, today, k)) {
      offset = k;
      break;
    }
  }
  const COleDateTime base = CheckTime ? At(now, StartTime) : Midnight(now);
  out = base + COleDateTimeSpan(offset, 0, 0, 0);
  return TRUE;
}

BOOL CTimeSlice::EndOf(const COleDateTime& time, COleDateTime& out) {
  if (!Contains(time)) return FALSE;
  if (!Every) {
    out = EndTime;
    return TRUE;
  }
  if (CheckTime) {
    out = At(time, EndTime);
    return TRUE;
  }
  const int mask = DayMask();
  int days = 10000;
  if (mask != kEveryDay) {
    for (int k = 0; k <= 6; ++k) {
      if (!DayInMask(mask, time.GetDayOfWeek(), k)) {
        days = k;
        break;
      }
    }
  }
  out = Midnight(time) + COleDateTimeSpan(days, 0, 0, 0);
  return TRUE;
}

std::string CTimeSlice::GetDisplayText() {
  Description.clear();
  auto time_text = [this](UINT id) {
    std::string text;
    FormatNamedArgsRes(
        text, id,
        {NamedArg("time1", StartTime.Format("%X")), NamedArg("time2", EndTime.Format("%X"))});
    return text;
  };
  if (!Every) {
    Description = time_text(kAbsoluteText);
    return Description;
  }
  const int mask = DayMask();
  if (mask == kEveryDay) {
    Description = LoadStringText(kEveryDayText);
  } else if (mask == kWeekdays) {
    Description = LoadStringText(kEveryWeekdayText);
  } else if (mask == kWeekend) {
    Description = LoadStringText(kEveryWeekendText);
  } else {
    // "Every /M/T/W/Th/F/S/Su/": the text before the first "/", then the
    // abbreviations of the days in the mask, Monday first, joined by ",".
    const std::string tmpl = LoadStringText(kEveryDaysText);
    const std::size_t slash = tmpl.find('/');
    std::string text = tmpl.substr(0, slash);
    std::size_t pos = slash == std::string::npos ? tmpl.size() : slash + 1;
    bool first = true;
    for (int day = 1; day <= 7 && pos < tmpl.size(); ++day) {  // Monday .. Sunday
      std::size_t next = tmpl.find('/', pos);
      if (next == std::string::npos) next = tmpl.size();
      const int bit = day % 7;  // Sunday is bit 0
      if ((mask >> bit) & 1) {
        if (!first) text += ",";
        text += tmpl.substr(pos, next - pos);
        first = false;
      }
      pos = next + 1;
    }
    Description = text;
  }
  if (CheckTime) Description += " " + time_text(kWindowText);
  return Description;
}
