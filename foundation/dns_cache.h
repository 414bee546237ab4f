// STAND-IN for the process-wide name and address cache, until the cache
// itself is built: it only remembers a name per address for the life of the
// process, with no expiry and no forward direction. The socket class and
// its notification window reach the cache only through these two calls.
#pragma once

#include <string>

#include "platform/win_types.h"

class CDNSCache {
 public:
  // Remembers `name` for `address` (IPv4, host order). Any thread.
  static void Add(const char* name, DWORD address);

  // Fills `name` and returns TRUE when a name is known for `address`.
  static BOOL LookupByAddress(DWORD address, std::string& name);

  // Forgets everything. Tests only.
  static void RemoveAllForTesting();
};
