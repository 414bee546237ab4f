// The table of service-control handles of this process (internal to
// service control): an SC_HANDLE names a manager or a service object with
// the rights it was opened with. Values are never reused while the process
// lives, so a closed handle is always recognised. The table is guarded by
// its own lock; every function may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/os/errors.h"
#include "platform/os/service_control.h"

namespace trovane::platform::service_detail {

struct ScObject {
  bool manager;
  DWORD access;
  std::string name;  // the service's, as opened; "" for a manager
};

SC_HANDLE NewHandle(std::shared_ptr<ScObject> object);

// The object behind `h` when it is of the wanted kind and was opened with
// every right in `needed`; else nullptr with the last error set
// (ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED).
std::shared_ptr<ScObject> Lookup(SC_HANDLE h, bool manager, DWORD needed);

// Forgets a handle; false for one that is not open.
bool ForgetHandle(SC_HANDLE h);

// The rights a requested access amounts to, generic rights expanded.
DWORD MapManagerAccess(DWORD access);
DWORD MapServiceAccess(DWORD access);

}  // namespace trovane::platform::service_detail
