#include "policy/user.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "foundation/hex_text.h"
#include "foundation/local_time.h"
#include "foundation/md5.h"
#include "foundation/password_scramblers.h"
#include "foundation/registry_helpers.h"
#include "foundation/resource_strings.h"
#include "foundation/system_event_sink.h"
#include "platform/classlib/date_time.h"
#include "foundation/setting_fields.h"
#include "platform/classlib/archive.h"
#include "platform/os/directory.h"
#include "platform/os/errors.h"
#include "platform/os/home.h"
#include "platform/os/registry.h"
#include "platform/classlib/text.h"

IMPLEMENT_SERIAL(CUser, CFilterComponent, 1)

namespace {

constexpr UINT kUserDatabaseSource = 32197;  // "User Database"
constexpr int kUserDatabaseCategory = 2;
constexpr int kAuditFileEvent = 0x104;

// ten-thousandths per MiB and per hour of the counted volumes
constexpr double kPerMiB = 0.0095367431640625;   // 10000 / 1048576
constexpr double kPerHour = 2.7777777777777777;  // 10000 / 3600

// rate × (amount × factor, rounded down) / 10000, in ten-thousandths.
COleCurrency Charge(DWORD amount, double factor, const COleCurrency& rate) {
  // The volume is computed in double precision and cut toward zero; an hour
  // count can exceed 32 bits, so it is kept in 64.
  const auto volume = static_cast<LONGLONG>(std::trunc(static_cast<double>(amount) * factor));
  const __int128 count = static_cast<__int128>(rate.m_cur) * volume / 10000;
  COleCurrency charge = COleCurrency::FromCount(static_cast<LONGLONG>(count));
  if (rate.GetStatus() != COleCurrency::valid || count > INT64_MAX || count < INT64_MIN) {
    charge.SetStatus(COleCurrency::invalid);
  }
  return charge;
}

// The accounting values, in the order they are stored: the counters, then
// the balances.
const SettingField<CUser> kAccountingFields[] = {
    {"ClientSendTraffic", &CUser::ClientSendTraffic, 0u},
    {"ClientRecvTraffic", &CUser::ClientRecvTraffic, 0u},
    {"NonClientSendTraffic", &CUser::NonClientSendTraffic, 0u},
    {"NonClientRecvTraffic", &CUser::NonClientRecvTraffic, 0u},
    {"TimeOnLine", &CUser::TimeOnLine, 0u},
    {"OpeningBalance", &CUser::OpeningBalance},
    {"ClosingBalance", &CUser::ClosingBalance},
};

// The rest of the account, stored after the accounting values: the rates,
// then the flags.
const SettingField<CUser> kAccountFields[] = {
    {"ClientSendTrafficRate", &CUser::ClientSendTrafficRate},
    {"ClientRecvTrafficRate", &CUser::ClientRecvTrafficRate},
    {"NonClientSendTrafficRate", &CUser::NonClientSendTrafficRate},
    {"NonClientRecvTrafficRate", &CUser::NonClientRecvTrafficRate},
    {"TimeRate", &CUser::TimeRate},
    {"AccountEnabled", &CUser::AccountEnabled, 1},
    {"UserCannotChangePassword", &CUser::UserCannotChangePassword, 0},
    {"UserMustChangePassword", &CUser::UserMustChangePassword, 0},
    {"AuditUser", &CUser::AuditUser, 0},
    {"AuditOptions", &CUser::AuditOptions, 0},
};

std::string AuditDirectory() {
  std::string dir = GetRegString("Settings", "AuditDirectory", "Audit");
  if (dir.empty() || dir[0] != '/') dir = trovane::platform::HomeFolder() + "/" + dir;
  return dir;
}

void ReportAuditFileFailure(const std::string& user, const std::string& path, DWORD error) {
  const std::string text = cstr::Format(
      "Audit file %s for user %s could not be opened (error %u) - no audit lines are written "
      "until it is opened again",
      path.c_str(), user.c_str(), error);
  PostSystemEvent(kUserDatabaseCategory, kAuditFileEvent,
                  LoadStringText(kUserDatabaseSource).c_str(), text.c_str(), "SYSTEM");
  const std::string line = FormatLogTime(CTime::GetCurrentTime()) + "\t" +
                           LoadStringText(kUserDatabaseSource) + "\t" + LogField(text) + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

std::string AuditFilePath(const std::string& directory, const std::string& name,
                          const COleDateTime& date) {
  return directory + "/" + name + "." + date.Format("%d%b%y") + ".log";
}

CUser::CUser() { InitDefaults(); }

CUser::CUser(std::string name, std::string real_name, std::string password, std::string description)
    : CFilterComponent(std::move(name), std::move(description)),
      RealName(std::move(real_name)),
      Password(std::move(password)) {
  InitDefaults();
}

CUser::~CUser() = default;

void CUser::InitDefaults() {
  ClientSendTraffic = ClientRecvTraffic = NonClientSendTraffic = NonClientRecvTraffic = 0;
  TimeOnLine = 0;
  for (COleCurrency* c : {&ClientSendTrafficRate, &ClientRecvTrafficRate, &NonClientSendTrafficRate,
                          &NonClientRecvTrafficRate, &TimeRate, &OpeningBalance, &ClosingBalance}) {
    *c = COleCurrency();
  }
  AuditFile.reset();
  UserCannotChangePassword = FALSE;
  UserMustChangePassword = FALSE;
  AuditUser = FALSE;
  AuditOptions = 0;
  AccountEnabled = TRUE;
}

BOOL CUser::IsMember(const std::string& name) { return name == Name ? TRUE : FALSE; }

void CUser::Serialize(CArchive& ar) {
  CFilterComponent::Serialize(ar);
  if (ar.IsStoring()) {
    std::string scrambled = Password;
    ScrambleString(scrambled);
    ar << RealName << scrambled;
    ar << ClientSendTraffic << ClientRecvTraffic << NonClientSendTraffic << NonClientRecvTraffic
       << TimeOnLine;
    ar << ClientSendTrafficRate << ClientRecvTrafficRate << NonClientSendTrafficRate
       << NonClientRecvTrafficRate << TimeRate << OpeningBalance << ClosingBalance;
    ar << AccountEnabled << UserCannotChangePassword << UserMustChangePassword << AuditUser
       << AuditOptions;
    return;
  }
  std::string scrambled;
  ar >> RealName >> scrambled;
  ScrambleString(scrambled);
  if (scrambled.size() > kMaxBlockPassword) ar.Fail(CArchiveException::genericException);
  Password = scrambled;
  ar >> ClientSendTraffic >> ClientRecvTraffic >> NonClientSendTraffic >> NonClientRecvTraffic >>
      TimeOnLine;
  ar >> ClientSendTrafficRate >> ClientRecvTrafficRate >> NonClientSendTrafficRate >>
      NonClientRecvTrafficRate >> TimeRate >> OpeningBalance >> ClosingBalance;
  ar >> AccountEnabled >> UserCannotChangePassword >> UserMustChangePassword >> AuditUser >>
      AuditOptions;
}

void CUser::SaveToRegistry(const std::string& section) {
  trovane::platform::RegistryTransaction transaction;
  const char* s = section.c_str();
  CFilterComponent::SaveToRegistry(section);
  WriteRegString(s, "Type", "User");
  WriteRegString(s, "RealName", RealName.c_str());
  std::string stored = Password;
  // A password too long for the block form (only an old stored one can be)
  // keeps the older scrambled form rather than going out in clear.
  if (!ScramblePassword(stored)) ScrambleString(stored);
  WriteRegString(s, "Password", stored.c_str());
  SaveAccounting(section);
  SaveSettingFields(section, *this, kAccountFields);
  // The override cannot answer: a user the store did not take ends the
  // save that wrote it, as a write cut short does.
  const LONG committed = transaction.Commit();
  if (committed != ERROR_SUCCESS) {
    throw std::runtime_error("the store (registry.db) did not take the user " + Name);
  }
}

void CUser::SaveAccounting(const std::string& section) {
  trovane::platform::RegistryTransaction transaction;
  SaveSettingFields(section, *this, kAccountingFields);
  transaction.Commit();
}

void CUser::LoadFromRegistry(const std::string& section) {
  const char* s = section.c_str();
  CFilterComponent::LoadFromRegistry(section);
  RealName = GetRegString(s, "RealName", "");
  std::string stored = GetRegString(s, "Password", "");
  // 80 characters is the block form; anything else, or 80 characters that
  // are not a block, was stored by the older form.
  if (stored.size() != 80 || !UnscramblePassword(stored)) ScrambleString(stored);
  Password = stored;
  LoadSettingFields(section, *this, kAccountingFields);
  LoadSettingFields(section, *this, kAccountFields);
}

void CUser::UpdateBalance() {
  COleCurrency charges = Charge(ClientSendTraffic, kPerMiB, ClientSendTrafficRate);
  charges += Charge(ClientRecvTraffic, kPerMiB, ClientRecvTrafficRate);
  charges += Charge(NonClientSendTraffic, kPerMiB, NonClientSendTrafficRate);
  charges += Charge(NonClientRecvTraffic, kPerMiB, NonClientRecvTrafficRate);
  charges += Charge(TimeOnLine, kPerHour, TimeRate);
  ClosingBalance = OpeningBalance - charges;
}

void CUser::OpenAuditFile() {
  AuditFile.reset();
  if (!AuditUser) return;
  std::string path;
  try {
    const std::string dir = AuditDirectory();
    CreateDirectory(dir.c_str(), nullptr);  // it usually exists already
    path = AuditFilePath(dir, Name, GetLocalNow());
    AuditFile = trovane::platform::AppendFile::Open(path);
    if (!AuditFile) ReportAuditFileFailure(Name, path, GetLastError());
  } catch (...) {
    AuditFile.reset();
    ReportAuditFileFailure(Name, path, GetLastError());
  }
}

BOOL CUser::SetPassword(const std::string& password) {
  if (password.size() > kMaxBlockPassword) return FALSE;
  Password = password;
  return TRUE;
}

BOOL CUser::PasswordUsableFrom(LoginRoute route) const {
  return IsLoginAllowed(Name, Password, route) ? TRUE : FALSE;
}

BOOL CUser::CheckPassword(const std::string& typed, LoginRoute route) const {
  return PasswordUsableFrom(route) && typed == Password ? TRUE : FALSE;
}

BOOL CUser::CheckChallengeResponse(const std::string& challenge, const std::string& response,
                                   LoginRoute route) const {
  if (!PasswordUsableFrom(route)) return FALSE;
  MD5_CTX ctx;
  BYTE digest[16];
  const std::string text = challenge + Password;
  // Without a digest there is nothing to compare the response with.
  if (!MD5String(&ctx, text.c_str(), digest)) return FALSE;
  std::string expected;
  HexEncodeUpper(digest, sizeof(digest), expected);
  return expected == response ? TRUE : FALSE;
}

BOOL CUser::MustChangePasswordAtLogin() const {
  return UserMustChangePassword || (Name == kAdministrator && Password.empty()) ? TRUE : FALSE;
}

void CUser::AssignFrom(const CUser& other) {
  if (&other == this) return;
  Name = other.Name;
  Description = other.Description;
  RealName = other.RealName;
  Password = other.Password;
  CopySettingFields(*this, other, kAccountingFields);
  CopySettingFields(*this, other, kAccountFields);
}
