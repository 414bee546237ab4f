#include "netservices/dhcp/dhcp_records.h"

#include <cstring>

#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/text.h"
#include "platform/os/registry.h"
#include "platform/os/registry_key.h"

IMPLEMENT_SERIAL(CDHCPOption, CObject, 1)
IMPLEMENT_SERIAL(CDHCPOptionsContainer, CObject, 1)
IMPLEMENT_SERIAL(CIPRange, CObject, 1)
IMPLEMENT_SERIAL(CDHCPReservation, CObject, 1)

std::vector<std::string> RegistrySubKeyNames(const std::string& section) {
  std::vector<std::string> names;
  trovane::platform::RegistryKey app(OpenAppKey());
  if (!app) return names;
  trovane::platform::RegistryKey key = app.OpenSubKey(section.c_str(), KEY_READ);
  if (!key) return names;
  for (const std::string& name : key.SubKeys()) {
    if (name.size() < 512) names.push_back(name);
  }
  return names;
}

// ---- CDHCPOption ----

CDHCPOption::CDHCPOption(BYTE code, BYTE length, const BYTE* data) : Code(code), Length(length) {
  if (data != nullptr && length != 0) std::memcpy(Data, data, length);
}

void CDHCPOption::CopyFrom(const CDHCPOption& other) {
  Code = other.Code;
  Length = other.Length;
  std::memcpy(Data, other.Data, sizeof Data);
}

void CDHCPOption::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << Code << Length;
    for (int i = 0; i < Length; ++i) ar << static_cast<WORD>(Data[i]);
  } else {
    ar >> Code >> Length;
    std::memset(Data, 0, sizeof Data);
    for (int i = 0; i < Length; ++i) {
      WORD word = 0;
      ar >> word;
      Data[i] = static_cast<BYTE>(word & 0xFF);
    }
  }
}

void CDHCPOption::SaveToRegistry(const std::string& section) const {
  const char* s = section.c_str();
  WriteRegInt(s, "Option", Code);
  WriteRegInt(s, "OptionLength", Length);
  WriteRegBinary(s, "OptionData", Data, Length);
}

void CDHCPOption::LoadFromRegistry(const std::string& section) {
  const char* s = section.c_str();
  Code = static_cast<BYTE>(GetRegInt(s, "Option", 0));
  // A stored length above 255 cannot be an option's: it is clamped.
  const int length = GetRegInt(s, "OptionLength", 0);
  Length = static_cast<BYTE>(length < 0 ? 0 : (length > 255 ? 255 : length));
  std::memset(Data, 0, sizeof Data);
  if (Length != 0) {
    const UINT got = GetRegBinary(s, "OptionData", Data, Length);
    if (got < Length) std::memset(Data + got, 0, Length - got);
  }
}

// ---- CDHCPOptionsContainer ----

CDHCPOptionsContainer::~CDHCPOptionsContainer() { Clear(); }

void CDHCPOptionsContainer::Add(CDHCPOption* option) {
  if (option == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(mu_);
  CDHCPOption*& slot = options_[option->Code];
  if (slot != option && !borrowed_) delete slot;
  slot = option;
}

CDHCPOption* CDHCPOptionsContainer::Find(BYTE code) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return options_[code];
}

void CDHCPOptionsContainer::Borrow(CDHCPOption* option) {
  if (option == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(mu_);
  borrowed_ = true;
  options_[option->Code] = option;
}

void CDHCPOptionsContainer::ReleaseBorrowed() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (CDHCPOption*& slot : options_) slot = nullptr;
  borrowed_ = false;
}

void CDHCPOptionsContainer::Clear() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (CDHCPOption*& slot : options_) {
    if (!borrowed_) delete slot;
    slot = nullptr;
  }
  borrowed_ = false;
}

std::vector<CDHCPOption*> CDHCPOptionsContainer::All() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::vector<CDHCPOption*> all;
  for (CDHCPOption* option : options_) {
    if (option != nullptr) all.push_back(option);
  }
  return all;
}

void CDHCPOptionsContainer::Assign(CDHCPOptionsContainer& other) {
  if (&other == this) return;
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::lock_guard<std::recursive_mutex> other_lock(other.mu_);
  for (int code = 0; code < 256; ++code) {
    CDHCPOption*& mine = options_[code];
    CDHCPOption* theirs = other.options_[code];
    if (theirs == nullptr) {
      if (!borrowed_) delete mine;
      mine = nullptr;
      continue;
    }
    if (mine == nullptr) mine = new CDHCPOption();
    mine->CopyFrom(*theirs);
    mine->Code = static_cast<BYTE>(code);
  }
}

void CDHCPOptionsContainer::Serialize(CArchive& ar) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (ar.IsStoring()) {
    const std::vector<CDHCPOption*> all = All();
    ar << static_cast<DWORD>(all.size());
    for (CDHCPOption* option : all) {
      ar << option->Code;
      option->Serialize(ar);
    }
    return;
  }
  DWORD count = 0;
  ar >> count;
  bool seen[256] = {};
  for (DWORD i = 0; i < count; ++i) {
    BYTE code = 0;
    ar >> code;
    CDHCPOption*& slot = options_[code];
    if (slot == nullptr) slot = new CDHCPOption(code, 0, nullptr);
    slot->Serialize(ar);
    seen[code] = true;
  }
  for (int code = 0; code < 256; ++code) {
    if (!seen[code] && options_[code] != nullptr) {
      delete options_[code];
      options_[code] = nullptr;
    }
  }
}

void CDHCPOptionsContainer::SaveToRegistry(const std::string& section) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (CDHCPOption* option : All()) {
    option->SaveToRegistry(section + "\\" + std::to_string(option->Code));
  }
}

void CDHCPOptionsContainer::LoadFromRegistry(const std::string& section) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (const std::string& name : RegistrySubKeyNames(section)) {
    auto* option = new CDHCPOption();
    option->LoadFromRegistry(section + "\\" + name);
    Add(option);
  }
}

// ---- CIPRange ----

BOOL CIPRange::Contains(DWORD address) const {
  if (address <= EndAddress) return address >= StartAddress;
  return EndAddress == 0 && address == StartAddress;
}

BOOL CIPRange::CoversNetwork(DWORD address, DWORD mask) const {
  const DWORD s = StartAddress & mask;
  const DWORD a = address & mask;
  const DWORD e = EndAddress & mask;
  return a == s || (s < a && a <= e);
}

void CIPRange::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << StartAddress << EndAddress;
  } else {
    ar >> StartAddress >> EndAddress;
  }
}

void CIPRange::SaveToRegistry(const std::string& section) const {
  WriteRegInt(section.c_str(), "StartAddress", static_cast<int>(StartAddress));
  WriteRegInt(section.c_str(), "EndAddress", static_cast<int>(EndAddress));
}

void CIPRange::LoadFromRegistry(const std::string& section) {
  StartAddress = static_cast<DWORD>(GetRegInt(section.c_str(), "StartAddress", 0));
  EndAddress = static_cast<DWORD>(GetRegInt(section.c_str(), "EndAddress", 0));
}

// ---- CDHCPReservation ----

BOOL CDHCPReservation::Matches(const std::string& computer_name,
                               const std::string& hardware) const {
  if (MatchData.empty()) return FALSE;
  switch (MatchOn) {
    case kMatchName:
      return !computer_name.empty() && cstr::EqualsNoCase(MatchData, computer_name);
    case kMatchHardware:
      return !hardware.empty() && cstr::EqualsNoCase(MatchData, hardware);
    default:
      return FALSE;
  }
}

void CDHCPReservation::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << IPAddress << MatchData << MatchOn << ScopeID;
  } else {
    ar >> IPAddress >> MatchData >> MatchOn >> ScopeID;
  }
  Options.Serialize(ar);
}

void CDHCPReservation::SaveToRegistry(const std::string& section) {
  const char* s = section.c_str();
  WriteRegString(s, "IPAddress", FormatDottedQuad(IPAddress).c_str());
  WriteRegString(s, "MatchData", MatchData.c_str());
  WriteRegInt(s, "MatchOn", static_cast<int>(MatchOn));
  WriteRegInt(s, "ScopeID", static_cast<int>(ScopeID));
  Options.SaveToRegistry(section + "\\Options");
}

void CDHCPReservation::LoadFromRegistry(const std::string& section) {
  const char* s = section.c_str();
  IPAddress = ParseDottedQuad(GetRegString(s, "IPAddress", "").c_str());
  MatchData = GetRegString(s, "MatchData", "");
  MatchOn = static_cast<DWORD>(GetRegInt(s, "MatchOn", 0));
  ScopeID = static_cast<DWORD>(GetRegInt(s, "ScopeID", 0));
  Options.LoadFromRegistry(section + "\\Options");
}
