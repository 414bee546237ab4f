#include "admin/remote/remote_control_commands.h"

#include <iterator>

#include "admin/remote/remote_control_session.h"
#include "admin/remote/remote_scheduler_commands.h"
#include "engine/log_manager.h"
#include "engine/trovane_engine.h"
#include "policy/right.h"

namespace {

using Permission = RemoteCommand::Permission;

constexpr int kActivityMonitoring = 5;

// Registration is permanent for the session; the system events that
// waited for an administrator go out at once.
void Register(CRemoteControlSession& session) {
  GetEngine().AddMonitor(&session);
  GetLogManager().SendPendingSystemEvents();
}

const RemoteCommand kCommands[] = {
    {remote_command::kRegisterForEverything, 32417, Permission::kSystemRight,
     kActivityMonitoring, Register},
    {remote_command::kRegisterForAlerts, 32418, Permission::kSystemRight, kActivityMonitoring,
     Register},
    {remote_command::kRegisterForMessages, 32419, Permission::kSystemRight, kActivityMonitoring,
     Register},
    {remote_command::kRegisterForActivity, 32420, Permission::kSystemRight, kActivityMonitoring,
     Register},
    {remote_command::kRegisterForDialer, 32421, Permission::kSystemRight, kActivityMonitoring,
     Register},
    // Answered with status 1 and nothing else.
    {90, 0, Permission::kNone, 0, nullptr},
    {100, 0, Permission::kNone, 0, nullptr},
    {101, 0, Permission::kNone, 0, nullptr},
    {102, 0, Permission::kNone, 0, nullptr},
    {103, 0, Permission::kNone, 0, nullptr},
    {104, 0, Permission::kNone, 0, nullptr},
    {110, 0, Permission::kNone, 0, nullptr},
    {111, 0, Permission::kNone, 0, nullptr},
    TROVANE_SCHEDULER_COMMANDS,
};

}  // namespace

const RemoteCommand* FindRemoteCommand(WORD code) {
  for (const RemoteCommand& command : kCommands) {
    if (command.code == code) return &command;
  }
  return nullptr;
}

CRight* SystemRightOfType(int type) {
  CTrovaneEngine& engine = GetEngine();
  CRight* const rights[] = {
      &engine.UserAddRights,         &engine.ServiceAddRights,  &engine.ActivityMonitorRights,
      &engine.ActivityControlRights, &engine.PolicyEditRights,  &engine.DialerEditRights,
      &engine.CacheManagementRights, &engine.ShutdownRights,    &engine.ReservedRights,
      &engine.SchedulerRights,
  };
  constexpr int kFirst = 3;
  if (type < kFirst || type >= kFirst + static_cast<int>(std::size(rights))) return nullptr;
  return rights[type - kFirst];
}
