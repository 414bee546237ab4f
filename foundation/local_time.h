// Local-time helpers: the time-zone bias and local dates for the engine's
// texts and listings.
#pragma once

#include <functional>

#include "platform/classlib/date_time.h"
#include "platform/os/win_types.h"

// The current bias in minutes (UTC minus local time), with daylight saving
// time included while it is in force: 0 in UTC, -60 in Central European
// winter time, -120 in its summer time.
LONG GetTimeZoneBias();

// The current local time: the computer's, or what a test installed.
COleDateTime GetLocalNow();

namespace trovane::foundation {

// Makes GetLocalNow answer `now()` for the whole process, so that tests of
// time windows and dated file names see a fixed moment; an empty function
// gives the computer's clock back. Tests only; any thread may call
// GetLocalNow meanwhile.
void SetLocalNowForTesting(std::function<COleDateTime()> now);

}  // namespace trovane::foundation

// A file time (UTC) as a local date, converted with the bias in force now
// (not the one in force at that time), to the second.
COleDateTime FileTimeToLocalDate(const FILETIME& file_time);
