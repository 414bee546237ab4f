#include "netservices/dhcp/dhcp_database.h"

#include <cstdio>
#include <vector>

#include "engine/dhcp_lease_table.h"
#include "engine/nat_link.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"

IMPLEMENT_SERIAL(CDHCPScope, CObject, 1)
IMPLEMENT_SERIAL(CDHCPDatabase, CObject, 1)

namespace {

CDhcpLeaseTable& Leases() { return GetEngine().Leases(); }

std::string ScopeKey(DWORD id) { return std::to_string(id); }

std::string ScopeSection(const std::string& section, DWORD id) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010u", id);
  return section + "\\Scopes\\" + digits;
}

void PutAddress(BYTE* out, DWORD address) {
  out[0] = static_cast<BYTE>(address >> 24);
  out[1] = static_cast<BYTE>(address >> 16);
  out[2] = static_cast<BYTE>(address >> 8);
  out[3] = static_cast<BYTE>(address);
}

CDHCPOption* AddressOption(BYTE code, DWORD address) {
  BYTE data[4];
  PutAddress(data, address);
  return new CDHCPOption(code, 4, data);
}

}  // namespace

BOOL GatewayRoutes() {
  CTrovaneEngine& engine = GetEngine();
  CScopedLock lock(engine.SysInfo.Interfaces);
  if (engine.SysInfo.Interfaces.GetCount() > 2) return TRUE;
  return NatLink().IsNatDriverOpen();
}

// ---- CDHCPScope ----

CDHCPScope::~CDHCPScope() { ClearExclusions(); }

void CDHCPScope::ClearExclusions() {
  CScopedLock lock(Exclusions);
  for (CObject* range : Exclusions) delete range;
  Exclusions.RemoveAll();
}

BOOL CDHCPScope::IsExcluded(DWORD address) {
  CScopedLock lock(Exclusions);
  for (CObject* object : Exclusions) {
    if (static_cast<CIPRange*>(object)->Contains(address)) return TRUE;
  }
  return FALSE;
}

BOOL CDHCPScope::CanAllocate(DWORD address) {
  return InclusionRange.Contains(address) && !IsExcluded(address) &&
         !GetEngine().IsOwnAddress(address);
}

BOOL CDHCPScope::CanOffer(DWORD address, DWORD network, DWORD current) {
  if ((network & NetMask) != (address & NetMask)) return FALSE;
  if (!CanAllocate(address)) return FALSE;
  return address == current || !GetEngine().Ping(address);
}

DWORD CDHCPScope::AllocateAddress(DWORD network) {
  if (!InclusionRange.CoversNetwork(network, NetMask)) return 0;
  const DWORD start = InclusionRange.StartAddress;
  const DWORD end = InclusionRange.EndAddress;
  if (end < start) return 0;
  DWORD best_address = 0;
  DWORD best = 0;
  for (DWORD address = start;; ++address) {
    const bool skip = (address & 0xFF) == 0 || (address & 0xFF) == 0xFF ||
                      ((address >> 8) & 0xFF) == 0xFF || ((address >> 16) & 0xFF) == 0xFF ||
                      (address >> 24) == 0xFF || IsExcluded(address);
    if (!skip) {
      if (CDHCPLease* lease = Leases().FindLeaseByIP(address)) {
        // An offer nobody asked for gives its address back at once.
        if (lease->IsLapsedOffer() && !GetEngine().IsOwnAddress(address) &&
            !GetEngine().Ping(address)) {
          Leases().RemoveLease(address);
          return address;
        }
        if (lease->IsExpired() && lease->ExpiredFor() > best) {
          best = lease->ExpiredFor();
          best_address = address;
        }
      } else if (!GetEngine().IsOwnAddress(address) && !GetEngine().Ping(address)) {
        return address;
      }
    }
    if (address == end) break;
  }
  if (best_address != 0) Leases().RemoveLease(best_address);
  return best_address;
}

void CDHCPScope::CopyFrom(CDHCPScope& other) {
  if (&other == this) return;
  ScopeID = other.ScopeID;
  NetMask = other.NetMask;
  Description = other.Description;
  BoundInterface = other.BoundInterface;
  LeaseDuration = other.LeaseDuration;
  Enabled = other.Enabled;
  Options.Assign(other.Options);
  InclusionRange.Assign(other.InclusionRange);
  CScopedLock lock(Exclusions);
  CScopedLock other_lock(other.Exclusions);
  for (CObject* range : Exclusions) delete range;
  Exclusions.RemoveAll();
  for (CObject* object : other.Exclusions) {
    auto* copy = new CIPRange();
    copy->Assign(*static_cast<CIPRange*>(object));
    Exclusions.CObList::AddTail(copy);
  }
}

void CDHCPScope::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << ScopeID << NetMask << Description << BoundInterface << LeaseDuration << Enabled;
  } else {
    ar >> ScopeID >> NetMask >> Description >> BoundInterface >> LeaseDuration >> Enabled;
  }
  Options.Serialize(ar);
  InclusionRange.Serialize(ar);
  Exclusions.Serialize(ar);
}

void CDHCPScope::SaveToRegistry(const std::string& section) {
  const char* s = section.c_str();
  WriteRegInt(s, "ScopeID", static_cast<int>(ScopeID));
  WriteRegInt(s, "NetMask", static_cast<int>(NetMask));
  WriteRegString(s, "Description", Description.c_str());
  WriteRegString(s, "BoundInterface", FormatDottedQuad(BoundInterface).c_str());
  WriteRegInt(s, "LeaseDuration", static_cast<int>(LeaseDuration));
  WriteRegInt(s, "Enabled", static_cast<int>(Enabled));
  DeleteRegTree((section + "\\Options").c_str());
  Options.SaveToRegistry(section + "\\Options");
  InclusionRange.SaveToRegistry(section + "\\InclusionRange");
  CScopedLock lock(Exclusions);
  DeleteRegTree((section + "\\Exclusions").c_str());
  int index = 0;
  for (CObject* object : Exclusions) {
    static_cast<CIPRange*>(object)->SaveToRegistry(section + "\\Exclusions\\" +
                                                    std::to_string(index++));
  }
}

void CDHCPScope::LoadFromRegistry(const std::string& section) {
  const char* s = section.c_str();
  ScopeID = static_cast<DWORD>(GetRegInt(s, "ScopeID", 0));
  NetMask = static_cast<DWORD>(GetRegInt(s, "NetMask", static_cast<int>(0xFFFFFF00)));
  Description = GetRegString(s, "Description", "");
  BoundInterface = ParseDottedQuad(GetRegString(s, "BoundInterface", "").c_str());
  LeaseDuration = static_cast<DWORD>(GetRegInt(s, "LeaseDuration", 5184000));
  Enabled = static_cast<DWORD>(GetRegInt(s, "Enabled", 1));
  Options.LoadFromRegistry(section + "\\Options");
  InclusionRange.LoadFromRegistry(section + "\\InclusionRange");
  ClearExclusions();
  for (const std::string& name : RegistrySubKeyNames(section + "\\Exclusions")) {
    auto* range = new CIPRange();
    range->LoadFromRegistry(section + "\\Exclusions\\" + name);
    Exclusions.AddTail(range);
  }
}

// ---- CDHCPDatabase ----

CDHCPDatabase::~CDHCPDatabase() {
  {
    CScopedLock lock(Scopes);
    for (auto& [key, scope] : Scopes) delete scope;
    Scopes.RemoveAll();
  }
  CScopedLock lock(Reservations);
  Reservations.DeleteAll();
}

void CDHCPDatabase::AddScope(CDHCPScope* scope) {
  CScopedLock lock(Scopes);
  if (scope->ScopeID == 0) scope->ScopeID = NextScopeID();
  CObject* old = nullptr;
  if (Scopes.Lookup(ScopeKey(scope->ScopeID), old) && old != scope) delete old;
  Scopes.SetAt(ScopeKey(scope->ScopeID), scope);
}

void CDHCPDatabase::RemoveScope(DWORD number) {
  CScopedLock scopes(Scopes);
  CObject* found = nullptr;
  if (Scopes.Lookup(ScopeKey(number), found)) {
    Scopes.RemoveKey(ScopeKey(number));
    delete found;
  }
  CScopedLock reservations(Reservations);
  std::vector<DWORD> reserved;
  for (auto& [address, object] : Reservations) {
    if (static_cast<CDHCPReservation*>(object)->ScopeID == number) reserved.push_back(address);
  }
  for (DWORD address : reserved) RemoveReservation(address);
  std::vector<DWORD> leased;
  {
    CScopedLock leases(Leases().LeasesByAddress);
    for (auto& [address, object] : Leases().LeasesByAddress) {
      if (static_cast<CDHCPLease*>(object)->ScopeID == number) leased.push_back(address);
    }
  }
  for (DWORD address : leased) Leases().RemoveLease(address);
}

CDHCPScope* CDHCPDatabase::FindScope(DWORD number) {
  CScopedLock lock(Scopes);
  CObject* found = nullptr;
  return Scopes.Lookup(ScopeKey(number), found) ? static_cast<CDHCPScope*>(found) : nullptr;
}

DWORD CDHCPDatabase::NextScopeID() {
  CScopedLock lock(Scopes);
  DWORD highest = 0;
  for (auto& [key, object] : Scopes) {
    highest = std::max(highest, static_cast<CDHCPScope*>(object)->ScopeID);
  }
  return highest + 1;
}

void CDHCPDatabase::AddReservation(CDHCPReservation* reservation) {
  CScopedLock lock(Reservations);
  CObject* old = nullptr;
  if (Reservations.Lookup(reservation->IPAddress, old) && old != reservation) delete old;
  Reservations.SetAt(reservation->IPAddress, reservation);
  if (Leases().FindLeaseByIP(reservation->IPAddress) == nullptr) {
    const bool by_name = reservation->MatchOn == CDHCPReservation::kMatchName;
    const bool by_hardware = reservation->MatchOn == CDHCPReservation::kMatchHardware;
    std::string hardware = by_hardware ? reservation->MatchData : std::string();
    for (char& c : hardware) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Leases().AddLease(new CDHCPLease(reservation->IPAddress, reservation->ScopeID,
                                     by_name ? reservation->MatchData : std::string(), hardware,
                                     CDHCPLease::kInfinite, CDHCPLease::kReserved));
  }
}

void CDHCPDatabase::RemoveReservation(DWORD address) {
  CScopedLock lock(Reservations);
  CObject* found = nullptr;
  if (!Reservations.Lookup(address, found)) return;
  Reservations.RemoveKey(address);
  Leases().RemoveLease(address);
  delete found;
}

CDHCPReservation* CDHCPDatabase::FindReservation(DWORD address) {
  CScopedLock lock(Reservations);
  CObject* found = nullptr;
  return Reservations.Lookup(address, found) ? static_cast<CDHCPReservation*>(found) : nullptr;
}

CDHCPReservation* CDHCPDatabase::FindReservationFor(const std::string& computer_name,
                                                    const std::string& hardware) {
  CScopedLock lock(Reservations);
  for (auto& [address, object] : Reservations) {
    auto* reservation = static_cast<CDHCPReservation*>(object);
    if (reservation->Matches(computer_name, hardware)) return reservation;
  }
  return nullptr;
}

CDHCPOption* CDHCPDatabase::FindOption(BYTE code, CDHCPScope* scope,
                                       CDHCPReservation* reservation) {
  if (reservation != nullptr) {
    if (CDHCPOption* option = reservation->Options.Find(code)) return option;
  }
  if (scope != nullptr) {
    if (CDHCPOption* option = scope->Options.Find(code)) return option;
  }
  return GlobalOptions.Find(code);
}

void CDHCPDatabase::CollectOptions(CDHCPOptionsContainer& target, const CDHCPLease& lease) {
  target.ReleaseBorrowed();
  CDHCPReservation* reservation = FindReservation(lease.IPAddress);
  CDHCPScope* scope = FindScope(lease.ScopeID);
  for (int code = 1; code <= 61; ++code) {
    if (CDHCPOption* option = FindOption(static_cast<BYTE>(code), scope, reservation)) {
      target.Borrow(option);
    }
  }
}

void CDHCPDatabase::ReleaseOffer(const std::string& computer_name, const std::string& hardware) {
  if (CDHCPLease* lease = Leases().FindLease(computer_name, hardware)) {
    Leases().RemoveLease(lease->IPAddress);
  }
}

BOOL CDHCPDatabase::IsAutoScopeEnabled() const {
  return OperatingMode == 0 || (OperatingMode == 1 && (AutoOptions & 1) != 0);
}
BOOL CDHCPDatabase::IsAutoRouterEnabled() const {
  return OperatingMode == 0 || (OperatingMode == 1 && (AutoOptions & 2) != 0);
}
BOOL CDHCPDatabase::IsAutoDNSEnabled() const {
  return OperatingMode == 0 || (OperatingMode == 1 && (AutoOptions & 4) != 0);
}

void CDHCPDatabase::RestoreReservedLease(CDHCPLease& lease) {
  CScopedLock lock(Leases().LeasesByAddress);
  if (lease.ClientStatus == CDHCPLease::kReserved) return;
  // Released (its duration cut to a second) or run out: the reservation
  // holds again, for as long as a reservation's first lease, so that a
  // client's lease never depends on whether it once released it.
  lease.ClientStatus = CDHCPLease::kReserved;
  lease.LeaseDuration = CDHCPLease::kInfinite;
  lease.Touch(0);
}

bool CDHCPDatabase::IsFreeForOffer(DWORD address) {
  CScopedLock lock(Leases().LeasesByAddress);
  CDHCPLease* lease = Leases().FindLeaseByIP(address);
  return lease == nullptr || lease->IsLapsedOffer();
}

CDHCPLease* CDHCPDatabase::GiveLease(DWORD address, DWORD scope, const std::string& name,
                                     const std::string& hardware, DWORD duration, DWORD status) {
  auto* lease = new CDHCPLease(address, scope, name, hardware, duration, status);
  Leases().AddLease(lease);
  return lease;
}

CDHCPLease* CDHCPDatabase::GetOffer(DWORD interface_address, DWORD requested,
                                    const std::string& computer_name,
                                    const std::string& hardware, DWORD relay, DWORD current,
                                    NoOffer* why) {
  if (why != nullptr) *why = NoOffer::kNone;
  // No scopes lock across the run: its pings wait up to a second each, and
  // a save or a console reading the scopes would wait with them. The
  // service thread, which alone asks, is also the only one that changes
  // the scopes of a database in force (see the header).
  const DWORD net = relay != 0 ? relay : interface_address;
  CDhcpLeaseTable& leases = Leases();
  CDHCPLease* lease = leases.FindLease(computer_name, hardware);
  CDHCPReservation* reservation = FindReservationFor(computer_name, hardware);
  bool reserved = reservation != nullptr;
  bool skip_to_step4 = false;

  // Step 2: the client's lease.
  if (lease != nullptr) {
    if (reservation == nullptr) {
      CDHCPScope* scope = FindScope(lease->ScopeID);
      if (lease->IPAddress == requested && scope != nullptr &&
          scope->BoundInterface == interface_address && scope->Enabled) {
        CScopedLock lock(leases.LeasesByAddress);
        // A lapsed offer asked for again is an offer again: it holds its
        // address once more.
        if (lease->ClientStatus == CDHCPLease::kLapsed) lease->ClientStatus = CDHCPLease::kOffered;
        lease->LeaseDuration = scope->LeaseDuration;
        lease->Touch(0);
        return lease;
      }
      if (lease->ClientStatus == CDHCPLease::kOffered) {
        // Offered again: held again for as long as a first offer.
        CScopedLock lock(leases.LeasesByAddress);
        lease->Touch(0);
        return lease;
      }
      leases.RemoveLease(lease->IPAddress);
    } else if (reservation->IPAddress == lease->IPAddress) {
      CDHCPScope* scope = FindScope(reservation->ScopeID);
      if (scope != nullptr && scope->BoundInterface == interface_address) {
        if (!scope->Enabled) return nullptr;
        RestoreReservedLease(*lease);
        return lease;
      }
      if (scope != nullptr) {
        if (!scope->Enabled) return nullptr;
        leases.RemoveLease(lease->IPAddress);
      } else {
        const DWORD address = lease->IPAddress;
        RemoveReservation(reservation->IPAddress);
        leases.RemoveLease(address);
        reservation = nullptr;
        skip_to_step4 = true;
      }
    } else {
      leases.RemoveLease(lease->IPAddress);
    }
  }

  // Step 3: a reserved client.
  if (!skip_to_step4 && reservation != nullptr) {
    CDHCPScope* scope = FindScope(reservation->ScopeID);
    if (scope != nullptr && scope->BoundInterface == interface_address) {
      if (!scope->Enabled) return nullptr;
      // Another client's lease of the reserved address gives way.
      if (leases.FindLeaseByIP(reservation->IPAddress) != nullptr) {
        leases.RemoveLease(reservation->IPAddress);
      }
      return GiveLease(reservation->IPAddress, reservation->ScopeID, computer_name, hardware,
                       CDHCPLease::kInfinite, CDHCPLease::kReserved);
    }
    if (scope != nullptr) {
      if (!scope->Enabled) return nullptr;
    } else {
      RemoveReservation(reservation->IPAddress);
    }
  }

  // Step 4: the requested address.
  if (requested != 0 && FindReservation(requested) != nullptr) reserved = true;
  if (requested != 0 && !reserved && IsFreeForOffer(requested)) {
    for (auto& [key, object] : Scopes) {
      auto* scope = static_cast<CDHCPScope*>(object);
      if (scope->BoundInterface != interface_address) continue;
      if (!scope->CanOffer(requested, net, current)) continue;
      if (!scope->Enabled) return nullptr;
      return GiveLease(requested, scope->ScopeID, computer_name, hardware, scope->LeaseDuration,
                       CDHCPLease::kOffered);
    }
  }

  // Step 5: a free address of a scope.
  for (auto& [key, object] : Scopes) {
    auto* scope = static_cast<CDHCPScope*>(object);
    if (scope->BoundInterface != interface_address || !scope->Enabled) continue;
    if (DWORD address = scope->AllocateAddress(net)) {
      return GiveLease(address, scope->ScopeID, computer_name, hardware, scope->LeaseDuration,
                       CDHCPLease::kOffered);
    }
  }

  // Steps 6 to 8: a scope made for the interface. A relay's network gets
  // none by itself: the administrator configures the scopes of relayed
  // networks.
  if (!IsAutoScopeEnabled()) return nullptr;
  if (relay != 0) {
    // A scope of the relay's network that ran out is no reason to report
    // the network as unserved.
    bool served = false;
    for (auto& [key, object] : Scopes) {
      auto* scope = static_cast<CDHCPScope*>(object);
      if (scope->BoundInterface == interface_address &&
          scope->InclusionRange.CoversNetwork(relay, scope->NetMask)) {
        served = true;
      }
    }
    if (why != nullptr && !served) *why = NoOffer::kRelayedWithoutScope;
    return nullptr;
  }
  // A scope for this interface's network exists already (it ran out, or
  // was disabled): no second one.
  for (auto& [key, object] : Scopes) {
    auto* scope = static_cast<CDHCPScope*>(object);
    if (scope->BoundInterface == interface_address) return nullptr;
  }
  auto* scope = new CDHCPScope();
  scope->ScopeID = NextScopeID();
  scope->BoundInterface = interface_address;
  scope->Enabled = 1;
  const DWORD base = interface_address;
  const DWORD mask = GetClassfulMask(interface_address);
  if (IsAutoRouterEnabled() && GatewayRoutes()) scope->Options.Add(AddressOption(3, base));
  if (IsAutoDNSEnabled()) scope->Options.Add(AddressOption(6, base));
  scope->NetMask = mask;
  scope->InclusionRange.StartAddress = (base & mask) + 1;
  scope->InclusionRange.EndAddress = (base | ~mask) - 1;
  scope->Exclusions.AddTail(new CIPRange(base, 0));
  AddScope(scope);
  scope->SaveToRegistry(ScopeSection("Services\\" + ServiceName + "\\Database", scope->ScopeID));
  if (requested != 0 && !reserved && IsFreeForOffer(requested) &&
      scope->CanOffer(requested, net, current)) {
    return GiveLease(requested, scope->ScopeID, computer_name, hardware, scope->LeaseDuration,
                     CDHCPLease::kOffered);
  }
  if (DWORD address = scope->AllocateAddress(base)) {
    return GiveLease(address, scope->ScopeID, computer_name, hardware, scope->LeaseDuration,
                     CDHCPLease::kOffered);
  }
  return nullptr;
}

void CDHCPDatabase::SaveToRegistry(const std::string& section) {
  const char* s = section.c_str();
  WriteRegInt(s, "OperatingMode", static_cast<int>(OperatingMode));
  WriteRegInt(s, "AutoOptions", static_cast<int>(AutoOptions));
  DeleteRegTree((section + "\\Scopes").c_str());
  {
    CScopedLock lock(Scopes);
    for (auto& [key, object] : Scopes) {
      auto* scope = static_cast<CDHCPScope*>(object);
      scope->SaveToRegistry(ScopeSection(section, scope->ScopeID));
    }
  }
  DeleteRegTree((section + "\\Reservations").c_str());
  {
    CScopedLock lock(Reservations);
    for (auto& [address, object] : Reservations) {
      static_cast<CDHCPReservation*>(object)->SaveToRegistry(section + "\\Reservations\\" +
                                                             FormatDottedQuad(address));
    }
  }
  DeleteRegTree((section + "\\GlobalOptions").c_str());
  GlobalOptions.SaveToRegistry(section + "\\GlobalOptions");
}

void CDHCPDatabase::LoadFromRegistry(const std::string& section) {
  const char* s = section.c_str();
  OperatingMode = static_cast<DWORD>(GetRegInt(s, "OperatingMode", 0));
  AutoOptions = static_cast<DWORD>(GetRegInt(s, "AutoOptions", 0));
  {
    CScopedLock lock(Scopes);
    for (const std::string& name : RegistrySubKeyNames(section + "\\Scopes")) {
      auto* scope = new CDHCPScope();
      scope->LoadFromRegistry(section + "\\Scopes\\" + name);
      AddScope(scope);
    }
  }
  {
    CScopedLock lock(Reservations);
    for (const std::string& name : RegistrySubKeyNames(section + "\\Reservations")) {
      auto* reservation = new CDHCPReservation();
      reservation->LoadFromRegistry(section + "\\Reservations\\" + name);
      AddReservation(reservation);
    }
  }
  GlobalOptions.LoadFromRegistry(section + "\\GlobalOptions");
}

void CDHCPDatabase::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << OperatingMode << AutoOptions;
    Scopes.Serialize(ar);
    Reservations.Serialize(ar);
    GlobalOptions.Serialize(ar);
    return;
  }
  ar >> OperatingMode >> AutoOptions;
  CLockableMap incoming(RUNTIME_CLASS(CDHCPScope));
  incoming.Serialize(ar);
  {
    CScopedLock lock(Scopes);
    std::vector<DWORD> gone;
    for (auto& [key, object] : Scopes) {
      CObject* other = nullptr;
      if (!incoming.Lookup(key, other)) gone.push_back(static_cast<CDHCPScope*>(object)->ScopeID);
    }
    for (DWORD number : gone) RemoveScope(number);
    for (auto& [key, object] : incoming) {
      auto* source = static_cast<CDHCPScope*>(object);
      CObject* current = nullptr;
      if (Scopes.Lookup(key, current)) {
        static_cast<CDHCPScope*>(current)->CopyFrom(*source);
      } else {
        auto* scope = new CDHCPScope();
        scope->CopyFrom(*source);
        AddScope(scope);
      }
      delete source;
    }
    incoming.RemoveAll();
  }
  Reservations.Serialize(ar);
  GlobalOptions.Serialize(ar);
}
