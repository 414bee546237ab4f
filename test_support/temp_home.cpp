#include "test_support/temp_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace trovane::test_support {

namespace {

std::optional<std::string> CurrentHome() {
  const char* value = ::getenv("TROVANE_HOME");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void RestoreHome(const std::optional<std::string>& previous) {
  if (previous) {
    ::setenv("TROVANE_HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("TROVANE_HOME");
  }
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder " << pattern;
    return;
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome(const std::string& prefix) : previous_(CurrentHome()), dir_(prefix) {
  if (!dir_.path().empty()) ::setenv("TROVANE_HOME", dir_.path().c_str(), 1);
}

TempHome::~TempHome() { RestoreHome(previous_); }

ScopedHomeVariable::ScopedHomeVariable(const std::string& value) : previous_(CurrentHome()) {
  ::setenv("TROVANE_HOME", value.c_str(), 1);
}

ScopedHomeVariable::~ScopedHomeVariable() { RestoreHome(previous_); }

}  // namespace trovane::test_support
