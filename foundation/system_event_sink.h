// CSystemEventSink: where the layers below the engine hand a system event
// (an event kept for administrators and shown to them when they register
// for notifications). The engine's log writer is the process's sink; it
// installs itself when it is created, so user and group code can report
// events without linking the engine. Tests install a capturing sink.
#pragma once

#include <string>
#include <string_view>

#include "platform/os/win_types.h"

class CSystemEventSink {
 public:
  CSystemEventSink() = default;
  CSystemEventSink(const CSystemEventSink&) = delete;
  CSystemEventSink& operator=(const CSystemEventSink&) = delete;
  // May throw, as CObject's may: the log writer is a class-library thread.
  virtual ~CSystemEventSink() noexcept(false) = default;

  // Takes one event made now: its category and code, the source and text
  // shown to the administrator, and the user it concerns. The texts are
  // copied before the call returns (null counts as empty); returns 0. Any
  // thread; it never waits for the disk.
  virtual DWORD PostSystemEvent(int category, int code, const char* source, const char* text,
                                const char* user) = 0;
};

// Installs the process's sink (nullptr: none; events are then dropped) and
// returns the one installed before. The caller keeps the sink alive while
// it is installed. Any thread.
CSystemEventSink* SetSystemEventSink(CSystemEventSink* sink);

// The installed sink, or nullptr.
CSystemEventSink* GetSystemEventSink();

// Hands an event to the installed sink; dropped when none is installed.
// Returns 0.
DWORD PostSystemEvent(int category, int code, const char* source, const char* text,
                      const char* user);
// The same with source and text from the string table.
DWORD PostSystemEventRes(int category, int code, UINT source_id, UINT text_id, const char* user);

// A field of a log line as written: tabs, CR and LF become spaces, so text
// that came from outside (host names, user names, requests) can neither
// start a line nor add a column.
std::string LogField(std::string_view text);
