#include "policy/time_filter.h"

#include "foundation/local_time.h"
#include "foundation/registry_helpers.h"
#include "platform/os/registry.h"
#include "platform/classlib/text.h"
#include "policy/registry_lists.h"

IMPLEMENT_SERIAL(CTimeFilter, CFilterComponent, 1)

namespace {

constexpr int kMaxChainSteps = 100;
// An admission that lasts this long does not end within reach. A slice of
// every day answers an end this far out from wherever it is asked, so the
// chain stops here instead of walking on past the calendar's last day.
constexpr LONG kHorizonDays = 10000;

void SaveSlices(CLockableList& list, const std::string& section, const char* prefix) {
  CScopedLock lock(list);
  unsigned i = 0;
  for (CObject* object : list) {
    static_cast<CTimeSlice*>(object)->SaveToRegistry(
        cstr::Format("%s\\%s%u", section.c_str(), prefix, i++));
  }
}

void LoadSlices(CLockableList& list, const std::string& section, const char* prefix) {
  for (const NumberedKey& key : NumberedSubKeys(section, prefix)) {
    auto slice = std::make_unique<CTimeSlice>();
    slice->LoadFromRegistry(SubSection(section, key.name));
    list.CObList::AddTail(slice.release());
  }
}

}  // namespace

void DeleteListElements(CLockableList& list) {
  for (CObject* object : list) DeleteElement(object);
  list.RemoveAll();
}

void AddUnlisted(CLockableList& list, std::unique_ptr<CObject> object) {
  if (!object) return;
  CScopedLock lock(list);
  if (list.Find(object.get()) != list.end()) {
    object.release();  // listed already, and so owned by the list
    return;
  }
  list.CObList::AddTail(object.release());
}

CTimeFilter::~CTimeFilter() {
  DeleteListElements(Inclusions);
  DeleteListElements(Exclusions);
}

BOOL CTimeFilter::IsAllowed(const COleDateTime& time) {
  {
    CScopedLock lock(Inclusions);
    bool included = false;
    try {
      for (CObject* object : Inclusions) {
        if (static_cast<CTimeSlice*>(object)->Contains(time)) {
          included = true;
          break;
        }
      }
    } catch (...) {
      included = false;
    }
    if (!included) return FALSE;
  }
  CScopedLock lock(Exclusions);
  try {
    for (CObject* object : Exclusions) {
      if (static_cast<CTimeSlice*>(object)->Contains(time)) return FALSE;
    }
  } catch (...) {
    // An exclusion that cannot be evaluated does not refuse.
  }
  return TRUE;
}

void CTimeFilter::GetAccessEndTime(COleDateTime& out) {
  const COleDateTime now = GetLocalNow();
  COleDateTime earliest;
  bool found = false;
  {
    CScopedLock lock(Exclusions);
    try {
      for (CObject* object : Exclusions) {
        COleDateTime start;
        if (!static_cast<CTimeSlice*>(object)->NextStart(start)) continue;
        if (!found || start < earliest) earliest = start;
        found = true;
      }
    } catch (...) {
    }
  }
  COleDateTime cur = now;
  const COleDateTime horizon = now + COleDateTimeSpan(kHorizonDays, 0, 0, 0);
  {
    CScopedLock lock(Inclusions);
    try {
      for (int step = 0; step < kMaxChainSteps; ++step) {
        bool extended = false;
        for (CObject* object : Inclusions) {
          COleDateTime end;
          if (static_cast<CTimeSlice*>(object)->EndOf(cur, end)) {
            if (end.GetStatus() == COleDateTime::valid && !(end > horizon)) {
              cur = end;
              extended = true;
            }
            break;
          }
        }
        if (!extended) break;
        if (found && !(earliest > cur)) break;
      }
    } catch (...) {
    }
  }
  out = found && !(earliest > cur) ? earliest : cur;
}

void CTimeFilter::AddInclusion(std::unique_ptr<CTimeSlice> slice) {
  AddUnlisted(Inclusions, std::move(slice));
}

void CTimeFilter::AddExclusion(std::unique_ptr<CTimeSlice> slice) {
  AddUnlisted(Exclusions, std::move(slice));
}

void CTimeFilter::Serialize(CArchive& ar) {
  CFilterComponent::Serialize(ar);
  Inclusions.Serialize(ar);
  Exclusions.Serialize(ar);
}

void CTimeFilter::SaveToRegistry(const std::string& section) {
  trovane::platform::RegistryTransaction transaction;
  DeleteRegTree(section.c_str());
  CFilterComponent::SaveToRegistry(section);
  SaveSlices(Inclusions, section, "Inclusion");
  SaveSlices(Exclusions, section, "Exclusion");
  transaction.Commit();
}

void CTimeFilter::LoadFromRegistry(const std::string& section) {
  CFilterComponent::LoadFromRegistry(section);
  CScopedLock inclusions(Inclusions);
  CScopedLock exclusions(Exclusions);
  DeleteListElements(Inclusions);
  DeleteListElements(Exclusions);
  LoadSlices(Inclusions, section, "Inclusion");
  LoadSlices(Exclusions, section, "Exclusion");
}
