#include "proxies/mapping/mapping.h"

#include "engine/dialer_link.h"
#include "engine/session.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/os/registry.h"
#include "policy/filter_component.h"
#include "policy/group_member_database.h"
#include "policy/ip_filter.h"
#include "policy/policy_engine.h"
#include "policy/registry_lists.h"

IMPLEMENT_SERIAL(CMapping, CObject, 1)

namespace {

constexpr const char* kIncluded = "IncludedLocations";
constexpr const char* kExcluded = "ExcludedLocations";

void StoreList(CArchive& ar, const std::vector<std::string>& list) {
  ar.WriteCount(static_cast<DWORD>(list.size()));
  for (const std::string& text : list) ar << text;
}

void LoadList(CArchive& ar, std::vector<std::string>& list) {
  list.clear();
  const DWORD count = ar.ReadCount();
  for (DWORD i = 0; i < count; ++i) {
    std::string text;
    ar >> text;
    list.push_back(std::move(text));
  }
}

void SaveList(const std::string& section, const std::vector<std::string>& list) {
  DeleteRegTree(section.c_str());
  for (const std::string& pattern : list) WriteRegInt(section.c_str(), pattern.c_str(), 0);
}

// Whether `pattern` matches the address; `if_malformed` is the answer for a
// pattern outside the address-pattern form.
bool PatternMatches(const std::string& pattern, DWORD address, bool if_malformed) {
  CIPFilter filter;
  if (!filter.SetFilter(pattern, nullptr)) return if_malformed;
  return filter.Matches(address) != FALSE;
}

}  // namespace

void CMapping::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << static_cast<UINT>(Enabled) << static_cast<UINT>(SpecifyUser)
       << static_cast<UINT>(SpecifyLocation) << UserName << static_cast<UINT>(DialerDependent)
       << DUNConnectoid;
    Target.Serialize(ar);
    StoreList(ar, IncludedLocations);
    StoreList(ar, ExcludedLocations);
    return;
  }
  UINT enabled = 0, specify_user = 0, specify_location = 0, dialer_dependent = 0;
  ar >> enabled >> specify_user >> specify_location >> UserName >> dialer_dependent >>
      DUNConnectoid;
  Enabled = enabled != 0;
  SpecifyUser = specify_user != 0;
  SpecifyLocation = specify_location != 0;
  DialerDependent = dialer_dependent != 0;
  Target.Serialize(ar);
  LoadList(ar, IncludedLocations);
  LoadList(ar, ExcludedLocations);
}

void CMapping::SaveToRegistry(const std::string& section) {
  const char* s = section.c_str();
  WriteRegInt(s, "Enabled", Enabled);
  WriteRegInt(s, "SpecifyUser", SpecifyUser);
  WriteRegInt(s, "SpecifyLocation", SpecifyLocation);
  WriteRegString(s, "UserName", UserName.c_str());
  WriteRegInt(s, "DialerDependent", DialerDependent);
  WriteRegString(s, "DUNConnectoid", DUNConnectoid.c_str());
  Target.SaveToRegistry(section);
  SaveList(SubSection(section, kIncluded), IncludedLocations);
  SaveList(SubSection(section, kExcluded), ExcludedLocations);
}

void CMapping::LoadFromRegistry(const std::string& section) {
  const char* s = section.c_str();
  Enabled = GetRegInt(s, "Enabled", 1) != 0;
  SpecifyUser = GetRegInt(s, "SpecifyUser", 0) != 0;
  SpecifyLocation = GetRegInt(s, "SpecifyLocation", 0) != 0;
  UserName = GetRegString(s, "UserName", "");
  DialerDependent = GetRegInt(s, "DialerDependent", 0) != 0;
  DUNConnectoid = GetRegString(s, "DUNConnectoid", "");
  Target.LoadFromRegistry(section);
  IncludedLocations = ValueNames(SubSection(section, kIncluded));
  ExcludedLocations = ValueNames(SubSection(section, kExcluded));
}

BOOL CMapping::Matches(CSession& session) {
  if (!Enabled) return FALSE;
  if (DialerDependent) {
    RASCONN connection{};
    if (!DialerLink().FindConnection(DUNConnectoid, connection)) return FALSE;
  }
  if (SpecifyUser) {
    CPolicyEngine* policy = GetPolicyEngine();
    if (policy == nullptr) return FALSE;
    CGroupMemberDatabase& users = policy->GetUserDatabase();
    CScopedLock lock(users);
    CFilterComponent* principal = users.FindMember(UserName);
    if (principal == nullptr || !principal->IsMember(session.GetUserName())) return FALSE;
  }
  if (!SpecifyLocation) return TRUE;
  const DWORD address = session.ClientAddress;
  for (const std::string& included : IncludedLocations) {
    if (!PatternMatches(included, address, false)) continue;
    for (const std::string& excluded : ExcludedLocations) {
      if (PatternMatches(excluded, address, true)) return FALSE;
    }
    return TRUE;
  }
  return FALSE;
}
