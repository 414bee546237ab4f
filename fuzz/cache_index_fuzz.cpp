// The HTTP cache's start-up: the input is the index "cache.idx" of the
// cache directory in the target's private home folder, which the cache
// loads as the engine's start-up does (records read into the map, damaged
// rest dropped and reported, leftover files removed, the index rewritten),
// then closes again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "platform/os/directory.h"
#include "proxies/www/www_cache.h"

namespace {

// Seeds: an index of three records as sessions commit them (one URL twice),
// and the same cut inside its last record.
void WriteSeeds() {
  CMemFile file;
  CArchive ar(&file, CArchive::store);
  const char* const urls[][2] = {{"example.com/", "00000001"},
                                 {"example.com/a.png", "00000002"},
                                 {"example.com/", "00000003"}};
  for (const auto& [url, name] : urls) {
    CCacheEntry entry;
    entry.URL = url;
    entry.FileName = name;
    entry.ContentType = "text/html";
    entry.Size = 1234;
    entry.LastModified = CTime(static_cast<std::time_t>(1780000000));
    entry.SetLastAccess(CTime(static_cast<std::time_t>(1780000100)));
    entry.Serialize(ar);
  }
  ar.Close();
  const std::vector<BYTE> bytes = file.Detach();
  const std::string index(bytes.begin(), bytes.end());
  trovane::fuzz::WriteSeed("three_records", index);
  trovane::fuzz::WriteSeed("cut_short", index.substr(0, index.size() - 5));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  trovane::fuzz::StartInPrivateHome(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& home = trovane::fuzz::PrivateFolder();
  const std::string directory = home + "/cache";
  trovane::fuzz::RemoveTree(directory);
  trovane::fuzz::RemoveTree(home + "/EventLog");
  CreateDirectory(directory.c_str(), nullptr);
  // A leftover body for the index to name or not.
  trovane::fuzz::WriteFileBytes(directory + "/00000001.tkc", data, size < 16 ? size : 16);
  trovane::fuzz::WriteFileBytes(directory + "/cache.idx", data, size);
  {
    CWWWCache cache;
    cache.CacheOptions = 3;
    if (cache.LoadIndex()) {
      cache.Lookup("example.com/");
      cache.CloseIndex();
    }
  }
  return 0;
}
