// CUser: a user account. Beside its name and password it keeps the account
// of what its sessions moved and how long its machines were present, the
// charge rates and the balances, its account flags and the options of its
// audit file, a per-user log of what its sessions did.
#pragma once

#include <memory>
#include <string>

#include "platform/os/append_file.h"
#include "platform/classlib/currency.h"
#include "platform/classlib/date_time.h"
#include "policy/filter_component.h"
#include "policy/login_rule.h"

// Audit levels: the bits of AuditOptions, one per kind of user line.
namespace audit_level {
inline constexpr int kLoggedIn = 1;
inline constexpr int kLoggedOut = 2;
inline constexpr int kFreeText = 4;
inline constexpr int kFailedAuthorisation = 8;
inline constexpr int kCreated = 16;
inline constexpr int kRequested = 32;
inline constexpr int kTraffic = 64;
inline constexpr int kTerminated = 256;
}  // namespace audit_level

// A user has no lock of its own: every read or change of its counters,
// balances, flags and audit file, and every user line, happens under the
// user database lock.
class CUser : public CFilterComponent {
  DECLARE_SERIAL(CUser)

 public:
  // The built-in account that administers the gateway.
  static constexpr const char* kAdministrator = "Administrator";
  static constexpr const char* kGuest = "Guest";

  CUser();
  CUser(std::string name, std::string real_name, std::string password, std::string description);
  // Closes the audit file (lines already queued for it still reach it).
  ~CUser() override;

  // The counters and currencies 0, the flags 0 except AccountEnabled 1, no
  // audit file.
  void InitDefaults();

  // TRUE when `name` is this user's name exactly (case-sensitive).
  BOOL IsMember(const std::string& name) override;

  // The archive image: the base image, RealName, the password through the
  // text scrambler, the five counters, the seven currencies (status, high
  // and low halves), then the five flags. Loading refuses
  // (CArchiveException::genericException) a password the registry form
  // cannot hold (more than 37 characters); the fields read before stay.
  void Serialize(CArchive& ar) override;

  // Every value of the user's section, the password as the 80-digit block.
  void SaveToRegistry(const std::string& section) override;
  // Every value with its default; the password from either stored form.
  void LoadFromRegistry(const std::string& section) override;
  // Only the accounting values: the five counters and the balance halves.
  virtual void SaveAccounting(const std::string& section);

  // ClosingBalance := OpeningBalance minus the charges: each traffic
  // counter in ten-thousandths of a MiB and the time on line in
  // ten-thousandths of an hour (both rounded down) times their rates. A
  // result that overflows is marked invalid.
  void UpdateBalance();

  // (Re)opens the audit file "<AuditDirectory>\<Name>.<ddMmmyy>.log" for
  // appending when AuditUser is set ("Settings\AuditDirectory", default
  // "Audit", relative to the home folder; created when missing). A file
  // that cannot be opened is reported as a system event and a line on the
  // standard error; AuditUser stays set, so the next opening tries again.
  void OpenAuditFile();
  // The open audit file, or nullptr. The caller holds the user database
  // lock; the file stays open for as long as the caller keeps it.
  std::shared_ptr<trovane::platform::AppendFile> GetAuditFile() const { return AuditFile; }
  void CloseAuditFile() { AuditFile.reset(); }

  // Sets the password, refusing (FALSE, password unchanged) one of more
  // than 37 characters, which the stored form cannot hold.
  BOOL SetPassword(const std::string& password);

  // Whether this account may log in on `route` at all: the login rule
  // (IsLoginAllowed) for its name and password. Every login asks this
  // first, directly or through the two checks below.
  BOOL PasswordUsableFrom(LoginRoute route) const;
  // A password sent in clear: equal to the password exactly, and usable on
  // the route.
  BOOL CheckPassword(const std::string& typed, LoginRoute route) const;
  // A challenge login's response: the MD5 digest of the challenge followed
  // by the password, two upper-case hex digits per byte; usable on the
  // route. FALSE whenever the digest cannot be computed.
  BOOL CheckChallengeResponse(const std::string& challenge, const std::string& response,
                              LoginRoute route) const;
  // Whether a login must change the password before anything else: when
  // UserMustChangePassword is set, and always for "Administrator" without a
  // password.
  BOOL MustChangePasswordAtLogin() const;

  // Takes over every stored value of `other`; the audit file stays.
  void AssignFrom(const CUser& other);

  std::string RealName;
  std::string Password;  // as text in memory; scrambled whenever stored or sent
  DWORD ClientSendTraffic = 0;
  DWORD ClientRecvTraffic = 0;
  DWORD NonClientSendTraffic = 0;
  DWORD NonClientRecvTraffic = 0;
  DWORD TimeOnLine = 0;  // seconds
  COleCurrency ClientSendTrafficRate;
  COleCurrency ClientRecvTrafficRate;
  COleCurrency NonClientSendTrafficRate;
  COleCurrency NonClientRecvTrafficRate;
  COleCurrency TimeRate;
  COleCurrency OpeningBalance;
  COleCurrency ClosingBalance;
  BOOL AccountEnabled = TRUE;
  BOOL UserCannotChangePassword = FALSE;
  BOOL UserMustChangePassword = FALSE;
  BOOL AuditUser = FALSE;
  int AuditOptions = 0;
  std::shared_ptr<trovane::platform::AppendFile> AuditFile;
};

// The audit file's path for a user and a local date:
// "<directory>/<name>.<ddMmmyy>.log".
std::string AuditFilePath(const std::string& directory, const std::string& name,
                          const COleDateTime& date);
