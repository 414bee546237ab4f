#include "policy/request_filter.h"

#include <algorithm>

#include "foundation/registry_helpers.h"
#include "platform/os/registry.h"
#include "platform/classlib/text.h"
#include "policy/policy_session.h"
#include "policy/registry_lists.h"
#include "policy/time_filter.h"

IMPLEMENT_SERIAL(CRequestFilter, CFilterComponent, 1)
IMPLEMENT_SERIAL(CRequestFilterCollection, CLockableList, 1)

namespace {

// A session answers "255.255.255.255" for variable 34 while it knows no
// server address; a criterion on it cannot be judged yet.
bool ServerAddressUnknown(CPolicySession& session) {
  CTKDataObject v;
  session.GetVariable(request_variable::kServerAddress, v);
  return v.DataType == CTKDataObject::kString && v.EqualsString("255.255.255.255");
}

}  // namespace

CRequestFilter::~CRequestFilter() { DeleteListElements(Criteria); }

BOOL CRequestFilter::Matches(CPolicySession& session, BOOL all) {
  CScopedLock lock(Criteria);
  BOOL result = all;
  try {
    const bool skip = ServerAddressUnknown(session);
    for (CObject* object : Criteria) {
      auto* criterion = static_cast<CRequestCriterion*>(object);
      if (skip && criterion->DataIndex == request_variable::kServerAddress) continue;
      const BOOL matches = criterion->Matches(session);
      if (all && !matches) {
        result = FALSE;
        break;
      }
      if (!all && matches) {
        result = TRUE;
        break;
      }
    }
  } catch (...) {
    // The walk ends with the result so far.
  }
  return result;
}

int CRequestFilter::GetRequiredLevel(CPolicySession& session) {
  CScopedLock lock(Criteria);
  int level = access_level::kAnyone;
  try {
    const bool skip = ServerAddressUnknown(session);
    for (CObject* object : Criteria) {
      auto* criterion = static_cast<CRequestCriterion*>(object);
      if (skip && criterion->DataIndex == request_variable::kServerAddress) continue;
      level = std::max(level, criterion->GetRequiredLevel(session));
      if (level >= access_level::kRefused) break;
    }
  } catch (...) {
    // The walk ends with the level so far.
  }
  return level;
}

BOOL CRequestFilter::MatchesEntry(CCacheEntryVariables& entry) {
  CScopedLock lock(Criteria);
  try {
    for (CObject* object : Criteria) {
      if (!object->IsKindOf(RUNTIME_CLASS(CCachePurgeCriterion))) return FALSE;
      if (!static_cast<CCachePurgeCriterion*>(object)->MatchesEntry(entry)) return FALSE;
    }
  } catch (...) {
    return FALSE;
  }
  return TRUE;
}

void CRequestFilter::AddCriterion(std::unique_ptr<CRequestCriterion> criterion) {
  AddUnlisted(Criteria, std::move(criterion));
}

void CRequestFilter::Serialize(CArchive& ar) {
  CFilterComponent::Serialize(ar);
  Criteria.Serialize(ar);
}

void CRequestFilter::SaveToRegistry(const std::string& section) {
  trovane::platform::RegistryTransaction transaction;
  DeleteRegTree(section.c_str());
  CFilterComponent::SaveToRegistry(section);
  {
    CScopedLock lock(Criteria);
    unsigned i = 0;
    for (CObject* object : Criteria) {
      static_cast<CRequestCriterion*>(object)->SaveToRegistry(
          cstr::Format("%s\\Criterion%u", section.c_str(), i++));
    }
  }
  transaction.Commit();
}

void CRequestFilter::LoadFromRegistry(const std::string& section) {
  CFilterComponent::LoadFromRegistry(section);
  CScopedLock lock(Criteria);
  DeleteListElements(Criteria);
  for (const NumberedKey& key : NumberedSubKeys(section, "Criterion")) {
    const std::string path = SubSection(section, key.name);
    const std::string type = GetRegString(path.c_str(), "Type", "");
    std::unique_ptr<CRequestCriterion> criterion;
    if (type == "CRequestCriterion") {
      criterion = std::make_unique<CRequestCriterion>();
    } else if (type == "CCachePurgeCriterion") {
      criterion = std::make_unique<CCachePurgeCriterion>();
    } else {
      continue;
    }
    criterion->LoadFromRegistry(path);
    Criteria.CObList::AddTail(criterion.release());
  }
}

CRequestFilterCollection::~CRequestFilterCollection() { DeleteListElements(*this); }

void CRequestFilterCollection::SaveToRegistry(const std::string& section) {
  trovane::platform::RegistryTransaction transaction;
  {
    CScopedLock lock(*this);
    DeleteRegTree(section.c_str());
    unsigned i = 0;
    for (CObject* object : *this) {
      static_cast<CRequestFilter*>(object)->SaveToRegistry(
          cstr::Format("%s\\Filter%u", section.c_str(), i++));
    }
  }
  transaction.Commit();
}

void CRequestFilterCollection::LoadFromRegistry(const std::string& section) {
  CScopedLock lock(*this);
  DeleteListElements(*this);
  for (const NumberedKey& key : NumberedSubKeys(section, "Filter")) {
    auto filter = std::make_unique<CRequestFilter>();
    filter->LoadFromRegistry(SubSection(section, key.name));
    CObList::AddTail(filter.release());
  }
}

int CRequestFilterCollection::GetRequiredLevel(CPolicySession& session) {
  CScopedLock lock(*this);
  int level = access_level::kRefused;
  try {
    for (CObject* object : *this) {
      level = std::min(level, static_cast<CRequestFilter*>(object)->GetRequiredLevel(session));
      if (level <= access_level::kAnyone) break;
    }
  } catch (...) {
    // The walk ends with the level so far.
  }
  return level;
}

BOOL CRequestFilterCollection::MatchesEntry(CCacheEntryVariables& entry) {
  CScopedLock lock(*this);
  try {
    for (CObject* object : *this) {
      if (static_cast<CRequestFilter*>(object)->MatchesEntry(entry)) return TRUE;
    }
  } catch (...) {
  }
  return FALSE;
}

BOOL CRequestFilterCollection::Matches(CPolicySession& session) {
  CScopedLock lock(*this);
  try {
    for (CObject* object : *this) {
      if (static_cast<CRequestFilter*>(object)->Matches(session, TRUE)) return TRUE;
    }
  } catch (...) {
  }
  return FALSE;
}
