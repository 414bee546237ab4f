#include "policy/right.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "foundation/registry_helpers.h"
#include "foundation/resource_strings.h"
#include "platform/classlib/archive.h"
#include "platform/os/registry.h"
#include "platform/classlib/text.h"
#include "policy/group_member_database.h"
#include "policy/policy_engine.h"
#include "policy/policy_session.h"
#include "policy/registry_lists.h"
#include "policy/time_filter.h"
#include "policy/user.h"

IMPLEMENT_SERIAL(CRight, CObject, 1)

namespace {

constexpr UINT kFirstTypeText = 32116;

// The session as it stands after its own login: the same in everything but
// the login it could still make, which it has made.
class LoginSpent : public CPolicySession {
 public:
  explicit LoginSpent(CPolicySession& session) : session_(session) {}
  std::string GetUserName() const override { return session_.GetUserName(); }
  int GetAuthLevel() const override { return session_.GetAuthLevel(); }
  void SetAuthLevel(int level) override { session_.SetAuthLevel(level); }
  DWORD GetClientAddress() const override { return session_.GetClientAddress(); }
  int GetLoginLevel() override { return access_level::kAnyone; }
  void GetVariable(int id, CTKDataObject& value) override { session_.GetVariable(id, value); }
  void GetHeaderVariable(const std::string& name, CTKDataObject& value) override {
    session_.GetHeaderVariable(name, value);
  }
  void SetEndTime(BOOL set, const COleDateTime& time) override { session_.SetEndTime(set, time); }

 private:
  CPolicySession& session_;
};

}  // namespace

CRight::~CRight() { DeleteListElements(Recipients); }

CRight* CRight::DefaultRightFor(int mode) {
  if (mode != kDefaultMayAdmit && mode != kDefaultMustAdmit) return nullptr;
  if (RightType != kAccess && RightType != kStartStop && RightType != kEdit) return nullptr;
  CPolicyEngine* engine = GetPolicyEngine();
  return engine != nullptr ? engine->GetDefaultRight(RightType) : nullptr;
}

int CRight::CheckAccess(CPolicySession& session, BOOL at_connect) {
  CAccessEnd end;
  const int level = Decide(session, at_connect, IncludeDefaultRights, end);
  if (level < access_level::kRefused) end.ApplyTo(session);
  return level;
}

int CRight::Decide(CPolicySession& session, BOOL at_connect, int mode, CAccessEnd& end) {
  CRight* default_right = DefaultRightFor(mode);
  // The default right asked about itself decides alone; it never includes
  // itself.
  if (default_right == this) {
    default_right = nullptr;
    mode = kAloneDecides;
  }
  int base = access_level::kRefused;
  CAccessEnd base_end;
  if (default_right != nullptr) {
    // The default right is consulted as deciding alone; its own setting is
    // left as stored.
    base = default_right->Decide(session, at_connect, kAloneDecides, base_end);
    if (mode == kDefaultMayAdmit && base == access_level::kAnyone) {
      end = base_end;
      return base;
    }
    if (mode == kDefaultMustAdmit && base == access_level::kRefused) return base;
  }

  int own = access_level::kRefused;
  CAccessEnd own_end;
  {
    std::shared_lock<std::shared_mutex> lock(decisions_mu_);
    try {
      for (CObject* object : Recipients) {
        CAccessEnd recipient_end;
        const int level =
            static_cast<CRecipient*>(object)->Check(session, at_connect, recipient_end);
        // The first recipient to reach the lowest level gives the session's
        // end time.
        if (level < own) {
          own = level;
          own_end = recipient_end;
        }
        if (own == access_level::kAnyone) break;
      }
    } catch (...) {
      // The walk ends with the level so far.
    }
  }

  switch (mode) {
    case kDefaultMayAdmit:
      if (base < own) {
        end = base_end;
        return base;
      }
      end = own_end;
      return own;
    case kDefaultMustAdmit: {
      const int level = std::max(base, own);
      if (level < access_level::kRefused) end = EarlierEnd(base_end, own_end);
      return level;
    }
    default:
      end = own_end;
      return own;
  }
}

BOOL CRight::IsGranted(CPolicySession& session, BOOL skip_requests) {
  CAccessEnd end;
  const BOOL granted = Grant(session, skip_requests, IncludeDefaultRights, end);
  if (granted) end.ApplyTo(session);
  return granted;
}

BOOL CRight::Grant(CPolicySession& session, BOOL skip_requests, int mode, CAccessEnd& end) {
  {
    CGroupMemberDatabase* database = PolicyUserDatabase();
    if (database == nullptr) return FALSE;
    CScopedLock lock(*database);
    auto* user = static_cast<CUser*>(database->FindUser(session.GetUserName(), FALSE));
    if (user == nullptr || !user->AccountEnabled) return FALSE;
  }
  CRight* default_right = DefaultRightFor(mode);
  if (default_right == this) {
    default_right = nullptr;
    mode = kAloneDecides;
  }
  CAccessEnd default_end;
  if (default_right != nullptr) {
    const BOOL granted = default_right->Grant(session, skip_requests, kAloneDecides, default_end);
    if (mode == kDefaultMayAdmit && granted) {
      end = default_end;
      return TRUE;
    }
    if (mode == kDefaultMustAdmit && !granted) return FALSE;
  }
  std::shared_lock<std::shared_mutex> lock(decisions_mu_);
  try {
    for (CObject* object : Recipients) {
      CAccessEnd recipient_end;
      if (static_cast<CRecipient*>(object)->Matches(session, skip_requests, recipient_end)) {
        end = default_right != nullptr && mode == kDefaultMustAdmit
                  ? EarlierEnd(default_end, recipient_end)
                  : recipient_end;
        return TRUE;
      }
    }
  } catch (...) {
  }
  return FALSE;
}

BOOL CRight::AdmitsAfterLogin(CPolicySession& session, BOOL at_connect, int* required) {
  LoginSpent logged_in(session);
  const int level = CheckAccess(logged_in, at_connect);
  if (required != nullptr) *required = level;
  return level < access_level::kRefused && level <= session.GetAuthLevel() ? TRUE : FALSE;
}

void CRight::AddRecipient(std::unique_ptr<CRecipient> recipient) {
  CScopedLock lock(Recipients);
  std::unique_lock<std::shared_mutex> change(decisions_mu_);
  AddUnlisted(Recipients, std::move(recipient));
}

void CRight::AddUserRecipient(const std::string& user_name) {
  AddRecipient(std::make_unique<CRecipient>(user_name));
}

void CRight::SetDescription(int type, UINT string_id, std::size_t max_length) {
  std::string text = LoadStringText(string_id);
  if (text.size() > max_length) text.resize(max_length);
  CScopedLock lock(Recipients);
  RightType = type;
  Description = std::move(text);
}

// Description is guarded by the recipients' lock: two consoles may send
// and load the same right at once.
void CRight::Serialize(CArchive& ar) {
  CScopedLock lock(Recipients);
  if (ar.IsStoring()) {
    ar << RightType.load() << Description << IncludeDefaultRights.load();
  } else {
    std::string received;
    int type = 0, include = 0;
    ar >> type >> received >> include;
    RightType = type;
    IncludeDefaultRights = include;
    // The text of a right is the system's own for its type, whatever the
    // console sent.
    if (RightType >= 0 && RightType <= kMaxDescribedType) {
      Description = LoadStringText(kFirstTypeText + static_cast<UINT>(RightType));
    }
    std::unique_lock<std::shared_mutex> change(decisions_mu_);
    Recipients.Serialize(ar);
    return;
  }
  Recipients.Serialize(ar);
}

void CRight::SaveToRegistry(const std::string& section) {
  trovane::platform::RegistryTransaction transaction;
  // The transaction first, then the lock, as every section's save nests them.
  CScopedLock lock(Recipients);
  const char* s = section.c_str();
  DeleteRegTree(s);
  WriteRegInt(s, "RightType", RightType);
  WriteRegString(s, "Description", Description.c_str());
  WriteRegInt(s, "IncludeDefaultRights", IncludeDefaultRights);
  {
    unsigned i = 0;
    for (CObject* object : Recipients) {
      static_cast<CRecipient*>(object)->SaveToRegistry(cstr::Format("%s\\Recipient%u", s, i++));
    }
  }
  transaction.Commit();
}

void CRight::LoadFromRegistry(const std::string& section) {
  const char* s = section.c_str();
  CScopedLock lock(Recipients);
  RightType = GetRegInt(s, "RightType", 0);
  Description = GetRegString(s, "Description", "");
  IncludeDefaultRights = GetRegInt(s, "IncludeDefaultRights", 1);
  // Read whole before the decisions stop for the exchange.
  std::vector<std::unique_ptr<CRecipient>> loaded;
  for (const NumberedKey& key : NumberedSubKeys(section, "Recipient")) {
    loaded.push_back(std::make_unique<CRecipient>());
    loaded.back()->LoadFromRegistry(SubSection(section, key.name));
  }
  std::unique_lock<std::shared_mutex> change(decisions_mu_);
  DeleteListElements(Recipients);
  for (std::unique_ptr<CRecipient>& recipient : loaded) {
    Recipients.CObList::AddTail(recipient.release());
  }
}
