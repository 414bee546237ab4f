#include "policy/request_criterion.h"

#include <algorithm>
#include <cmath>

#include "foundation/registry_helpers.h"
#include "foundation/resource_strings.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/text.h"
#include "policy/group_member_database.h"
#include "policy/policy_engine.h"
#include "policy/policy_session.h"

IMPLEMENT_SERIAL(CRequestCriterion, CFilterComponent, 1)
IMPLEMENT_SERIAL(CCachePurgeCriterion, CRequestCriterion, 1)

namespace {

constexpr UINT kNotText = 32448;  // "Not "
constexpr UINT kMemberOfText = 32462;
constexpr UINT kNotMemberOfText = 32463;
constexpr UINT kDialerOnLineText = 32464;
constexpr UINT kDialerNotOnLineText = 32465;

int ClampLevel(long long level) {
  return static_cast<int>(
      std::clamp<long long>(level, access_level::kAnyone, access_level::kRefused));
}

// The number a value holds, by its type.
long long IntegerOf(const CTKDataObject& value) {
  switch (value.DataType) {
    case CTKDataObject::kDWORD:
      return value.dwData;
    case CTKDataObject::kDouble:
      return std::isfinite(value.dData)
                 ? static_cast<long long>(std::clamp(std::trunc(value.dData), -1e9, 1e9))
                 : 0;
    default:
      return value.nData;
  }
}

bool IsNumber(const CTKDataObject& value) {
  return value.DataType == CTKDataObject::kInt || value.DataType == CTKDataObject::kDWORD ||
         value.DataType == CTKDataObject::kDouble;
}

// The template with its first "%s" replaced by `value`. Templates may come
// from a language file, so they are never used as a printf format.
std::string FillText(const std::string& tmpl, const std::string& value) {
  std::string text = tmpl;
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

int RequestVariableKind(int index) {
  using namespace variable_kind;
  if (index == 18) return kHeader;
  if (index == 1 || index == 3 || (index >= 6 && index <= 10) || (index >= 22 && index <= 24)) {
    return kDWORD;
  }
  if (index == 5 || index == 11 || index == 35) return kInt;
  if (index >= 29 && index <= 31) return kYesNo;
  return kText;
}

int CacheVariableKind(int index) {
  using namespace variable_kind;
  if (index == 2 || index == 4 || index == 7 || index == 8) return kDWORD;
  if (index == 5 || index == 6) return kDouble;
  return kText;
}

}  // namespace

BOOL CRequestCriterion::Applies(int type, int comparison) {
  switch (type) {
    case CTKDataObject::kNone:
    case CTKDataObject::kInt:
    case CTKDataObject::kDWORD:
    case CTKDataObject::kDouble:
      return comparison == kEquals || comparison == kGreaterThan || comparison == kLessThan;
    case CTKDataObject::kString:
      return comparison == kEquals || (comparison >= kContains && comparison <= kIsEmpty);
    case kYesNoValue:
      return comparison == kIsTrue || comparison == kIsFalse;
    default:
      return type >= kSelfEvaluatedValue ? TRUE : FALSE;
  }
}

BOOL CRequestCriterion::Compare(const CTKDataObject& v) const {
  const std::string& text = v.strData;
  const std::string& wanted = Value.strData;
  const int n = static_cast<int>(wanted.size());
  switch (Comparison) {
    case kEquals:
      return Value.IsEqual(v);
    case kGreaterThan:
      return v.IsGreaterThan(Value);
    case kLessThan:
      return v.IsLessThan(Value);
    case kContains: {
      std::string haystack = text;
      std::string needle = wanted;
      cstr::MakeLower(haystack);
      cstr::MakeLower(needle);
      return haystack.find(needle) != std::string::npos ? TRUE : FALSE;
    }
    case kBeginsWith:
      return cstr::EqualsNoCase(cstr::Left(text, n), wanted) ? TRUE : FALSE;
    case kEndsWith:
      return text.size() >= wanted.size() && cstr::EqualsNoCase(cstr::Right(text, n), wanted)
                 ? TRUE
                 : FALSE;
    case kIsEmpty:
      return text.empty() ? TRUE : FALSE;
    case kIsTrue:
      return v.nData != 0 ? TRUE : FALSE;
    case kIsFalse:
      return v.nData == 0 ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

BOOL CRequestCriterion::Matches(CPolicySession& session) {
  if (!Applies(Value.DataType, Comparison)) return FALSE;
  BOOL result = FALSE;
  if (DataIndex == request_variable::kMemberOf) {
    if (CGroupMemberDatabase* database = PolicyUserDatabase()) {
      CScopedLock lock(*database);
      CFilterComponent* group = database->FindUser(VariableName, TRUE);
      result = group != nullptr && group->IsMember(session.GetUserName());
    }
  } else if (DataIndex == request_variable::kDialerOnLine) {
    CPolicyEngine* engine = GetPolicyEngine();
    result = engine != nullptr && engine->IsProfileOnLine(VariableName);
  } else {
    CTKDataObject v;
    if (DataIndex == request_variable::kHeaderField) {
      session.GetHeaderVariable(VariableName, v);
    } else {
      session.GetVariable(DataIndex, v);
    }
    result = Compare(v);
  }
  return Not ? !result : result;
}

int CRequestCriterion::GetRequiredLevel(CPolicySession& session) {
  if (DataIndex != request_variable::kAuthLevel) {
    return Matches(session) ? access_level::kAnyone : access_level::kRefused;
  }
  // A level is a number: a criterion on the level with any other value
  // admits nobody.
  if (!Applies(Value.DataType, Comparison) || !IsNumber(Value)) return access_level::kRefused;
  const long long n = IntegerOf(Value);
  CTKDataObject current;
  session.GetVariable(request_variable::kAuthLevel, current);
  const long long level = IntegerOf(current);
  switch (Comparison) {
    case kEquals:
      if (Not) return n == 0 ? access_level::kKnown : access_level::kAnyone;
      return ClampLevel(n);
    case kGreaterThan:
      if (Not) return level > n ? access_level::kRefused : access_level::kAnyone;
      return ClampLevel(n + 1);
    case kLessThan:
      // "Below N" can only be met by the level the session has now: logging
      // in raises a level, never lowers it. Negated, "at least N" asks for N.
      if (Not) return ClampLevel(n);
      return level < n ? access_level::kAnyone : access_level::kRefused;
    default:
      return access_level::kRefused;
  }
}

void CRequestCriterion::Serialize(CArchive& ar) {
  CFilterComponent::Serialize(ar);
  if (ar.IsStoring()) {
    ar << Comparison << DataIndex << VariableName << Not;
  } else {
    ar >> Comparison >> DataIndex >> VariableName >> Not;
  }
  Value.Serialize(ar);
}

void CRequestCriterion::SaveToRegistry(const std::string& section) {
  const char* s = section.c_str();
  WriteRegString(s, "Type", GetRuntimeClass()->m_lpszClassName);
  CFilterComponent::SaveToRegistry(section);
  WriteRegInt(s, "Comparison", Comparison);
  WriteRegInt(s, "DataIndex", DataIndex);
  WriteRegString(s, "VariableName", VariableName.c_str());
  WriteRegInt(s, "Not", Not);
  Value.SaveToRegistry(s);
}

void CRequestCriterion::LoadFromRegistry(const std::string& section) {
  const char* s = section.c_str();
  CFilterComponent::LoadFromRegistry(section);
  Comparison = GetRegInt(s, "Comparison", 0);
  DataIndex = GetRegInt(s, "DataIndex", 0);
  VariableName = GetRegString(s, "VariableName", "");
  Not = GetRegInt(s, "Not", 0);
  Value.LoadFromRegistry(s);
}

std::string CRequestCriterion::FormatValueText(const std::string& prefix,
                                               const std::string& variable, int kind) const {
  const char* op = GetOperatorName(Comparison);
  switch (kind) {
    case variable_kind::kInt:
      return cstr::Format("%s%s %s %i", prefix.c_str(), variable.c_str(), op, Value.nData);
    case variable_kind::kDWORD:
      return cstr::Format("%s%s %s %u", prefix.c_str(), variable.c_str(), op, Value.dwData);
    case variable_kind::kDouble:
      return cstr::Format("%s%s %s %g", prefix.c_str(), variable.c_str(), op, Value.dData);
    case variable_kind::kHeader:
      return cstr::Format("%s%s %s %s \"%s\"", prefix.c_str(), variable.c_str(),
                          VariableName.c_str(), op, Value.strData.c_str());
    case variable_kind::kYesNo:
      return cstr::Format("%s%s %s", prefix.c_str(), variable.c_str(), op);
    default:
      return cstr::Format("%s%s %s \"%s\"", prefix.c_str(), variable.c_str(), op,
                          Value.strData.c_str());
  }
}

std::string CRequestCriterion::GetDisplayText() {
  if (DataIndex == request_variable::kMemberOf) {
    Description = FillText(LoadStringText(Not ? kNotMemberOfText : kMemberOfText), VariableName);
  } else if (DataIndex == request_variable::kDialerOnLine) {
    Description =
        FillText(LoadStringText(Not ? kDialerNotOnLineText : kDialerOnLineText), VariableName);
  } else {
    Description = FormatValueText(Not ? LoadStringText(kNotText) : "", GetVariableName(DataIndex),
                                  RequestVariableKind(DataIndex));
  }
  return Description;
}

BOOL CCachePurgeCriterion::MatchesEntry(CCacheEntryVariables& entry) {
  if (!Applies(Value.DataType, Comparison)) return FALSE;
  CTKDataObject v;
  entry.GetVariable(DataIndex, v);
  const BOOL result = Comparison <= kIsEmpty ? Compare(v) : FALSE;
  return Not ? !result : result;
}

std::string CCachePurgeCriterion::GetDisplayText() {
  Description = FormatValueText(Not ? LoadStringText(kNotText) + " " : "",
                                GetCacheVariableName(DataIndex), CacheVariableKind(DataIndex));
  return Description;
}
