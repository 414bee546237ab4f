// The table of the console's commands: for each command code, its
// description (a string-table entry and how the request fills its "%s"),
// the permission it needs, its action and which consoles receive the
// forwarded copy of a command that changes a shared table. The
// administration session's CheckRights, ExecuteCommand, AfterCommand and
// DescribeCommand look the received command up here; a code the table does
// not hold is refused.
//
// Actions run on the session's thread, one request at a time, with the
// request's payload read from its start. An action that refuses (a
// malformed image, an object of the wrong class) returns FALSE: the reply
// then carries status 2 and no payload, and no live table has changed,
// because every image is loaded into a scratch object first and only a
// whole valid one reaches the live table.
#pragma once

#include <string>

#include "platform/os/win_types.h"

class CRemoteControlSession;
class CRemoteMessage;
class CRight;

// Command codes.
namespace remote_command {
inline constexpr WORD kRetrieveSystemInfo = 10;
inline constexpr WORD kSetSystemInfo = 11;
inline constexpr WORD kCommitConfiguration = 12;
inline constexpr WORD kReloadConfiguration = 13;
inline constexpr WORD kRetrieveUserDatabase = 20;
inline constexpr WORD kUploadUserDatabase = 21;
inline constexpr WORD kAddUser = 22;
inline constexpr WORD kDeleteUser = 23;
inline constexpr WORD kModifyUser = 24;
inline constexpr WORD kAddGroup = 25;
inline constexpr WORD kDeleteGroup = 26;
inline constexpr WORD kModifyGroup = 27;
inline constexpr WORD kRetrieveServices = 30;
inline constexpr WORD kUploadServices = 31;
inline constexpr WORD kAddService = 32;
inline constexpr WORD kDeleteService = 33;
inline constexpr WORD kModifyService = 34;
inline constexpr WORD kStartStopService = 35;
inline constexpr WORD kRetrievePolicies = 40;
inline constexpr WORD kUploadPolicies = 41;
inline constexpr WORD kModifyPolicies = 42;
inline constexpr WORD kRetrieveAssumptions = 50;
inline constexpr WORD kModifyAssumptions = 51;
inline constexpr WORD kRetrieveDialer = 60;
inline constexpr WORD kUploadDialer = 61;
inline constexpr WORD kModifyDialer = 62;
inline constexpr WORD kDialHangUp = 63;
inline constexpr WORD kRetrieveActivity = 70;
inline constexpr WORD kTerminateMachine = 73;
inline constexpr WORD kTerminateSession = 76;
inline constexpr WORD kRegisterForEverything = 80;
inline constexpr WORD kRegisterForAlerts = 81;
inline constexpr WORD kRegisterForMessages = 82;
inline constexpr WORD kRegisterForActivity = 83;
inline constexpr WORD kRegisterForDialer = 84;
inline constexpr WORD kSendMessage = 91;
inline constexpr WORD kChangePassword = 120;
inline constexpr WORD kRetrieveCache = 130;
inline constexpr WORD kUpdateCache = 131;
inline constexpr WORD kPurgeCache = 132;
inline constexpr WORD kRemoveCacheEntry = 133;
inline constexpr WORD kRebuildCacheIndex = 134;
inline constexpr WORD kShutdown = 140;
inline constexpr WORD kGetScheduler = 150;
inline constexpr WORD kUpdateScheduler = 151;
inline constexpr WORD kRunScheduleEvent = 152;
inline constexpr WORD kGetHistorySettings = 160;
inline constexpr WORD kUpdateHistorySettings = 161;
inline constexpr WORD kGetConsumerOptions = 170;
inline constexpr WORD kUpdateConsumerOptions = 171;
}  // namespace remote_command

// Notifications that commands send to the monitors.
namespace remote_notification {
inline constexpr WORD kServiceAdded = 32;
inline constexpr WORD kServiceModified = 34;
inline constexpr WORD kServiceStatus = 35;
inline constexpr WORD kMachine = 71;
inline constexpr WORD kSession = 74;
inline constexpr WORD kConsoleMessage = 91;
}  // namespace remote_notification

struct RemoteCommand {
  enum class Permission {
    kNone,         // any console that passed the general rule
    kSystemRight,  // the engine's system right of RightType `right_type`
    kNever,        // always refused
  };
  // How the request fills the description's "%s".
  enum class Describe {
    kPlain,           // the text as it is (an empty name for commands 22, 25, 32)
    kFirstString,     // the request's first string (a name, a URL)
    kAddress,         // the first uint32 as a dotted address
    kSessionAddress,  // "session %s on %s": the second uint32, then the first dotted
    kServiceAction,   // string name, uint32 action: 0 stop, otherwise start
    kDialAction,      // string profile, uint32 action: 0 hang up, otherwise dial
    kEventId,         // the first uint32 as a schedule event's key, "%010u"
  };
  static constexpr int kNoForward = -1;
  static constexpr int kForwardToAll = -2;

  WORD code;
  UINT description_id;  // 0: an empty description
  Permission permission;
  int right_type;
  // Carries the command out, appending its results to the reply; FALSE
  // refuses the command. nullptr: nothing to do.
  BOOL (*execute)(CRemoteControlSession& session) = nullptr;
  // A further condition after the permission; nullptr: none.
  BOOL (*check)(CRemoteControlSession& session) = nullptr;
  Describe describe = Describe::kPlain;
  // Which monitors receive the request unchanged once it has been carried
  // out: kNoForward none, kForwardToAll every one, otherwise those whose
  // user holds the system right of that type (the right that reading the
  // table needs, so that no console learns what it may not read).
  int forward_right = kNoForward;
  // The description when the uint32 action (kServiceAction, kDialAction)
  // is 0.
  UINT stop_description_id = 0;
};

// The entry of `code`, or nullptr for a command that is always refused.
const RemoteCommand* FindRemoteCommand(WORD code);

// The engine's right of RightType `type` (0 to 12), or nullptr.
CRight* SystemRightOfType(int type);

// Whether the session's user holds the engine's right of that type.
BOOL HoldsSystemRight(CRemoteControlSession& session, int type);

// Sends `message` to every monitor whose user holds the right of
// `right_type` (kForwardToAll: every monitor).
void BroadcastToHolders(CRemoteMessage& message, int right_type);
