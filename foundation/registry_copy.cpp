#include "foundation/registry_copy.h"

#include <string>
#include <vector>

#include "platform/os/registry_key.h"

namespace {

using trovane::platform::RegistryKey;
using trovane::platform::RegistryValue;

LONG CopyValues(const RegistryKey& from, HKEY to) {
  auto values = from.Values();
  for (const RegistryValue& v : values) {
    DWORD existing = 0;
    if (RegQueryValueEx(to, v.name.c_str(), nullptr, nullptr, nullptr, &existing) ==
        ERROR_SUCCESS) {
      continue;
    }
    LONG rc = RegSetValueEx(to, v.name.c_str(), 0, v.type,
                            reinterpret_cast<const BYTE*>(v.data.data()),
                            static_cast<DWORD>(v.data.size()));
    if (rc != ERROR_SUCCESS) return rc;
  }
  return values.error();
}

LONG CopyTree(const RegistryKey& from, const RegistryKey& to) {
  LONG rc = CopyValues(from, to.get());
  if (rc != ERROR_SUCCESS) return rc;
  auto sub_keys = from.SubKeys();
  for (const std::string& name : sub_keys) {
    RegistryKey source = from.OpenSubKey(name.c_str(), KEY_READ);
    if (!source) return source.error();
    RegistryKey target = to.CreateSubKey(name.c_str(), KEY_ALL_ACCESS);
    if (!target) return target.error();
    rc = CopyTree(source, target);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return sub_keys.error();
}

}  // namespace

LONG CopyRegTreeKeepingExisting(HKEY from_root, const char* from_path, HKEY to_root,
                                const char* to_path) {
  trovane::platform::RegistryTransaction transaction;
  RegistryKey source = RegistryKey::Open(from_root, from_path, KEY_READ);
  if (!source) return source.error();
  RegistryKey target = RegistryKey::Create(to_root, to_path, KEY_ALL_ACCESS);
  if (!target) return target.error();
  LONG rc = CopyTree(source, target);
  if (rc != ERROR_SUCCESS) return rc;  // the scope undoes the part copied
  return transaction.Commit();
}
