#include "platform/os/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace trovane::platform {

void ReturnFreeMemory() { ::malloc_trim(0); }

std::size_t ResidentMemory() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace trovane::platform
