// The table of the console's commands: for each command code, its
// description (a string-table entry), the permission it needs and its
// action. The administration session's CheckRights, ExecuteCommand and
// DescribeCommand look the received command up here; a code the table
// does not hold is refused. The table holds what the transport needs
// today: registration for notifications and the commands that answer
// without doing anything; the rest of the command set is added to it.
#pragma once

#include "platform/os/win_types.h"

class CRemoteControlSession;
class CRight;

// Command codes.
namespace remote_command {
inline constexpr WORD kRegisterForEverything = 80;
inline constexpr WORD kRegisterForAlerts = 81;
inline constexpr WORD kRegisterForMessages = 82;
inline constexpr WORD kRegisterForActivity = 83;
inline constexpr WORD kRegisterForDialer = 84;
inline constexpr WORD kChangePassword = 120;
}  // namespace remote_command

struct RemoteCommand {
  enum class Permission {
    kNone,         // any console that passed the general rule
    kSystemRight,  // the engine's system right of RightType `right_type`
  };

  WORD code;
  UINT description_id;  // 0: an empty description
  Permission permission;
  int right_type;
  // Carries the command out on the session's thread, appending its results
  // to the reply; nullptr: nothing to do.
  void (*execute)(CRemoteControlSession& session);
};

// The entry of `code`, or nullptr for a command that is always refused.
const RemoteCommand* FindRemoteCommand(WORD code);

// The engine's system right of RightType `type` (3 to 12), or nullptr.
CRight* SystemRightOfType(int type);
