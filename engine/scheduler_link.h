// CSchedulerLink: what the engine and the remote-control commands ask of the
// scheduler, which lives above the engine (admin/scheduler) and installs
// itself here when the composition root creates it. Until one is installed
// the answers are those of a gateway without a scheduler: nothing starts,
// the "Scheduler" section stays as it is, there is no schedule to send and
// no event to force.
//
// Threads: any; each call takes the scheduler's own locks. The installed
// object must outlive every call made through it (it lives as long as the
// process).
#pragma once

#include <string>

#include "platform/os/win_types.h"

class CArchive;

class CSchedulerLink {
 public:
  CSchedulerLink() = default;
  CSchedulerLink(const CSchedulerLink&) = delete;
  CSchedulerLink& operator=(const CSchedulerLink&) = delete;
  virtual ~CSchedulerLink() = default;

  // ---- the engine's owners ----
  // Starts the scheduler thread (its first tick on the next whole minute).
  virtual void StartScheduler() {}
  // Ends the thread, waiting up to `timeout_ms` for it.
  virtual void StopScheduler(DWORD /*timeout_ms*/) {}
  // The scheduler's configuration section (the engine names it,
  // "Scheduler"). Without a scheduler both leave it exactly as it is.
  // SaveToRegistry answers whether the store holds the whole schedule
  // (TRUE without a scheduler: nothing was to be written).
  virtual void LoadFromRegistry(const std::string& /*section*/) {}
  virtual BOOL SaveToRegistry(const std::string& /*section*/) { return TRUE; }

  // ---- the remote-control commands ----
  // The schedule's archive image (settings and events), stored or merged.
  // FALSE, with the archive untouched, without a scheduler. Loading lets
  // archive exceptions pass.
  virtual BOOL SerializeSchedule(CArchive& /*ar*/) { return FALSE; }
  // The scheduler log's "Config changed" line.
  virtual void LogConfigChanged() {}
  // Runs the event with that ID now, on the calling thread; FALSE when no
  // event has it.
  virtual BOOL ForceEvent(DWORD /*id*/) { return FALSE; }

  // What became of an event handed to the scheduler's thread.
  enum class ForcedRun {
    kQueued,       // it runs on the scheduler's thread in turn (or was already queued)
    kNoSuchEvent,  // no event has that ID: nothing runs
    kRefused,      // the queue is full, or the scheduler is stopping: nothing runs
    kNotRunning,   // no scheduler thread runs: the caller may run it (ForceEvent)
  };
  // Queues the event with that ID for the scheduler's thread. An event is
  // queued at most once at a time, the queue is short, and once the
  // scheduler is stopping nothing more is taken: every run queued is run
  // before the thread ends.
  virtual ForcedRun QueueForcedEvent(DWORD /*id*/) { return ForcedRun::kNotRunning; }
  // What a forced run's actions act on, as bits (kActsOn...).
  static constexpr unsigned kActsOnUsers = 1;     // accounts, audit files, the export
  static constexpr unsigned kActsOnServices = 2;  // a stop or start of services
  static constexpr unsigned kActsOnDialer = 4;    // a dial or hang-up
  static constexpr unsigned kActsOnCache = 8;     // the cache's purge
  static constexpr unsigned kActsOnAll = ~0u;
  // Waits, up to `timeout_ms`, until every run queued before the call that
  // acts on any of `what` has ended, so that a change made after it is not
  // undone by an earlier forced run. FALSE when the time ran out.
  virtual BOOL WaitForQueuedRuns(unsigned /*what*/, DWORD /*timeout_ms*/) { return TRUE; }
};

// The installed scheduler, or a link that answers as a gateway without a
// scheduler. Never null.
CSchedulerLink& SchedulerLink();
// Installs `link` for the whole process (nullptr: none). The caller keeps
// ownership.
void SetSchedulerLink(CSchedulerLink* link);

// The cache's purge (the purge of the cache's administration steps,
// engine_owners.h); FALSE when there is no cache or a purge could not
// start. Any thread.
BOOL StartCachePurge();
