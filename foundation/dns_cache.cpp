#include "foundation/dns_cache.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/os/async_resolver.h"
#include "platform/os/clock.h"
#include "platform/classlib/win_thread.h"

namespace {

struct Entry {
  std::string name;
  DWORD address = 0;
  DWORD expiry = 0;  // tick count at which the entry lapses
  // The names whose address lists hold this entry: a set, so that an
  // address shared by any number of names is listed and unlisted in
  // constant time.
  std::unordered_set<std::string> listed_under;
};

// What a name stands for: the entries of all of its addresses, in the
// order its look-up gave them, and the aliases that led to them.
struct Named {
  std::vector<Entry*> entries;
  std::vector<std::string> aliases;
};

// The one cache. `mu` guards both maps and the version.
struct Cache {
  std::mutex mu;
  std::unordered_map<DWORD, std::unique_ptr<Entry>> by_address;  // owns
  std::unordered_map<std::string, Named> by_name;
  std::uint64_t version = 0;  // of the name sources the entries came from
};

std::uint64_t CurrentVersion() { return trovane::platform::AsyncResolver::HostsFileVersion(); }

// With `mu` held, before the maps are read or changed: when the hosts file
// has changed since the entries were filed, they are all forgotten.
void Follow(Cache& c) {
  const std::uint64_t now = CurrentVersion();
  if (now == c.version) return;
  c.by_name.clear();  // points into by_address: goes first
  c.by_address.clear();
  c.version = now;
}

// `name` now stands for `entries` (reached through `aliases`), and for
// nothing else. Every entry of a name's list is listed under the name
// before the list holds it, so a failure half-way leaves at most an entry
// listed under a name that no longer holds it, which a purge passes over.
void Index(Cache& c, const std::string& name, const std::vector<Entry*>& entries,
           const std::vector<std::string>& aliases) {
  Named named{entries, aliases};
  for (Entry* entry : entries) entry->listed_under.insert(name);
  auto slot = c.by_name.try_emplace(name).first;
  for (Entry* old : slot->second.entries) {
    if (std::find(entries.begin(), entries.end(), old) == entries.end()) {
      old->listed_under.erase(name);
    }
  }
  slot->second = std::move(named);
}

// The entry of `address`, renewed, or a new one named `name` (`created`);
// throws when none could be made.
Entry* Renew(Cache& c, const char* name, DWORD address, DWORD expiry, bool* created) {
  *created = false;
  auto it = c.by_address.find(address);
  if (it != c.by_address.end()) {
    it->second->expiry = expiry;
    return it->second.get();
  }
  auto entry = std::make_unique<Entry>();
  entry->name = name;
  entry->address = address;
  entry->expiry = expiry;
  Entry* raw = entry.get();
  c.by_address.emplace(address, std::move(entry));
  *created = true;
  return raw;
}

Cache& TheCache() {
  static Cache* cache = new Cache;  // outlives every thread, even at exit
  return *cache;
}

std::atomic<bool> g_purge_running{false};

// Files `name` under `address`, and under the name too when `index_name`;
// nothing when the look-up began at another `version` than the cache's.
void File(const char* name, DWORD address, bool index_name, std::uint64_t version) {
  if (name == nullptr || *name == '\0') return;
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  Follow(c);
  if (version != c.version) return;
  try {
    const DWORD expiry = GetTickCount() + CDNSCache::kEntryLifetimeMs;
    bool created = false;
    Entry* entry = Renew(c, name, address, expiry, &created);
    if (!created || !index_name) return;
    try {
      Index(c, entry->name, {entry}, {});
    } catch (...) {
      c.by_address.erase(address);  // never one map without the other
      throw;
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

std::uint64_t CDNSCache::SourcesVersion() { return CurrentVersion(); }

void CDNSCache::Add(const char* name, DWORD address) {
  File(name, address, true, CurrentVersion());
}

void CDNSCache::Add(const char* name, DWORD address, std::uint64_t version) {
  File(name, address, true, version);
}

void CDNSCache::AddReverse(const char* name, DWORD address) {
  File(name, address, false, CurrentVersion());
}

void CDNSCache::AddAll(const char* name, const std::vector<DWORD>& addresses) {
  AddAll(name, addresses, {});
}

void CDNSCache::AddAll(const char* name, const std::vector<DWORD>& addresses,
                       const std::vector<std::string>& aliases) {
  AddAll(name, addresses, aliases, CurrentVersion());
}

void CDNSCache::AddAll(const char* name, const std::vector<DWORD>& addresses,
                       const std::vector<std::string>& aliases, std::uint64_t version) {
  if (name == nullptr || *name == '\0' || addresses.empty()) return;
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  Follow(c);
  if (version != c.version) return;
  try {
    const DWORD expiry = GetTickCount() + kEntryLifetimeMs;
    std::vector<Entry*> entries;
    for (DWORD address : addresses) {
      bool created = false;
      Entry* entry = Renew(c, name, address, expiry, &created);
      if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
        entries.push_back(entry);
      }
    }
    Index(c, name, entries, aliases);
  } catch (...) {
    // Out of memory: the name is not indexed; the entries made answer by
    // address and lapse in their hour.
  }
}

BOOL CDNSCache::LookupByAddress(DWORD address, std::string& name) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  Follow(c);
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
  Follow(c);
  auto it = c.by_name.find(name);
  if (it == c.by_name.end() || it->second.entries.empty()) return FALSE;
  address = it->second.entries.front()->address;
  return TRUE;
}

BOOL CDNSCache::LookupAllByName(const std::string& name, std::vector<DWORD>& addresses) {
  std::vector<std::string> aliases;
  return LookupAllByName(name, addresses, aliases);
}

BOOL CDNSCache::LookupAllByName(const std::string& name, std::vector<DWORD>& addresses,
                                std::vector<std::string>& aliases) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  Follow(c);
  try {
    auto it = c.by_name.find(name);
    if (it == c.by_name.end() || it->second.entries.empty()) return FALSE;
    addresses.clear();
    for (const Entry* entry : it->second.entries) addresses.push_back(entry->address);
    aliases = it->second.aliases;
    return TRUE;
  } catch (...) {
    return FALSE;
  }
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
    for (const std::string& name : entry->listed_under) {
      auto named = c.by_name.find(name);
      if (named == c.by_name.end()) continue;
      auto& list = named->second.entries;
      list.erase(std::remove(list.begin(), list.end(), entry), list.end());
      if (list.empty()) c.by_name.erase(named);
    }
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
