// The Application event log: one text line per reported event, appended to
// EventLog/Application.log in the home folder, for administrators and
// tests to read with ordinary tools.
//
// A line holds, tab-separated: the local time ("YYYY-MM-DD HH:MM:SS"), the
// event source, the type ("Error", "Warning", "Information", "Success",
// "Audit Success", "Audit Failure"), the event id in decimal and the
// message text with its inserts. The text comes from the message table the
// program registered for the source (the %1 ... %99 in it replaced by the
// event's strings, "%%" by "%"); a source without a table, or an id that
// the table lacks, gives the strings joined by spaces. Trailing line breaks
// are cut, and tabs, CR and LF inside the text become spaces, so an event is
// always exactly one line.
//
// The file stays open from one event to the next (one descriptor for the
// process), so that an event is still written when the process has run out
// of descriptors; it is opened again whenever its path names another file
// (another home folder, a log removed or rolled over meanwhile). Some tens
// of kilobytes past its end are kept allocated, so that the events of a
// full disk still reach a log on that disk.
#pragma once

#include <string>

#include "platform/os/win_types.h"

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Opens the source `source` of this machine's Application log (`server`
// must be nullptr or ""). Returns a handle for ReportEvent that the caller
// closes with DeregisterEventSource; NULL with ERROR_INVALID_PARAMETER for
// a missing source name or another server. Any thread.
HANDLE RegisterEventSource(const char* server, const char* source);

// Closes a handle of RegisterEventSource; FALSE with ERROR_INVALID_HANDLE
// for one that is not open.
BOOL DeregisterEventSource(HANDLE event_source);

// Appends one event: `num_strings` inserts from `strings` (null entries are
// taken as ""). The category, user and raw data are accepted and not
// written. FALSE with ERROR_INVALID_HANDLE for a closed source, or with the
// last error of the file when the line could not be appended. Any thread;
// each line is appended with one write, so events never interleave.
BOOL ReportEvent(HANDLE event_source, WORD type, WORD category, DWORD event_id, void* user_sid,
                 WORD num_strings, DWORD data_size, const char** strings, void* raw_data);

namespace trovane::platform {

// One message of a program's message table.
struct EventMessage {
  DWORD id;
  const char* text;
};

// Registers the message table of `source` for this process, replacing an
// earlier one; the table's texts must live as long as the process (string
// literals). Any thread.
void RegisterEventMessageTable(const char* source, const EventMessage* messages,
                               std::size_t count);

// While on, every reported line is also written to standard error. The
// service dispatcher turns it on for a foreground run.
void SetEventLogEcho(bool on);
// Whether SetEventLogEcho is on.
bool EventLogEchoOn();

// Path of the log file of the current home folder.
std::string EventLogPath();

}  // namespace trovane::platform
