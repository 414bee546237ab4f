// CDNSCache: the process-wide cache of host names and IPv4 addresses. Every
// part of the gateway that turns a name into an address, or an address into
// a name, asks it first and tells it what it found.
//
// An entry lives one hour from when it was added or last renewed; the
// look-ups do not look at the expiry, so an entry answers until a purge
// (started by the engine's housekeeping about once a minute) removes it.
//
// An answer of the hosts file holds only while the file stays as it was:
// when the resolver reads a changed hosts file again, everything cached is
// forgotten (an entry does not say where its answer came from, and a name
// the file now holds must not keep what a server gave either), and an
// answer whose look-up began before the change is not kept. A caller that
// looks a name up takes SourcesVersion before it starts and gives it to
// Add or AddAll with the answer.
//
// There is one cache for the process, reached through the static calls
// below from any thread (sessions, the engine thread, the socket window's
// thread, the DNS proxy). One mutex guards both of its maps; each call holds
// it for its whole length. The by-address map owns the entries; the by-name
// map points at some of them (a name at all of its addresses). Names compare
// exactly (case matters).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/win_types.h"

class CDNSCache {
 public:
  // How long an entry lives after it was added or renewed.
  static constexpr DWORD kEntryLifetimeMs = 3600000;

  // The version of the name sources that a look-up starting now answers
  // from (it moves when the hosts file has changed). Any thread.
  static std::uint64_t SourcesVersion();

  // Remembers that a forward look-up of `name` gave `address` (host order).
  // An address already cached only has its entry renewed: its name stays and
  // `name` is not indexed. Otherwise a new entry is filed under both the
  // address and the name (taking the name over from an older entry, which
  // stays under its address). A null or empty name is ignored.
  static void Add(const char* name, DWORD address);
  // The same for a look-up that began at `version` (SourcesVersion): kept
  // only when the sources have not changed since.
  static void Add(const char* name, DWORD address, std::uint64_t version);

  // Remembers the name that a reverse look-up of `address` gave. Filed under
  // the address only: whoever runs the reverse zone of an address chooses
  // that name, so it must never make the cache answer a forward look-up of a
  // name that address does not own. An address already cached only has its
  // entry renewed.
  static void AddReverse(const char* name, DWORD address);

  // Remembers that a forward look-up of `name` gave all of `addresses`
  // (host order, in the look-up's order): the name then stands for exactly
  // these. An address cached already keeps its entry's own name (for
  // LookupByAddress) and has it renewed. Empty name or list: ignored.
  static void AddAll(const char* name, const std::vector<DWORD>& addresses);
  // The same for an answer reached through aliases: `aliases` are the
  // names after `name` in its CNAME chain, the last the official name that
  // holds the addresses (empty when `name` holds them itself). A later
  // look-up of `name` gives the same chain back, so the cache answers as
  // the first answer did.
  static void AddAll(const char* name, const std::vector<DWORD>& addresses,
                     const std::vector<std::string>& aliases);
  // The same for a look-up that began at `version`, as Add.
  static void AddAll(const char* name, const std::vector<DWORD>& addresses,
                     const std::vector<std::string>& aliases, std::uint64_t version);

  // TRUE and the entry's name when `address` is cached, else FALSE.
  static BOOL LookupByAddress(DWORD address, std::string& name);
  // TRUE and the entry's address when `name` is cached, else FALSE. A name
  // of several addresses gives its first.
  static BOOL LookupByName(const std::string& name, DWORD& address);
  // TRUE and every address of `name`, in the order they were added.
  static BOOL LookupAllByName(const std::string& name, std::vector<DWORD>& addresses);
  // The same, and the aliases it was added with.
  static BOOL LookupAllByName(const std::string& name, std::vector<DWORD>& addresses,
                              std::vector<std::string>& aliases);

  // Starts a purge worker thread unless one runs already; TRUE when this
  // call started one. The engine thread.
  static BOOL StartPurge();
  // The worker's body: removes every entry whose expiry has come, from both
  // maps. A name is unindexed only while it still points at the entry being
  // removed: a newer entry that took the name over keeps it. Any thread.
  static void PurgeExpired();
  // TRUE while a purge worker runs.
  static BOOL IsPurgeRunning();

  // Forgets everything. Tests only.
  static void RemoveAllForTesting();
  // Holds the cache's mutex until ReleaseForTesting, so that a test can keep
  // a purge worker waiting. Tests only; the same thread releases.
  static void HoldForTesting();
  static void ReleaseForTesting();
};
