// CDhcpLeaseTable: the DHCP server's leases, owned by address and indexed
// by upper-cased client name and by hardware address. The composition
// root (engine/engine_service.cpp) owns the process's one table; the
// engine reaches it through CTrovaneEngine::Leases().
//
// Threads: the configuration's load and save (the lease section's owner),
// the engine thread's tick (expiry) and the shutdown. Locks: each map is
// guarded by its own lock; whoever changes more than one takes the address
// map's lock first and holds it while it changes the two indexes, which
// point at the same leases.
#pragma once

#include "foundation/lockable_containers.h"

class CDhcpLeaseTable {
 public:
  CDhcpLeaseTable() = default;
  CDhcpLeaseTable(const CDhcpLeaseTable&) = delete;
  CDhcpLeaseTable& operator=(const CDhcpLeaseTable&) = delete;
  // Deletes the leases left.
  ~CDhcpLeaseTable();

  // Deletes every lease and empties the indexes with them, so that neither
  // keeps a freed one. The shutdown's step; swallows every failure.
  void DeleteAll();

  CLockableDWORDMap LeasesByAddress;
  CLockableMap LeasesByName;
  CLockableMap LeasesByHardwareId;
};

// The process's one lease table (the composition root's): lives as long as
// the process.
CDhcpLeaseTable& DefaultDhcpLeaseTable();
