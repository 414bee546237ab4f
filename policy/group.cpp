#include "policy/group.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/os/registry.h"
#include "policy/group_member_database.h"
#include "policy/policy_engine.h"
#include "policy/registry_lists.h"

IMPLEMENT_SERIAL(CGroup, CFilterComponent, 1)

namespace {

constexpr const char* kAdministrators = "Administrators";
constexpr const char* kAdministrator = "Administrator";

}  // namespace

CGroup::CGroup(std::string name, std::string description)
    : CFilterComponent(std::move(name), std::move(description)) {}

CGroup::~CGroup() = default;

void CGroup::AddMember(CFilterComponent& member) {
  const bool is_group = member.IsKindOf(RUNTIME_CLASS(CGroup));
  if (is_group && member.IsMember(Name)) return;
  CScopedLock lock(Mutex);
  Members[member.Name] = is_group ? kGroupMember : kUserMember;
}

void CGroup::RemoveMember(const std::string& name) {
  CScopedLock lock(Mutex);
  Members.erase(name);
}

BOOL CGroup::RenameMember(const std::string& from, const std::string& to, int flag) {
  CScopedLock lock(Mutex);
  auto it = Members.find(from);
  if (it == Members.end() || it->second != flag) return FALSE;
  Members.erase(it);
  Members[to] = flag;
  return TRUE;
}

BOOL CGroup::IsMember(const std::string& name) {
  std::vector<const CGroup*> walking;
  return IsMemberWalk(name, walking);
}

BOOL CGroup::IsMemberWalk(const std::string& name, std::vector<const CGroup*>& walking) {
  if (name == Name) return TRUE;
  for (const CGroup* g : walking) {
    if (g == this) return FALSE;  // the loop closes here; its other paths are walked elsewhere
  }
  CGroupMemberDatabase* database = PolicyUserDatabase();
  if (database == nullptr) return FALSE;  // nothing resolves, and nothing is dropped

  walking.push_back(this);
  BOOL result = FALSE;
  {
    CScopedLock database_lock(*database);
    // The walk holds no group's lock while it goes into another group, so
    // groups that contain each other are never locked in two orders.
    std::map<std::string, int> members;
    {
      CScopedLock lock(Mutex);
      members = Members;
    }
    std::vector<std::pair<std::string, int>> unknown;
    try {
      for (const auto& [member_name, flag] : members) {
        CFilterComponent* member = database->FindUser(member_name, flag == kGroupMember);
        if (member == nullptr) {
          unknown.emplace_back(member_name, flag);
          continue;
        }
        BOOL found = member->IsKindOf(RUNTIME_CLASS(CGroup))
                         ? static_cast<CGroup*>(member)->IsMemberWalk(name, walking)
                         : member->IsMember(name);
        if (found) {
          result = TRUE;
          break;
        }
      }
    } catch (...) {
      // The walk ends with what it found.
    }
    if (!unknown.empty()) {
      CScopedLock lock(Mutex);
      for (const auto& [member_name, flag] : unknown) {
        auto it = Members.find(member_name);
        if (it != Members.end() && it->second == flag) Members.erase(it);
      }
    }
  }
  walking.pop_back();
  return result;
}

void CGroup::Serialize(CArchive& ar) {
  CFilterComponent::Serialize(ar);
  CScopedLock lock(Mutex);
  if (ar.IsStoring()) {
    ar.WriteCount(static_cast<DWORD>(Members.size()));
    for (const auto& [member, flag] : Members) ar << member << flag;
    return;
  }
  Members.clear();
  // The built-in administrator stays in "Administrators" whatever the image
  // says, also when the image breaks off.
  struct KeepAdministrator {
    CGroup& group;
    ~KeepAdministrator() {
      if (group.Name == kAdministrators) group.Members[kAdministrator] = kUserMember;
    }
  } keep{*this};
  DWORD count = ar.ReadCount();
  for (DWORD i = 0; i < count; ++i) {
    std::string member;
    int flag = 0;
    ar >> member >> flag;
    Members[member] = flag;
  }
}

void CGroup::SaveToRegistry(const std::string& section) {
  trovane::platform::RegistryTransaction transaction;
  CFilterComponent::SaveToRegistry(section);
  WriteRegString(section.c_str(), "Type", "Group");
  const std::string members = SubSection(section, "Members");
  {
    CScopedLock lock(Mutex);
    DeleteRegTree(members.c_str());
    for (const auto& [member, flag] : Members) WriteRegInt(members.c_str(), member.c_str(), flag);
  }
  transaction.Commit();
}

void CGroup::LoadFromRegistry(const std::string& section) {
  CFilterComponent::LoadFromRegistry(section);
  const std::string members = SubSection(section, "Members");
  CScopedLock lock(Mutex);
  for (const std::string& member : ValueNames(members)) {
    Members[member] = GetRegInt(members.c_str(), member.c_str(), kUserMember);
  }
}

void CGroup::AssignFrom(CGroup& other) {
  if (&other == this) return;
  std::map<std::string, int> members = other.GetMembers();
  CScopedLock lock(Mutex);
  Name = other.Name;
  Description = other.Description;
  Members = std::move(members);
}

std::map<std::string, int> CGroup::GetMembers() {
  CScopedLock lock(Mutex);
  return Members;
}
