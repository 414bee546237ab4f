#include "platform/os/net_interfaces.h"

#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "platform/os/computer_name.h"
#include "platform/os/errors.h"
#include "test_support/fake_net_interfaces.h"

namespace {

using trovane::platform::GetNetInterfaceAddresses;
using trovane::platform::NetInterfaceAddress;

TEST(NetInterfaces, SystemListHoldsTheLoopbackAsLoopbackAndNoAdapter) {
  std::vector<NetInterfaceAddress> list;
  ASSERT_TRUE(GetNetInterfaceAddresses(list));
  bool found = false;
  for (const NetInterfaceAddress& a : list) {
    if (a.address != 0x7F000001) continue;
    found = true;
    EXPECT_TRUE(a.loopback) << a.interface_name;
    EXPECT_TRUE(a.up) << a.interface_name;
    EXPECT_FALSE(a.adapter) << a.interface_name;
  }
  EXPECT_TRUE(found);
}

TEST(NetInterfaces, InstalledSourceReplacesTheSystemsListAndAFailureAddsNothing) {
  trovane::test_support::FakeNetInterfaces fake;
  fake.Set({{"veth0", 0x0A4D0001, true, false, true}});
  std::vector<NetInterfaceAddress> list(1);  // appended to, not replaced
  EXPECT_TRUE(GetNetInterfaceAddresses(list));
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("veth0", list[1].interface_name);

  fake.Fail({{"half", 1, true, false, false}});
  list.clear();
  EXPECT_FALSE(GetNetInterfaceAddresses(list));
  EXPECT_TRUE(list.empty());
}

// A test replaces one answer of the system's list and keeps the rest.
TEST(NetInterfaces, AWrapperForwardsWhatItDoesNotReplace) {
  class WithTunnel : public trovane::platform::NetInterfaceSourceWrapper {
   public:
    using NetInterfaceSourceWrapper::NetInterfaceSourceWrapper;
    bool ListAddresses(std::vector<NetInterfaceAddress>& out) override {
      if (!target().ListAddresses(out)) return false;
      out.push_back({"tun0", 0x0A000001, true, false, false});
      return true;
    }
  };
  std::vector<NetInterfaceAddress> system;
  ASSERT_TRUE(GetNetInterfaceAddresses(system));
  WithTunnel source(trovane::platform::SystemNetInterfaces());
  trovane::platform::SetNetInterfaceSourceForTesting(&source);
  std::vector<NetInterfaceAddress> list;
  EXPECT_TRUE(GetNetInterfaceAddresses(list));
  trovane::platform::SetNetInterfaceSourceForTesting(nullptr);
  ASSERT_EQ(system.size() + 1, list.size());
  EXPECT_EQ("tun0", list.back().interface_name);
}

TEST(NetInterfaces, OnlyEthernetFramedLinksAreAdapters) {
  struct Case {
    int type;
    bool adapter;
  };
  for (const Case& c : {Case{ARPHRD_ETHER, true}, Case{ARPHRD_IEEE802, true},
                        Case{ARPHRD_LOOPBACK, false}, Case{ARPHRD_PPP, false},
                        Case{ARPHRD_NONE, false}, Case{-1, false}}) {
    EXPECT_EQ(c.adapter, trovane::platform::IsAdapterLinkType(c.type)) << c.type;
  }
}

TEST(ComputerName, IsTheHostsFirstLabelUpperCasedAndCutToFifteen) {
  char host[256] = {};
  ASSERT_EQ(0, gethostname(host, sizeof host - 1));
  std::string expected(host);
  expected = expected.substr(0, expected.find('.')).substr(0, 15);
  for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  char name[16];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  EXPECT_EQ(expected, name);
  EXPECT_EQ(expected.size(), size);

  DWORD small = static_cast<DWORD>(expected.size());  // no room for the NUL
  EXPECT_FALSE(GetComputerNameA(name, &small));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(expected.size() + 1, small);
  EXPECT_FALSE(GetComputerNameA(nullptr, &size));
}

}  // namespace
