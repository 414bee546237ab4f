// The actions and extra checks of the console's commands, by table. Each
// runs on the administration session's thread with the request's read
// position at the start of its payload (see remote_control_commands.h).
#pragma once

#include "platform/os/win_types.h"

class CRemoteControlSession;

namespace remote_actions {

// ---- system information, configuration, consumer options, history ----
BOOL RetrieveSystemInfo(CRemoteControlSession& session);
BOOL CommitConfiguration(CRemoteControlSession& session);
BOOL ReloadConfiguration(CRemoteControlSession& session);
BOOL RetrievePolicies(CRemoteControlSession& session);
BOOL UploadPolicies(CRemoteControlSession& session);
BOOL RetrieveAssumptions(CRemoteControlSession& session);
BOOL ModifyAssumptions(CRemoteControlSession& session);
BOOL GetConsumerOptions(CRemoteControlSession& session);
BOOL UpdateConsumerOptions(CRemoteControlSession& session);
BOOL MayStartStopConsumerServices(CRemoteControlSession& session);
BOOL GetHistorySettings(CRemoteControlSession& session);
BOOL UpdateHistorySettings(CRemoteControlSession& session);
BOOL OnTheGatewayItself(CRemoteControlSession& session);

// ---- users and groups ----
BOOL RetrieveUserDatabase(CRemoteControlSession& session);
BOOL UploadUserDatabase(CRemoteControlSession& session);
BOOL AddUser(CRemoteControlSession& session);
BOOL DeleteUser(CRemoteControlSession& session);
BOOL ModifyUser(CRemoteControlSession& session);
BOOL AddGroup(CRemoteControlSession& session);
BOOL DeleteGroup(CRemoteControlSession& session);
BOOL ModifyGroup(CRemoteControlSession& session);
BOOL NotABuiltInUser(CRemoteControlSession& session);
BOOL NotABuiltInGroup(CRemoteControlSession& session);
BOOL MayChangePassword(CRemoteControlSession& session);
BOOL ChangePassword(CRemoteControlSession& session);

// ---- services ----
BOOL RetrieveServices(CRemoteControlSession& session);
BOOL UploadServices(CRemoteControlSession& session);
BOOL AddService(CRemoteControlSession& session);
BOOL DeleteService(CRemoteControlSession& session);
BOOL ModifyService(CRemoteControlSession& session);
BOOL StartStopService(CRemoteControlSession& session);
BOOL DeletableService(CRemoteControlSession& session);
BOOL MayEditService(CRemoteControlSession& session);
BOOL MayStartStopService(CRemoteControlSession& session);

// ---- activity, messages, shutdown, cache ----
BOOL RetrieveActivity(CRemoteControlSession& session);
BOOL TerminateMachine(CRemoteControlSession& session);
BOOL TerminateSession(CRemoteControlSession& session);
BOOL Register(CRemoteControlSession& session);
BOOL SendConsoleMessage(CRemoteControlSession& session);
BOOL ShutdownGateway(CRemoteControlSession& session);
BOOL RetrieveDialer(CRemoteControlSession& session);
BOOL UploadDialer(CRemoteControlSession& session);
BOOL DialHangUp(CRemoteControlSession& session);
BOOL RetrieveCache(CRemoteControlSession& session);
BOOL UpdateCache(CRemoteControlSession& session);
BOOL PurgeCache(CRemoteControlSession& session);
BOOL RemoveCacheEntry(CRemoteControlSession& session);
BOOL RebuildCacheIndex(CRemoteControlSession& session);

}  // namespace remote_actions
