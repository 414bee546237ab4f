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
BOOL RunScheduleEvent(CRemoteControlSession& session);
}  // namespace remote_scheduler
