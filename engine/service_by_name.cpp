#include "engine/service_by_name.h"

#include <functional>

#include "platform/os/errors.h"
#include "platform/os/service_control.h"

namespace {

// Opens the service with `access`, runs `action` on it and closes both
// handles, keeping the action's last error.
BOOL WithService(const char* name, DWORD access, const std::function<BOOL(SC_HANDLE)>& action) {
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) return FALSE;
  BOOL result = FALSE;
  SC_HANDLE service = OpenService(scm, name, access);
  if (service != nullptr) {
    result = action(service);
    DWORD error = GetLastError();
    CloseServiceHandle(service);
    SetLastError(error);
  }
  DWORD error = GetLastError();
  CloseServiceHandle(scm);
  SetLastError(error);
  return result;
}

}  // namespace

BOOL IsServiceInstalledByName(const char* name) {
  return WithService(name, SERVICE_QUERY_CONFIG, [](SC_HANDLE) { return TRUE; });
}

BOOL DeleteServiceByName(const char* name) {
  return WithService(name, DELETE, [](SC_HANDLE s) { return DeleteService(s); });
}

BOOL StopServiceByName(const char* name) {
  return WithService(name, SERVICE_STOP, [](SC_HANDLE s) {
    SERVICE_STATUS status{};
    return ControlService(s, SERVICE_CONTROL_STOP, &status) ||
           GetLastError() == ERROR_SERVICE_NOT_ACTIVE;
  });
}

BOOL StartServiceByName(const char* name) {
  return WithService(name, SERVICE_START, [](SC_HANDLE s) {
    return StartService(s, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
  });
}
