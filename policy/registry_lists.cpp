#include "policy/registry_lists.h"

#include <algorithm>
#include <cstring>

#include "foundation/registry_helpers.h"
#include "platform/os/registry.h"
#include "platform/classlib/text.h"

namespace {

constexpr DWORD kNameBytes = 513;  // 512 and the NUL

// The section opened for reading, or nullptr; never created.
HKEY OpenForReading(const std::string& section) {
  HKEY app = OpenAppKey();
  if (app == nullptr) return nullptr;
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(app, section.c_str(), 0, KEY_READ, &key);
  RegCloseKey(app);
  return rc == ERROR_SUCCESS ? key : nullptr;
}

}  // namespace

std::vector<std::string> SubKeyNames(const std::string& section) {
  std::vector<std::string> names;
  HKEY key = OpenForReading(section);
  if (key == nullptr) return names;
  char name[kNameBytes];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof(name);
    LONG rc = RegEnumKeyEx(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  RegCloseKey(key);
  return names;
}

std::vector<std::string> ValueNames(const std::string& section) {
  std::vector<std::string> names;
  HKEY key = OpenForReading(section);
  if (key == nullptr) return names;
  char name[kNameBytes];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof(name);
    LONG rc = RegEnumValue(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  RegCloseKey(key);
  return names;
}

std::vector<NumberedKey> NumberedSubKeys(const std::string& section, const char* prefix) {
  const std::size_t prefix_len = std::strlen(prefix);
  std::vector<NumberedKey> keys;
  for (const std::string& name : SubKeyNames(section)) {
    if (name.size() <= prefix_len || !cstr::EqualsNoCase(name.substr(0, prefix_len), prefix)) {
      continue;
    }
    std::string digits = name.substr(prefix_len);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (digits.size() > 6) continue;  // above the bound, and safe to convert below
    DWORD number = static_cast<DWORD>(std::stoul(digits));
    if (number > kMaxListIndex) continue;
    keys.push_back(NumberedKey{number, name});
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const NumberedKey& a, const NumberedKey& b) { return a.number < b.number; });
  return keys;
}

std::string SubSection(const std::string& section, const std::string& name) {
  return section + "\\" + name;
}
