#include "engine/program_door.h"

// The maker of ChildProcess's key, defined here alone: nothing outside this
// file can make one (scripts/check_layers.sh refuses the name elsewhere).
class ProgramDoor {
 public:
  static trovane::platform::ChildProcessKey Key() { return trovane::platform::ChildProcessKey(); }
};

bool StartSessionProgram(CSession&, trovane::platform::ChildProcess& process,
                         trovane::platform::ChildProcessOptions options) {
  if (options.user.empty()) options.user = "nobody";
  if (options.group.empty()) options.group = "nogroup";
  return process.Start(ProgramDoor::Key(), options);
}
