#include "dialer/dialer_profile.h"

#include <cstring>
#include <utility>

#include "dialer/dialer.h"
#include "foundation/ipv4_address.h"
#include "foundation/named_args.h"
#include "foundation/password_scramblers.h"
#include "foundation/registry_helpers.h"
#include "foundation/resource_strings.h"
#include "foundation/setting_fields.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "platform/classlib/text.h"
#include "platform/os/clock.h"
#include "platform/os/handles.h"
#include "platform/os/sync.h"

IMPLEMENT_SERIAL(CDialerProfile, CFilterComponent, 1)

namespace {

constexpr UINT kTextRightDescription = 32112;
constexpr UINT kTextDisplay = 32449;
constexpr UINT kTextDisabled = 32450;

// RASDIALEXTENSIONS options of every dial: the phonebook's prefix and
// suffix, and no dialog or automatic reconnect, since nobody sits at the
// gateway to answer one.
constexpr DWORD kDialOptions = RDEOPT_UsePrefixSuffix | RDEOPT_DisableConnectedUI |
                               RDEOPT_DisableReconnectUI | RDEOPT_DisableReconnect |
                               RDEOPT_NoUser;
static_assert(kDialOptions == 0x3C1);

constexpr int kHangUpTries = 3;
constexpr DWORD kHangUpPollMs = 500;
constexpr DWORD kHangUpWaitMs = 3000;
constexpr DWORD kFailedHandlePauseMs = 2000;

const SettingField<CDialerProfile> kProfileFields[] = {
    {"AutoConnect", &CDialerProfile::AutoConnect, 1},
    {"AutoDisconnect", &CDialerProfile::AutoDisconnect, 1},
    {"DisconnectAfter", &CDialerProfile::DisconnectAfter, 180},
    {"ProfileName", &CDialerProfile::ProfileName, ""},
    {"Username", &CDialerProfile::Username, ""},
};
const SettingField<CDialerProfile> kProfileTailFields[] = {
    {"Domain", &CDialerProfile::Domain, ""},
    {"Retries", &CDialerProfile::Retries, 3},
};

long long NowSeconds() { return static_cast<long long>(GetTickCount64() / 1000); }

}  // namespace

CDialerLine::CDialerLine() : DialDoneEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {
  std::memset(&connect_status, 0, sizeof connect_status);
}

CDialerLine::~CDialerLine() {
  if (DialDoneEvent != nullptr) CloseHandle(DialDoneEvent);
}

CDialerProfile::CDialerProfile() : CDialerProfile(std::string()) {}

CDialerProfile::CDialerProfile(const std::string& entry, CDialer* dialer)
    : CDialerProfile(entry, dialer, std::make_shared<CDialerLine>()) {}

CDialerProfile::CDialerProfile(const std::string& entry, CDialer* dialer,
                               std::shared_ptr<CDialerLine> line)
    : line_(std::move(line)), dialer_(dialer) {
  Name = entry;
  ProfileName = entry;
  AccessRights.RightType = CRight::kAccess;
  AccessRights.Description = LoadStringText(kTextRightDescription);
  AccessRights.IncludeDefaultRights = CRight::kAloneDecides;
}

CDialerProfile::~CDialerProfile() = default;

std::shared_ptr<CDialerProfile> CDialerProfile::Successor(const CDialerProfile& live) {
  // The key stays the live one's; the image brings the rest.
  std::shared_ptr<CDialerProfile> next(new CDialerProfile(live.Name, live.dialer_, live.line_));
  next->ProfileName = live.ProfileName;
  return next;
}

CDialer* CDialerProfile::dialer() { return dialer_ != nullptr ? dialer_ : CDialer::Current(); }

void CDialerProfile::CopySettingsFrom(const CDialerProfile& other) {
  Name = other.Name;
  Description = other.Description;
  AutoConnect = other.AutoConnect;
  AutoDisconnect = other.AutoDisconnect;
  DisconnectAfter = other.DisconnectAfter;
  ProfileName = other.ProfileName;
  Username = other.Username;
  Password = other.Password;
  Domain = other.Domain;
  Retries = other.Retries;
  // The right through its image: it owns its recipients.
  CMemFile file;
  {
    CArchive out(&file, CArchive::store);
    const_cast<CRight&>(other.AccessRights).Serialize(out);
    out.Close();
  }
  file.SeekToBegin();
  CArchive in(&file, CArchive::load);
  AccessRights.Serialize(in);
}

// ---- persistence ----

void CDialerProfile::Serialize(CArchive& ar) {
  CFilterComponent::Serialize(ar);
  if (ar.IsStoring()) {
    std::string scrambled = Password;
    ScrambleString(scrambled);
    ar << AutoConnect << AutoDisconnect << DisconnectAfter << ProfileName << Username << scrambled
       << Domain << Retries << GetStatusText();
  } else {
    std::string scrambled, status;
    ar >> AutoConnect >> AutoDisconnect >> DisconnectAfter >> ProfileName >> Username >>
        scrambled >> Domain >> Retries >> status;
    ScrambleString(scrambled);
    Password = scrambled;
    std::lock_guard lock(status_mu_);
    status_text_ = status;
  }
  AccessRights.Serialize(ar);
}

std::string CDialerProfile::GetDisplayText() {
  std::string text;
  FormatNamedArgsRes(text, kTextDisplay,
                     {{"UserName", Username},
                      {"Profile", ProfileName},
                      {"AutoConnect", AutoConnect ? std::string() : LoadStringText(kTextDisabled)}});
  Description = text;
  return text;
}

void CDialerProfile::SaveToRegistry(const std::string& section) {
  const char* s = section.c_str();
  CFilterComponent::SaveToRegistry(section);
  SaveSettingFields(s, *this, kProfileFields);
  std::string stored = Password;
  // A password too long for the block form keeps the older scrambled form
  // rather than going out in clear.
  if (!ScramblePassword(stored)) ScrambleString(stored);
  WriteRegString(s, "Password", stored.c_str());
  SaveSettingFields(s, *this, kProfileTailFields);
  AccessRights.SaveToRegistry(section + "\\AccessRights");
}

void CDialerProfile::LoadFromRegistry(const std::string& section) {
  const char* s = section.c_str();
  CFilterComponent::LoadFromRegistry(section);
  LoadSettingFields(s, *this, kProfileFields);
  std::string stored = GetRegString(s, "Password", "");
  if (stored.size() != 80 || !UnscramblePassword(stored)) ScrambleString(stored);
  Password = stored;
  LoadSettingFields(s, *this, kProfileTailFields);
  AccessRights.LoadFromRegistry(section + "\\AccessRights");
}

// ---- status ----

std::string CDialerProfile::GetStatusText() {
  std::lock_guard lock(status_mu_);
  return status_text_;
}

void CDialerProfile::SetStatus(const std::string& text) {
  {
    std::lock_guard lock(status_mu_);
    if (status_text_ == text) return;
    status_text_ = text;
  }
  CDialer* d = dialer();
  if (d == nullptr) return;
  d->Log(dialer_log::kDebug, Name + ": " + text);
  d->Host().NotifyDialerStatus(Name, static_cast<DWORD>(LineState.load()), text);
}

void CDialerProfile::SetStatusFromRas(DWORD code, DWORD size) {
  CDialer* d = dialer();
  if (d != nullptr) SetStatus(d->RasErrorText(code, size));
}

RASCONNSTATUS CDialerProfile::ConnectStatusCopy() {
  std::lock_guard lock(status_mu_);
  return connect_status_;
}

DWORD CDialerProfile::QueryConnectStatus() {
  CDialer* d = dialer();
  RASCONNSTATUS status;
  std::memset(&status, 0, sizeof status);
  status.dwSize = sizeof(RASCONNSTATUS);
  const DWORD result =
      d != nullptr ? d->CallRasGetConnectStatus(ConnectionHandle.load(), &status)
                   : ERROR_RASMAN_CANNOT_INITIALIZE;
  std::lock_guard lock(status_mu_);
  // Device type and name stay as a dial cleared them until RAS says more.
  if (result == 0) {
    connect_status_ = status;
  } else {
    connect_status_.rasconnstate = RASCS_OpenPort;
    connect_status_.dwError = 0;
  }
  return result;
}

HRASCONN CDialerProfile::GetConnectionHandle() {
  CDialer* d = dialer();
  if (d == nullptr) return 0;
  const HRASCONN handle = ConnectionHandle.load();
  if (handle != 0) {
    RASCONNSTATUS scratch;
    std::memset(&scratch, 0, sizeof scratch);
    scratch.dwSize = sizeof scratch;
    if (d->CallRasGetConnectStatus(handle, &scratch) != ERROR_INVALID_HANDLE) return handle;
  }
  RASCONN connection;
  if (d->FindConnection(ProfileName, connection)) {
    ConnectionHandle = connection.hrasconn;
    return connection.hrasconn;
  }
  ConnectionHandle = 0;
  return 0;
}

BOOL CDialerProfile::GetAddress(DWORD& address) {
  if (!LinkAddressValid) return FALSE;
  address = LinkAddress;
  return TRUE;
}

// ---- on line ----

BOOL CDialerProfile::IsOnLine() {
  CDialer* d = dialer();
  if (d == nullptr) return FALSE;
  try {
    if (Dialing) return FALSE;
    DWORD result = 0;
    bool found = false;
    if (ConnectionHandle != 0) {
      result = QueryConnectStatus();
      found = result != ERROR_INVALID_HANDLE;
    }
    if (!found) {
      RASCONN connection;
      if (!d->FindConnection(ProfileName, connection)) {
        LineState = kOffLine;
        LinkAddressValid = 0;
        SetStatus("Off Line");
        return FALSE;
      }
      ConnectionHandle = connection.hrasconn;
      result = QueryConnectStatus();
      const RASCONNSTATUS status = ConnectStatusCopy();
      if (result == 0 && status.rasconnstate == RASCS_Connected && status.dwError == 0) {
        DWORD address = 0;
        const BOOL valid = d->GetPPPAddress(connection.hrasconn, address);
        if (valid) LinkAddress = address;
        LinkAddressValid = valid;
      }
    }
    if (result != 0) {
      LineState = kError;
      SetStatusFromRas(result, 1023);
      LinkAddressValid = 0;
      return FALSE;
    }
    const RASCONNSTATUS status = ConnectStatusCopy();
    if (status.rasconnstate == RASCS_Connected) {
      if (status.dwError == 0) {
        LineState = kConnected;
        SetStatus("Connected");
        return TRUE;
      }
      LineState = kError;
      SetStatusFromRas(status.dwError, 1023);
      LinkAddressValid = 0;
      return FALSE;
    }
    LineState = kOffLine;
    LinkAddressValid = 0;
    return FALSE;
  } catch (...) {
    LinkAddressValid = 0;
    return FALSE;
  }
}

// ---- dial ----

void CDialerProfile::AbortDial() {
  aborted_ = 1;
  HangUpRequested = 1;
  CDialer* d = dialer();
  HRASCONN handle = ConnectionHandle.load();
  if (d != nullptr && handle == 0) {
    // A synchronous dial hands its handle over only when it returns.
    RASCONN connection;
    if (d->FindConnection(ProfileName, connection)) handle = connection.hrasconn;
  }
  if (d != nullptr && handle != 0) d->CallRasHangUp(handle);
  SetEvent(DialDoneEvent);
}

void CDialerProfile::Dial() {
  CDialer* d = dialer();
  if (d == nullptr) return;
  std::weak_ptr<CDialerProfile> self = weak_from_this();
  {
    std::lock_guard lock(d->DialRequestMutex);
    if (Dialing || d->IsStopping()) return;
    Dialing = 1;
    aborted_ = 0;
    d->dialing_.push_back(self);
  }
  DialAttempts();
  std::lock_guard lock(d->DialRequestMutex);
  Dialing = 0;
  auto& list = d->dialing_;
  for (auto it = list.begin(); it != list.end();) {
    auto p = it->lock();
    it = (!p || p.get() == this) ? list.erase(it) : it + 1;
  }
}

void CDialerProfile::DialAttempts() {
  CDialer* d = dialer();
  RASDIALPARAMS params;
  std::memset(&params, 0, sizeof params);
  params.dwSize = sizeof params;
  RasCopyText(params.szEntryName, ProfileName);
  RasCopyText(params.szCallbackNumber, "*");
  RasCopyText(params.szUserName, Username);
  RasCopyText(params.szPassword, Password);
  RasCopyText(params.szDomain, Domain.empty() ? std::string("*") : Domain);
  {
    std::lock_guard lock(status_mu_);
    connect_status_.szDeviceType[0] = '\0';
    connect_status_.szDeviceName[0] = '\0';
  }
  RASDIALEXTENSIONS extensions;
  std::memset(&extensions, 0, sizeof extensions);
  extensions.dwSize = sizeof extensions;
  extensions.dwfOptions = kDialOptions;

  SetStatus("Dialing " + ProfileName);
  d->Log(dialer_log::kOrdinary, ProfileName + ": Dialing...");
  d->Log(dialer_log::kDebug, ProfileName + ": Dialing...");

  bool connected = false;
  for (int attempt = 0; attempt < Retries && !aborted_; ++attempt) {
    ConnectionHandle = 0;
    Dialing = 1;
    HangUpRequested = 0;
    LinkAddressValid = 0;
    HRASCONN handle = 0;
    DWORD result;
    if (!d->UseSynchronousRasdial) {
      ResetEvent(DialDoneEvent);
      result = d->CallRasDial(&extensions, &params, TRUE, &handle);
      ConnectionHandle = handle;
      // A stop that came while RasDialA ran may have found no handle yet to
      // hang up: then this thread does (one of the two always sees the other).
      if (aborted_ && handle != 0) d->CallRasHangUp(handle);
      if (result == 0) {
        d->RegisterConnectionHandle(handle, weak_from_this().lock());
        // The notifier finds the profile by its handle only from here on: a
        // dial that ended before (a fast line) reported its end to nobody,
        // and would otherwise be waited for until the time-out.
        if (QueryConnectStatus() == 0) {
          const RASCONNSTATUS status = ConnectStatusCopy();
          if (status.rasconnstate == RASCS_Connected ||
              status.rasconnstate == RASCS_Disconnected || status.dwError != 0) {
            SetEvent(DialDoneEvent);
          }
        } else {
          SetEvent(DialDoneEvent);
        }
        if (!aborted_ &&
            WaitForSingleObject(DialDoneEvent, static_cast<DWORD>(d->RasdialTimeout.load())) ==
                WAIT_TIMEOUT) {
          d->Log(dialer_log::kDebug, Name + ": RasDial call timed out waiting for connect");
          d->CallRasHangUp(handle);
        }
        d->UnregisterConnectionHandle(handle);
      }
    } else {
      d->Log(dialer_log::kDebug, Name + ": Dialing Synchronous...");
      result = d->CallRasDial(&extensions, &params, FALSE, &handle);
      ConnectionHandle = handle;
      if (aborted_ && handle != 0) d->CallRasHangUp(handle);
      if (result == PENDING) result = 0;
    }
    if (result != 0) {
      d->LogF(dialer_log::kDebug, "%s: RasDial call failed error %u", Name.c_str(),
              static_cast<unsigned>(result));
      if (handle != 0) {
        d->Log(dialer_log::kDebug, Name + ": RasDial call failed but non-null handle - resetting");
        d->CallRasHangUp(handle);
        Sleep(kFailedHandlePauseMs);
        d->CallRasHangUp(handle);
      }
      const char* what = nullptr;
      switch (result) {
        case ERROR_OUT_OF_BUFFERS: what = "ERROR_OUT_OF_BUFFERS"; break;
        case ERROR_CORRUPT_PHONEBOOK: what = "ERROR_CORRUPT_PHONEBOOK"; break;
        case ERROR_CANNOT_LOAD_PHONEBOOK: what = "ERROR_CANNOT_LOAD_PHONEBOOK"; break;
        default: break;
      }
      if (what != nullptr) {
        d->LogF(dialer_log::kDebug, "%s: RasDial failed %s - restarting dialer thread",
                Name.c_str(), what);
        SetStatusFromRas(result, 512);
        d->Host().RequestRestart();
        // The restart discards the profiles; this one must not stay marked
        // as dialing meanwhile, or no later dial could ever start.
        Dialing = 0;
        return;
      }
    }
    Dialing = 0;
    if (HangUpRequested) {
      HangUpRequested = 0;
      break;
    }
    if (IsOnLine()) {
      d->Log(dialer_log::kDebug, Name + ": Dial succeeded");
      DWORD address = 0;
      const BOOL valid = d->GetPPPAddress(ConnectionHandle.load(), address);
      if (valid) LinkAddress = address;
      LinkAddressValid = valid;
      connected = true;
      break;
    }
    d->Log(dialer_log::kDebug, Name + ": Dial unsuccessful - resetting");
    Reset();
    if (aborted_) break;
    if (attempt + 1 < Retries) Sleep(static_cast<DWORD>(d->TimeBetweenRetries.load()));
  }
  Dialing = 0;
  // Only a line the dialer brought up is the dialer's to hang up later.
  if (connected) DialedByDialer = 1;
  IdleDeadline = NowSeconds() + DisconnectAfter;
  IdleArmed = 0;
}

// ---- hang up ----

void CDialerProfile::Reset() {
  CDialer* d = dialer();
  if (d == nullptr) return;
  d->Log(dialer_log::kOrdinary, Name + ": Resetting " + ProfileName);
  d->Log(dialer_log::kDebug, Name + ": Resetting " + ProfileName);
  SetStatus("Disconnecting from " + ProfileName);
  for (int attempt = 0; attempt < kHangUpTries; ++attempt) {
    const HRASCONN handle = GetConnectionHandle();
    if (handle == 0) {
      if (attempt == 0) d->Log(dialer_log::kDebug, Name + ": Could not find connection to reset");
      continue;
    }
    HangUpRequested = 1;
    const DWORD result = d->CallRasHangUp(handle);
    if (result != 0) {
      d->LogF(dialer_log::kDebug, "RasHangUp returned error code %u",
              static_cast<unsigned>(result));
      SetStatusFromRas(result, 256);
      continue;
    }
    const ULONGLONG start = GetTickCount64();
    for (;;) {
      if (QueryConnectStatus() == ERROR_INVALID_HANDLE) break;
      if (GetTickCount64() - start > kHangUpWaitMs) {
        d->Log(dialer_log::kDebug, Name + ": Timed out of Reset waiting for RAS");
        break;
      }
      Sleep(kHangUpPollMs);
    }
  }
  LineState = kOffLine;
  SetStatus("Disconnected from " + ProfileName);
  LinkAddressValid = 0;
  SetEvent(DialDoneEvent);
}

BOOL CDialerProfile::HangUpIfDialed() {
  if (!DialedByDialer) return FALSE;
  Reset();
  return TRUE;
}

// ---- idle ----

BOOL CDialerProfile::ReadInterfaceCounters() {
  if (mib_entry_found_) {
    if (!mib_entry_.Refresh()) return FALSE;
  } else {
    if (!LinkAddressValid) return FALSE;
    CMibAddressTable table;
    if (!table.Refresh()) return FALSE;
    if (!table.FindByAddress(LinkAddress, mib_entry_)) return FALSE;
    mib_entry_found_ = TRUE;
  }
  LastInOctets = mib_entry_.m_interface.ifInOctets;
  LastOutOctets = mib_entry_.m_interface.ifOutOctets;
  return TRUE;
}

void CDialerProfile::IdleCheck() {
  CDialer* d = dialer();
  if (d == nullptr) return;
  if (!IsOnLine() || !AutoDisconnect || !AutoConnect) return;
  bool busy = false;
  bool counted = false;
  if (LinkAddressValid) {
    const DWORD previous_in = LastInOctets;
    const DWORD previous_out = LastOutOctets;
    // A line that came up again may sit on another interface.
    if (mib_entry_found_ && mib_entry_.ipAdEntAddr != LinkAddress) mib_entry_found_ = FALSE;
    if (ReadInterfaceCounters()) {
      counted = true;
      const DWORD traffic = (LastInOctets - previous_in) + (LastOutOctets - previous_out);
      const DWORD threshold = static_cast<DWORD>(d->IdleTrafficLevel.load()) *
                              static_cast<DWORD>(d->EffectiveTimerInterval());
      if (traffic > threshold) {
        IdleArmed = 0;
        return;
      }
      if (d->CheckTCPConnectionsOnIdle) {
        busy = CMibReader::Instance().HasTcpConnection(LinkAddress) != FALSE;
      }
    }
  }
  if (!counted) busy = d->Host().HasClientMachines() != FALSE;
  if (busy) {
    IdleArmed = 0;
    return;
  }
  const long long now = NowSeconds();
  if (!IdleArmed) {
    IdleDeadline = now + DisconnectAfter;
    IdleArmed = 1;
    return;
  }
  if (now > IdleDeadline) {
    d->Log(dialer_log::kDebug, Name + ": Timing out connection");
    HangUpIfDialed();
    IdleArmed = 0;
  }
}

// ---- the notifier ----

void CDialerProfile::OnRasDialEvent(RASCONNSTATE state, DWORD error) {
  try {
    CDialer* d = dialer();
    if (d == nullptr) return;
    d->Host().NotifyMonitor(state, error, ProfileName);
    d->NotifyMonitor(state, error, ProfileName);
    if (error != 0) {
      SetStatusFromRas(error, 512);
      SetEvent(DialDoneEvent);
      return;
    }
    switch (state) {
      case RASCS_OpenPort: SetStatus("Opening Port"); break;
      case RASCS_PortOpened: SetStatus("Port Opened"); break;
      case RASCS_ConnectDevice: {
        if (QueryConnectStatus() != 0) break;
        const RASCONNSTATUS status = ConnectStatusCopy();
        const std::string type = RasText(status.szDeviceType);
        const std::string device = RasText(status.szDeviceName);
        if (type == "modem" || type == "pad" || type == "null") {
          SetStatus("Connecting to " + device);
        } else if (type == "isdn") {
          SetStatus("Connecting (ISDN) to " + device);
        } else if (type == "switch") {
          SetStatus("Postconnecting through " + device);
        }
        break;
      }
      case RASCS_DeviceConnected: SetStatus("Connected"); break;
      case RASCS_AllDevicesConnected: SetStatus("All devices connected"); break;
      case RASCS_Authenticate: SetStatus("Verifying username and password"); break;
      case RASCS_AuthRetry: SetStatus("Retry Authentication"); break;
      case RASCS_AuthChangePassword: SetStatus("Change Password"); break;
      case RASCS_AuthProject: SetStatus("Registering your computer on the network"); break;
      case RASCS_AuthLinkSpeed: SetStatus("Calculating Link Speed"); break;
      case RASCS_ReAuthenticate: SetStatus("Re-authenticating"); break;
      case RASCS_Connected:
        SetStatus("On line to " + ProfileName);
        SetEvent(DialDoneEvent);
        break;
      case RASCS_Disconnected:
        SetStatus("Disconnected");
        SetEvent(DialDoneEvent);
        break;
      default: break;
    }
  } catch (...) {
    SetEvent(DialDoneEvent);
  }
}

void RasDialCallback(HRASCONN connection, UINT, RASCONNSTATE state, DWORD error, DWORD) {
  CDialer* d = CDialer::Current();
  if (d == nullptr) return;
  CDialer::ProfilePtr profile = d->FindProfileByHandle(connection);
  if (!profile) return;
  profile->OnRasDialEvent(state, error);
}
