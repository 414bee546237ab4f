// Stop signals of a service's process (internal to service control):
// SIGTERM, and SIGINT for a service run in the foreground, become a byte
// 's' written to the dispatcher's wake pipe, which the dispatcher turns
// into SERVICE_CONTROL_STOP on its own thread (a signal handler may call
// nothing else). One set of handlers per process, installed by the thread
// that runs the dispatcher and removed by it before the pipe closes.
#pragma once

#include <signal.h>

namespace trovane::platform::service_detail {

struct StopSignals {
  bool interactive = false;
  struct sigaction old_int {};
  struct sigaction old_term {};
};

// Sends the stop signals to `wake_fd` (non-blocking) until RemoveStopSignals;
// `interactive` adds SIGINT. *saved keeps the handlers they replace.
void InstallStopSignals(int wake_fd, bool interactive, StopSignals* saved);

// Puts back the handlers InstallStopSignals replaced.
void RemoveStopSignals(const StopSignals& saved);

}  // namespace trovane::platform::service_detail
