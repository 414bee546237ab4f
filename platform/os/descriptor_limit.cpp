#include "platform/os/descriptor_limit.h"

#include <sys/resource.h>

#include <fstream>

namespace trovane::platform {

std::uint64_t RaiseDescriptorLimit(std::uint64_t* before) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (before != nullptr) *before = limit.rlim_cur;
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses an unlimited descriptor count; its own ceiling is
    // the most it takes.
    std::uint64_t ceiling = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
    if (ceiling == 0 || ceiling <= limit.rlim_cur) return limit.rlim_cur;
    target = static_cast<rlim_t>(ceiling);
  }
  rlimit raised{target, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
  return raised.rlim_cur;
}

std::uint64_t CurrentDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Unlimited cannot be in force (the kernel refuses it); its ceiling is.
  if (limit.rlim_cur == RLIM_INFINITY) {
    std::uint64_t ceiling = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
    return ceiling;
  }
  return limit.rlim_cur;
}

}  // namespace trovane::platform
