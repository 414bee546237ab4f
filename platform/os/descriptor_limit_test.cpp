#include "platform/os/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &before));
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 64) {
    GTEST_SKIP() << "the hard limit leaves nothing to raise";
  }
  rlimit lowered{64, before.rlim_max};
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
  const std::uint64_t soft = trovane::platform::RaiseDescriptorLimit();
  rlimit after{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &after));
  setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(before.rlim_max, after.rlim_cur);
  EXPECT_EQ(before.rlim_max, after.rlim_max) << "the hard limit stays";
  EXPECT_EQ(after.rlim_cur, soft);
}

}  // namespace
