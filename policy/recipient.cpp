#include "policy/recipient.h"

#include <algorithm>

#include "foundation/local_time.h"
#include "foundation/registry_helpers.h"
#include "foundation/setting_fields.h"
#include "platform/classlib/archive.h"
#include "platform/os/registry.h"
#include "policy/group_member_database.h"
#include "policy/ip_filter.h"
#include "policy/policy_engine.h"
#include "policy/policy_session.h"
#include "policy/registry_lists.h"
#include "policy/user.h"

IMPLEMENT_SERIAL(CRecipient, CObject, 1)

namespace {

int ClampLevel(int level) {
  return std::clamp(level, access_level::kAnyone, access_level::kRefused);
}

void WritePatterns(CArchive& ar, const std::vector<std::string>& patterns) {
  ar.WriteCount(static_cast<DWORD>(patterns.size()));
  for (const std::string& p : patterns) ar << p;
}

void ReadPatterns(CArchive& ar, std::vector<std::string>& patterns) {
  patterns.clear();
  const DWORD count = ar.ReadCount();
  for (DWORD i = 0; i < count; ++i) {
    std::string p;
    ar >> p;
    if (!CIPFilter::CheckPattern(p, nullptr)) ar.Fail(CArchiveException::genericException);
    patterns.push_back(std::move(p));
  }
}

void SavePatterns(const std::string& section, const std::vector<std::string>& patterns) {
  DeleteRegTree(section.c_str());
  for (const std::string& p : patterns) WriteRegInt(section.c_str(), p.c_str(), 0);
}

// The recipient's own values, in the order they are stored; the location
// lists and the filters follow in sub-keys.
const SettingField<CRecipient> kRecipientFields[] = {
    {"UserName", &CRecipient::UserName, ""},
    {"Description", &CRecipient::Description, ""},
    {"SpecifyUser", &CRecipient::SpecifyUser, 0},
    {"SpecifyLocation", &CRecipient::SpecifyLocation, 0},
    {"SpecifyTime", &CRecipient::SpecifyTime, 0},
    {"SpecifyBan", &CRecipient::SpecifyBan, 0},
    {"SpecifyRequest", &CRecipient::SpecifyRequest, 0},
    {"MinimumSecurityLevel", &CRecipient::MinimumSecurityLevel, 0},
};

}  // namespace

void CAccessEnd::ApplyTo(CPolicySession& session) const {
  if (recorded) session.SetEndTime(set, time);
}

CAccessEnd EarlierEnd(const CAccessEnd& a, const CAccessEnd& b) {
  if (!a.recorded || !a.set) return b.recorded ? b : a;
  if (!b.recorded || !b.set) return a;
  return b.time < a.time ? b : a;
}

CRecipient::CRecipient(std::string user_name) : UserName(std::move(user_name)), SpecifyUser(TRUE) {}

bool CRecipient::LocationAdmits(DWORD address) const {
  bool included = false;
  for (const std::string& text : IncludedLocations) {
    CIPFilter pattern;
    if (pattern.SetFilter(text, nullptr) && pattern.Matches(address)) {
      included = true;
      break;
    }
  }
  if (!included) return false;
  for (const std::string& text : ExcludedLocations) {
    CIPFilter pattern;
    if (!pattern.SetFilter(text, nullptr) || pattern.Matches(address)) return false;
  }
  return true;
}

int CRecipient::Check(CPolicySession& session, BOOL skip_requests, CAccessEnd& end) {
  int level = session.GetAuthLevel();
  bool denied = false;
  bool pending = false;
  const std::string user_name = session.GetUserName();
  CGroupMemberDatabase* database = PolicyUserDatabase();
  try {
    std::unique_ptr<CScopedLock> lock;
    if (database != nullptr) lock = std::make_unique<CScopedLock>(*database);
    auto* user =
        database != nullptr ? static_cast<CUser*>(database->FindUser(user_name, FALSE)) : nullptr;
    if (user == nullptr || !user->AccountEnabled) denied = true;
    bool may_log_in = true;
    if (SpecifyUser) {
      CFilterComponent* principal = database != nullptr ? database->FindMember(UserName) : nullptr;
      if (principal == nullptr) {
        denied = true;
        may_log_in = false;  // no login can make anyone a member of nothing
      } else if (!principal->IsMember(user_name)) {
        denied = true;
      }
    }
    if (denied && may_log_in) {
      const int reach = session.GetLoginLevel();
      if (level < reach) {
        denied = false;
        pending = true;
      } else if (level == access_level::kKnown && reach == access_level::kKnown) {
        pending = true;
        level = access_level::kAnyone;
        session.SetAuthLevel(access_level::kAnyone);
        denied = false;
      }
    }
  } catch (...) {
    denied = true;
  }
  if (denied) return access_level::kRefused;

  const COleDateTime now = GetLocalNow();
  if (SpecifyLocation && !LocationAdmits(session.GetClientAddress())) {
    return access_level::kRefused;
  }
  if (SpecifyTime && !TimeFilter.IsAllowed(now)) return access_level::kRefused;
  if (SpecifyBan && !skip_requests && BanFilter.Matches(session, FALSE)) {
    return access_level::kRefused;
  }
  int required = access_level::kAnyone;
  if (SpecifyRequest && !skip_requests) {
    required = RequestFilter.GetRequiredLevel(session);
    if (required >= access_level::kRefused) return access_level::kRefused;
  }

  end.recorded = true;
  end.set = SpecifyTime;
  end.time = now;
  if (SpecifyTime) TimeFilter.GetAccessEndTime(end.time);

  required = std::max(required, ClampLevel(MinimumSecurityLevel));
  if (pending) required = std::max(required, level + 1);
  return ClampLevel(required);
}

BOOL CRecipient::Matches(CPolicySession& session, BOOL skip_requests, CAccessEnd& end) {
  try {
    if (session.GetAuthLevel() < MinimumSecurityLevel) return FALSE;
    if (SpecifyUser) {
      CGroupMemberDatabase* database = PolicyUserDatabase();
      if (database == nullptr) return FALSE;
      CScopedLock lock(*database);
      CFilterComponent* principal = database->FindMember(UserName);
      if (principal == nullptr || !principal->IsMember(session.GetUserName())) return FALSE;
    }
    if (SpecifyLocation && !LocationAdmits(session.GetClientAddress())) return FALSE;
    if (SpecifyTime && !TimeFilter.IsAllowed(GetLocalNow())) return FALSE;
    if (SpecifyBan && !skip_requests && BanFilter.Matches(session, FALSE)) return FALSE;
    if (SpecifyRequest && !skip_requests && !RequestFilter.Matches(session)) return FALSE;
    if (SpecifyTime) {
      end.recorded = true;
      end.set = TRUE;
      TimeFilter.GetAccessEndTime(end.time);
    }
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

void CRecipient::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << UserName << Description << SpecifyUser << SpecifyLocation << SpecifyTime << SpecifyBan
       << SpecifyRequest << MinimumSecurityLevel;
    WritePatterns(ar, IncludedLocations);
    WritePatterns(ar, ExcludedLocations);
  } else {
    ar >> UserName >> Description >> SpecifyUser >> SpecifyLocation >> SpecifyTime >> SpecifyBan >>
        SpecifyRequest >> MinimumSecurityLevel;
    ReadPatterns(ar, IncludedLocations);
    ReadPatterns(ar, ExcludedLocations);
  }
  TimeFilter.Serialize(ar);
  BanFilter.Serialize(ar);
  RequestFilter.Serialize(ar);
}

void CRecipient::SaveToRegistry(const std::string& section) {
  trovane::platform::RegistryTransaction transaction;
  SaveSettingFields(section, *this, kRecipientFields);
  SavePatterns(SubSection(section, "IncludedLocations"), IncludedLocations);
  SavePatterns(SubSection(section, "ExcludedLocations"), ExcludedLocations);
  TimeFilter.SaveToRegistry(SubSection(section, "TimeFilter"));
  BanFilter.SaveToRegistry(SubSection(section, "BanFilter"));
  RequestFilter.SaveToRegistry(SubSection(section, "RequestFilter"));
  transaction.Commit();
}

void CRecipient::LoadFromRegistry(const std::string& section) {
  LoadSettingFields(section, *this, kRecipientFields);
  IncludedLocations = ValueNames(SubSection(section, "IncludedLocations"));
  ExcludedLocations = ValueNames(SubSection(section, "ExcludedLocations"));
  TimeFilter.LoadFromRegistry(SubSection(section, "TimeFilter"));
  BanFilter.LoadFromRegistry(SubSection(section, "BanFilter"));
  RequestFilter.LoadFromRegistry(SubSection(section, "RequestFilter"));
}
