#include "engine/dhcp_lease_table.h"

#include <atomic>
#include <memory>
#include <vector>

#include "engine/sys_info.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/date_time.h"
#include "platform/classlib/text.h"
#include "platform/os/registry.h"
#include "platform/os/registry_key.h"

namespace {

constexpr const char* kLeasesSection = "DHCP\\Leases";

std::atomic<CDHCPLease::Clock> g_clock{nullptr};

std::string Upper(std::string text) {
  cstr::MakeUpper(text);
  return text;
}

// Removes `key` from `index` only while it still names `lease`: another
// lease may have taken the key over since.
void RemoveIfOwn(CLockableMap& index, const std::string& key, const CDHCPLease* lease) {
  if (key.empty()) return;
  CObject* found = nullptr;
  if (index.Lookup(Upper(key), found) && found == lease) index.RemoveKey(Upper(key));
}

}  // namespace

// ---- CDHCPLease ----

CDHCPLease::CDHCPLease(DWORD ip_address, DWORD scope_id, const std::string& computer_name,
                       const std::string& mac_address, DWORD lease_duration,
                       DWORD client_status)
    : IPAddress(ip_address),
      MACAddress(mac_address),
      ComputerName(computer_name),
      ClientStatus(client_status),
      ScopeID(scope_id),
      TimeStamp(Now()),
      LeaseDuration(lease_duration) {}

DWORD CDHCPLease::Now() {
  if (Clock clock = g_clock.load()) return clock();
  return static_cast<DWORD>(CTime::GetCurrentTime().GetTime());
}

void CDHCPLease::SetClockForTesting(Clock clock) { g_clock.store(clock); }

BOOL CDHCPLease::IsExpired() const {
  if (ClientStatus == kReleased) return TRUE;
  DWORD duration = LeaseDuration;
  if (ClientStatus == kOffered && duration > kOfferHoldSeconds) duration = kOfferHoldSeconds;
  if (duration == kInfinite) return FALSE;
  const std::uint64_t end = std::uint64_t{TimeStamp} + duration;
  return end < Now();
}

BOOL CDHCPLease::IsLapsedOffer() const {
  return ClientStatus == kLapsed || (ClientStatus == kOffered && IsExpired());
}

BOOL CDHCPLease::NamesHost() const {
  return (ClientStatus == kBound || ClientStatus == kReserved) && !IsExpired();
}

DWORD CDHCPLease::ExpiredFor() const {
  if (ClientStatus != kReleased) return 0;
  const std::uint64_t end = std::uint64_t{TimeStamp} + LeaseDuration;
  const std::uint64_t now = Now();
  return now > end ? static_cast<DWORD>(now - end) : 0;
}

void CDHCPLease::Touch(DWORD duration) {
  TimeStamp = Now();
  if (duration != 0) LeaseDuration = duration;
}

void CDHCPLease::SaveToRegistry(const std::string& section) const {
  const char* s = section.c_str();
  WriteRegString(s, "IPAddress", FormatDottedQuad(IPAddress).c_str());
  WriteRegString(s, "MACAddress", MACAddress.c_str());
  WriteRegString(s, "ComputerName", ComputerName.c_str());
  WriteRegInt(s, "ClientStatus", static_cast<int>(ClientStatus));
  WriteRegInt(s, "ScopeID", static_cast<int>(ScopeID));
  WriteRegInt(s, "TimeStamp", static_cast<int>(TimeStamp));
  WriteRegInt(s, "LeaseDuration", static_cast<int>(LeaseDuration));
  WriteRegString(s, "RelayAddress", RelayAddress != 0 ? FormatDottedQuad(RelayAddress).c_str() : "");
}

void CDHCPLease::LoadFromRegistry(const std::string& section) {
  const char* s = section.c_str();
  IPAddress = ParseDottedQuad(GetRegString(s, "IPAddress", "").c_str());
  MACAddress = GetRegString(s, "MACAddress", "");
  ComputerName = GetRegString(s, "ComputerName", "");
  ClientStatus = static_cast<DWORD>(GetRegInt(s, "ClientStatus", 0));
  ScopeID = static_cast<DWORD>(GetRegInt(s, "ScopeID", 0));
  TimeStamp = static_cast<DWORD>(GetRegInt(s, "TimeStamp", 0));
  LeaseDuration = static_cast<DWORD>(GetRegInt(s, "LeaseDuration", 0));
  const std::string relay = GetRegString(s, "RelayAddress", "");
  RelayAddress = relay.empty() ? 0 : ParseDottedQuad(relay.c_str());
  if (RelayAddress == 0xFFFFFFFF) RelayAddress = 0;
}

std::string LeaseSection(DWORD address) {
  return std::string(kLeasesSection) + "\\" + FormatDottedQuad(address);
}

// ---- CDhcpLeaseTable ----

CDhcpLeaseTable::~CDhcpLeaseTable() { DeleteAll(); }

BOOL CDhcpLeaseTable::MayNameLease(const std::string& name) const {
  std::string bare = name;
  if (!bare.empty() && bare.back() == '.') bare.pop_back();
  for (const char* taken : {"localhost", "wpad", "isatap"}) {
    if (cstr::EqualsNoCase(bare, taken)) return FALSE;
  }
  const CSysInfo* gateway = gateway_names_.load();
  return gateway == nullptr || !gateway->IsOwnName(bare) ? TRUE : FALSE;
}

void CDhcpLeaseTable::AddLease(CDHCPLease* lease) {
  if (lease == nullptr) return;
  try {
    if (!MayNameLease(lease->ComputerName)) lease->ComputerName.clear();
    CScopedLock by_address(LeasesByAddress);
    CScopedLock by_name(LeasesByName);
    CScopedLock by_hardware(LeasesByHardwareId);
    CObject* old = nullptr;
    if (LeasesByAddress.Lookup(lease->IPAddress, old) && old != lease) {
      auto* previous = static_cast<CDHCPLease*>(old);
      RemoveIfOwn(LeasesByName, previous->ComputerName, previous);
      RemoveIfOwn(LeasesByHardwareId, previous->MACAddress, previous);
      delete previous;
    }
    LeasesByAddress.SetAt(lease->IPAddress, lease);
    bool take_name = !lease->ComputerName.empty();
    CObject* named = nullptr;
    if (take_name && lease->ClientStatus != CDHCPLease::kBound &&
        LeasesByName.Lookup(Upper(lease->ComputerName), named) && named != lease) {
      auto* holder = static_cast<CDHCPLease*>(named);
      take_name = !(holder->NamesHost() && !holder->MACAddress.empty() &&
                    !cstr::EqualsNoCase(holder->MACAddress, lease->MACAddress));
    }
    if (take_name) LeasesByName.SetAt(Upper(lease->ComputerName), lease);
    if (!lease->MACAddress.empty()) LeasesByHardwareId.SetAt(Upper(lease->MACAddress), lease);
  } catch (...) {
  }
}

void CDhcpLeaseTable::RemoveLease(DWORD address) {
  try {
    CScopedLock by_address(LeasesByAddress);
    CScopedLock by_name(LeasesByName);
    CScopedLock by_hardware(LeasesByHardwareId);
    CObject* found = nullptr;
    if (!LeasesByAddress.Lookup(address, found)) return;
    auto* lease = static_cast<CDHCPLease*>(found);
    LeasesByAddress.RemoveKey(address);
    RemoveIfOwn(LeasesByName, lease->ComputerName, lease);
    RemoveIfOwn(LeasesByHardwareId, lease->MACAddress, lease);
    DeleteRegTree(LeaseSection(address).c_str());
    delete lease;
  } catch (...) {
  }
}

void CDhcpLeaseTable::MarkDeclined(DWORD address, DWORD duration) {
  try {
    CScopedLock by_address(LeasesByAddress);
    CScopedLock by_name(LeasesByName);
    CScopedLock by_hardware(LeasesByHardwareId);
    CObject* found = nullptr;
    if (!LeasesByAddress.Lookup(address, found)) return;
    auto* lease = static_cast<CDHCPLease*>(found);
    RemoveIfOwn(LeasesByName, lease->ComputerName, lease);
    RemoveIfOwn(LeasesByHardwareId, lease->MACAddress, lease);
    lease->ComputerName.clear();
    lease->MACAddress.clear();
    lease->ClientStatus = CDHCPLease::kReleased;
    lease->TimeStamp = CDHCPLease::Now();
    lease->LeaseDuration = duration == CDHCPLease::kInfinite || duration == 0 ? 3600 : duration;
    DeleteRegTree(LeaseSection(address).c_str());
  } catch (...) {
  }
}

CDHCPLease* CDhcpLeaseTable::FindLeaseByIP(DWORD address) {
  try {
    CScopedLock by_address(LeasesByAddress);
    CObject* found = nullptr;
    if (LeasesByAddress.Lookup(address, found)) return static_cast<CDHCPLease*>(found);
  } catch (...) {
  }
  return nullptr;
}

CDHCPLease* CDhcpLeaseTable::FindLease(const std::string& computer_name,
                                       const std::string& hardware) {
  try {
    CScopedLock by_name(LeasesByName);
    CScopedLock by_hardware(LeasesByHardwareId);
    CObject* found = nullptr;
    if (!hardware.empty() && LeasesByHardwareId.Lookup(Upper(hardware), found)) {
      return static_cast<CDHCPLease*>(found);
    }
    if (!computer_name.empty() && LeasesByName.Lookup(Upper(computer_name), found)) {
      auto* lease = static_cast<CDHCPLease*>(found);
      if (hardware.empty() || lease->MACAddress.empty() ||
          cstr::EqualsNoCase(lease->MACAddress, hardware)) {
        return lease;
      }
    }
  } catch (...) {
  }
  return nullptr;
}

void CDhcpLeaseTable::RenameLease(CDHCPLease& lease, const std::string& reported) {
  try {
    const std::string new_name = MayNameLease(reported) ? reported : std::string();
    CScopedLock by_address(LeasesByAddress);
    CScopedLock by_name(LeasesByName);
    if (cstr::EqualsNoCase(lease.ComputerName, new_name)) {
      CObject* found = nullptr;
      if (!new_name.empty() &&
          (!LeasesByName.Lookup(Upper(new_name), found) || found != &lease)) {
        LeasesByName.SetAt(Upper(new_name), &lease);
      }
      return;
    }
    RemoveIfOwn(LeasesByName, lease.ComputerName, &lease);
    lease.ComputerName = new_name;
    if (!new_name.empty()) LeasesByName.SetAt(Upper(new_name), &lease);
  } catch (...) {
  }
}

void CDhcpLeaseTable::ExpireLeases() {
  try {
    CScopedLock by_address(LeasesByAddress);
    for (auto& [address, object] : LeasesByAddress) {
      auto* lease = static_cast<CDHCPLease*>(object);
      if (lease->ClientStatus == CDHCPLease::kOffered && lease->IsExpired()) {
        lease->ClientStatus = CDHCPLease::kLapsed;
      } else if (lease->ClientStatus == CDHCPLease::kBound && lease->IsExpired()) {
        DeleteRegTree(LeaseSection(lease->IPAddress).c_str());
        lease->ClientStatus = CDHCPLease::kReleased;
      }
    }
  } catch (...) {
  }
}

void CDhcpLeaseTable::Load() {
  std::vector<std::string> names;
  {
    trovane::platform::RegistryKey key(OpenAppKey());
    if (!key) return;
    trovane::platform::RegistryKey leases = key.OpenSubKey(kLeasesSection, KEY_READ);
    if (!leases) return;
    for (const std::string& name : leases.SubKeys()) {
      if (name.size() <= 511) names.push_back(name);
    }
  }
  for (const std::string& name : names) {
    auto lease = std::make_unique<CDHCPLease>();
    lease->LoadFromRegistry(std::string(kLeasesSection) + "\\" + name);
    // A reload finds the table in use: the lease it holds for an address is
    // the live one (what it saved, or newer), and the DHCP thread may be
    // using it this moment. Only addresses it does not know are added.
    {
      CScopedLock by_address(LeasesByAddress);
      CObject* live = nullptr;
      if (LeasesByAddress.Lookup(lease->IPAddress, live)) continue;
      AddLease(lease.release());
    }
  }
}

void CDhcpLeaseTable::SaveLease(const CDHCPLease& lease) {
  lease.SaveToRegistry(LeaseSection(lease.IPAddress));
}

void CDhcpLeaseTable::Save() {
  try {
    CScopedLock by_address(LeasesByAddress);
    for (auto& [address, object] : LeasesByAddress) {
      auto* lease = static_cast<CDHCPLease*>(object);
      if (lease->ClientStatus == CDHCPLease::kBound ||
          lease->ClientStatus == CDHCPLease::kReserved) {
        SaveLease(*lease);
      }
    }
  } catch (...) {
  }
}

void CDhcpLeaseTable::DeleteAll() {
  try {
    // The name and hardware indexes point at the same leases: emptied
    // with them, so that neither keeps a freed one.
    CScopedLock by_address(LeasesByAddress);
    LeasesByAddress.DeleteAll();
    {
      CScopedLock by_name(LeasesByName);
      LeasesByName.RemoveAll();
    }
    CScopedLock by_hardware(LeasesByHardwareId);
    LeasesByHardwareId.RemoveAll();
  } catch (...) {
  }
}
