#include "platform/handles.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/errors.h"

namespace trovane::platform {
namespace {

struct HandleTable {
  std::shared_mutex mu;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
  // Starts high and steps by 4 so that handles never look like small
  // integers or collide with INVALID_HANDLE_VALUE.
  std::uintptr_t next = 0x1000;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: threads may outlive main
  return *table;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& t = Table();
  std::unique_lock lock(t.mu);
  std::uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& t = Table();
  std::shared_lock lock(t.mu);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == t.objects.end()) return nullptr;
  return it->second;
}

HANDLE DuplicateLocalHandle(HANDLE handle) {
  auto object = LookupHandle(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return RegisterHandle(std::move(object));
}

}  // namespace trovane::platform

BOOL CloseHandle(HANDLE handle) {
  using namespace trovane::platform;
  std::shared_ptr<KernelObject> doomed;  // released outside the table lock
  {
    HandleTable& t = Table();
    std::unique_lock lock(t.mu);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    doomed = std::move(it->second);
    t.objects.erase(it);
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
  auto object = trovane::platform::LookupHandle(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->Wait(timeout_ms);
}
