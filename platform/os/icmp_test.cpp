// Pings go to 127.0.0.1 only.
#include "platform/os/icmp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using trovane::platform::OpenSystemIcmpEcho;

TEST(IcmpEcho, LoopbackAnswersWithTheGatewaysTimeToLive) {
  auto icmp = OpenSystemIcmpEcho();
  if (!icmp) GTEST_SKIP() << "this process may open neither an ICMP datagram nor a raw socket";
  EXPECT_TRUE(icmp->SendEcho(0x7F000001, 6, 0, 2000));
  EXPECT_TRUE(icmp->SendEcho(0x7F000001, 1, 0, 2000)) << "loopback is no hop away";
}

TEST(IcmpEcho, SeveralThreadsPingAtOnceAndEachGetsItsOwnReply) {
  auto icmp = OpenSystemIcmpEcho();
  if (!icmp) GTEST_SKIP() << "this process may open neither an ICMP datagram nor a raw socket";
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) answered += icmp->SendEcho(0x7F000001, 6, 0, 2000) ? 1 : 0;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(40, answered.load());
}

TEST(IcmpEcho, AnEchoWithNoTimeLeftFailsAtOnce) {
  auto icmp = OpenSystemIcmpEcho();
  if (!icmp) GTEST_SKIP() << "this process may open neither an ICMP datagram nor a raw socket";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(icmp->SendEcho(0x7F000001, 6, 0, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
