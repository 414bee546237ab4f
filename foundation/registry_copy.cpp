#include "foundation/registry_copy.h"

#include <string>
#include <vector>

namespace {

constexpr DWORD kMaxKeyNameBytes = 256;
constexpr DWORD kMaxValueNameBytes = 16384;

// Closes a key handle at the end of its scope.
struct KeyHolder {
  HKEY key = nullptr;
  ~KeyHolder() {
    if (key != nullptr) RegCloseKey(key);
  }
};

LONG CopyValues(HKEY from, HKEY to) {
  std::vector<char> name(kMaxValueNameBytes);
  std::vector<BYTE> data;
  for (DWORD i = 0;; ++i) {
    DWORD name_size = kMaxValueNameBytes;
    DWORD type = 0;
    DWORD data_size = 0;
    LONG rc = RegEnumValue(from, i, name.data(), &name_size, nullptr, &type, nullptr, &data_size);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    const std::string value_name(name.data(), name_size);
    DWORD existing = 0;
    if (RegQueryValueEx(to, value_name.c_str(), nullptr, nullptr, nullptr, &existing) ==
        ERROR_SUCCESS) {
      continue;
    }
    data.resize(data_size == 0 ? 1 : data_size);
    DWORD size = data_size;
    rc = RegQueryValueEx(from, value_name.c_str(), nullptr, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueEx(to, value_name.c_str(), 0, type, data.data(), size);
    if (rc != ERROR_SUCCESS) return rc;
  }
}

LONG CopyTree(HKEY from, HKEY to) {
  LONG rc = CopyValues(from, to);
  if (rc != ERROR_SUCCESS) return rc;
  char name[kMaxKeyNameBytes];
  for (DWORD i = 0;; ++i) {
    DWORD name_size = sizeof(name);
    rc = RegEnumKeyEx(from, i, name, &name_size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    KeyHolder source;
    KeyHolder target;
    rc = RegOpenKeyEx(from, name, 0, KEY_READ, &source.key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegCreateKeyEx(to, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &target.key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = CopyTree(source.key, target.key);
    if (rc != ERROR_SUCCESS) return rc;
  }
}

}  // namespace

LONG CopyRegTreeKeepingExisting(HKEY from_root, const char* from_path, HKEY to_root,
                                const char* to_path) {
  trovane::platform::RegistryTransaction transaction;
  KeyHolder source;
  LONG rc = RegOpenKeyEx(from_root, from_path, 0, KEY_READ, &source.key);
  if (rc != ERROR_SUCCESS) return rc;
  KeyHolder target;
  rc = RegCreateKeyEx(to_root, to_path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &target.key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = CopyTree(source.key, target.key);
  if (rc != ERROR_SUCCESS) return rc;  // the scope undoes the part copied
  return transaction.Commit();
}
