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
  virtual void LoadFromRegistry(const std::string& /*section*/) {}
  virtual void SaveToRegistry(const std::string& /*section*/) {}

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
