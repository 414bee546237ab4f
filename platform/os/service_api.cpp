// The service side of service control: StartServiceCtrlDispatcher, which
// runs this process's service on the calling thread, and the
// RegisterServiceCtrlHandler and SetServiceStatus calls of the service
// itself. The dispatcher's state is in service_dispatcher.h, the stop
// signals in stop_signals.h; the contract is in service_control.h.
#include "platform/os/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/os/debug_output.h"
#include "platform/os/errors.h"
#include "platform/os/event_log.h"
#include "platform/os/handles.h"
#include "platform/os/home.h"
#include "platform/os/service_channel.h"
#include "platform/os/service_dispatcher.h"
#include "platform/os/service_entries.h"
#include "platform/os/service_run_files.h"
#include "platform/os/stop_signals.h"
#include "platform/os/threads.h"

namespace {

// A service that reported SERVICE_STOPPED gets this long for its main
// function to return before the dispatcher returns anyway.
constexpr DWORD kMainFunctionGraceMs = 10000;
// A freshly started process waits this long for a predecessor that is still
// on its way out to free the service's lock.
constexpr int kLockTakeoverMs = 5000;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

using namespace trovane::platform;
using namespace trovane::platform::service_detail;

BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  Dispatcher& d = Dispatch();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.active) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }

  const char* handshake_env = std::getenv(kHandshakeEnv);
  const char* name_env = std::getenv(kNameEnv);
  const bool managed = handshake_env != nullptr && name_env != nullptr;
  std::string handshake = managed ? handshake_env : "";
  std::string started = managed ? name_env : "";
  // Processes the service starts must not take themselves for it.
  ::unsetenv(kHandshakeEnv);
  ::unsetenv(kNameEnv);

  const SERVICE_TABLE_ENTRY* entry = &table[0];
  if (managed && (handshake.empty() || handshake.find('/') != std::string::npos)) {
    // Not a socket of our run/ folder: nobody this process could answer.
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  if (managed) {
    entry = nullptr;
    for (const SERVICE_TABLE_ENTRY* t = table; t->lpServiceName != nullptr; ++t)
      if (EqualsNoCase(t->lpServiceName, started)) entry = t;
    if (entry == nullptr) {
      Report(handshake, "fail " + std::to_string(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) + "\n");
      return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
  } else {
    SetDebugOutputToStderr(true);
    SetEventLogEcho(true);
  }
  const std::string name = managed ? started : entry->lpServiceName;

  int lock_fd = TakeServiceLock(name, managed ? kLockTakeoverMs : 0);
  if (managed && lock_fd < 0) {
    Report(handshake, "fail " + std::to_string(ERROR_SERVICE_ALREADY_RUNNING) + "\n");
    return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  // Without the lock (a foreground run beside a running service) this
  // process serves no controls and records no status: those belong to the
  // process that holds it.
  std::string run = RunFolder();
  int listener = -1;
  if (lock_fd >= 0) {
    listener = ListenIn(run, FileStem(name) + ".sock");
    if (listener < 0 && managed) {
      DWORD err = Win32ErrorFromErrno(errno);
      ::close(lock_fd);
      Report(handshake, "fail " + std::to_string(err) + "\n");
      return Fail(err);
    }
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    DWORD err = Win32ErrorFromErrno(errno);
    if (listener >= 0) ::close(listener);
    if (lock_fd >= 0) ::close(lock_fd);
    if (managed) Report(handshake, "fail " + std::to_string(err) + "\n");
    return Fail(err);
  }
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.active = true;
    d.token = (++d.generation << 4) | 0x5C00000u;
    d.name = name;
    d.handler = nullptr;
    d.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    d.endpoint = lock_fd >= 0;
    d.stopped = false;
    d.main_ended = false;
    d.wake_write = wake[1];
    RecordStatus(d);
  }
  StopSignals stop_signals;
  InstallStopSignals(wake[1], !managed, &stop_signals);

  if (managed) Report(handshake, "ok " + std::to_string(::getpid()) + "\n");

  HANDLE main_thread =
      ::CreateThread(nullptr, 0, RunServiceMain, new MainStart{entry->lpServiceProc, name}, 0, nullptr);
  if (main_thread == nullptr) {
    std::lock_guard<std::mutex> lock(d.mu);
    d.main_ended = true;
  }

  bool stop_waiting = false;  // a signalled stop that has no handler yet
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(d.mu);
      if (d.stopped || d.main_ended) break;
    }
    if (stop_waiting && DeliverSignalledStop(d)) stop_waiting = false;
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
    int r = ::poll(fds, listener >= 0 ? 2 : 1, stop_waiting ? 100 : 1000);
    if (r < 0) continue;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      ssize_t n;
      while ((n = ::read(wake[0], buf, sizeof(buf))) > 0)
        for (ssize_t i = 0; i < n; ++i)
          if (buf[i] == 's') stop_waiting = true;
    }
    if (stop_waiting && DeliverSignalledStop(d)) stop_waiting = false;
    if (listener >= 0 && (fds[1].revents & POLLIN)) ServeControl(d, listener);
  }

  if (main_thread != nullptr) {
    WaitForSingleObject(main_thread, kMainFunctionGraceMs);
    CloseHandle(main_thread);
  }
  RemoveStopSignals(stop_signals);
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (!d.stopped) {
      // The main function returned without reporting it: stopped all the same.
      d.status.dwCurrentState = SERVICE_STOPPED;
      d.status.dwControlsAccepted = 0;
      d.status.dwCheckPoint = 0;
      d.status.dwWaitHint = 0;
      RecordStatus(d);
    }
    d.active = false;
    d.handler = nullptr;
    d.wake_write = -1;
  }
  if (listener >= 0) {
    ::close(listener);
    ::unlink((run + "/" + FileStem(name) + ".sock").c_str());
  }
  if (lock_fd >= 0) {
    Entry e;
    if (ReadEntry(name, &e) == ERROR_SUCCESS) ReapDeletedEntry(name, e);
    ::close(lock_fd);
  }
  ::close(wake[0]);
  ::close(wake[1]);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, LPHANDLER_FUNCTION handler) {
  Dispatcher& d = Dispatch();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.active || name == nullptr || !EqualsNoCase(name, d.name) || handler == nullptr) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  d.handler = handler;
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(d.token);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  Dispatcher& d = Dispatch();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.active || reinterpret_cast<std::uintptr_t>(handle) != d.token)
    return Fail(ERROR_INVALID_HANDLE);
  // A report that comes late, from another thread, cannot revive a service
  // that has already reported itself stopped.
  if (d.stopped && status->dwCurrentState != SERVICE_STOPPED) return TRUE;
  d.status = *status;
  RecordStatus(d);
  if (status->dwCurrentState == SERVICE_STOPPED) {
    d.stopped = true;
    Wake(d, 'w');
  }
  return TRUE;
}
