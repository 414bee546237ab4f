// CTimeFilter: when a recipient admits its users: a list of time slices
// that admit (inclusions) and a list that forbid (exclusions), and when the
// admitted time that includes now ends.
#pragma once

#include <memory>
#include <string>

#include "foundation/lockable_containers.h"
#include "policy/filter_component.h"
#include "policy/time_slice.h"

// Read by session threads during access decisions and replaced by
// administration threads. Each list's mutex guards its walks; only
// LoadFromRegistry holds both, the inclusions' first.
class CTimeFilter : public CFilterComponent {
  DECLARE_SERIAL(CTimeFilter)

 public:
  CTimeFilter() = default;
  // Deletes every slice.
  ~CTimeFilter() override;

  // TRUE when `time` lies in some inclusion and in no exclusion (an
  // exception in the inclusion walk refuses, one in the exclusion walk
  // admits).
  virtual BOOL IsAllowed(const COleDateTime& time);

  // When the admitted time that includes now ends: the end of the
  // inclusion that contains now, chained to the next inclusion that
  // contains that end (in list order, at most 100 steps, and no further
  // than 10000 days from now), cut at the earliest next start of an
  // exclusion.
  void GetAccessEndTime(COleDateTime& out);

  // Append the slice unless that very object is listed already; the filter
  // owns it either way.
  void AddInclusion(std::unique_ptr<CTimeSlice> slice);
  void AddExclusion(std::unique_ptr<CTimeSlice> slice);

  // Name, Description, then each list's image (count, then each slice as a
  // dynamic object of class CTimeSlice).
  void Serialize(CArchive& ar) override;
  // Rewrites the section in one registry transaction: "Name",
  // "Description", inclusion i in "<section>\Inclusion<i>", exclusion j in
  // "<section>\Exclusion<j>".
  void SaveToRegistry(const std::string& section) override;
  // Replaces both lists with the section's slices, in the order of their
  // numbers.
  void LoadFromRegistry(const std::string& section) override;

  CLockableList Inclusions{RUNTIME_CLASS(CTimeSlice)};
  CLockableList Exclusions{RUNTIME_CLASS(CTimeSlice)};
};

// Deletes every element of `list` and empties it; the caller holds its lock.
void DeleteListElements(CLockableList& list);

// Appends `object` to `list` under its lock unless that very object is in
// it already.
void AddUnlisted(CLockableList& list, std::unique_ptr<CObject> object);
