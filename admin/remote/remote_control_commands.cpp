#include "admin/remote/remote_control_commands.h"

#include <iterator>

#include "admin/remote/remote_command_actions.h"
#include "admin/remote/remote_control_session.h"
#include "admin/remote/remote_scheduler_commands.h"
#include "engine/trovane_engine.h"
#include "policy/right.h"

namespace {

using Permission = RemoteCommand::Permission;
using Describe = RemoteCommand::Describe;
namespace rc = remote_command;
namespace ra = remote_actions;

constexpr int kUserAdministration = 3;
constexpr int kServiceCreation = 4;
constexpr int kActivityMonitoring = 5;
constexpr int kActivityControl = 6;
constexpr int kPolicyEditing = 7;
constexpr int kDialer = 8;
constexpr int kCache = 9;
constexpr int kShutdownRight = 10;
constexpr int kNo = RemoteCommand::kNoForward;

RemoteCommand Right(WORD code, UINT text, int type, BOOL (*execute)(CRemoteControlSession&),
                    int forward = kNo, Describe describe = Describe::kPlain,
                    BOOL (*check)(CRemoteControlSession&) = nullptr) {
  return RemoteCommand{code, text, Permission::kSystemRight, type, execute, check, describe,
                       forward};
}

RemoteCommand Open(WORD code, UINT text, BOOL (*execute)(CRemoteControlSession&),
                   BOOL (*check)(CRemoteControlSession&) = nullptr,
                   Describe describe = Describe::kPlain) {
  return RemoteCommand{code, text, Permission::kNone, 0, execute, check, describe, kNo};
}

// Known, described in the logs, and refused: what this gateway does not
// carry out from a console (the system information is the gateway's own;
// the scheduler is not part of this program).
RemoteCommand Never(WORD code, UINT text, Describe describe = Describe::kPlain) {
  return RemoteCommand{code, text, Permission::kNever, 0, nullptr, nullptr, describe, kNo};
}

const RemoteCommand kCommands[] = {
    Open(rc::kRetrieveSystemInfo, 32384, ra::RetrieveSystemInfo),
    Never(rc::kSetSystemInfo, 32385),
    // Writing or replacing the whole configuration is the services'
    // administrators' business, not any console's.
    Right(rc::kCommitConfiguration, 32386, kServiceCreation, ra::CommitConfiguration),
    Right(rc::kReloadConfiguration, 32387, kServiceCreation, ra::ReloadConfiguration),

    Right(rc::kRetrieveUserDatabase, 32389, kUserAdministration, ra::RetrieveUserDatabase),
    Right(rc::kUploadUserDatabase, 32390, kUserAdministration, ra::UploadUserDatabase),
    Right(rc::kAddUser, 32391, kUserAdministration, ra::AddUser, kUserAdministration),
    Right(rc::kDeleteUser, 32392, kUserAdministration, ra::DeleteUser, kUserAdministration,
          Describe::kFirstString, ra::NotABuiltInUser),
    Right(rc::kModifyUser, 32393, kUserAdministration, ra::ModifyUser, kUserAdministration,
          Describe::kFirstString),
    Right(rc::kAddGroup, 32394, kUserAdministration, ra::AddGroup, kUserAdministration),
    Right(rc::kDeleteGroup, 32395, kUserAdministration, ra::DeleteGroup, kUserAdministration,
          Describe::kFirstString, ra::NotABuiltInGroup),
    Right(rc::kModifyGroup, 32396, kUserAdministration, ra::ModifyGroup, kUserAdministration,
          Describe::kFirstString),

    Right(rc::kRetrieveServices, 32400, kServiceCreation, ra::RetrieveServices),
    Right(rc::kUploadServices, 32401, kServiceCreation, ra::UploadServices),
    Right(rc::kAddService, 32402, kServiceCreation, ra::AddService),
    Right(rc::kDeleteService, 32403, kServiceCreation, ra::DeleteService, kServiceCreation,
          Describe::kFirstString, ra::DeletableService),
    Open(rc::kModifyService, 32404, ra::ModifyService, ra::MayEditService, Describe::kFirstString),
    RemoteCommand{rc::kStartStopService, 32406, Permission::kNone, 0, ra::StartStopService,
                  ra::MayStartStopService, Describe::kServiceAction, kNo, 32405},

    Right(rc::kRetrievePolicies, 32407, kPolicyEditing, ra::RetrievePolicies),
    Right(rc::kUploadPolicies, 32408, kPolicyEditing, ra::UploadPolicies, kPolicyEditing),
    Right(rc::kModifyPolicies, 32409, kPolicyEditing, ra::UploadPolicies, kPolicyEditing),

    Right(rc::kRetrieveAssumptions, 32410, kUserAdministration, ra::RetrieveAssumptions),
    Right(rc::kModifyAssumptions, 32411, kUserAdministration, ra::ModifyAssumptions,
          kUserAdministration),

    Right(rc::kRetrieveDialer, 32412, kDialer, ra::RetrieveDialer),
    // The dialer's image carries the profiles' passwords: forwarded only to
    // the consoles that may read it.
    Right(rc::kUploadDialer, 32413, kDialer, ra::UploadDialer, kDialer),
    Right(rc::kModifyDialer, 32414, kDialer, ra::UploadDialer, kDialer),
    RemoteCommand{rc::kDialHangUp, 32415, Permission::kSystemRight, kDialer, ra::DialHangUp,
                  nullptr, Describe::kDialAction, kNo, 32416},

    Right(rc::kRetrieveActivity, 32397, kActivityMonitoring, ra::RetrieveActivity),
    Right(rc::kTerminateMachine, 32398, kActivityControl, ra::TerminateMachine, kNo,
          Describe::kAddress),
    Right(rc::kTerminateSession, 32399, kActivityControl, ra::TerminateSession, kNo,
          Describe::kSessionAddress),

    Right(rc::kRegisterForEverything, 32417, kActivityMonitoring, ra::Register),
    Right(rc::kRegisterForAlerts, 32418, kActivityMonitoring, ra::Register),
    Right(rc::kRegisterForMessages, 32419, kActivityMonitoring, ra::Register),
    Right(rc::kRegisterForActivity, 32420, kActivityMonitoring, ra::Register),
    Right(rc::kRegisterForDialer, 32421, kActivityMonitoring, ra::Register),

    Open(rc::kSendMessage, 32422, ra::SendConsoleMessage, nullptr, Describe::kAddress),
    Open(rc::kChangePassword, 32423, ra::ChangePassword, ra::MayChangePassword),

    Right(rc::kRetrieveCache, 32424, kCache, ra::RetrieveCache),
    Right(rc::kUpdateCache, 32425, kCache, ra::UpdateCache, kCache),
    Right(rc::kPurgeCache, 32426, kCache, ra::PurgeCache),
    Right(rc::kRemoveCacheEntry, 32427, kCache, ra::RemoveCacheEntry, kNo,
          Describe::kFirstString),
    Right(rc::kRebuildCacheIndex, 32428, kCache, ra::RebuildCacheIndex),

    Right(rc::kShutdown, 32429, kShutdownRight, ra::ShutdownGateway),

    Right(rc::kGetScheduler, 32430, remote_scheduler::kSchedulerRight,
          remote_scheduler::GetSchedulerSettings),
    Right(rc::kUpdateScheduler, 32431, remote_scheduler::kSchedulerRight,
          remote_scheduler::UpdateSchedulerSettings, remote_scheduler::kSchedulerRight),
    Right(rc::kRunScheduleEvent, 32432, remote_scheduler::kSchedulerRight,
          remote_scheduler::RunScheduleEvent, kNo, Describe::kEventId),

    Open(rc::kGetHistorySettings, 32433, ra::GetHistorySettings, ra::OnTheGatewayItself),
    Open(rc::kUpdateHistorySettings, 32434, ra::UpdateHistorySettings, ra::OnTheGatewayItself),

    Open(rc::kGetConsumerOptions, 32435, ra::GetConsumerOptions),
    Open(rc::kUpdateConsumerOptions, 32436, ra::UpdateConsumerOptions,
         ra::MayStartStopConsumerServices),

    // Answered with status 1 and nothing else.
    Open(90, 0, nullptr),
    Open(100, 0, nullptr),
    Open(101, 0, nullptr),
    Open(102, 0, nullptr),
    Open(103, 0, nullptr),
    Open(104, 0, nullptr),
    Open(110, 0, nullptr),
    Open(111, 0, nullptr),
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
      &engine.DefaultAccessRights,   &engine.DefaultStartStopRights, &engine.DefaultEditRights,
      &engine.UserAddRights,         &engine.ServiceAddRights,       &engine.ActivityMonitorRights,
      &engine.ActivityControlRights, &engine.PolicyEditRights,       &engine.DialerEditRights,
      &engine.CacheManagementRights, &engine.ShutdownRights,         &engine.ReservedRights,
      &engine.SchedulerRights,
  };
  if (type < 0 || type >= static_cast<int>(std::size(rights))) return nullptr;
  return rights[type];
}

BOOL HoldsSystemRight(CRemoteControlSession& session, int type) {
  CRight* right = SystemRightOfType(type);
  return right != nullptr && right->IsGranted(session, FALSE) ? TRUE : FALSE;
}

void BroadcastToHolders(CRemoteMessage& message, int right_type) {
  CTrovaneEngine& engine = GetEngine();
  if (right_type == RemoteCommand::kForwardToAll) {
    engine.BroadcastNotification(message);
    return;
  }
  CRight* right = SystemRightOfType(right_type);
  if (right == nullptr) return;
  engine.Notifier().BroadcastNotificationWhere(
      message, [right](CSession& monitor) { return right->IsGranted(monitor, FALSE); });
}
