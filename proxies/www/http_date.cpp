#include "proxies/www/http_date.h"

#include "platform/classlib/text.h"
#include "proxies/www/www_cache_decision.h"

int MonthFromName(const std::string& text) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string lower = text;
  cstr::MakeLower(lower);
  for (int i = 0; i < 12; ++i) {
    if (lower == kMonths[i]) return i + 1;
  }
  return 0;
}

BOOL ParseHTTPDate(const std::string& text, CTime& result) {
  // One reading for the whole proxy: the cache compares these dates with
  // the moments it keeps, and every layout means GMT.
  return www_cache::ParseHTTPDate(text, result);
}

std::string FormatKeptDate(const CTime& time) { return time.FormatGmt(kHttpDateFormat); }

std::string FormatGmtDate(const CTime& time) { return time.FormatGmt(kHttpDateFormat); }
