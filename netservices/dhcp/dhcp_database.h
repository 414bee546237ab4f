// CDHCPScope and CDHCPDatabase: the DHCP server's address pools, its
// reservations and global options, and its two decisions: which lease to
// offer a client (GetOffer) and which free address a scope hands out
// (AllocateAddress). The leases themselves are the engine's lease table's.
//
// Threads: the DHCP service thread asks; administration sessions replace
// the configuration whole (a new database loaded through Serialize and
// swapped in by the service), so the scopes of a database in force change
// only on the service thread (a scope made for an interface, the scopes
// an installed database dropped). That thread reads them without the
// scopes lock, and GetOffer, whose pings wait, holds it never; every other
// thread reads them under it. Locks, outer first: the scopes map, the
// reservations map, the lease table's.
#pragma once

#include <string>

#include "foundation/lockable_containers.h"
#include "netservices/dhcp/dhcp_records.h"

class CDHCPLease;

class CDHCPScope : public CObject {
  DECLARE_SERIAL(CDHCPScope)

 public:
  CDHCPScope() = default;
  CDHCPScope(const CDHCPScope&) = delete;
  CDHCPScope& operator=(const CDHCPScope&) = delete;
  ~CDHCPScope() override;

  BOOL IsExcluded(DWORD address);
  // In the inclusion range, not excluded, not one of the gateway's own.
  BOOL CanAllocate(DWORD address);
  // Same network as `network`, CanAllocate, and the client's current
  // address or silent to a ping (sent last, through the engine).
  BOOL CanOffer(DWORD address, DWORD network, DWORD current);
  // The first free address of the range (no lease, not own, silent to a
  // ping); else the address of the released lease that ran out the
  // longest ago, whose lease is removed; else 0.
  DWORD AllocateAddress(DWORD network);
  void CopyFrom(CDHCPScope& other);
  void ClearExclusions();

  void Serialize(CArchive& ar) override;
  void SaveToRegistry(const std::string& section);
  void LoadFromRegistry(const std::string& section);

  CDHCPOptionsContainer Options;
  DWORD ScopeID = 0;
  DWORD NetMask = 0xFFFFFF00;
  std::string Description;
  DWORD BoundInterface = 0;
  DWORD LeaseDuration = 5184000;
  DWORD Enabled = 1;
  CIPRange InclusionRange;
  CLockableList Exclusions{RUNTIME_CLASS(CIPRange)};
};

class CDHCPDatabase : public CObject {
  DECLARE_SERIAL(CDHCPDatabase)

 public:
  // Why GetOffer gave none.
  enum class NoOffer { kNone, kRelayedWithoutScope };

  CDHCPDatabase() = default;
  CDHCPDatabase(const CDHCPDatabase&) = delete;
  CDHCPDatabase& operator=(const CDHCPDatabase&) = delete;
  ~CDHCPDatabase() override;

  // A ScopeID of 0 takes the next number; replaces what was filed there.
  void AddScope(CDHCPScope* scope);
  // The scope, its reservations and every lease of its number.
  void RemoveScope(DWORD number);
  CDHCPScope* FindScope(DWORD number);
  DWORD NextScopeID();
  // Files it; adds its reserved lease when the address has none.
  void AddReservation(CDHCPReservation* reservation);
  void RemoveReservation(DWORD address);
  CDHCPReservation* FindReservation(DWORD address);
  CDHCPReservation* FindReservationFor(const std::string& computer_name,
                                       const std::string& hardware);
  CDHCPOption* FindOption(BYTE code, CDHCPScope* scope, CDHCPReservation* reservation);
  // Borrows into `target` the options of codes 1 to 61 that apply to the
  // lease (reservation, else scope, else global).
  void CollectOptions(CDHCPOptionsContainer& target, const CDHCPLease& lease);
  void ReleaseOffer(const std::string& computer_name, const std::string& hardware);
  // A reserved client's lease that it released (or that ran out) is its
  // reservation again, with the reserved lease's own (infinite) time; a
  // lease still reserved is left alone.
  void RestoreReservedLease(CDHCPLease& lease);
  BOOL IsAutoScopeEnabled() const;
  BOOL IsAutoRouterEnabled() const;
  BOOL IsAutoDNSEnabled() const;
  // The lease to offer (it is in the lease table), or nullptr with `why`.
  // A relayed request from a network no scope serves makes no scope.
  CDHCPLease* GetOffer(DWORD interface_address, DWORD requested, const std::string& computer_name,
                       const std::string& hardware, DWORD relay, DWORD current,
                       NoOffer* why = nullptr);

  void Serialize(CArchive& ar) override;
  void SaveToRegistry(const std::string& section);
  void LoadFromRegistry(const std::string& section);

  std::string ServiceName;
  CLockableDWORDMap Reservations{RUNTIME_CLASS(CDHCPReservation)};
  CLockableMap Scopes{RUNTIME_CLASS(CDHCPScope)};
  CDHCPOptionsContainer GlobalOptions;
  DWORD OperatingMode = 0;
  DWORD AutoOptions = 7;

 private:
  CDHCPLease* GiveLease(DWORD address, DWORD scope, const std::string& name,
                        const std::string& hardware, DWORD duration, DWORD status);
  // No lease holds the address, or only an offer nobody asked for.
  bool IsFreeForOffer(DWORD address);
};

// Whether the engine knows more than two interfaces or the NAT driver is
// open: then the gateway routes, and its address is the clients' router.
BOOL GatewayRoutes();
