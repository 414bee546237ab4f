#include "platform/os/handles.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/os/errors.h"

namespace trovane::platform {
namespace {

// The table is split into shards by handle value, each with its own lock:
// every lock and unlock of a mutex looks its handle up, and every session
// makes and closes handles of its own, so one lock for the whole table made
// all threads of a busy gateway queue behind each other's registrations.
constexpr std::size_t kShards = 64;

struct alignas(64) Shard {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
};

struct HandleTable {
  // Starts high and steps by 4 so that handles never look like small
  // integers or collide with INVALID_HANDLE_VALUE.
  std::atomic<std::uintptr_t> next{0x1000};
  Shard shards[kShards];
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: threads may outlive main
  return *table;
}

Shard& ShardOf(std::uintptr_t value) { return Table().shards[(value >> 2) % kShards]; }

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
  std::uintptr_t value = Table().next.fetch_add(4, std::memory_order_relaxed);
  Shard& shard = ShardOf(value);
  std::lock_guard<std::mutex> lock(shard.mu);
  shard.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  Shard& shard = ShardOf(value);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.objects.find(value);
  if (it == shard.objects.end()) return nullptr;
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
  std::shared_ptr<KernelObject> doomed;  // released outside the shard's lock
  {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    Shard& shard = ShardOf(value);
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.objects.find(value);
    if (it == shard.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    doomed = std::move(it->second);
    shard.objects.erase(it);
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
