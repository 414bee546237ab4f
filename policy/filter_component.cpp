#include "policy/filter_component.h"

#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"

IMPLEMENT_SERIAL(CFilterComponent, CLockableObject, 1)

void CFilterComponent::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << Name << Description;
  } else {
    ar >> Name >> Description;
  }
}

BOOL CFilterComponent::IsMember(const std::string& /*name*/) { return FALSE; }

std::string CFilterComponent::GetDisplayText() { return Description; }

void CFilterComponent::SaveToRegistry(const std::string& section) {
  WriteRegString(section.c_str(), "Name", Name.c_str());
  WriteRegString(section.c_str(), "Description", Description.c_str());
}

void CFilterComponent::LoadFromRegistry(const std::string& section) {
  Name = GetRegString(section.c_str(), "Name", "");
  Description = GetRegString(section.c_str(), "Description", "");
}
