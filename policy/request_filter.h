// CRequestFilter: a list of request criteria that must all hold (or of
// which one must hold), and CRequestFilterCollection: a list of filters of
// which one must hold. They serve the recipients of rights (ban and request
// filters), the HTTP cache's storage and purge rules, and the choice of the
// consoles that receive system events.
#pragma once

#include <memory>
#include <string>

#include "foundation/lockable_containers.h"
#include "policy/filter_component.h"
#include "policy/request_criterion.h"

// Evaluated on session threads, the engine's and log writer's threads and
// cache purge workers, and replaced by administration threads. Each list's
// mutex guards its walks.
class CRequestFilter : public CFilterComponent {
  DECLARE_SERIAL(CRequestFilter)

 public:
  CRequestFilter() = default;
  // Deletes every criterion.
  ~CRequestFilter() override;

  // `all` TRUE: every criterion holds (an empty filter holds); FALSE: one
  // does (an empty filter does not). While the session knows no server
  // address (variable 34 answers "255.255.255.255") criteria on variable
  // 34 are left out.
  virtual BOOL Matches(CPolicySession& session, BOOL all);
  // The highest level the criteria ask for (same rule for variable 34); 0
  // for an empty filter.
  virtual int GetRequiredLevel(CPolicySession& session);
  // Whether every criterion matches the cached object (an empty filter
  // does). A plain request criterion, which has no cache-entry form, does
  // not match, so a purge rule holding one removes nothing.
  virtual BOOL MatchesEntry(CCacheEntryVariables& entry);

  // Appends the criterion unless that very object is listed already; the
  // filter owns it either way.
  void AddCriterion(std::unique_ptr<CRequestCriterion> criterion);

  // Name, Description, then the list's image (count, then each criterion
  // as a dynamic object of either criterion class).
  void Serialize(CArchive& ar) override;
  // Rewrites the section in one registry transaction: "Name",
  // "Description", criterion i in "<section>\Criterion<i>".
  void SaveToRegistry(const std::string& section) override;
  // Replaces the list with the section's criteria in the order of their
  // numbers; a sub-key whose "Type" is neither criterion class is skipped.
  void LoadFromRegistry(const std::string& section) override;

  CLockableList Criteria{RUNTIME_CLASS(CRequestCriterion)};
};

class CRequestFilterCollection : public CLockableList {
  DECLARE_SERIAL(CRequestFilterCollection)

 public:
  CRequestFilterCollection() : CLockableList(RUNTIME_CLASS(CRequestFilter)) {}
  // Deletes every filter.
  ~CRequestFilterCollection() override;

  // Serialize is the lockable list's: the count, then each filter as a
  // dynamic object.

  // Rewrites the section in one registry transaction: filter i in
  // "<section>\Filter<i>".
  virtual void SaveToRegistry(const std::string& section);
  // Replaces the list with the section's filters in the order of their
  // numbers.
  virtual void LoadFromRegistry(const std::string& section);
  // The lowest level its filters ask for; 3 for an empty collection.
  virtual int GetRequiredLevel(CPolicySession& session);
  // Whether some filter's cache-entry match holds.
  virtual BOOL MatchesEntry(CCacheEntryVariables& entry);
  // Whether some filter holds with `all` TRUE; FALSE for an empty one.
  virtual BOOL Matches(CPolicySession& session);
};
