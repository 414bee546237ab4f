// Shared by the registry store's tests: a home folder of its own per test
// and short forms of the calls the tests repeat.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/registry.h"
#include "test_support/temp_home.h"

namespace trovane::platform::registry_testing {

inline LONG SetDword(HKEY k, const char* name, DWORD v) {
  return RegSetValueEx(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
}
inline LONG SetText(HKEY k, const char* name, const std::string& text) {
  return RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
}
// The DWORD stored as `name`, or `missing` when it cannot be read.
inline DWORD GetDword(HKEY k, const char* name, DWORD missing = 0xDEADBEEF) {
  DWORD v = 0, size = sizeof(v), type = 0;
  if (RegQueryValueEx(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
      ERROR_SUCCESS) {
    return missing;
  }
  return v;
}
inline std::vector<std::string> SubKeys(HKEY k) {
  std::vector<std::string> out;
  char name[300];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof(name);
    if (RegEnumKeyEx(k, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    out.emplace_back(name, size);
  }
  return out;
}
inline std::vector<std::string> ValueNames(HKEY k) {
  std::vector<std::string> out;
  char name[300];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof(name);
    if (RegEnumValue(k, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    out.emplace_back(name, size);
  }
  return out;
}

class RegistryHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_dir_.emplace("trovane-reg");
    home_ = home_dir_->path();
    ASSERT_FALSE(home_.empty());
  }
  // Closes the test's keys, removes its home and puts back the home the
  // process had before the test.
  void TearDown() override {
    for (HKEY k : open_) RegCloseKey(k);
    open_.clear();
    home_dir_.reset();
  }

  // Creates (or opens) HKLM\SOFTWARE\<path>; closed at the end of the test.
  HKEY Key(const std::string& path, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY k = nullptr;
    std::string full = "SOFTWARE\\" + path;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, full.c_str(), 0, nullptr, 0, sam, nullptr, &k,
                             nullptr),
              ERROR_SUCCESS)
        << full;
    open_.push_back(k);
    return k;
  }

  std::optional<trovane::test_support::TempHome> home_dir_;
  std::string home_;
  std::vector<HKEY> open_;
};

}  // namespace trovane::platform::registry_testing
