// Times the settings helpers on a fresh store in a temporary home folder:
// 10,000 WriteRegInt calls each committed on its own, the same 10,000 in one
// RegistryTransaction (as a whole-configuration save writes them), and
// 10,000 GetRegInt calls. The values spread over 100 sections of 100 values,
// about the shape of a configuration.
//
//   bench-registry [COUNT]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/registry_helpers.h"
#include "platform/os/registry.h"

namespace {

constexpr int kPerSection = 100;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Report(const char* what, int count, double seconds) {
  std::printf("%-40s %7d calls  %8.1f ms  %7.2f us/call\n", what, count, seconds * 1e3,
              seconds * 1e6 / count);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (count <= 0) {
    std::fprintf(stderr, "usage: bench-registry [COUNT]\n");
    return 2;
  }
  char tmpl[] = "/tmp/trovane-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  ::setenv("TROVANE_HOME", tmpl, 1);
  SetRegistryRoot("Vorn Software", "Trovane");

  std::vector<std::string> sections, names;
  for (int i = 0; i < count; ++i) {
    sections.push_back("Bench\\Section" + std::to_string(i / kPerSection));
    names.push_back("Value" + std::to_string(i % kPerSection));
  }
  int failures = 0;

  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!WriteRegInt(sections[i].c_str(), names[i].c_str(), i)) ++failures;
  }
  Report("WriteRegInt, each its own commit", count, Seconds(t));

  t = std::chrono::steady_clock::now();
  {
    trovane::platform::RegistryTransaction txn;
    for (int i = 0; i < count; ++i) {
      if (!WriteRegInt(sections[i].c_str(), names[i].c_str(), i + 1)) ++failures;
    }
    if (txn.Commit() != ERROR_SUCCESS) ++failures;
  }
  Report("WriteRegInt, one transaction", count, Seconds(t));

  t = std::chrono::steady_clock::now();
  long long sum = 0;
  for (int i = 0; i < count; ++i) sum += GetRegInt(sections[i].c_str(), names[i].c_str(), -1);
  Report("GetRegInt", count, Seconds(t));

  t = std::chrono::steady_clock::now();
  {
    trovane::platform::RegistryTransaction txn;
    DeleteRegTree("Bench");
    for (int i = 0; i < count; ++i) {
      if (!WriteRegInt(sections[i].c_str(), names[i].c_str(), i)) ++failures;
    }
    if (txn.Commit() != ERROR_SUCCESS) ++failures;
  }
  Report("DeleteRegTree + rewrite, one transaction", count, Seconds(t));

  long long want = static_cast<long long>(count) * (count + 1) / 2;
  if (sum != want) ++failures;
  std::filesystem::remove_all(tmpl);
  if (failures != 0) std::fprintf(stderr, "%d calls failed\n", failures);
  return failures == 0 ? 0 : 1;
}
