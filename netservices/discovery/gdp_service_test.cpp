#include "netservices/discovery/gdp_service.h"

#include <gtest/gtest.h>

#include "foundation/ipv4_address.h"

namespace {

TEST(GDPDelay, GrowsWithDelayRangeAndPriorityFromAFifteenBitValue) {
  struct Case {
    unsigned random;
    DWORD range, priority;
    int want;
  } cases[] = {
      {0x7FFF, 0, 1, 0},          // the defaults: at once
      {0x7FFF, 0, 2, 1023},       // Priority 2: up to 1023 ms
      {0x7FFF, 3, 1, 3069},       // DelayRange 3: up to 3 x 1023 ms
      {64, 0, 2, 2},              // a small value, a small delay
      {0xFFFFFFFF, 0, 2, 1023},   // never more than 15 bits of randomness
      {0x7FFF, 0, 0, 0},          // a Priority of 0 with no range: no delay
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, gdp::ReplyDelayMs(c.random, c.range, c.priority))
        << c.random << " " << c.range << " " << c.priority;
  }
}

TEST(GDPReplyAddress, OnlyAnAddressOfTheSamePrivateNetworkTakesTheReply) {
  struct Case {
    const char* reply;
    const char* local;
    BOOL same;
  } cases[] = {
      {"10.77.0.9", "10.77.0.1", TRUE},     {"10.1.2.3", "10.77.0.1", TRUE},
      {"192.168.0.9", "192.168.0.1", TRUE}, {"172.20.0.9", "172.16.0.1", TRUE},
      {"192.168.0.9", "10.77.0.1", FALSE},  {"8.8.8.8", "10.77.0.1", FALSE},
      {"203.0.113.5", "203.0.113.1", FALSE}, {"172.32.0.1", "172.16.0.1", FALSE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.same, gdp::IsSamePrivateNetwork(ParseDottedQuad(c.reply), ParseDottedQuad(c.local)))
        << c.reply << " " << c.local;
  }
}

}  // namespace
