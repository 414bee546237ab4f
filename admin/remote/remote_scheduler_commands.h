// The console's scheduler commands: get the schedule (150), replace it
// (151) and run one event now (152), codes remote_command::kGetScheduler,
// kUpdateScheduler and kRunScheduleEvent. They reach the scheduler through the
// engine's scheduler link; on a gateway without a scheduler 150 sends an
// empty image, 151 changes nothing and 152 runs nothing.
#pragma once

#include "admin/remote/remote_control_commands.h"

namespace remote_scheduler {
// The engine's scheduler right.
inline constexpr int kSchedulerRight = 12;

// Each answers FALSE (status 2) when it refuses: 151 for an image that
// does not load whole, which leaves the schedule as it was.
BOOL GetSchedulerSettings(CRemoteControlSession& session);
BOOL UpdateSchedulerSettings(CRemoteControlSession& session);
// 152 queues the event for the scheduler's thread: 2 when the scheduler
// refuses it (its queue is full, or it is stopping).
BOOL RunScheduleEvent(CRemoteControlSession& session);

// How long a change waits for the forced runs queued before it: short
// enough that the console's reply still comes within its three seconds.
inline constexpr DWORD kForcedRunsWaitMs = 1000;
// Before a command `code` that changes what an event's actions act on
// (users, services, the dialer, the cache): waits until the forced runs
// queued before it that act on the same have ended, so that a run a console
// forced earlier never lands on top of its later change (a reset after the
// users were written). Runs that act on something else are not waited for.
// FALSE when the wait ran out of time (the change then goes ahead).
BOOL WaitForEarlierForcedRuns(WORD code);
}  // namespace remote_scheduler
