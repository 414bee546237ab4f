// CDHCPLease and CDhcpLeaseTable: the DHCP server's leases, owned by
// address and indexed by upper-cased client name and by upper-cased
// hardware address. The composition root (engine/engine_service.cpp) owns
// the process's one table; the engine reaches it through
// CTrovaneEngine::Leases(). The DHCP server, the DNS proxy and the client
// machines share it.
//
// Threads: the DHCP service thread (offers, bindings, releases, removals),
// the configuration's load and save, the engine thread's tick (expiry) and
// the shutdown. Locks: each map is guarded by its own lock; an operation
// that takes more than one takes them in the order address, name,
// hardware, and every change of a lease's fields happens under the address
// map's lock. A lease pointer handed out stays valid while the caller
// holds LeasesByAddress's lock, or as long as only the DHCP service thread
// removes leases (which it does).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/lockable_containers.h"

// One address given, offered or reserved to one client.
class CDHCPLease : public CObject {
 public:
  // ClientStatus values.
  static constexpr DWORD kLapsed = 0;
  static constexpr DWORD kOffered = 1;
  static constexpr DWORD kBound = 2;
  static constexpr DWORD kReleased = 3;
  static constexpr DWORD kReserved = 4;
  static constexpr DWORD kInfinite = 0xFFFFFFFF;
  // How long an offer keeps its address from other clients without the
  // client's request: clients that make up a hardware address for every
  // attempt would otherwise hold the whole pool with offers.
  static constexpr DWORD kOfferHoldSeconds = 120;

  CDHCPLease() = default;
  // TimeStamp is now.
  CDHCPLease(DWORD ip_address, DWORD scope_id, const std::string& computer_name,
             const std::string& mac_address, DWORD lease_duration, DWORD client_status);

  // Released, or a finite lease whose end (TimeStamp + LeaseDuration,
  // reckoned without wrap-around) lies before now; an offer ends
  // kOfferHoldSeconds after it was made at the latest.
  BOOL IsExpired() const;
  // An offer that lapsed or ran out unrequested: its address is free for
  // any client.
  BOOL IsLapsedOffer() const;
  // Bound (or reserved) and not run out: only such a lease tells who is at
  // its address, by name (the DNS proxy) or as a client machine.
  BOOL NamesHost() const;
  // Seconds since a released lease ran out; 0 for any other status and for
  // a lease that has not run out yet.
  DWORD ExpiredFor() const;
  // TimeStamp := now; a duration other than 0 becomes LeaseDuration.
  void Touch(DWORD duration);

  // The values of the lease in `section` ("DHCP\Leases\a.b.c.d").
  void SaveToRegistry(const std::string& section) const;
  void LoadFromRegistry(const std::string& section);

  // The current time in seconds since 1970; tests move it.
  static DWORD Now();
  using Clock = DWORD (*)();
  static void SetClockForTesting(Clock clock);

  DWORD IPAddress = 0;
  std::string MACAddress;
  std::string ComputerName;
  DWORD ClientStatus = kLapsed;
  DWORD ScopeID = 0;
  DWORD TimeStamp = 0;
  DWORD LeaseDuration = 0;
  // The relay agent the client was last served through, 0 for a client of
  // the interface's own network. A relayed client renews by unicast, with
  // no relay address in the message: its router is still this one.
  DWORD RelayAddress = 0;
};

class CSysInfo;

class CDhcpLeaseTable {
 public:
  CDhcpLeaseTable() = default;
  CDhcpLeaseTable(const CDhcpLeaseTable&) = delete;
  CDhcpLeaseTable& operator=(const CDhcpLeaseTable&) = delete;
  // Deletes the leases left.
  ~CDhcpLeaseTable();

  // Whether a lease may give its client `name`, by which the DNS proxy
  // answers for it and the client machines know it: never "localhost",
  // which means this very machine on every machine, nor "wpad" or
  // "isatap", which browsers and systems look up to take their proxy or
  // their tunnel from, nor a name the gateway answers for itself (see
  // SetGatewayNames). Any case, a trailing dot ignored. Any thread.
  BOOL MayNameLease(const std::string& name) const;
  // The gateway's own names for MayNameLease: the engine's record, set by
  // the engine before any service starts and cleared before it goes.
  void SetGatewayNames(const CSysInfo* sys_info) { gateway_names_ = sys_info; }
  // Clears them while they are still `sys_info`'s.
  void ForgetGatewayNames(const CSysInfo* sys_info) {
    gateway_names_.compare_exchange_strong(sys_info, nullptr);
  }

  // Takes ownership and indexes the lease; a name that MayNameLease
  // refuses is dropped from it first (the lease names no one). A lease of
  // the same address is replaced (and deleted). A lease that is not bound never takes the name
  // over from a lease that names its host for another hardware address (a
  // DISCOVER carries any name a client likes). Swallows every failure.
  void AddLease(CDHCPLease* lease);
  // Unindexes the lease of `address`, deletes its registry section and
  // deletes it. An index entry that another lease took over (two clients
  // that sent one name) stays with that lease.
  void RemoveLease(DWORD address);
  CDHCPLease* FindLeaseByIP(DWORD address);
  // A client declined the address (another machine answers there): the
  // lease keeps the address from every client for `duration` seconds,
  // then counts as released. Its client and stored section are dropped.
  void MarkDeclined(DWORD address, DWORD duration);
  // The client's lease: by hardware address first; by name only when the
  // named lease has the same hardware address or none, or the client sent
  // none. So two machines that send one host name never share a lease.
  CDHCPLease* FindLease(const std::string& computer_name, const std::string& hardware);
  // Re-keys the name index when the client reports another name (one that
  // differs only in case changes nothing but indexes the lease under it
  // when it is not yet: an offer may have been left out of the index). A
  // name that MayNameLease refuses leaves the lease without a name.
  void RenameLease(CDHCPLease& lease, const std::string& new_name);
  // Offers that ran out turn lapsed; bound leases that ran out lose their
  // registry section and turn released. The leases stay.
  void ExpireLeases();
  // "DHCP\Leases": every stored lease loaded and added, but for one of an
  // address the table already holds (a reload keeps the live lease).
  void Load();
  // Every bound or reserved lease written below "DHCP\Leases".
  void Save();
  // Writes one lease's section.
  static void SaveLease(const CDHCPLease& lease);

  // Deletes every lease and empties the indexes with them, so that neither
  // keeps a freed one. The shutdown's step; swallows every failure.
  void DeleteAll();

  CLockableDWORDMap LeasesByAddress;
  CLockableMap LeasesByName;
  CLockableMap LeasesByHardwareId;

 private:
  std::atomic<const CSysInfo*> gateway_names_{nullptr};
};

// "DHCP\Leases\a.b.c.d".
std::string LeaseSection(DWORD address);

// The process's one lease table (the composition root's): lives as long as
// the process.
CDhcpLeaseTable& DefaultDhcpLeaseTable();
