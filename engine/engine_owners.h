// CEngineOwners: the steps of the engine's start-up, housekeeping and
// shutdown that belong to other parts of the gateway (the socket window,
// the configuration tree, the MIB-II reader, ICMP, the users, the history
// table, the scheduler, the cache, the dialer, interface discovery, the
// services and the client machines).
//
// The engine calls each operation at its fixed place in its order and
// runs its own steps (log writer, registry root and version, the "Setup"
// key, the named objects, the timer, the tables it holds) between them.
// The base class is the program's owners. The operations of the parts that
// exist (the socket window, the users and locations the engine holds, the
// services and their log files, the client machines and their sessions)
// do their work on the process's engine (GetEngine()); the others stand in
// for owners that are not part of the program yet: they do nothing and
// answer as a system without that facility would, and each owner fills in
// its operations when it arrives. Tests derive from it to record the
// order.
//
// Threads: the start-up, tick and restart operations run on the engine
// thread; the shutdown operations on the thread that shuts the engine down
// (the service control thread or an administration session's thread);
// InitSocketSubsystem on the main thread. An operation may throw; the
// engine's handlers decide what a throw ends.
#pragma once

#include <string>

#include "platform/win_types.h"

class CEngineOwners {
 public:
  CEngineOwners() = default;
  CEngineOwners(const CEngineOwners&) = delete;
  CEngineOwners& operator=(const CEngineOwners&) = delete;
  virtual ~CEngineOwners() = default;

  // ---- program entry ----

  // The socket layer's one-time set-up before the dispatcher runs. FALSE
  // ends the program.
  virtual BOOL InitSocketSubsystem() { return TRUE; }

  // ---- start-up, in the engine's order ----

  // Creates a TCP socket and closes it again, which makes the socket
  // notification window on the calling (engine) thread; the socket object
  // stays until DestroyNotificationSocket, which start-up always calls last.
  virtual void CreateNotificationSocket();
  virtual void DestroyNotificationSocket();
  // The whole configuration tree below the application key in force, and
  // the writing of it (SaveConfiguration holds the save lock around this).
  virtual void LoadConfiguration() {}
  virtual void SaveConfigurationSections() {}
  // FALSE when the MIB-II reader cannot start; start-up reports it and goes on.
  virtual BOOL StartMibReader() { return TRUE; }
  virtual void GetOSVersion() {}
  virtual void LoadIcmp() {}
  virtual void EnsureBuiltInMembers();
  // TRUE on an operating system too old for the history table.
  virtual BOOL IsWindowsNT3() { return FALSE; }
  // Opens the history table and hands it to the log writer; a table that
  // cannot be opened is reported as a system event and history stays off.
  virtual void OpenHistoryDatabase();
  virtual void StartScheduler() {}
  virtual void LoadCacheIndex() {}
  // Also the second half of a dialer restart.
  virtual void StartDialer() {}
  virtual void DiscoverInterfaces() {}
  // Every service's log file, then every user's audit file.
  virtual void OpenLogFiles();
  virtual void EnsureDefaultRights() {}
  virtual void CreateDefaultServices();
  // Every service's Startup, in map order.
  virtual void StartServices();
  // TRUE when the dialer found Remote Access; the dialer monitor then starts
  // (its bindings made sure of, checked, then its start-up).
  virtual BOOL IsRemoteAccessPresent() { return FALSE; }
  virtual void StartDialerMonitor() {}

  // ---- shutdown, in the engine's order ----

  // Every service shut down and the service map emptied, under its lock.
  virtual void ShutdownServices();
  virtual void ShutdownDialerMonitor() {}
  // Every client machine deleted with its sessions (exit code -1) and the
  // machine table emptied, under its lock.
  virtual void DeleteMachines();
  // Returns once every session thread has ended, or after `timeout_ms`.
  virtual void WaitForSessionThreads(DWORD timeout_ms);
  // Each stops its thread and waits up to `timeout_ms` for it to end.
  virtual void StopScheduler(DWORD /*timeout_ms*/) {}
  virtual void CloseCacheIndex() {}
  // Also the first half of a dialer restart; hangs up the lines it dialled.
  virtual void StopDialer(DWORD /*timeout_ms*/) {}
  // Deletes every user and group, and every location, each under its lock.
  virtual void ClearUserDatabase();
  virtual void ClearLocations();
  // Unloads ICMP when it is loaded; the engine thread's last act.
  virtual void FreeIcmp() {}

  // ---- housekeeping of the engine timer ----

  // Every client machine checks its sessions' idle and allowed time, under
  // the machine table's lock; a machine whose check throws is removed.
  virtual void CheckSessions();
  virtual void ExpireLeases() {}
  virtual void StartNameCachePurge() {}
  // The users' accounting values into "UserDatabase".
  virtual void SaveUserAccounting();
  // A line of the dialer's log at `level`.
  virtual void DialerLog(int /*level*/, const std::string& /*text*/) {}
};

// The owners the process's engine uses: lives as long as the process.
CEngineOwners& DefaultEngineOwners();
