#include "proxies/mapping/mappings.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/text.h"
#include "policy/registry_lists.h"

IMPLEMENT_SERIAL(CMappings, CLockableList, 1)

namespace {

constexpr const char kPrefix[] = "Mapping";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;

// The number of "Mapping<n>", or none for a name with anything else after
// the prefix.
std::optional<unsigned long> MappingNumber(const std::string& name) {
  const std::string digits = name.substr(kPrefixLength);
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoul(digits);
}

}  // namespace

CMappings::~CMappings() { DeleteAll(); }

void CMappings::DeleteAll() {
  for (CObject* object : *this) DeleteElement(object);
  RemoveAll();
}

void CMappings::AddMapping(std::unique_ptr<CMapping> mapping) { AddTail(mapping.release()); }

BOOL CMappings::FindTarget(CSession& session, CHostPort& out) {
  // The default is read under the lock too: a load writes it under it.
  CScopedLock lock(*this);
  try {
    for (CObject* object : *this) {
      auto* mapping = dynamic_cast<CMapping*>(object);
      if (mapping == nullptr || !mapping->Matches(session)) continue;
      out.CopyFrom(mapping->Target);
      return TRUE;
    }
  } catch (...) {
    return FALSE;
  }
  if (!AllowDefault) return FALSE;
  out.CopyFrom(DefaultTarget);
  return TRUE;
}

void CMappings::Serialize(CArchive& ar) {
  CScopedLock lock(*this);
  if (ar.IsStoring()) {
    ar << static_cast<UINT>(AllowDefault);
    DefaultTarget.Serialize(ar);
  } else {
    UINT allow = 0;
    ar >> allow;
    AllowDefault = allow != 0;
    DeleteAll();
    DefaultTarget.Serialize(ar);
  }
  CLockableList::Serialize(ar);
}

void CMappings::SaveToRegistry(const std::string& section) {
  CScopedLock lock(*this);
  DeleteRegTree(section.c_str());
  WriteRegInt(section.c_str(), "AllowDefault", AllowDefault);
  DefaultTarget.SaveToRegistry(section);
  unsigned number = 0;
  for (CObject* object : *this) {
    auto* mapping = dynamic_cast<CMapping*>(object);
    if (mapping == nullptr) continue;
    mapping->SaveToRegistry(SubSection(section, cstr::Format("%s%u", kPrefix, number++)));
  }
}

void CMappings::LoadFromRegistry(const std::string& section) {
  CScopedLock lock(*this);
  AllowDefault = GetRegInt(section.c_str(), "AllowDefault", 1) != 0;
  DefaultTarget.LoadFromRegistry(section);
  struct Entry {
    std::string name;
    std::optional<unsigned long> number;
  };
  std::vector<Entry> entries;
  for (const std::string& name : SubKeyNames(section)) {
    if (name.compare(0, kPrefixLength, kPrefix) != 0) continue;  // exact case
    entries.push_back(Entry{name, MappingNumber(name)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.number.has_value() != b.number.has_value()) return a.number.has_value();
    return a.number.has_value() && *a.number < *b.number;
  });
  DeleteAll();
  for (const Entry& entry : entries) {
    auto mapping = std::make_unique<CMapping>();
    mapping->LoadFromRegistry(SubSection(section, entry.name));
    AddMapping(std::move(mapping));
  }
}

std::shared_ptr<CMappings> CSharedMappings::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return list_;
}

void CSharedMappings::Replace(std::shared_ptr<CMappings> mappings) {
  std::shared_ptr<CMappings> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::exchange(list_, std::move(mappings));
  }
  // `old` is freed here, outside the mutex, unless a session still holds it.
}

void CSharedMappings::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    Current()->Serialize(ar);
    return;
  }
  auto incoming = std::make_shared<CMappings>();
  incoming->Serialize(ar);
  Replace(std::move(incoming));
}

void CSharedMappings::SaveToRegistry(const std::string& section) {
  Current()->SaveToRegistry(section);
}

void CSharedMappings::LoadFromRegistry(const std::string& section) {
  auto loaded = std::make_shared<CMappings>();
  loaded->LoadFromRegistry(section);
  Replace(std::move(loaded));
}

std::string MappingsSection(const std::string& service_section) {
  return SubSection(service_section, "Mappings");
}
