#include "platform/os/route_query.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace trovane::platform {
namespace {

TEST(RouteQuery, AnOwnAddressIsReachedByTheLoopbackWithItsAddresses) {
  std::vector<DWORD> out{42};
  ASSERT_TRUE(RouteInterfaceAddresses(0x7F000005, 0x7F000001, out));
  EXPECT_NE(out.end(), std::find(out.begin(), out.end(), 0x7F000001u));
  EXPECT_EQ(out.end(), std::find(out.begin(), out.end(), 42u)) << "the list starts empty";
}

TEST(RouteQuery, NoRouteFromAnAddressThatIsNotTheMachinesIsNoAnswer) {
  std::vector<DWORD> out;
  // 203.0.113.7 (a documentation address) holds no interface here.
  EXPECT_FALSE(RouteInterfaceAddresses(0x7F000001, 0xCB007107, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace trovane::platform
