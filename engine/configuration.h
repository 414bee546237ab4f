// CConfigurationTree: the configuration tree below the application key:
// which sections exist, the order in which they are loaded at start-up and
// written back by a save, the rights that exist even when the registry has
// none, the services an installation asks for in "Setup", the migration of
// the previous generation's tree and the save lock.
//
// Each configured object loads and saves its own section; the tree only
// calls them in order. The tables it loads and saves are the engine's
// (users and groups, locations, DHCP assumptions, rights, services, the
// values of "Settings", the consumer options); owners that this program
// does not have are reached through the CEngineOwners hooks, which leave
// their sections alone.
//
// Threads: the engine thread loads at start-up; administration threads
// and the shutdown save. Locks: the save lock ("TrovaneEngineStarted",
// EngineStartedMutex) orders saves against each other and against the
// shutdown, which takes it for good; each table's own lock guards the
// table while it is loaded or saved; a whole save is one registry
// transaction.
#pragma once

#include <atomic>

#include <string>
#include <vector>

#include "platform/os/win_types.h"

class CEngineOwners;
class CRight;
class CTrovaneEngine;

class CConfigurationTree {
 public:
  // Both must outlive the object: the engine whose tables are configured
  // and the owners whose sections the load and save order reach.
  CConfigurationTree(CTrovaneEngine& engine, CEngineOwners& owners);
  CConfigurationTree(const CConfigurationTree&) = delete;
  CConfigurationTree& operator=(const CConfigurationTree&) = delete;
  ~CConfigurationTree();

  // Reads the whole configuration (the owners' LoadConfiguration); writes
  // it unless the save lock is held by another thread (a shutdown has
  // begun), without a lock before the lock exists (during start-up). Any
  // thread. The save returns FALSE when the store refused it (nothing of
  // it is kept) and when it was skipped.
  void LoadConfiguration();
  BOOL SaveConfiguration();
  // Copies the committed configuration from the registry store's
  // write-ahead log into registry.db, so that registry.db alone holds it
  // (for a backup, and against a lost log): after every whole save and at
  // a clean stop. Any thread outside a registry transaction.
  void CheckpointConfiguration();
  // Carries the previous generation's tree ("Trovane 2") into the current
  // one and loads and saves it there. Start-up, engine thread.
  void MigratePreviousGeneration();

  // One of the twelve rights the configuration holds, with its section,
  // type and the string-table text it gets when it has no description.
  struct ConfiguredRight {
    CRight* right;
    const char* section;
    int type;
    UINT text_id;
  };
  // The twelve, in their load and save order (the reserved right of type
  // 11 is not one of them: nothing loads, saves or consults it).
  std::vector<ConfiguredRight> ConfiguredRights();

  // Reads every section of the tree in its fixed order: the installation
  // choice of "Setup", then history, dialer, scheduler (the owners'
  // hooks), users and groups, cache, locations, DHCP assumptions, the
  // rights, the values of "Settings", the services (with the default
  // services when "InstallProxies" was set), the leases,
  // "RedirectPrivateIP" and the consumer options. A step that throws ends
  // the load; what was loaded before it stays. Tables are not emptied
  // first: each owner's load decides how it merges. The thread that loads.
  void LoadConfigurationSections();
  // Writes every section in the save order (history, dialer, scheduler,
  // locations, DHCP assumptions, users and groups, cache, services, the
  // rights, "Settings", the leases, the consumer options). Throws what a
  // step threw; SaveConfiguration handles it.
  void SaveConfigurationSections();
  // Gives each of the twelve rights that has no description its type, its
  // text and its first recipient ("Everyone" for the default access right,
  // the group "Administrators" for the others). Start-up, engine thread.
  void EnsureDefaultRights();
  // Creates the services that "Setup" asks for, each by its class name,
  // and adds them to the service manager. A class this program does not
  // have is skipped, as is a service whose name is taken already. Called by
  // the load when "InstallProxies" was set.
  void InstallDefaultServices();

  // Made once start-up is done (CreateSaveLock); the shutdown takes it for
  // good (HoldSaveLockForGood), so that every save after it is skipped and
  // nothing writes the configuration from half-freed tables. A save under
  // way holds it meanwhile: the shutdown waits for that save only
  // `timeout_ms`, so that a save that hangs cannot hold the stop. TRUE once
  // held; FALSE when the time ran out (or there is no lock to take).
  static constexpr DWORD kSaveLockWaitMs = 30000;
  // How long a whole save waits for its turn before it gives up (and says
  // so in the event log). Saves that wait together are done by one save
  // (see SaveConfiguration), so a save waits for at most the one under way
  // and one more, however many consoles ask: this is longer than two saves
  // of a large configuration and well within what a console waits for its
  // reply. Tests may shorten it.
  static constexpr DWORD kSaveTurnWaitMs = 20000;
  DWORD SaveTurnWaitMs = kSaveTurnWaitMs;
  void CreateSaveLock();
  BOOL HoldSaveLockForGood(DWORD timeout_ms = kSaveLockWaitMs);
  // "TrovaneEngineStarted": the save lock; nullptr before it is made.
  HANDLE EngineStartedMutex = nullptr;

 private:
  // Set once the shutdown has begun to take the save lock for good: a save
  // that finds it set, or that is set while the save waits its turn, is
  // skipped rather than waited for.
  std::atomic<bool> shutdown_begun_{false};
  // Every save asked for takes the next number; a save records, when it
  // begins to read memory, the highest number asked for by then, since what
  // it writes holds every change made before those asks. A save that gets
  // its turn after such a save has ended is answered with that save's
  // result instead of writing again. The two below are read and written
  // with the save lock held only.
  std::atomic<unsigned long long> saves_asked_{0};
  unsigned long long saves_covered_ = 0;
  bool covered_save_ok_ = false;
  CTrovaneEngine& engine_;
  CEngineOwners& owners_;
};
