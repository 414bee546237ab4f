#include "foundation/dns_cache.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/os/clock.h"
#include "platform/classlib/win_thread.h"

namespace {

struct Entry {
  std::string name;
  DWORD address = 0;
  DWORD expiry = 0;  // tick count at which the entry lapses
};

// The one cache. `mu` guards both maps.
struct Cache {
  std::mutex mu;
  std::unordered_map<DWORD, std::unique_ptr<Entry>> by_address;  // owns
  std::unordered_map<std::string, Entry*> by_name;
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // outlives every thread, even at exit
  return *cache;
}

std::atomic<bool> g_purge_running{false};

// Files `name` under `address`, and under the name too when `index_name`.
void File(const char* name, DWORD address, bool index_name) {
  if (name == nullptr || *name == '\0') return;
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  try {
    const DWORD expiry = GetTickCount() + CDNSCache::kEntryLifetimeMs;
    auto it = c.by_address.find(address);
    if (it != c.by_address.end()) {
      it->second->expiry = expiry;
      return;
    }
    auto entry = std::make_unique<Entry>();
    entry->name = name;
    entry->address = address;
    entry->expiry = expiry;
    Entry* raw = entry.get();
    auto filed = c.by_address.emplace(address, std::move(entry)).first;
    if (index_name) {
      try {
        c.by_name[raw->name] = raw;
      } catch (...) {
        c.by_address.erase(filed);  // never one map without the other
        throw;
      }
    }
  } catch (...) {
    // Out of memory: the cache simply does not learn this one.
  }
}

UINT PurgeWorker(void*) {
  CDNSCache::PurgeExpired();
  g_purge_running.store(false);
  return 0;
}

}  // namespace

void CDNSCache::Add(const char* name, DWORD address) { File(name, address, true); }

void CDNSCache::AddReverse(const char* name, DWORD address) { File(name, address, false); }

BOOL CDNSCache::LookupByAddress(DWORD address, std::string& name) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  try {
    auto it = c.by_address.find(address);
    if (it == c.by_address.end()) return FALSE;
    name = it->second->name;
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

BOOL CDNSCache::LookupByName(const std::string& name, DWORD& address) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.by_name.find(name);
  if (it == c.by_name.end()) return FALSE;
  address = it->second->address;
  return TRUE;
}

BOOL CDNSCache::StartPurge() {
  bool expected = false;
  if (!g_purge_running.compare_exchange_strong(expected, true)) return FALSE;
  if (AfxBeginThread(&PurgeWorker, nullptr) == nullptr) {
    g_purge_running.store(false);
    return FALSE;
  }
  return TRUE;
}

void CDNSCache::PurgeExpired() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  // Wrap-safe: an entry counts as lapsed for up to 24 days after its expiry,
  // far longer than the minute between two purges.
  const DWORD now = GetTickCount();
  for (auto it = c.by_address.begin(); it != c.by_address.end();) {
    Entry* entry = it->second.get();
    if (!trovane::platform::TickReached(now, entry->expiry)) {
      ++it;
      continue;
    }
    auto named = c.by_name.find(entry->name);
    if (named != c.by_name.end() && named->second == entry) c.by_name.erase(named);
    it = c.by_address.erase(it);
  }
}

BOOL CDNSCache::IsPurgeRunning() { return g_purge_running.load() ? TRUE : FALSE; }

void CDNSCache::RemoveAllForTesting() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.by_name.clear();
  c.by_address.clear();
}

void CDNSCache::HoldForTesting() { TheCache().mu.lock(); }

void CDNSCache::ReleaseForTesting() { TheCache().mu.unlock(); }
