#include "www/http_date.h"

#include <cstdio>

#include "platform/text.h"

namespace {

// Decimal digits of text[first, first + count), leading spaces allowed.
// -1 when the field is missing or holds anything else.
int Field(const std::string& text, std::size_t first, std::size_t count) {
  if (first + count > text.size()) return -1;
  std::size_t i = first;
  const std::size_t end = first + count;
  while (i < end && text[i] == ' ') ++i;
  if (i == end) return -1;
  int value = 0;
  for (; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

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
  if (text.size() < 4) return FALSE;
  int year = -1, month = 0, day = -1, hour = -1, minute = -1, second = -1;
  if (text[3] == ' ') {
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (text.size() < 7) return FALSE;
    month = MonthFromName(text.substr(4, 3));
    day = Field(text, 8, 2);
    hour = Field(text, 11, 2);
    minute = Field(text, 14, 2);
    second = Field(text, 17, 2);
    year = Field(text, 20, 4);
  } else if (text[3] == ',') {
    // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() < 11) return FALSE;
    day = Field(text, 5, 2);
    month = MonthFromName(text.substr(8, 3));
    year = Field(text, 12, 4);
    hour = Field(text, 17, 2);
    minute = Field(text, 20, 2);
    second = Field(text, 23, 2);
  } else {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    unsigned d = 0, y = 0, h = 0, mi = 0, s = 0;
    char name[32] = {};
    if (std::sscanf(text.c_str(), "%*[^ ] %u-%31[^-]-%u %u:%u:%u", &d, name, &y, &h, &mi, &s) < 6) {
      return FALSE;
    }
    day = static_cast<int>(d);
    month = MonthFromName(name);
    year = static_cast<int>(y) + (y < 50 ? 2000 : 1900);
    hour = static_cast<int>(h);
    minute = static_cast<int>(mi);
    second = static_cast<int>(s);
  }
  if (year < 1900 || year > 3000 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return FALSE;
  }
  CTime time(year, month, day, hour, minute, second);
  if (time.GetTime() == -1) return FALSE;
  result = time;
  return TRUE;
}

std::string FormatKeptDate(const CTime& time) { return time.Format(kHttpDateFormat); }

std::string FormatGmtDate(const CTime& time) { return time.FormatGmt(kHttpDateFormat); }
