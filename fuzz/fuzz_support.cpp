#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace trovane::fuzz {
namespace {

std::string MakeFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trovane-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("trovane fuzz: cannot make a private folder");
    std::abort();
  }
  return pattern;
}

}  // namespace

const std::string& PrivateFolder() {
  static const std::string* folder = [] {
    auto* made = new std::string(MakeFolder());
    std::atexit([] { RemoveTree(PrivateFolder()); });
    return made;
  }();
  return *folder;
}

void UsePrivateFolderAsHome() { ::setenv("TROVANE_HOME", PrivateFolder().c_str(), 1); }

void WriteFileBytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    std::fprintf(stderr, "trovane fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

const char* SeedOutputFolder() {
  const char* folder = std::getenv("TROVANE_FUZZ_WRITE_SEEDS");
  return folder != nullptr && *folder != '\0' ? folder : nullptr;
}

void WriteSeed(const std::string& name, const std::string& bytes) {
  const std::string path = std::string(SeedOutputFolder()) + "/" + name;
  WriteFileBytes(path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void StartInPrivateHome(void (*write_seeds)()) {
  UsePrivateFolderAsHome();
  if (SeedOutputFolder() != nullptr) {
    write_seeds();
    std::exit(0);
  }
}

}  // namespace trovane::fuzz
