// Dates and times of the class library, in local time:
//   CTime          seconds since 1 January 1970 (UTC), shown in local time;
//                  archives carry it as 32 unsigned bits.
//   COleDateTime   a double counting days since 30 December 1899 00:00, the
//                  fraction being the time of day, with a status; archives
//                  carry the status (4 bytes) and then the double.
// Formatting never depends on the process locale: month and day names are
// English and "%c" is "%m/%d/%y %H:%M:%S", as on the platform the
// administration tools were written for.
//
// Values are plain data; the functions keep no state and any thread may
// call them.
#pragma once

#include <ctime>
#include <string>

#include "platform/os/win_types.h"

class CArchive;

// ---- CTime ----------------------------------------------------------------

class CTimeSpan {
 public:
  CTimeSpan() = default;
  explicit CTimeSpan(LONGLONG seconds) : seconds_(seconds) {}
  CTimeSpan(LONG days, int hours, int minutes, int seconds);

  LONGLONG GetTotalSeconds() const { return seconds_; }
  LONGLONG GetTotalMinutes() const { return seconds_ / 60; }
  LONGLONG GetTotalHours() const { return seconds_ / 3600; }
  LONGLONG GetDays() const { return seconds_ / 86400; }

  auto operator<=>(const CTimeSpan&) const = default;

 private:
  LONGLONG seconds_ = 0;
};

class CTime {
 public:
  CTime() = default;
  explicit CTime(std::time_t t) : time_(t) {}
  // The local time given (dst -1: let the system tell whether daylight time
  // is in force). A time that does not exist gives CTime(-1).
  CTime(int year, int month, int day, int hour, int minute, int second, int dst = -1);

  static CTime GetCurrentTime();

  std::time_t GetTime() const { return time_; }

  // Parts of the local time.
  int GetYear() const;
  int GetMonth() const;
  int GetDay() const;
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  int GetDayOfWeek() const;  // 1 Sunday ... 7 Saturday

  // strftime-style text of the local time (Format) or of UTC (FormatGmt),
  // with the rules of the file comment.
  std::string Format(const char* format) const;
  std::string FormatGmt(const char* format) const;

  CTimeSpan operator-(const CTime& other) const { return CTimeSpan(time_ - other.time_); }
  CTime operator+(const CTimeSpan& span) const { return CTime(time_ + span.GetTotalSeconds()); }
  CTime operator-(const CTimeSpan& span) const { return CTime(time_ - span.GetTotalSeconds()); }
  auto operator<=>(const CTime&) const = default;

 private:
  std::time_t time_ = 0;
};

CArchive& operator<<(CArchive& ar, const CTime& time);
CArchive& operator>>(CArchive& ar, CTime& time);

// The time of every log line (services, sessions, users' audit files, the
// dialer, the scheduler): "%m/%d/%y %H:%M:%S" in local time, e.g.
// "12/18/26 14:05:09".
std::string FormatLogTime(const CTime& time);

// The date in the names of log and audit files: "%d%b%y" with the English
// month abbreviation whatever the locale, e.g. "05Sep99".
std::string FormatFileNameDate(const CTime& time);

// The calendar fields of `t` taken as UTC, no time zone applied (a caller
// that has already added its own offset reads local fields this way). Any
// thread.
struct tm UtcCalendarFields(std::time_t t);

// How far local time is ahead of UTC at `t`, in seconds (negative west of
// Greenwich), daylight time included when it is in force then. Any thread.
long LocalUtcOffsetSeconds(std::time_t t);

// The process's time-zone setting (the TZ variable), nullptr when it has
// none: a caller that keeps local times made under one setting compares it
// to learn that they no longer hold. Valid until the setting changes; any
// thread.
const char* TimeZoneSetting();

// ---- COleDateTime ---------------------------------------------------------

class COleDateTimeSpan {
 public:
  enum DateTimeSpanStatus : LONG { valid = 0, invalid = 1, null = 2 };

  COleDateTimeSpan() = default;
  explicit COleDateTimeSpan(double days) : m_span(days) {}
  COleDateTimeSpan(LONG days, int hours, int minutes, int seconds);

  DateTimeSpanStatus GetStatus() const { return m_status; }
  double GetTotalDays() const { return m_span; }
  double GetTotalHours() const { return m_span * 24; }
  double GetTotalMinutes() const { return m_span * 24 * 60; }
  double GetTotalSeconds() const { return m_span * 24 * 60 * 60; }

  COleDateTimeSpan operator+(const COleDateTimeSpan& other) const;
  COleDateTimeSpan operator-(const COleDateTimeSpan& other) const;
  bool operator==(const COleDateTimeSpan& other) const {
    return m_status == other.m_status && m_span == other.m_span;
  }
  bool operator<(const COleDateTimeSpan& other) const { return m_span < other.m_span; }
  bool operator>(const COleDateTimeSpan& other) const { return m_span > other.m_span; }

  double m_span = 0.0;
  DateTimeSpanStatus m_status = valid;
};

class COleDateTime {
 public:
  enum DateTimeStatus : LONG { valid = 0, invalid = 1, null = 2 };

  // 30 December 1899 00:00, valid.
  COleDateTime() = default;
  explicit COleDateTime(double days) : m_dt(days) {}
  // Status invalid (and 0.0) for a date or time outside the calendar (years
  // 100 to 9999, the month's days, 0:00:00 to 23:59:59).
  COleDateTime(int year, int month, int day, int hour, int minute, int second);

  // The computer's local time now, to the second, built by the same formula
  // as the constructor above, so that both give equal values for one moment.
  static COleDateTime GetCurrentTime();

  // Each returns 0 and sets the status valid on success, else 1 with the
  // status invalid. SetDate gives 00:00:00; SetTime gives the time of day on
  // 30 December 1899.
  int SetDateTime(int year, int month, int day, int hour, int minute, int second);
  int SetDate(int year, int month, int day);
  int SetTime(int hour, int minute, int second);

  DateTimeStatus GetStatus() const { return m_status; }
  void SetStatus(DateTimeStatus status) { m_status = status; }

  // Parts of the date, rounded to the nearest second; -1 when the value is
  // not a valid date.
  int GetYear() const;
  int GetMonth() const;
  int GetDay() const;
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  int GetDayOfWeek() const;  // 1 Sunday ... 7 Saturday
  int GetDayOfYear() const;  // 1 ... 366

  // strftime-style text (rules of the file comment); "" when not valid.
  std::string Format(const char* format) const;

  // Both values valid and equal status and days.
  bool operator==(const COleDateTime& other) const {
    return m_status == other.m_status && m_dt == other.m_dt;
  }
  bool operator!=(const COleDateTime& other) const { return !(*this == other); }
  // Order in time (days before 1899 count backwards in the stored form).
  bool operator<(const COleDateTime& other) const;
  bool operator>(const COleDateTime& other) const { return other < *this; }
  bool operator<=(const COleDateTime& other) const { return !(other < *this); }
  bool operator>=(const COleDateTime& other) const { return !(*this < other); }

  COleDateTime operator+(const COleDateTimeSpan& span) const;
  COleDateTime operator-(const COleDateTimeSpan& span) const;
  COleDateTimeSpan operator-(const COleDateTime& other) const;
  COleDateTime& operator+=(const COleDateTimeSpan& span) { return *this = *this + span; }
  COleDateTime& operator-=(const COleDateTimeSpan& span) { return *this = *this - span; }

  double m_dt = 0.0;
  DateTimeStatus m_status = valid;
};

CArchive& operator<<(CArchive& ar, const COleDateTime& date);
CArchive& operator>>(CArchive& ar, COleDateTime& date);
