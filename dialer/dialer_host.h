// CDialerHost: what the dialer needs of the rest of the gateway: the log
// writer for its log lines, the administrators for notification 63, the
// client-machine table for the idle test of a line without a known address,
// the engine thread for a restart, the system events and the engine's
// interface map. The default host is the process's engine; tests give the
// dialer a host of their own that records what it is told.
//
// Threads: every call may come from any of the dialer's threads (its own,
// a dial worker, the RAS notifier, a session thread dialing on demand) and
// must not block for long. No call may take the dialer's own locks.
#pragma once

#include <memory>
#include <string>

#include "platform/os/append_file.h"
#include "platform/os/win_types.h"

class CDialerHost {
 public:
  CDialerHost() = default;
  CDialerHost(const CDialerHost&) = delete;
  CDialerHost& operator=(const CDialerHost&) = delete;
  virtual ~CDialerHost() = default;

  // Hands one line of the dialer log to the log writer for `file`: the
  // time, then "Debug:" for a debug line, then the text, separated by tabs
  // and ended by CR LF. Tabs and line ends inside the fields become spaces.
  virtual void WriteLogLine(const std::shared_ptr<trovane::platform::AppendFile>& file,
                            const std::string& time, BOOL debug, const std::string& text);
  // The folder of the log files ("Settings" "LogFileDirectory", below the
  // home folder when relative).
  virtual std::string LogDirectory();
  // Notification 63 to the administrators: a profile's status text changed.
  virtual void NotifyDialerStatus(const std::string& profile, DWORD line_state,
                                  const std::string& text);
  // Whether the machine table holds at least one client machine.
  virtual BOOL HasClientMachines();
  // WM_USER+11 to the engine thread, which stops and starts the dialer.
  virtual void RequestRestart();
  virtual void PostSystemEvent(int category, int code, const std::string& source,
                               const std::string& text, const std::string& user);
  // Removes and deletes the interface of that name from the engine's
  // interface map, under the map's lock, when there is one.
  virtual void RemoveInterface(const std::string& name);
  // A RAS connection state of a dial, for the dialer monitor's broadcast.
  virtual void NotifyMonitor(DWORD /*state*/, DWORD /*error*/, const std::string& /*entry*/) {}
};

// The process's host: the engine. Lives as long as the process.
CDialerHost& DefaultDialerHost();
