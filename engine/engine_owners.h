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
// do their work on the process's engine (GetEngine()); the MIB-II reader's
// on the process's CMibReader; the dialer's on the installed dialer
// (DialerLink(), which answers as a gateway without dial-up until the
// composition root installs one); the others do nothing and answer as a
// system without that facility would. Tests derive from it to record the
// order.
//
// Threads: the start-up, tick and restart operations run on the engine
// thread; the shutdown operations on the thread that shuts the engine down
// (the service control thread or an administration session's thread);
// InitSocketSubsystem on the main thread. An operation may throw; the
// engine's handlers decide what a throw ends.
#pragma once

#include <string>

#include "platform/os/win_types.h"

class CObject;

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
  // the writing of it (SaveConfiguration holds the save lock and the
  // registry transaction around this): the engine's
  // LoadConfigurationSections and SaveConfigurationSections.
  virtual void LoadConfiguration();
  virtual void SaveConfigurationSections();
  // FALSE when the MIB-II reader cannot start; start-up reports it and goes on.
  virtual BOOL StartMibReader();
  // The operating system's version into the engine's SysInfo.
  virtual void GetOSVersion();
  virtual void LoadIcmp();
  virtual void EnsureBuiltInMembers();
  // TRUE on an operating system too old for the history table.
  virtual BOOL IsWindowsNT3() { return FALSE; }
  // Opens the history table and hands it to the log writer; a table that
  // cannot be opened is reported as a system event and history stays off.
  virtual void OpenHistoryDatabase();
  // The installed scheduler's (scheduler_link.h); nothing without one.
  virtual void StartScheduler();
  // The cache's index read into the cache, by the installed cache steps.
  virtual void LoadCacheIndex();
  // Also the second half of a dialer restart. The installed dialer's
  // (dialer_link.h); nothing without one.
  virtual void StartDialer();
  virtual void DiscoverInterfaces();
  // Every service's log file, then every user's audit file.
  virtual void OpenLogFiles();
  // The engine's EnsureDefaultRights.
  virtual void EnsureDefaultRights();
  virtual void CreateDefaultServices();
  // Every service's Startup, in map order, then the NAT controller's
  // (nat_link.h; nothing without one).
  virtual void StartServices();
  // TRUE when the dialer found Remote Access; the dialer monitor then starts
  // (its bindings made sure of, checked, then its start-up).
  virtual BOOL IsRemoteAccessPresent();
  virtual void StartDialerMonitor();

  // ---- the configuration sections of the other owners ----
  // Each loads or saves its owner's own section of the configuration tree
  // at its fixed place in the engine's load and save order. Until an owner
  // is part of the program its pair does nothing, so its section stays in
  // the registry exactly as it is: a save never deletes or changes a
  // section whose owner is missing. Called on the thread that loads or
  // saves the configuration; a throw ends that load or save.

  // "HistoryDB": the history table's settings.
  virtual void LoadHistorySettings();
  virtual void SaveHistorySettings();
  // "Dialer": the dialer's settings, local sites and dial-up profiles.
  virtual void LoadDialerSettings();
  // The saves answer whether the store holds what they wrote.
  virtual BOOL SaveDialerSettings();
  // "Scheduler": the scheduler's settings and events.
  virtual void LoadSchedulerSettings();
  virtual BOOL SaveSchedulerSettings();
  // "Cache": the HTTP cache's settings and filters.
  virtual void LoadCacheSettings();
  virtual BOOL SaveCacheSettings();
  // "DHCP\Leases": the engine's DHCP lease table.
  virtual void LoadLeases();
  virtual void SaveLeases();

  // ---- shutdown, in the engine's order ----

  // The NAT controller shut down, then every service and the service map
  // emptied, under its lock.
  virtual void ShutdownServices();
  virtual void ShutdownDialerMonitor();
  // Every client machine deleted with its sessions (exit code -1) and the
  // machine table emptied, under its lock.
  virtual void DeleteMachines();
  // Returns once every session thread has ended, or after `timeout_ms`.
  virtual void WaitForSessionThreads(DWORD timeout_ms);
  // Each stops its thread and waits up to `timeout_ms` for it to end.
  virtual void StopScheduler(DWORD timeout_ms);
  // The cache's index rewritten and closed, its entries freed.
  virtual void CloseCacheIndex();
  // Also the first half of a dialer restart; hangs up the lines it dialled.
  virtual void StopDialer(DWORD timeout_ms);
  // Deletes every user and group, and every location, each under its lock.
  virtual void ClearUserDatabase();
  virtual void ClearLocations();
  // Unloads ICMP when it is loaded; the engine thread's last act.
  virtual void FreeIcmp();

  // ---- housekeeping of the engine timer ----

  // Every client machine checks its sessions' idle and allowed time, under
  // the machine table's lock; a machine whose check throws is removed.
  virtual void CheckSessions();
  // The lease table's expiry pass.
  virtual void ExpireLeases();
  virtual void StartNameCachePurge();
  // The users' accounting values into "UserDatabase".
  virtual void SaveUserAccounting();
  // When the system reported an address, link or route change since
  // interface discovery last ran: a rediscovery posted to the service map's
  // change thread, and, when the map changed, every service's bindings
  // made to follow it. Returns at once.
  virtual void FollowInterfaceChanges();
  // A line of the dialer's log at `level`.
  virtual void DialerLog(int level, const std::string& text);
};

// Installs the cache's index steps behind LoadCacheIndex and
// CloseCacheIndex. The cache installs them when it is part of the program
// (www/www_cache.cpp), which the engine library does not link; without them
// both do nothing. Any thread, before the engine starts.
void SetCacheIndexSteps(void (*load)(), void (*close)());
// The same for LoadCacheSettings and SaveCacheSettings ("Cache").
void SetCacheSettingsSteps(void (*load)(), BOOL (*save)());

// What the administration commands reach of the HTTP cache: its object
// (whose image carries its settings), a purge, the removal of one URL and
// a rebuild of its index. The cache installs it when it is part of the
// program; without it `cache` is nullptr and the commands do nothing.
// `purge` answers FALSE when a purge could not start.
struct CacheAdministration {
  CObject* (*cache)() = nullptr;
  BOOL (*purge)() = nullptr;
  void (*remove_url)(const std::string& url) = nullptr;
  void (*verify)() = nullptr;
};
void SetCacheAdministration(const CacheAdministration& steps);
CacheAdministration GetCacheAdministration();

// The owners the process's engine uses: lives as long as the process.
CEngineOwners& DefaultEngineOwners();
