#include "platform/classlib/date_time.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/classlib/archive.h"

namespace {

// ---- calendar arithmetic (proleptic Gregorian, days since 1970-01-01) ----

LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

void CivilFromDays(LONGLONG z, int* year, int* month, int* day) {
  z += 719468;
  const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(static_cast<LONGLONG>(yoe) + era * 400 + (m <= 2 ? 1 : 0));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// 30 December 1899, day 0 of the date-time scale.
const LONGLONG kOleEpoch = DaysFromCivil(1899, 12, 30);
// 1 January 100 and 31 December 9999: the calendar the class library covers.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958465.0;

// The stored form counts days before 1899 backwards with a forward time of
// day (-1.25 is 29 December 1899 06:00); arithmetic and ordering need the
// linear form (-0.75 for the same moment).
double LinearFromDate(double dt) {
  if (dt >= 0) return dt;
  double whole = std::ceil(dt);
  return whole - (dt - whole);
}

double DateFromLinear(double x) {
  if (x >= 0) return x;
  double whole = std::floor(x);
  return whole + (whole - x);
}

bool InRange(double dt) { return dt > kMinDate - 1 && dt < kMaxDate + 1; }

struct DateParts {
  int year, month, day, hour, minute, second, day_of_week, day_of_year;
};

// Breaks a stored date into its parts, rounded to the nearest second.
bool Decompose(double dt, DateParts* p) {
  if (!InRange(dt)) return false;
  auto seconds = static_cast<LONGLONG>(std::llround(LinearFromDate(dt) * 86400.0));
  LONGLONG days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  LONGLONG second_of_day = seconds - days * 86400;
  CivilFromDays(kOleEpoch + days, &p->year, &p->month, &p->day);
  p->hour = static_cast<int>(second_of_day / 3600);
  p->minute = static_cast<int>(second_of_day / 60 % 60);
  p->second = static_cast<int>(second_of_day % 60);
  // Day 0 was a Saturday.
  p->day_of_week = static_cast<int>(((days + 6) % 7 + 7) % 7) + 1;
  p->day_of_year = static_cast<int>(kOleEpoch + days - DaysFromCivil(p->year, 1, 1)) + 1;
  return true;
}

// The one formula from a local date and time to the stored form.
bool ComposeDate(int year, int month, int day, int hour, int minute, int second, double* dt) {
  if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return false;
  }
  LONGLONG date =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kOleEpoch;
  double time = (hour * 3600L + minute * 60L + second) / 86400.0;
  *dt = static_cast<double>(date) + (date >= 0 ? time : -time);
  return true;
}

locale_t CLocale() {
  static locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// strftime in the "C" locale, with "%c" as the administration platform
// renders it.
std::string FormatTm(const struct tm& tm, const char* format) {
  if (format == nullptr || *format == '\0') return std::string();
  std::string expanded;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'c') {
      expanded += "%m/%d/%y %H:%M:%S";
      ++p;
    } else if (p[0] == '%' && p[1] != '\0') {
      expanded += p[0];
      expanded += p[1];
      ++p;
    } else {
      expanded += *p;
    }
  }
  std::vector<char> buffer(64 + expanded.size() * 4);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::size_t n = ::strftime_l(buffer.data(), buffer.size(), expanded.c_str(), &tm, CLocale());
    if (n > 0) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 4);
  }
  return std::string();
}

}  // namespace

// ---- CTime ----------------------------------------------------------------

CTimeSpan::CTimeSpan(LONG days, int hours, int minutes, int seconds)
    : seconds_(static_cast<LONGLONG>(days) * 86400 + hours * 3600LL + minutes * 60LL + seconds) {}

CTime::CTime(int year, int month, int day, int hour, int minute, int second, int dst) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = dst;
  time_ = ::mktime(&tm);
}

CTime CTime::GetCurrentTime() { return CTime(std::time(nullptr)); }

namespace {
struct tm LocalParts(std::time_t t) {
  struct tm tm {};
  ::localtime_r(&t, &tm);
  return tm;
}
}  // namespace

int CTime::GetYear() const { return LocalParts(time_).tm_year + 1900; }
int CTime::GetMonth() const { return LocalParts(time_).tm_mon + 1; }
int CTime::GetDay() const { return LocalParts(time_).tm_mday; }
int CTime::GetHour() const { return LocalParts(time_).tm_hour; }
int CTime::GetMinute() const { return LocalParts(time_).tm_min; }
int CTime::GetSecond() const { return LocalParts(time_).tm_sec; }
int CTime::GetDayOfWeek() const { return LocalParts(time_).tm_wday + 1; }

std::string CTime::Format(const char* format) const { return FormatTm(LocalParts(time_), format); }

std::string CTime::FormatGmt(const char* format) const {
  struct tm tm {};
  ::gmtime_r(&time_, &tm);
  return FormatTm(tm, format);
}

struct tm UtcCalendarFields(std::time_t t) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  return tm;
}

long LocalUtcOffsetSeconds(std::time_t t) { return LocalParts(t).tm_gmtoff; }

const char* TimeZoneSetting() { return std::getenv("TZ"); }

CArchive& operator<<(CArchive& ar, const CTime& time) {
  return ar << static_cast<DWORD>(time.GetTime());
}

CArchive& operator>>(CArchive& ar, CTime& time) {
  DWORD seconds = 0;
  ar >> seconds;
  time = CTime(static_cast<std::time_t>(seconds));
  return ar;
}

std::string FormatLogTime(const CTime& time) { return time.Format("%c"); }

std::string FormatFileNameDate(const CTime& time) { return time.Format("%d%b%y"); }

// ---- COleDateTime ---------------------------------------------------------

COleDateTimeSpan::COleDateTimeSpan(LONG days, int hours, int minutes, int seconds)
    : m_span(days + hours / 24.0 + minutes / (24.0 * 60) + seconds / (24.0 * 60 * 60)) {}

COleDateTimeSpan COleDateTimeSpan::operator+(const COleDateTimeSpan& other) const {
  COleDateTimeSpan r(m_span + other.m_span);
  if (m_status != valid || other.m_status != valid) r.m_status = invalid;
  return r;
}

COleDateTimeSpan COleDateTimeSpan::operator-(const COleDateTimeSpan& other) const {
  COleDateTimeSpan r(m_span - other.m_span);
  if (m_status != valid || other.m_status != valid) r.m_status = invalid;
  return r;
}

COleDateTime::COleDateTime(int year, int month, int day, int hour, int minute, int second) {
  SetDateTime(year, month, day, hour, minute, second);
}

COleDateTime COleDateTime::GetCurrentTime() {
  std::time_t now = std::time(nullptr);
  struct tm tm = LocalParts(now);
  return COleDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
}

int COleDateTime::SetDateTime(int year, int month, int day, int hour, int minute, int second) {
  double dt = 0.0;
  if (!ComposeDate(year, month, day, hour, minute, second, &dt)) {
    m_dt = 0.0;
    m_status = invalid;
    return 1;
  }
  m_dt = dt;
  m_status = valid;
  return 0;
}

int COleDateTime::SetDate(int year, int month, int day) {
  return SetDateTime(year, month, day, 0, 0, 0);
}

int COleDateTime::SetTime(int hour, int minute, int second) {
  return SetDateTime(1899, 12, 30, hour, minute, second);
}

int COleDateTime::GetYear() const {
  DateParts p;
  return m_status == valid && Decompose(m_dt, &p) ? p.year : -1;
}
int COleDateTime::GetMonth() const {
  DateParts p;
  return m_status == valid && Decompose(m_dt, &p) ? p.month : -1;
}
int COleDateTime::GetDay() const {
  DateParts p;
  return m_status == valid && Decompose(m_dt, &p) ? p.day : -1;
}
int COleDateTime::GetHour() const {
  DateParts p;
  return m_status == valid && Decompose(m_dt, &p) ? p.hour : -1;
}
int COleDateTime::GetMinute() const {
  DateParts p;
  return m_status == valid && Decompose(m_dt, &p) ? p.minute : -1;
}
int COleDateTime::GetSecond() const {
  DateParts p;
  return m_status == valid && Decompose(m_dt, &p) ? p.second : -1;
}
int COleDateTime::GetDayOfWeek() const {
  DateParts p;
  return m_status == valid && Decompose(m_dt, &p) ? p.day_of_week : -1;
}
int COleDateTime::GetDayOfYear() const {
  DateParts p;
  return m_status == valid && Decompose(m_dt, &p) ? p.day_of_year : -1;
}

std::string COleDateTime::Format(const char* format) const {
  DateParts p;
  if (m_status != valid || !Decompose(m_dt, &p)) return std::string();
  struct tm tm {};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  tm.tm_wday = p.day_of_week - 1;
  tm.tm_yday = p.day_of_year - 1;
  tm.tm_isdst = -1;
  return FormatTm(tm, format);
}

bool COleDateTime::operator<(const COleDateTime& other) const {
  return LinearFromDate(m_dt) < LinearFromDate(other.m_dt);
}

COleDateTime COleDateTime::operator+(const COleDateTimeSpan& span) const {
  COleDateTime r(DateFromLinear(LinearFromDate(m_dt) + span.m_span));
  if (m_status != valid || span.m_status != COleDateTimeSpan::valid || !InRange(r.m_dt)) {
    r.m_status = invalid;
  }
  return r;
}

COleDateTime COleDateTime::operator-(const COleDateTimeSpan& span) const {
  COleDateTimeSpan negative(-span.m_span);
  negative.m_status = span.m_status;
  return *this + negative;
}

COleDateTimeSpan COleDateTime::operator-(const COleDateTime& other) const {
  COleDateTimeSpan r(LinearFromDate(m_dt) - LinearFromDate(other.m_dt));
  if (m_status != valid || other.m_status != valid) r.m_status = COleDateTimeSpan::invalid;
  return r;
}

CArchive& operator<<(CArchive& ar, const COleDateTime& date) {
  return ar << static_cast<LONG>(date.m_status) << date.m_dt;
}

CArchive& operator>>(CArchive& ar, COleDateTime& date) {
  LONG status = 0;
  double dt = 0.0;
  ar >> status >> dt;
  date.m_status = static_cast<COleDateTime::DateTimeStatus>(status);
  date.m_dt = dt;
  return ar;
}
