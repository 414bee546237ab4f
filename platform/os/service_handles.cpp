// The handle table of service control; the contract is in
// service_handles.h.
#include "platform/os/service_handles.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/os/errors.h"

namespace trovane::platform::service_detail {
namespace {

struct HandleTable {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, std::shared_ptr<ScObject>> objects;
  std::uintptr_t next = 0x5C0000;
};

HandleTable& Handles() {
  static HandleTable* t = new HandleTable;
  return *t;
}

}  // namespace

SC_HANDLE NewHandle(std::shared_ptr<ScObject> object) {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> lock(t.mu);
  std::uintptr_t value = t.next;
  t.next += 8;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<SC_HANDLE>(value);
}

std::shared_ptr<ScObject> Lookup(SC_HANDLE h, bool manager, DWORD needed) {
  std::shared_ptr<ScObject> object;
  {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(h));
    if (it != t.objects.end()) object = it->second;
  }
  if (!object || object->manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((object->access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return object;
}

bool ForgetHandle(SC_HANDLE h) {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.objects.erase(reinterpret_cast<std::uintptr_t>(h)) != 0;
}

DWORD MapManagerAccess(DWORD access) {
  if (access & GENERIC_ALL) access |= SC_MANAGER_ALL_ACCESS;
  if (access & GENERIC_READ) access |= SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
  if (access & GENERIC_WRITE) access |= SC_MANAGER_CREATE_SERVICE;
  if (access & GENERIC_EXECUTE) access |= SC_MANAGER_CONNECT;
  return access;
}

DWORD MapServiceAccess(DWORD access) {
  if (access & GENERIC_ALL) access |= SERVICE_ALL_ACCESS;
  if (access & GENERIC_READ)
    access |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
              SERVICE_ENUMERATE_DEPENDENTS;
  if (access & GENERIC_WRITE) access |= SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE)
    access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  return access;
}

}  // namespace trovane::platform::service_detail
