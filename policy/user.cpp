#include "policy/user.h"

#include <cmath>
#include <cstdio>

#include "foundation/hex_text.h"
#include "foundation/local_time.h"
#include "foundation/md5.h"
#include "foundation/password_scramblers.h"
#include "foundation/registry_helpers.h"
#include "foundation/resource_strings.h"
#include "foundation/system_event_sink.h"
#include "platform/classlib/date_time.h"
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

void WriteCurrency(const std::string& section, const char* name, const COleCurrency& value) {
  const std::string hi = std::string(name) + "Hi";
  const std::string lo = std::string(name) + "Lo";
  WriteRegInt(section.c_str(), hi.c_str(), value.GetHi());
  WriteRegInt(section.c_str(), lo.c_str(), static_cast<int>(value.GetLo()));
}

COleCurrency ReadCurrency(const std::string& section, const char* name) {
  const std::string hi = std::string(name) + "Hi";
  const std::string lo = std::string(name) + "Lo";
  return COleCurrency::FromHiLo(GetRegInt(section.c_str(), hi.c_str(), 0),
                                static_cast<DWORD>(GetRegInt(section.c_str(), lo.c_str(), 0)));
}

DWORD ReadCounter(const std::string& section, const char* name) {
  return static_cast<DWORD>(GetRegInt(section.c_str(), name, 0));
}

void WriteCounter(const std::string& section, const char* name, DWORD value) {
  WriteRegInt(section.c_str(), name, static_cast<int>(value));
}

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
  WriteCurrency(section, "ClientSendTrafficRate", ClientSendTrafficRate);
  WriteCurrency(section, "ClientRecvTrafficRate", ClientRecvTrafficRate);
  WriteCurrency(section, "NonClientSendTrafficRate", NonClientSendTrafficRate);
  WriteCurrency(section, "NonClientRecvTrafficRate", NonClientRecvTrafficRate);
  WriteCurrency(section, "TimeRate", TimeRate);
  WriteRegInt(s, "AccountEnabled", AccountEnabled);
  WriteRegInt(s, "UserCannotChangePassword", UserCannotChangePassword);
  WriteRegInt(s, "UserMustChangePassword", UserMustChangePassword);
  WriteRegInt(s, "AuditUser", AuditUser);
  WriteRegInt(s, "AuditOptions", AuditOptions);
  transaction.Commit();
}

void CUser::SaveAccounting(const std::string& section) {
  trovane::platform::RegistryTransaction transaction;
  WriteCounter(section, "ClientSendTraffic", ClientSendTraffic);
  WriteCounter(section, "ClientRecvTraffic", ClientRecvTraffic);
  WriteCounter(section, "NonClientSendTraffic", NonClientSendTraffic);
  WriteCounter(section, "NonClientRecvTraffic", NonClientRecvTraffic);
  WriteCounter(section, "TimeOnLine", TimeOnLine);
  WriteCurrency(section, "OpeningBalance", OpeningBalance);
  WriteCurrency(section, "ClosingBalance", ClosingBalance);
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
  ClientSendTraffic = ReadCounter(section, "ClientSendTraffic");
  ClientRecvTraffic = ReadCounter(section, "ClientRecvTraffic");
  NonClientSendTraffic = ReadCounter(section, "NonClientSendTraffic");
  NonClientRecvTraffic = ReadCounter(section, "NonClientRecvTraffic");
  TimeOnLine = ReadCounter(section, "TimeOnLine");
  OpeningBalance = ReadCurrency(section, "OpeningBalance");
  ClosingBalance = ReadCurrency(section, "ClosingBalance");
  ClientSendTrafficRate = ReadCurrency(section, "ClientSendTrafficRate");
  ClientRecvTrafficRate = ReadCurrency(section, "ClientRecvTrafficRate");
  NonClientSendTrafficRate = ReadCurrency(section, "NonClientSendTrafficRate");
  NonClientRecvTrafficRate = ReadCurrency(section, "NonClientRecvTrafficRate");
  TimeRate = ReadCurrency(section, "TimeRate");
  AccountEnabled = GetRegInt(s, "AccountEnabled", 1);
  UserCannotChangePassword = GetRegInt(s, "UserCannotChangePassword", 0);
  UserMustChangePassword = GetRegInt(s, "UserMustChangePassword", 0);
  AuditUser = GetRegInt(s, "AuditUser", 0);
  AuditOptions = GetRegInt(s, "AuditOptions", 0);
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
  if (Name == kAdministrator && Password.empty()) {
    return route == LoginRoute::kLocalRemoteControl ? TRUE : FALSE;
  }
  return TRUE;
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
  ClientSendTraffic = other.ClientSendTraffic;
  ClientRecvTraffic = other.ClientRecvTraffic;
  NonClientSendTraffic = other.NonClientSendTraffic;
  NonClientRecvTraffic = other.NonClientRecvTraffic;
  TimeOnLine = other.TimeOnLine;
  ClientSendTrafficRate = other.ClientSendTrafficRate;
  ClientRecvTrafficRate = other.ClientRecvTrafficRate;
  NonClientSendTrafficRate = other.NonClientSendTrafficRate;
  NonClientRecvTrafficRate = other.NonClientRecvTrafficRate;
  TimeRate = other.TimeRate;
  OpeningBalance = other.OpeningBalance;
  ClosingBalance = other.ClosingBalance;
  AccountEnabled = other.AccountEnabled;
  UserCannotChangePassword = other.UserCannotChangePassword;
  UserMustChangePassword = other.UserMustChangePassword;
  AuditUser = other.AuditUser;
  AuditOptions = other.AuditOptions;
}
