// The console's scheduler commands: get the schedule (150), replace it
// (151) and run one event now (152). They reach the scheduler through the
// engine's scheduler link; on a gateway without a scheduler 150 sends an
// empty image, 151 changes nothing and 152 runs nothing.
#pragma once

#include "admin/remote/remote_control_commands.h"

namespace remote_command {
inline constexpr WORD kGetScheduler = 150;
inline constexpr WORD kUpdateScheduler = 151;
inline constexpr WORD kRunScheduleEvent = 152;
}  // namespace remote_command

namespace remote_scheduler {
// The engine's scheduler right.
inline constexpr int kSchedulerRight = 12;

void GetSchedulerSettings(CRemoteControlSession& session);
void UpdateSchedulerSettings(CRemoteControlSession& session);
void RunScheduleEvent(CRemoteControlSession& session);
}  // namespace remote_scheduler

// The three commands' table entries, for the command table.
#define TROVANE_SCHEDULER_COMMANDS                                                            \
  {remote_command::kGetScheduler, 32430, RemoteCommand::Permission::kSystemRight,             \
   remote_scheduler::kSchedulerRight, remote_scheduler::GetSchedulerSettings},                \
      {remote_command::kUpdateScheduler, 32431, RemoteCommand::Permission::kSystemRight,      \
       remote_scheduler::kSchedulerRight, remote_scheduler::UpdateSchedulerSettings},         \
      {remote_command::kRunScheduleEvent, 32432, RemoteCommand::Permission::kSystemRight,     \
       remote_scheduler::kSchedulerRight, remote_scheduler::RunScheduleEvent}
