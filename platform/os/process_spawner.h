// Starting a service's process (internal to service control): a program
// started detached from its starter, in a session of its own, with its
// standard streams on /dev/null, "/" as its folder and no descriptor of the
// starter left open. Any thread; a child made by fork runs only
// async-signal-safe calls before exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace trovane::platform::service_detail {

struct SpawnResult {
  pid_t pid = -1;      // the service's process
  int exec_errno = 0;  // why exec failed; 0 when the program runs
};

// Starts `program` with the environment `env` (no arguments). True with
// *result filled once the process reported its pid and either ran the
// program or reported why not; false with errno when it could not be
// started or did not report within ten seconds.
bool SpawnDetached(const std::string& program, const std::vector<std::string>& env,
                   SpawnResult* result);

// True once `pid` has ended, also while it waits as a zombie for a parent
// that reaps it late.
bool ProcessGone(pid_t pid);

}  // namespace trovane::platform::service_detail
