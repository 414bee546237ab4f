// HTTP dates: the three layouts HTTP/1.0 clients and servers write (RFC
// 1123, RFC 850 and asctime), and the one layout the proxy writes. Pure
// functions; any thread.
#pragma once

#include <string>

#include "platform/classlib/date_time.h"

// The layout of every date the proxy writes.
inline constexpr const char kHttpDateFormat[] = "%a, %d %b %Y %H:%M:%S GMT";

// 1 to 12 for "jan" ... "dec" in any case; 0 for anything else.
int MonthFromName(const std::string& text);

// TRUE with the time when `text` is a valid date in one of the three
// layouts (chosen by its fourth character), FALSE otherwise. The fields are
// read as GMT, which every layout means (the trailing zone is not read), so
// a date read here and written back with FormatKeptDate comes out
// unchanged whatever the computer's time zone.
BOOL ParseHTTPDate(const std::string& text, CTime& result);

// A date kept from a header, written back in GMT.
std::string FormatKeptDate(const CTime& time);
// A real moment (now, a file's time) written in GMT.
std::string FormatGmtDate(const CTime& time);
