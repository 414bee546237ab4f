// Stop signals of a service's process; the contract is in stop_signals.h.
#include "platform/os/stop_signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace trovane::platform::service_detail {
namespace {

// The write end of the dispatcher's wake pipe, for the signal handler.
std::atomic<int> g_signal_write{-1};

void OnStopSignal(int) {
  int saved = errno;
  int fd = g_signal_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char c = 's';
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

void InstallStopSignals(int wake_fd, bool interactive, StopSignals* saved) {
  saved->interactive = interactive;
  g_signal_write.store(wake_fd);
  struct sigaction on_stop {};
  on_stop.sa_handler = OnStopSignal;
  sigemptyset(&on_stop.sa_mask);
  on_stop.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &on_stop, &saved->old_term);
  if (interactive) ::sigaction(SIGINT, &on_stop, &saved->old_int);
}

void RemoveStopSignals(const StopSignals& saved) {
  ::sigaction(SIGTERM, &saved.old_term, nullptr);
  if (saved.interactive) ::sigaction(SIGINT, &saved.old_int, nullptr);
  g_signal_write.store(-1);
}

}  // namespace trovane::platform::service_detail
