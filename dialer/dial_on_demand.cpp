// Dial on demand before a session connects out, the phonebook kept in step
// with the profiles, and the system's automatic-dial switch.
#include <cstring>

#include "dialer/dialer.h"
#include "engine/interface.h"
#include "engine/session.h"
#include "engine/two_end_tcp_session.h"
#include "foundation/registry_helpers.h"
#include "foundation/resource_strings.h"
#include "foundation/system_event_sink.h"
#include "foundation/tk_data_object.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/text.h"
#include "platform/os/registry.h"
#include "policy/policy_session.h"
#include "policy/recipient.h"

namespace {

constexpr char kNoAccessText[] =
    "You do not have any access to any active dialers. Contact your system administrator";
constexpr char kFailedText[] = "Trovane Dialer failed connection";

constexpr int kEventConnectoidDeleted = 0x401;
constexpr UINT kTextConnectoidDeleted = 32232;

constexpr char kInternetSettings[] = "Software\\Microsoft\\windows\\CurrentVersion\\Internet Settings";

}  // namespace

void CDialer::CheckDialFirst(CSession& session) {
  if (!RasLoaded || !EnablePrimary) return;

  CInterface requested;
  requested.CopyFrom(session.OutgoingInterface);
  const bool interface_requested = session.InterfaceMethod != 0;
  if (interface_requested && requested.InterfaceType != CInterface::kDialUp) {
    LogF(dialer_log::kDebug, "Interface requested (%s) is LAN card - no dialling required",
         requested.InterfaceName.c_str());
    return;
  }

  CTKDataObject server;
  session.GetVariable(request_variable::kServerName, server);
  std::string destination = server.strData;
  if (auto* two_end = dynamic_cast<CTwoEndTCPSession*>(&session)) {
    if (two_end->ConnectMethod != 0) destination = two_end->ProxyServer;
  }

  for (const std::string& site : LocalSitesCopy()) {
    if (!site.empty() && destination.find(site) != std::string::npos) {
      LogF(dialer_log::kDebug, "Local site %s not dialed - matched on %s", destination.c_str(),
           site.c_str());
      return;
    }
  }

  bool no_dialer = true;
  bool failed = true;
  const std::string user = session.GetUserName();
  // Held for the whole dial: dials on demand are serialised, and a session
  // that arrives meanwhile finds the line up afterwards.
  std::lock_guard lock(map_mu_);
  try {
    bool any_enabled = false;
    for (auto& [key, profile] : profile_map_) any_enabled = any_enabled || profile->AutoConnect;
    if (!any_enabled) {
      Log(dialer_log::kDebug, "No profiles enabled - not dialing");
      return;
    }
    for (auto& [key, profile] : profile_map_) {
      if (interface_requested &&
          !cstr::EqualsNoCase(profile->ProfileName, requested.InterfaceName)) {
        continue;
      }
      if (profile->IsOnLine() && profile->AccessRights.IsGranted(session, FALSE)) {
        LogF(dialer_log::kDebug, "Profile %s on line and grants access for %s", key.c_str(),
             user.c_str());
        return;
      }
    }

    auto usable = [&](const ProfilePtr& p) {
      return p && p->AutoConnect && p->AccessRights.IsGranted(session, FALSE);
    };
    ProfilePtr first, second;
    if (!interface_requested || cstr::EqualsNoCase(Primary, requested.InterfaceName)) {
      ProfilePtr p = FindProfile(Primary);
      if (!p) {
        LogF(dialer_log::kDebug, "Could not find primary dialer profile %s", Primary.c_str());
      } else if (usable(p)) {
        first = p;
      }
    }
    if (EnableSecondary &&
        (!interface_requested || cstr::EqualsNoCase(Secondary, requested.InterfaceName))) {
      ProfilePtr p = FindProfile(Secondary);
      if (!p) {
        LogF(dialer_log::kDebug, "Could not find secondary dialer profile %s", Secondary.c_str());
      } else if (usable(p)) {
        second = p;
      }
    }
    if (!first && !second && interface_requested) {
      ProfilePtr p = FindProfileByEntry(requested.InterfaceName);
      if (usable(p)) first = p;
    }

    if (first) {
      no_dialer = false;
      first->Dial();
      if (first->IsOnLine()) {
        failed = false;
      } else {
        LogF(dialer_log::kDebug, "Profile %s failed connection", first->Name.c_str());
      }
    }
    if (failed && second) {
      no_dialer = false;
      second->Dial();
      if (second->IsOnLine()) {
        failed = false;
      } else {
        LogF(dialer_log::kDebug, "Profile %s failed connection", second->Name.c_str());
      }
    }
  } catch (...) {
    Log(dialer_log::kDebug, "Caught unknown exception in CDialer::CheckDialFirst - ignoring");
  }
  if (no_dialer) throw X1SocketException(0, kNoAccessText);
  if (failed) throw X1SocketException(0, kFailedText);
}

BOOL CDialer::CanResolveWithoutDialing() {
  if (!RasLoaded || !EnablePrimary) return TRUE;
  try {
    std::lock_guard lock(map_mu_);
    bool any_auto = false;
    for (auto& [key, profile] : profile_map_) {
      if (profile->IsOnLine()) return TRUE;
      any_auto = any_auto || profile->AutoConnect;
    }
    return any_auto ? FALSE : TRUE;
  } catch (...) {
    return FALSE;
  }
}

// ---- the phonebook ----

void CDialer::RefreshPhonebookEntries() {
  if (!RasLoaded) return;
  {
    std::lock_guard lock(phonebook_mu_);
    Log(dialer_log::kDebug, "Refreshing OS phonebook entries");
    phonebook_entries_.clear();
    try {
      PFN_RasEnumEntriesA enumerate = ras_enum_entries_.load();
      if (enumerate != nullptr) {
        std::vector<RASENTRYNAME> entries(1);
        std::memset(entries.data(), 0, sizeof(RASENTRYNAME));
        entries[0].dwSize = sizeof(RASENTRYNAME);
        DWORD bytes = sizeof(RASENTRYNAME);
        DWORD count = 0;
        DWORD result = enumerate(nullptr, nullptr, entries.data(), &bytes, &count);
        if (result == ERROR_BUFFER_TOO_SMALL) {
          entries.assign(bytes / sizeof(RASENTRYNAME), RASENTRYNAME{});
          if (!entries.empty()) {
            entries[0].dwSize = sizeof(RASENTRYNAME);
            result = enumerate(nullptr, nullptr, entries.data(), &bytes, &count);
            if (result != 0) {
              LogF(dialer_log::kOrdinary,
                   "Error (%u) returned from RasEnumEntries in CDialer::RefreshPhonebookEntries",
                   static_cast<unsigned>(result));
              count = 0;
            }
          }
        } else if (result != 0) {
          LogF(dialer_log::kOrdinary,
               "Undocumented error (%u) returned from RasEnumEntries in "
               "CDialer::RefreshPhonebookEntries",
               static_cast<unsigned>(result));
          count = 0;
        }
        if (result == 0) {
          count = std::min<DWORD>(count, static_cast<DWORD>(entries.size()));
          for (DWORD i = 0; i < count; ++i) phonebook_entries_.push_back(RasText(entries[i].szEntryName));
        }
      }
    } catch (...) {
    }
  }
  SyncProfilesWithPhonebook();
}

void CDialer::SyncProfilesWithPhonebook() {
  std::lock_guard map_lock(map_mu_);
  std::lock_guard phonebook_lock(phonebook_mu_);
  try {
    for (const std::string& entry : phonebook_entries_) {
      if (profile_map_.count(entry) != 0) continue;
      auto profile = std::make_shared<CDialerProfile>(entry, this);
      // Everyone may use it once the administrator enables it.
      profile->AccessRights.AddRecipient(std::make_unique<CRecipient>());
      AddProfile(std::move(profile));
    }
    std::vector<std::string> gone;
    for (auto& [key, profile] : profile_map_) {
      bool listed = false;
      for (const std::string& entry : phonebook_entries_) listed = listed || entry == key;
      if (!listed) gone.push_back(key);
    }
    for (const std::string& key : gone) {
      DeleteProfile(key);
      host_.PostSystemEvent(1, kEventConnectoidDeleted, key, LoadStringText(kTextConnectoidDeleted),
                            "SYSTEM");
      host_.RemoveInterface(key);
    }
  } catch (...) {
  }
}

std::vector<std::string> CDialer::PhonebookEntries() {
  // Discovery and the administrators see the phonebook as it is now, with
  // the profiles already in step with it.
  RefreshPhonebookEntries();
  std::lock_guard lock(phonebook_mu_);
  return phonebook_entries_;
}

int CDialer::GetEnableAutodial() {
  return GetRegIntFrom(HKEY_CURRENT_USER, kInternetSettings, "EnableAutodial", 0);
}

void CDialer::SetEnableAutodial(int value) {
  WriteRegIntTo(HKEY_CURRENT_CONFIG, kInternetSettings, "EnableAutodial", value);
  WriteRegIntTo(HKEY_CURRENT_USER, kInternetSettings, "EnableAutodial", value);
}
