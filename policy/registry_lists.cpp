#include "policy/registry_lists.h"

#include <algorithm>
#include <cstring>

#include "foundation/registry_helpers.h"
#include "platform/os/registry.h"
#include "platform/os/registry_key.h"
#include "platform/classlib/text.h"

namespace {

using trovane::platform::RegistryKey;

// Names longer than this are not list entries; they are skipped.
constexpr std::size_t kMaxNameLength = 512;

// The section opened for reading, or an empty key; never created.
RegistryKey OpenForReading(const std::string& section) {
  RegistryKey app(OpenAppKey());
  if (!app) return RegistryKey();
  return app.OpenSubKey(section.c_str(), KEY_READ);
}

}  // namespace

std::vector<std::string> SubKeyNames(const std::string& section) {
  std::vector<std::string> names;
  RegistryKey key = OpenForReading(section);
  // A walk that stops early gives the names read so far.
  for (const std::string& name : key.SubKeys()) {
    if (name.size() <= kMaxNameLength) names.push_back(name);
  }
  return names;
}

std::vector<std::string> ValueNames(const std::string& section) {
  std::vector<std::string> names;
  RegistryKey key = OpenForReading(section);
  for (const trovane::platform::RegistryValue& value : key.Values()) {
    if (value.name.size() <= kMaxNameLength) names.push_back(value.name);
  }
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
