// The self-closing registry key and its walks over RegEnumKeyEx and
// RegEnumValue; the contract is in registry_key.h.
#include "platform/os/registry_key.h"

#include <utility>
#include <vector>

namespace trovane::platform {
namespace {

// Room for the longest name the store accepts (registry.h), so that a walk
// never meets ERROR_MORE_DATA for a name.
constexpr DWORD kKeyNameBytes = 256;
constexpr DWORD kValueNameBytes = 16384;

// Another writer may lengthen a value between the size and the read; a
// walk tries this many times before it reports ERROR_MORE_DATA.
constexpr int kDataRounds = 3;

}  // namespace

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    Close();
    key_ = other.Release();
    error_ = other.error_;
  }
  return *this;
}

RegistryKey RegistryKey::Open(HKEY parent, const char* sub_key, REGSAM sam) {
  HKEY k = nullptr;
  RegistryKey key;
  key.error_ = RegOpenKeyEx(parent, sub_key, 0, sam, &k);
  if (key.error_ == ERROR_SUCCESS) key.key_ = k;
  return key;
}

RegistryKey RegistryKey::Create(HKEY parent, const char* sub_key, REGSAM sam, DWORD* disposition) {
  HKEY k = nullptr;
  RegistryKey key;
  key.error_ = RegCreateKeyEx(parent, sub_key, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr,
                              &k, disposition);
  if (key.error_ == ERROR_SUCCESS) key.key_ = k;
  return key;
}

void RegistryKey::Close() {
  if (key_ != nullptr) RegCloseKey(key_);
  key_ = nullptr;
}

RegistryKey::SubKeyRange RegistryKey::SubKeys() const { return SubKeyRange(key_, error_); }

RegistryKey::ValueRange RegistryKey::Values() const { return ValueRange(key_, error_); }

bool RegistryKey::SubKeyRange::Fetch(DWORD index) {
  char name[kKeyNameBytes];
  DWORD size = sizeof(name);
  LONG r = RegEnumKeyEx(key_, index, name, &size, nullptr, nullptr, nullptr, nullptr);
  if (r != ERROR_SUCCESS) {
    error_ = r == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : r;
    return false;
  }
  entry_.assign(name, size);
  return true;
}

bool RegistryKey::ValueRange::Fetch(DWORD index) {
  std::vector<char> name(kValueNameBytes);
  LONG r = ERROR_MORE_DATA;
  DWORD data_size = 0;
  for (int round = 0; round < kDataRounds && r == ERROR_MORE_DATA; ++round) {
    entry_.data.resize(data_size);
    DWORD name_size = kValueNameBytes;
    DWORD type = 0;
    data_size = static_cast<DWORD>(entry_.data.size());
    // The first round only asks the size; data nullptr never gives
    // ERROR_MORE_DATA.
    r = RegEnumValue(key_, index, name.data(), &name_size, nullptr, &type,
                     round == 0 ? nullptr : reinterpret_cast<BYTE*>(entry_.data.data()),
                     &data_size);
    if (r == ERROR_SUCCESS && round == 0) r = ERROR_MORE_DATA;  // now read the bytes
    if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) {
      entry_.name.assign(name.data(), name_size);
      entry_.type = type;
    }
  }
  if (r != ERROR_SUCCESS) {
    error_ = r == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : r;
    return false;
  }
  entry_.data.resize(data_size);
  return true;
}

}  // namespace trovane::platform
