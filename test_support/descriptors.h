// Uses up the descriptors a test process may still open, for a scope, to
// show what the code does when the process has run out of them.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <vector>

namespace trovane::test_support {

// Lowers the soft limit of open descriptors to a little above what is open
// now and fills the rest with copies of standard input; the destructor
// gives them back and restores the limit. Nothing else of the process may
// open a descriptor meanwhile.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    getrlimit(RLIMIT_NOFILE, &before_);
    const auto open_now = static_cast<rlim_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator{}));
    rlimit low{open_now + 8, before_.rlim_max};
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = dup(0)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorsUsedUp() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &before_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  // Frees one.
  void Release() {
    if (held_.empty()) return;
    close(held_.back());
    held_.pop_back();
  }

 private:
  rlimit before_{};
  std::vector<int> held_;
};

}  // namespace trovane::test_support
