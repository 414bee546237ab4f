// The installed services' entries in the registry store; the contract is in
// service_entries.h.
#include "platform/os/service_entries.h"

#include <cctype>
#include <cstring>
#include <string>

#include "platform/os/registry.h"
#include "platform/os/service_run_files.h"

namespace trovane::platform::service_detail {
namespace {

std::string EntryPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

bool ReadDword(HKEY key, const char* value, DWORD* out) {
  DWORD data = 0, size = sizeof(data), type = 0;
  if (RegQueryValueEx(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          ERROR_SUCCESS ||
      size != sizeof(data)) {
    return false;
  }
  *out = data;
  return true;
}

bool ReadText(HKEY key, const char* value, std::string* out) {
  DWORD size = 0, type = 0;
  if (RegQueryValueEx(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  std::string data(size, '\0');
  if (size > 0 &&
      RegQueryValueEx(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
          ERROR_SUCCESS) {
    return false;
  }
  data.resize(strnlen(data.data(), size));
  *out = data;
  return true;
}

// The strings of a REG_MULTI_SZ value, empty ones left out.
bool ReadStrings(HKEY key, const char* value, std::vector<std::string>* out) {
  std::string data;
  DWORD size = 0, type = 0;
  if (RegQueryValueEx(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_MULTI_SZ) {
    return false;
  }
  data.resize(size);
  if (size > 0 &&
      RegQueryValueEx(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
          ERROR_SUCCESS) {
    return false;
  }
  data.resize(size);
  out->clear();
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    if (end > start) out->push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

LONG SetDword(HKEY key, const char* value, DWORD data) {
  return RegSetValueEx(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                       sizeof(data));
}

LONG SetText(HKEY key, const char* value, DWORD type, const std::string& text) {
  return RegSetValueEx(key, value, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
}

LONG DeleteTree(HKEY parent, const std::string& sub_key) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(parent, sub_key.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return rc;
  for (;;) {
    char name[300];
    DWORD size = sizeof(name);
    rc = RegEnumKeyEx(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_SUCCESS) rc = DeleteTree(key, std::string(name, size));
    if (rc != ERROR_SUCCESS) {
      RegCloseKey(key);
      return rc;
    }
  }
  RegCloseKey(key);
  return RegDeleteKey(parent, sub_key.c_str());
}

}  // namespace

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

LONG ReadEntry(const std::string& name, Entry* entry) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, EntryPath(name).c_str(), 0, KEY_READ, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  Entry e;
  bool ok = ReadDword(key, "Type", &e.type);
  if (ok) {
    ReadDword(key, "Start", &e.start);
    ReadDword(key, "ErrorControl", &e.error_control);
    ReadText(key, "ImagePath", &e.image_path);
    if (!ReadText(key, "DisplayName", &e.display_name)) e.display_name = name;
    ReadStrings(key, "Environment", &e.environment);
    DWORD flag = 0;
    e.delete_flag = ReadDword(key, "DeleteFlag", &flag) && flag != 0;
  }
  RegCloseKey(key);
  if (!ok) return ERROR_SERVICE_DOES_NOT_EXIST;
  *entry = e;
  return ERROR_SUCCESS;
}

LONG WriteEntry(const std::string& name, const Entry& e) {
  RegistryTransaction transaction;
  HKEY key = nullptr;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, EntryPath(name).c_str(), 0, nullptr,
                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  if (rc == ERROR_SUCCESS) rc = SetDword(key, "Type", e.type);
  if (rc == ERROR_SUCCESS) rc = SetDword(key, "Start", e.start);
  if (rc == ERROR_SUCCESS) rc = SetDword(key, "ErrorControl", e.error_control);
  if (rc == ERROR_SUCCESS) rc = SetText(key, "ImagePath", REG_EXPAND_SZ, e.image_path);
  if (rc == ERROR_SUCCESS) rc = SetText(key, "DisplayName", REG_SZ, e.display_name);
  if (rc == ERROR_SUCCESS && e.delete_flag) rc = SetDword(key, "DeleteFlag", 1);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return rc;
  return transaction.Commit();
}

LONG RemoveEntry(const std::string& name) {
  RegistryTransaction transaction;
  LONG rc = DeleteTree(HKEY_LOCAL_MACHINE, EntryPath(name));
  if (rc != ERROR_SUCCESS) return rc;
  return transaction.Commit();
}

LONG CheckNameUnused(const std::string& text, const std::string& self) {
  HKEY services = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  for (DWORD i = 0;; ++i) {
    char name[300];
    DWORD size = sizeof(name);
    if (RegEnumKeyEx(services, i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    std::string other(name, size);
    if (EqualsNoCase(other, self)) continue;
    Entry e;
    if (ReadEntry(other, &e) != ERROR_SUCCESS) continue;
    if (EqualsNoCase(text, other) || EqualsNoCase(text, e.display_name)) {
      RegCloseKey(services);
      return ERROR_DUPLICATE_SERVICE_NAME;
    }
  }
  RegCloseKey(services);
  return ERROR_SUCCESS;
}

bool ReapDeletedEntry(const std::string& name, const Entry& e) {
  if (!e.delete_flag || CurrentStatus(name).dwCurrentState != SERVICE_STOPPED) return false;
  return RemoveEntry(name) == ERROR_SUCCESS;
}

bool ValidName(const char* name) {
  if (name == nullptr || *name == '\0' || std::strlen(name) > kMaxNameLength) return false;
  return std::strpbrk(name, "/\\") == nullptr;
}

bool ValidType(DWORD type) {
  DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
  return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

bool ValidStart(DWORD start) {
  return start == SERVICE_AUTO_START || start == SERVICE_DEMAND_START || start == SERVICE_DISABLED;
}

bool ValidErrorControl(DWORD error_control) { return error_control <= SERVICE_ERROR_CRITICAL; }

std::string ProgramOf(const std::string& image_path) {
  if (!image_path.empty() && image_path[0] == '"') {
    std::size_t end = image_path.find('"', 1);
    return image_path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return image_path;
}

}  // namespace trovane::platform::service_detail
