#include "foundation/dns_cache.h"

#include <mutex>
#include <unordered_map>

namespace {

struct NameTable {
  std::mutex mu;  // guards names
  std::unordered_map<DWORD, std::string> names;
};

NameTable& Names() {
  static NameTable* table = new NameTable;  // outlives every thread
  return *table;
}

}  // namespace

void CDNSCache::Add(const char* name, DWORD address) {
  if (name == nullptr) return;
  NameTable& t = Names();
  std::lock_guard<std::mutex> lock(t.mu);
  t.names[address] = name;
}

BOOL CDNSCache::LookupByAddress(DWORD address, std::string& name) {
  NameTable& t = Names();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.names.find(address);
  if (it == t.names.end()) return FALSE;
  name = it->second;
  return TRUE;
}

void CDNSCache::RemoveAllForTesting() {
  NameTable& t = Names();
  std::lock_guard<std::mutex> lock(t.mu);
  t.names.clear();
}
