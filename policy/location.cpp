#include "policy/location.h"

#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/os/registry.h"
#include "platform/classlib/text.h"
#include "policy/group_member_database.h"
#include "policy/policy_engine.h"
#include "policy/registry_lists.h"

IMPLEMENT_SERIAL(CLocation, CLockableObject, 1)
IMPLEMENT_SERIAL(CLocationArray, CLockableArray, 1)

void CLocation::Serialize(CArchive& ar) {
  Pattern.Serialize(ar);
  if (ar.IsStoring()) {
    ar << Username;
  } else {
    ar >> Username;
  }
}

void CLocation::SaveToRegistry(const std::string& section) {
  Pattern.SaveToRegistry(section);
  WriteRegString(section.c_str(), "Username", Username.c_str());
}

void CLocation::LoadFromRegistry(const std::string& section) {
  Pattern.LoadFromRegistry(section);
  Username = GetRegString(section.c_str(), "Username", "Guest");
}

CLocationArray::~CLocationArray() { RemoveAll(); }

INT_PTR CLocationArray::IndexOf(const CLocation* location) {
  CScopedLock lock(*this);
  for (INT_PTR i = 0; i < GetSize(); ++i) {
    if (GetAt(i) == location) return i;
  }
  return -1;
}

void CLocationArray::Remove(CLocation* location) {
  CScopedLock lock(*this);
  for (INT_PTR i = 0; i < GetSize(); ++i) {
    if (GetAt(i) == location) {
      RemoveAt(i);
      DeleteElement(location);
      return;
    }
  }
}

std::string CLocationArray::UserForAddress(DWORD address) {
  CScopedLock lock(*this);
  for (CObject* object : *this) {
    auto* location = static_cast<CLocation*>(object);
    if (location != nullptr && location->Matches(address)) return location->Username;
  }
  return "";
}

void CLocationArray::RemoveAll() {
  CScopedLock lock(*this);
  for (CObject* object : *this) DeleteElement(object);
  CObArray::RemoveAll();
}

void CLocationArray::Serialize(CArchive& ar) {
  CScopedLock lock(*this);
  if (ar.IsStoring()) {
    CObArray::Serialize(ar);
    return;
  }
  CObArray loaded(RUNTIME_CLASS(CLocation));
  try {
    loaded.Serialize(ar);
  } catch (...) {
    for (CObject* object : loaded) DeleteElement(object);
    throw;
  }
  RemoveAll();
  for (CObject* object : loaded) Add(object);
}

void CLocationArray::SaveToRegistry(const std::string& section) {
  trovane::platform::RegistryTransaction transaction;
  CScopedLock lock(*this);
  try {
    DeleteRegTree(section.c_str());
    for (INT_PTR i = 0; i < GetSize(); ++i) {
      auto* location = static_cast<CLocation*>(GetAt(i));
      if (location == nullptr) continue;
      location->SaveToRegistry(
          cstr::Format("%s\\Location%u", section.c_str(), static_cast<unsigned>(i)));
    }
  } catch (...) {
    return;  // nothing of a save cut short is kept
  }
  transaction.Commit();
}

void CLocationArray::LoadFromRegistry(const std::string& section) {
  CScopedLock lock(*this);
  RemoveAll();
  CGroupMemberDatabase* database = PolicyUserDatabase();
  for (const NumberedKey& key : NumberedSubKeys(section, "Location")) {
    auto location = std::make_unique<CLocation>();
    location->LoadFromRegistry(SubSection(section, key.name));
    if (!location->Pattern.IsValid()) continue;
    bool user_exists = false;
    if (database != nullptr) {
      CScopedLock database_lock(*database);
      user_exists = database->FindUser(location->Username, FALSE) != nullptr;
    }
    if (!user_exists) continue;
    const auto position = static_cast<INT_PTR>(key.number);
    if (position >= GetSize()) SetSize(position + 1);
    if (GetAt(position) != nullptr) continue;  // "Location01" after "Location1"
    SetAt(position, location.release());
  }
}
