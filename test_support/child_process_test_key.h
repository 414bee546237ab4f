// The tests' key to ChildProcess::Start, which production code gets only
// through the engine's door (engine/program_door.h).
#pragma once

#include "platform/os/child_process.h"

struct ChildProcessTestKey {
  static trovane::platform::ChildProcessKey Key() { return trovane::platform::ChildProcessKey(); }
};
