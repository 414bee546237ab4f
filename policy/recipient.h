// CRecipient: one entry of a right: a user or group, or everyone, each
// optionally restricted to client locations, to times, by a ban filter and
// by request filters, and to a minimum authentication level.
#pragma once

#include <string>
#include <vector>

#include "platform/classlib/date_time.h"
#include "platform/classlib/runtime_class.h"
#include "policy/request_filter.h"
#include "policy/time_filter.h"

class CPolicySession;

// When a session's admitted time ends, as one admission found it; the
// decision hands the one of the admission it grants to the session.
struct CAccessEnd {
  bool recorded = false;  // the admission says when it ends
  BOOL set = FALSE;       // TRUE: it ends at `time`; FALSE: it does not end by time
  COleDateTime time;

  // Tells the session, when there is something to tell.
  void ApplyTo(CPolicySession& session) const;
};

// The end of an admission that needs both `a` and `b`: the earlier of two
// ends; an end by time wins over none.
CAccessEnd EarlierEnd(const CAccessEnd& a, const CAccessEnd& b);

// A recipient has no lock of its own: the recipient list lock of its right
// guards it. Its checks take the user database lock (and, through it, a
// group's mutex) and release it before the location, time and filter steps.
class CRecipient : public CObject {
  DECLARE_SERIAL(CRecipient)

 public:
  // Everyone, unrestricted.
  CRecipient() = default;
  // The user or group `user_name`, otherwise unrestricted.
  explicit CRecipient(std::string user_name);

  // The level (0 to 3, 3 refused) a session must reach for this recipient
  // to admit it. A session whose user does not exist or is disabled, or who
  // is not the named user or a member of the named group, is refused unless
  // its own login could still raise its level (then it must log in: level +
  // 1 at least); an assumed identity at level 1 gives way to a clear-text
  // login at level 1 (the session's level drops to 0). `skip_requests` (the
  // check at connection time) leaves the ban and request filters out. An
  // admission fills `end` with when it ends; a refusal leaves it alone.
  int Check(CPolicySession& session, BOOL skip_requests, CAccessEnd& end);

  // The yes-or-no form for administrative and dial permissions: the
  // session's level reaches MinimumSecurityLevel and every restriction
  // admits it now. A recipient with a time filter fills `end`. Any
  // exception gives FALSE.
  BOOL Matches(CPolicySession& session, BOOL skip_requests, CAccessEnd& end);

  // UserName, Description, the five Specify flags and MinimumSecurityLevel
  // (4 bytes each), the two pattern lists (count, then the strings), then
  // the time filter, ban filter and request filter images. Loading replaces
  // the lists and refuses a malformed pattern
  // (CArchiveException::genericException).
  void Serialize(CArchive& ar) override;
  // The values, the pattern lists as the value names of
  // "<section>\IncludedLocations" and "<section>\ExcludedLocations" (REG_DWORD
  // 0 each), and the embedded objects in "<section>\TimeFilter",
  // "\BanFilter" and "\RequestFilter".
  virtual void SaveToRegistry(const std::string& section);
  // Loading gives "" and 0 for missing values and replaces the lists.
  virtual void LoadFromRegistry(const std::string& section);

  std::string UserName = "Everyone";
  std::string Description = "Unrestricted Rights";
  BOOL SpecifyUser = FALSE;
  BOOL SpecifyLocation = FALSE;
  BOOL SpecifyTime = FALSE;
  BOOL SpecifyBan = FALSE;
  BOOL SpecifyRequest = FALSE;
  std::vector<std::string> IncludedLocations;  // the client must match one
  std::vector<std::string> ExcludedLocations;  // the client must match none
  int MinimumSecurityLevel = 0;
  CTimeFilter TimeFilter;
  CRequestFilter BanFilter;  // a request that any criterion matches is refused
  CRequestFilterCollection RequestFilter;

 private:
  // Whether the client address passes the location lists. Patterns come
  // from the registry unchecked: a malformed included one matches nothing
  // and a malformed excluded one refuses, so bad data never lets more in.
  bool LocationAdmits(DWORD address) const;
};
