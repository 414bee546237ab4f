#include "policy/group_member_database.h"

#include <set>
#include <vector>

#include "foundation/registry_helpers.h"
#include "foundation/system_event_sink.h"
#include "foundation/system_events.h"
#include "platform/classlib/archive.h"
#include "platform/os/registry.h"
#include "platform/classlib/text.h"
#include "policy/group.h"
#include "policy/member_names.h"
#include "policy/registry_lists.h"
#include "policy/user.h"

IMPLEMENT_SERIAL(CGroupMemberDatabase, CLockableMap, 1)

namespace {

constexpr const char* kSection = "UserDatabase";
constexpr const char* kAdministrators = "Administrators";
constexpr const char* kUsers = "Users";

constexpr int kEventCategory = 2;
constexpr UINT kEventSource = 32197;  // "User Database"

struct BuiltIn {
  const char* name;
  const CRuntimeClass* cls;
};

const BuiltIn kBuiltIns[] = {
    {CUser::kAdministrator, RUNTIME_CLASS(CUser)},
    {CUser::kGuest, RUNTIME_CLASS(CUser)},
    {kAdministrators, RUNTIME_CLASS(CGroup)},
    {kUsers, RUNTIME_CLASS(CGroup)},
};

std::string Folded(std::string name) {
  cstr::MakeLower(name);
  return name;
}

const BuiltIn* FindBuiltIn(const std::string& name) {
  for (const BuiltIn& b : kBuiltIns) {
    if (name == b.name) return &b;
  }
  return nullptr;
}

// The built-in whose name is `name` in any letter case. The registry keeps
// one section for all spellings of a name, so such a name can only ever be
// the built-in itself.
const BuiltIn* FindBuiltInIgnoringCase(const std::string& name) {
  const std::string folded = Folded(name);
  for (const BuiltIn& b : kBuiltIns) {
    if (folded == Folded(b.name)) return &b;
  }
  return nullptr;
}

const CRuntimeClass* MemberClassNamed(const std::string& class_name) {
  if (class_name == "CUser") return RUNTIME_CLASS(CUser);
  if (class_name == "CGroup") return RUNTIME_CLASS(CGroup);
  return nullptr;
}

// Copies everything a member stores from `from` into `to` (both of one
// class), so that the live object, its pointers and its audit file stay.
void AssignMember(CFilterComponent& to, CFilterComponent& from) {
  if (to.IsKindOf(RUNTIME_CLASS(CUser))) {
    static_cast<CUser&>(to).AssignFrom(static_cast<CUser&>(from));
  } else {
    static_cast<CGroup&>(to).AssignFrom(static_cast<CGroup&>(from));
  }
}

// Writes "UserDatabase\<name>" afresh: nothing of an earlier member of
// another spelling or kind stays in it.
void WriteMemberSection(CFilterComponent& member) {
  const std::string section = SubSection(kSection, member.Name);
  DeleteRegTree(section.c_str());
  member.SaveToRegistry(section);
}

int MemberFlag(const CFilterComponent& member) {
  return member.IsKindOf(RUNTIME_CLASS(CGroup)) ? CGroup::kGroupMember : CGroup::kUserMember;
}

}  // namespace

std::string UserDatabaseSection(const std::string& name) { return SubSection(kSection, name); }

CGroupMemberDatabase::CGroupMemberDatabase() : CLockableMap(RUNTIME_CLASS(CFilterComponent)) {}

CGroupMemberDatabase::~CGroupMemberDatabase() { DeleteAll(); }

BOOL CGroupMemberDatabase::IsBuiltInName(const std::string& name) {
  return FindBuiltIn(name) != nullptr ? TRUE : FALSE;
}

BOOL CGroupMemberDatabase::CheckNewEntry(const std::string& name, const CRuntimeClass* cls,
                                         std::string* error) {
  auto refuse = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return FALSE;
  };
  if (cls != RUNTIME_CLASS(CUser) && cls != RUNTIME_CLASS(CGroup)) {
    return refuse("Only users and groups belong in the user database");
  }
  if (!IsValidMemberName(name, error)) return FALSE;
  const BuiltIn* built_in = FindBuiltInIgnoringCase(name);
  if (built_in != nullptr && built_in->cls != cls) {
    const char* kind = built_in->cls == RUNTIME_CLASS(CUser) ? "user" : "group";
    if (name == built_in->name) {
      return refuse(cstr::Format("\"%s\" is a built-in %s", name.c_str(), kind));
    }
    return refuse(cstr::Format("\"%s\" differs from the built-in %s \"%s\" only in letter case",
                               name.c_str(), kind, built_in->name));
  }
  const std::string folded = Folded(name);
  for (const auto& entry : *this) {
    if (entry.first != name && Folded(entry.first) == folded) {
      return refuse(cstr::Format("\"%s\" differs from the existing \"%s\" only in letter case",
                                 name.c_str(), entry.first.c_str()));
    }
  }
  return TRUE;
}

BOOL CGroupMemberDatabase::AddMember(std::unique_ptr<CFilterComponent> member, std::string* error) {
  if (!member) return FALSE;
  const std::string name = member->Name;
  // The table and the section change under one lock, so a delete of the
  // same name on another thread comes wholly before or after; the
  // transaction begins before the lock (see the class comment).
  trovane::platform::RegistryTransaction transaction;
  CScopedLock lock(*this);
  if (!CheckNewEntry(name, member->GetRuntimeClass(), error)) return FALSE;
  // Stored first: a store that refuses leaves the table as it was.
  bool written = true;
  try {
    WriteMemberSection(*member);
  } catch (...) {
    written = false;
  }
  if (!written || transaction.Commit() != ERROR_SUCCESS) {
    if (error != nullptr) *error = "The store (registry.db) could not take it";
    return FALSE;
  }
  CObject* replaced = nullptr;
  if (Lookup(name, replaced) && replaced != member.get()) DeleteElement(replaced);
  SetAt(name, member.release());
  return TRUE;
}

BOOL CGroupMemberDatabase::DeleteMember(const std::string& name) {
  return DeleteStoredMember(name, nullptr) == MemberDeletion::kDeleted ? TRUE : FALSE;
}

CGroupMemberDatabase::MemberDeletion CGroupMemberDatabase::DeleteStoredMember(
    const std::string& name, const CRuntimeClass* kind) {
  trovane::platform::RegistryTransaction transaction;
  CScopedLock lock(*this);
  CFilterComponent* removed = FindMember(name);
  if (removed == nullptr || (kind != nullptr && !removed->IsKindOf(kind))) {
    return MemberDeletion::kMissing;
  }
  // The section goes first: a store that refuses keeps the member.
  bool written = true;
  try {
    DeleteRegTree(UserDatabaseSection(name).c_str());
  } catch (...) {
    written = false;
  }
  if (!written || transaction.Commit() != ERROR_SUCCESS) return MemberDeletion::kNotStored;
  RemoveKey(name);
  DeleteElement(removed);
  return MemberDeletion::kDeleted;
}

CFilterComponent* CGroupMemberDatabase::FindMember(const std::string& name) {
  CScopedLock lock(*this);
  CObject* object = nullptr;
  if (!Lookup(name, object)) return nullptr;
  return static_cast<CFilterComponent*>(object);
}

CFilterComponent* CGroupMemberDatabase::FindUser(const std::string& name, BOOL want_group) {
  CFilterComponent* member = FindMember(name);
  if (member == nullptr) return nullptr;
  const CRuntimeClass* cls = want_group ? RUNTIME_CLASS(CGroup) : RUNTIME_CLASS(CUser);
  return member->IsKindOf(cls) ? member : nullptr;
}

CFilterComponent* CGroupMemberDatabase::FindBuiltInMember(const char* name,
                                                          const CRuntimeClass* cls) {
  if (CFilterComponent* member = FindMember(name)) return member;
  const std::string folded = Folded(name);
  std::string spelling;
  for (const auto& entry : *this) {
    if (Folded(entry.first) == folded && entry.second->IsKindOf(cls)) spelling = entry.first;
  }
  if (spelling.empty()) return nullptr;
  return RenameMember(spelling, name);
}

CFilterComponent* CGroupMemberDatabase::RenameMember(const std::string& from,
                                                     const std::string& to) {
  CObject* object = nullptr;
  if (!Lookup(from, object)) return nullptr;
  auto* member = static_cast<CFilterComponent*>(object);
  RemoveKey(from);
  member->Name = to;
  SetAt(to, member);
  const int flag = MemberFlag(*member);
  std::vector<CGroup*> listing;
  for (auto& [key, entry] : *this) {
    if (!entry->IsKindOf(RUNTIME_CLASS(CGroup))) continue;
    auto* group = static_cast<CGroup*>(entry);
    if (group->RenameMember(from, to, flag)) listing.push_back(group);
  }
  try {
    DeleteRegTree(UserDatabaseSection(from).c_str());
    WriteMemberSection(*member);
    for (CGroup* group : listing) WriteMemberSection(*group);
  } catch (...) {
    // The table is right; the next whole save writes what is missing.
  }
  return member;
}

void CGroupMemberDatabase::EnsureBuiltInMembers() {
  struct Event {
    int code;
    UINT text;
  };
  std::vector<Event> added;
  {
    // Begun before the lock, as every write under it is.
    trovane::platform::RegistryTransaction transaction;
    CScopedLock lock(*this);
    auto add = [&](std::unique_ptr<CFilterComponent> member, Event event) {
      if (AddMember(std::move(member))) added.push_back(event);
    };
    if (FindBuiltInMember(CUser::kAdministrator, RUNTIME_CLASS(CUser)) == nullptr) {
      auto admin = std::make_unique<CUser>(CUser::kAdministrator, "", "",
                                           "Built in account for administering this server");
      admin->UserMustChangePassword = TRUE;
      add(std::move(admin), Event{system_event::kBuiltInUserAdded, 32234});
    }
    if (FindBuiltInMember(CUser::kGuest, RUNTIME_CLASS(CUser)) == nullptr) {
      add(std::make_unique<CUser>(CUser::kGuest, "", "",
                                  "Built in account for guest access to this server"),
          Event{system_event::kBuiltInUserAdded, 32235});
    }
    if (FindBuiltInMember(kAdministrators, RUNTIME_CLASS(CGroup)) == nullptr) {
      auto group = std::make_unique<CGroup>(kAdministrators, "Members can administer this server");
      if (CFilterComponent* admin = FindMember(CUser::kAdministrator)) group->AddMember(*admin);
      add(std::move(group), Event{system_event::kBuiltInGroupAdded, 32236});
    }
    if (FindBuiltInMember(kUsers, RUNTIME_CLASS(CGroup)) == nullptr) {
      auto group = std::make_unique<CGroup>(kUsers, "Ordinary users");
      if (CFilterComponent* admin = FindMember(CUser::kAdministrator)) group->AddMember(*admin);
      if (CFilterComponent* guest = FindMember(CUser::kGuest)) group->AddMember(*guest);
      add(std::move(group), Event{system_event::kBuiltInGroupAdded, 32237});
    }
    transaction.Commit();
  }
  for (const Event& event : added) {
    PostSystemEventRes(kEventCategory, event.code, kEventSource, event.text, "SYSTEM");
  }
}

void CGroupMemberDatabase::DiscardMember(const std::string& name) {
  CScopedLock lock(*this);
  CObject* object = nullptr;
  if (!Lookup(name, object)) return;
  RemoveKey(name);
  DeleteElement(object);
}

void CGroupMemberDatabase::DeleteAll() {
  CScopedLock lock(*this);
  for (auto& entry : *this) DeleteElement(entry.second);
  RemoveAll();
}

void CGroupMemberDatabase::Serialize(CArchive& ar) {
  CScopedLock lock(*this);
  if (ar.IsStoring()) {
    CLockableMap::Serialize(ar);
    return;
  }

  struct Entry {
    std::string key;
    std::unique_ptr<CFilterComponent> object;
  };
  std::vector<Entry> entries;
  DWORD count = 0;
  ar >> count;
  // Each entry takes at least the length bytes of its key and class name.
  ar.EnsureRemaining(2ULL * count);
  std::set<std::string> folded_keys;
  for (DWORD i = 0; i < count; ++i) {
    std::string key;
    std::string class_name;
    ar >> key >> class_name;
    const CRuntimeClass* cls = MemberClassNamed(class_name);
    if (cls == nullptr) ar.Fail(CArchiveException::badClass);
    CFilterComponent* existing = FindMember(key);
    if (existing != nullptr && existing->GetRuntimeClass() != cls) {
      ar.Fail(CArchiveException::badClass);
    }
    const BuiltIn* built_in = FindBuiltIn(key);
    if (built_in != nullptr && built_in->cls != cls) ar.Fail(CArchiveException::badClass);
    if (!IsValidMemberName(key, nullptr) || !folded_keys.insert(Folded(key)).second) {
      ar.Fail(CArchiveException::genericException);
    }
    auto object = std::unique_ptr<CFilterComponent>(
        static_cast<CFilterComponent*>(cls->CreateObject().release()));
    {
      CArchive::NestedLoad nested(ar);
      object->Serialize(ar);
    }
    // The table is keyed by the name; an entry under another key would be
    // found under one name and saved under the other.
    if (object->Name != key) ar.Fail(CArchiveException::genericException);
    entries.push_back(Entry{key, std::move(object)});
  }
  // Built-in members the image lacks stay, so their names stay taken.
  for (const auto& entry : *this) {
    if (FindBuiltIn(entry.first) == nullptr) continue;
    const std::string folded = Folded(entry.first);
    bool named = false;
    for (const Entry& e : entries) named = named || e.key == entry.first;
    if (!named && folded_keys.count(folded) != 0) ar.Fail(CArchiveException::genericException);
  }

  std::set<std::string> loaded;
  for (Entry& e : entries) {
    loaded.insert(e.key);
    if (CFilterComponent* existing = FindMember(e.key)) {
      AssignMember(*existing, *e.object);
    } else {
      SetAt(e.key, e.object.release());
    }
  }
  std::vector<std::string> gone;
  for (const auto& entry : *this) {
    if (loaded.count(entry.first) == 0 && FindBuiltIn(entry.first) == nullptr) {
      gone.push_back(entry.first);
    }
  }
  for (const std::string& key : gone) {
    CObject* object = nullptr;
    Lookup(key, object);
    RemoveKey(key);
    DeleteElement(object);
  }
}

BOOL CGroupMemberDatabase::SaveToRegistry(const std::string& section) {
  trovane::platform::RegistryTransaction transaction;
  CScopedLock lock(*this);
  try {
    for (const std::string& name : SubKeyNames(section)) {
      if (FindMember(name) == nullptr) DeleteRegTree(SubSection(section, name).c_str());
    }
    for (auto& [key, object] : *this) {
      static_cast<CFilterComponent*>(object)->SaveToRegistry(SubSection(section, key));
    }
  } catch (...) {
    return FALSE;  // nothing of a save cut short is kept
  }
  return transaction.Commit() == ERROR_SUCCESS ? TRUE : FALSE;
}

void CGroupMemberDatabase::SaveAccounting(const std::string& section) {
  trovane::platform::RegistryTransaction transaction;
  CScopedLock lock(*this);
  try {
    for (auto& [key, object] : *this) {
      if (object->IsKindOf(RUNTIME_CLASS(CUser))) {
        static_cast<CUser*>(object)->SaveAccounting(SubSection(section, key));
      }
    }
  } catch (...) {
    // The users written so far keep their values.
  }
  transaction.Commit();
}

void CGroupMemberDatabase::LoadFromRegistry(const std::string& section) {
  CScopedLock lock(*this);
  for (const std::string& sub_key : SubKeyNames(section)) {
    try {
      const std::string path = SubSection(section, sub_key);
      const std::string type = GetRegString(path.c_str(), "Type", "");
      std::unique_ptr<CFilterComponent> object;
      if (type == "User") {
        object = std::make_unique<CUser>();
      } else if (type == "Group") {
        object = std::make_unique<CGroup>();
      } else {
        continue;
      }
      object->LoadFromRegistry(path);
      const std::string name = object->Name;
      CFilterComponent* existing = FindMember(name);
      if (existing != nullptr && existing->GetRuntimeClass() == object->GetRuntimeClass()) {
        AssignMember(*existing, *object);
        continue;
      }
      if (!CheckNewEntry(name, object->GetRuntimeClass(), nullptr)) continue;
      if (existing != nullptr) {
        RemoveKey(name);
        DeleteElement(existing);
      }
      SetAt(name, object.release());
    } catch (...) {
      // One unreadable member does not keep the others out.
    }
  }
}
