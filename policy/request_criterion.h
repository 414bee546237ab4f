// CRequestCriterion: one condition on a request variable of a session (who
// the user is, where the client is, what it asks for), compared with a
// typed value; and CCachePurgeCriterion, the same over the columns of a
// cached object. A criterion on the authentication level can also answer
// the level a session must reach, so that a policy can ask for a login
// instead of refusing.
#pragma once

#include <string>

#include "foundation/tk_data_object.h"
#include "policy/filter_component.h"

class CPolicySession;
class CCacheEntryVariables;

// A criterion is a plain value owned by its filter, whose list lock guards
// it; evaluating one on variable 32 takes the user database lock and then a
// group's mutex.
class CRequestCriterion : public CFilterComponent {
  DECLARE_SERIAL(CRequestCriterion)

 public:
  // Comparison operators (display texts 32096 + operator).
  static constexpr int kEquals = 0;
  static constexpr int kGreaterThan = 1;
  static constexpr int kLessThan = 2;
  static constexpr int kContains = 3;
  static constexpr int kBeginsWith = 4;
  static constexpr int kEndsWith = 5;
  static constexpr int kIsEmpty = 6;
  static constexpr int kIsTrue = 7;
  static constexpr int kIsFalse = 8;

  // Value types beyond CTKDataObject's own: yes-or-no variables, and the
  // variables the criterion evaluates itself (32, 33).
  static constexpr int kYesNoValue = 4;
  static constexpr int kSelfEvaluatedValue = 5;

  CRequestCriterion() = default;

  // Whether the session's variable holds; FALSE when the comparison does
  // not apply to Value's type (Not does not invert that).
  virtual BOOL Matches(CPolicySession& session);

  // The level (0 to 3, 3 refused) the session must reach for the criterion
  // to admit it: 0 when it matches, else 3, except on the authentication
  // level (variable 5), where equals N asks for N, greater than N for N + 1
  // and less than N for a level the session has already (0 while it is
  // below N; 3 otherwise, since a login only raises a level); with Not:
  // equals 0 asks for 1, any other equals for 0, not greater than N
  // refuses a session above N and asks 0 of the others, and not less than
  // N asks for N. A level criterion whose value is not a number, or whose
  // comparison does not apply to it, refuses.
  virtual int GetRequiredLevel(CPolicySession& session);

  // Name, Description, Comparison, DataIndex (4 bytes each), VariableName,
  // Not (4 bytes), then Value's image.
  void Serialize(CArchive& ar) override;
  // "Type" (the class name) first, then "Name", "Description",
  // "Comparison", "DataIndex", "VariableName", "Not", and Value's values;
  // loading gives 0, 0, "", 0 for missing ones.
  void SaveToRegistry(const std::string& section) override;
  void LoadFromRegistry(const std::string& section) override;

  // A readable text such as "Server name contains \"games\"" (kept in
  // Description as well).
  std::string GetDisplayText() override;

  // Whether `comparison` applies to a value of type `type`.
  static BOOL Applies(int type, int comparison);
  // Compares `v` with Value by `Comparison` (operators 0 to 8), without Not.
  BOOL Compare(const CTKDataObject& v) const;

  int Comparison = kEquals;
  int DataIndex = 0;
  std::string VariableName;  // header name (18), group (32), dial-up profile (33)
  CTKDataObject Value;
  BOOL Not = FALSE;

 protected:
  // The display text's formats shared with the cache-purge criterion.
  std::string FormatValueText(const std::string& prefix, const std::string& variable,
                              int kind) const;
};

// Kinds of variables for their display texts.
namespace variable_kind {
inline constexpr int kText = 0;
inline constexpr int kDWORD = 1;
inline constexpr int kInt = 2;
inline constexpr int kDouble = 3;
inline constexpr int kYesNo = 4;
inline constexpr int kHeader = 5;
}  // namespace variable_kind

class CCachePurgeCriterion : public CRequestCriterion {
  DECLARE_SERIAL(CCachePurgeCriterion)

 public:
  CCachePurgeCriterion() = default;

  // Whether the cached object's variable DataIndex holds (operators 0 to 6;
  // 7 and 8 give FALSE before Not).
  virtual BOOL MatchesEntry(CCacheEntryVariables& entry);

  std::string GetDisplayText() override;
};
