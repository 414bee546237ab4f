// The dialer's settings: its "Dialer" section with the local sites and the
// profiles' sub-keys, and its archive image for the administration program.
#include <algorithm>

#include "dialer/dialer.h"
#include "foundation/registry_helpers.h"
#include "foundation/setting_fields.h"
#include "platform/classlib/archive.h"
#include "platform/os/registry.h"
#include "platform/os/registry_key.h"

namespace {

constexpr std::size_t kMaxKeyName = 512;

// The values of the section, in their stored order. "RasdialTimeout" reads
// 120000 when missing, although a new dialer starts with 180000.
const SettingField<CDialer> kDialerFields[] = {
    {"LoggingEnabled", &CDialer::LoggingEnabled, 1},
    {"LogOptions", &CDialer::LogOptions, 1},
    {"TimerInterval", &CDialer::TimerInterval, 2},
    {"RasdialTimeout", &CDialer::RasdialTimeout, 120000},
    {"TimeBetweenRetries", &CDialer::TimeBetweenRetries, 1000},
    {"UseSynchronousRasdial", &CDialer::UseSynchronousRasdial, 0},
    {"EnablePrimary", &CDialer::EnablePrimary, 0},
    {"EnableSecondary", &CDialer::EnableSecondary, 0},
    {"Primary", &CDialer::Primary, ""},
    {"Secondary", &CDialer::Secondary, ""},
    {"EnableRemoteDisconnect", &CDialer::EnableRemoteDisconnect, 1},
    {"IdleTrafficLevel", &CDialer::IdleTrafficLevel, 60},
    {"CheckTCPConnectionsOnIdle", &CDialer::CheckTCPConnectionsOnIdle, 1},
};

std::vector<std::string> SubKeyNames(const std::string& section) {
  std::vector<std::string> names;
  trovane::platform::RegistryKey app(OpenAppKey());
  if (!app) return names;
  trovane::platform::RegistryKey key = app.OpenSubKey(section.c_str(), KEY_READ);
  if (!key) return names;
  for (const std::string& name : key.SubKeys()) {
    if (name.size() <= kMaxKeyName) names.push_back(name);
  }
  return names;
}

std::vector<std::string> ValueNames(const std::string& section) {
  std::vector<std::string> names;
  trovane::platform::RegistryKey app(OpenAppKey());
  if (!app) return names;
  trovane::platform::RegistryKey key = app.OpenSubKey(section.c_str(), KEY_READ);
  if (!key) return names;
  for (const trovane::platform::RegistryValue& value : key.Values()) {
    if (value.name.size() <= kMaxKeyName) names.push_back(value.name);
  }
  return names;
}

void WriteStringList(CArchive& ar, const std::vector<std::string>& list) {
  ar.WriteCount(static_cast<DWORD>(list.size()));
  for (const std::string& s : list) ar << s;
}

std::vector<std::string> ReadStringList(CArchive& ar) {
  std::vector<std::string> list(ar.ReadCount());
  for (std::string& s : list) ar >> s;
  return list;
}

}  // namespace

std::vector<std::string> CDialer::LocalSitesCopy() {
  std::lock_guard lock(map_mu_);
  return local_sites_;
}

void CDialer::SetLocalSites(std::vector<std::string> sites) {
  std::lock_guard lock(map_mu_);
  local_sites_ = std::move(sites);
}

void CDialer::SetPrimary(const std::string& name) {
  std::lock_guard lock(map_mu_);
  Primary = name;
}

void CDialer::SetSecondary(const std::string& name) {
  std::lock_guard lock(map_mu_);
  Secondary = name;
}

BOOL CDialer::SaveToRegistry(const std::string& section) {
  const std::string profiles = section + "\\Profiles";
  std::lock_guard lock(map_mu_);
  trovane::platform::RegistryTransaction transaction;
  for (const std::string& name : SubKeyNames(profiles)) {
    if (profile_map_.count(name) == 0) DeleteRegTree((profiles + "\\" + name).c_str());
  }
  for (auto& [key, profile] : profile_map_) profile->SaveToRegistry(profiles + "\\" + key);
  const std::string sites = section + "\\LocalSites";
  DeleteRegTree(sites.c_str());
  for (const std::string& site : local_sites_) WriteRegInt(sites.c_str(), site.c_str(), 0);
  SaveSettingFields(section.c_str(), *this, kDialerFields);
  return transaction.Commit() == ERROR_SUCCESS ? TRUE : FALSE;
}

void CDialer::LoadFromRegistry(const std::string& section) {
  const std::string profiles = section + "\\Profiles";
  std::lock_guard lock(map_mu_);
  for (const std::string& name : SubKeyNames(profiles)) {
    auto profile = std::make_shared<CDialerProfile>(name, this);
    profile->LoadFromRegistry(profiles + "\\" + name);
    // The map's key is the sub-key's name, whatever the stored "Name" says.
    profile->Name = name;
    AddProfile(std::move(profile));
  }
  local_sites_ = ValueNames(section + "\\LocalSites");
  LoadSettingFields(section.c_str(), *this, kDialerFields);
  // A 0 would divide the idle pass's tick by nothing.
  if (TimerInterval <= 0) TimerInterval = 2;
}

void CDialer::Serialize(CArchive& ar) {
  std::lock_guard map_lock(map_mu_);
  if (ar.IsStoring()) {
    ar << static_cast<UINT>(profile_map_.size());
    for (auto& [key, profile] : profile_map_) {
      ar << key;
      profile->Serialize(ar);
    }
    {
      std::lock_guard phonebook_lock(phonebook_mu_);
      WriteStringList(ar, phonebook_entries_);
    }
    WriteStringList(ar, local_sites_);
    ar << LoggingEnabled.load() << LogOptions.load() << TimerInterval.load()
       << UseSynchronousRasdial.load() << RasdialTimeout.load() << TimeBetweenRetries.load()
       << EnablePrimary.load() << EnableSecondary.load() << Primary << Secondary
       << EnableRemoteDisconnect.load();
    return;
  }
  std::lock_guard phonebook_lock(phonebook_mu_);
  try {
    UINT count = 0;
    ar >> count;
    std::vector<std::string> keys;
    for (UINT i = 0; i < count; ++i) {
      std::string key;
      ar >> key;
      keys.push_back(key);
      // Replaced whole: a dial worker may be reading the live profile's
      // settings; the new one shares its line, so a dial or hang-up under
      // way on it lands where the map's profile sees it.
      ProfilePtr live = FindProfile(key);
      ProfilePtr profile =
          live ? CDialerProfile::Successor(*live) : std::make_shared<CDialerProfile>(key, this);
      profile->Serialize(ar);
      profile->Name = key;
      AddProfile(profile);
    }
    std::vector<std::string> gone;
    for (auto& [key, profile] : profile_map_) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) gone.push_back(key);
    }
    for (const std::string& key : gone) {
      ProfilePtr profile = FindProfile(key);
      if (profile && RasLoaded) profile->HangUpIfDialed();
      DeleteProfile(key);
    }
    phonebook_entries_ = ReadStringList(ar);
    local_sites_ = ReadStringList(ar);
    int logging = 0, options = 0, interval = 0, synchronous = 0, timeout = 0, retries = 0,
        primary = 0, secondary = 0, remote = 0;
    std::string primary_name, secondary_name;
    ar >> logging >> options >> interval >> synchronous >> timeout >> retries >> primary >>
        secondary >> primary_name >> secondary_name >> remote;
    LoggingEnabled = logging;
    LogOptions = options;
    TimerInterval = interval <= 0 ? 2 : interval;
    UseSynchronousRasdial = synchronous;
    RasdialTimeout = timeout;
    TimeBetweenRetries = retries;
    EnablePrimary = primary;
    EnableSecondary = secondary;
    Primary = primary_name;
    Secondary = secondary_name;
    EnableRemoteDisconnect = remote;
  } catch (...) {
  }
}
