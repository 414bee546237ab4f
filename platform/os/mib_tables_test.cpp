#include "platform/os/mib_tables.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "test_support/mib_fixture.h"
#include "test_support/netns.h"
#include "test_support/temp_home.h"
#include "test_support/wait_for.h"

namespace {

using namespace trovane::platform;
using trovane::test_support::MibFixture;
using trovane::test_support::MibFixtureLink;

const MibFixtureLink kLoopback{"lo", 1, 772, 65536, "00:00:00:00:00:00", "0x9", "unknown", ""};
const MibFixtureLink kEthernet{"eth0", 2, 1, 1500, "52:54:00:12:34:56", "0x1003", "up", "1000"};

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

TEST(MibTables, KernelTcpStatesBecomeTheMibStatesAndAddressesReadInHostOrder) {
  struct Case {
    int kernel;
    DWORD mib;
  } cases[] = {
      {1, kMibTcpEstablished}, {2, kMibTcpSynSent},   {3, kMibTcpSynReceived}, {4, kMibTcpFinWait1},
      {5, kMibTcpFinWait2},    {6, kMibTcpTimeWait},  {7, kMibTcpClosed},      {8, kMibTcpCloseWait},
      {9, kMibTcpLastAck},     {10, kMibTcpListen},   {11, kMibTcpClosing},    {12, kMibTcpSynReceived},
      {99, kMibTcpClosed},
  };
  MibFixture fixture;
  // One connection per case from 127.0.0.1, local port = 1000 + case.
  for (const Case& c : cases) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "   0: %08X:%04X 0200000A:0050 %02X 00000000:00000000 00:00000000 00000000     0 "
                  "       0 1\n",
                  htonl(0x7F000001), 1000 + c.kernel, c.kernel);
    fixture.Append("net/tcp", line);
  }
  MibTables tables(fixture.Roots());
  std::vector<MibTcpRow> rows;
  ASSERT_TRUE(tables.ReadTcpConnections(rows));
  ASSERT_EQ(std::size(cases), rows.size());
  for (const Case& c : cases) {
    EXPECT_EQ(c.mib, MibTcpStateFromKernel(c.kernel)) << c.kernel;
    bool found = false;
    for (const MibTcpRow& r : rows) {
      if (r.tcpConnLocalPort != static_cast<DWORD>(1000 + c.kernel)) continue;
      found = true;
      EXPECT_EQ(c.mib, r.tcpConnState) << c.kernel;
      EXPECT_EQ(0x7F000001u, r.tcpConnLocalAddress);
      EXPECT_EQ(0x0A000002u, r.tcpConnRemAddress);
      EXPECT_EQ(80u, r.tcpConnRemPort);
    }
    EXPECT_TRUE(found) << c.kernel;
  }
}

TEST(MibTables, TrafficCountersWrapAt2To32) {
  struct Case {
    unsigned long long kernel;
    DWORD mib;
  } cases[] = {
      {0, 0}, {4294967295ull, 4294967295u}, {4294967296ull, 0}, {4294967296ull * 3 + 17, 17},
  };
  for (const Case& c : cases) {
    MibFixture fixture;
    const std::string v = std::to_string(c.kernel);
    // rx bytes, rx packets (multicast 0), tx bytes, tx packets.
    fixture.AddLink(kEthernet, v + " " + v + " 0 0 0 0 0 0 " + v + " " + v + " 0 0 0 0 0 0");
    MibTables tables(fixture.Roots());
    std::vector<MibInterfaceRow> rows;
    ASSERT_TRUE(tables.ReadInterfaces(rows));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(c.mib, rows[0].ifInOctets) << c.kernel;
    EXPECT_EQ(c.mib, rows[0].ifInUcastPkts) << c.kernel;
    EXPECT_EQ(c.mib, rows[0].ifOutOctets) << c.kernel;
    EXPECT_EQ(c.mib, rows[0].ifOutUcastPkts) << c.kernel;
    EXPECT_EQ(c.mib, MibCounter32(c.kernel));
  }
}

TEST(MibTables, InterfaceFlagsAndLinkStateGiveTheOperStatus) {
  struct Case {
    const char* flags;
    const char* operstate;
    DWORD oper;
  } cases[] = {
      {"0x1003", "up", kMibIfOperUp},        // up, carrier
      {"0x9", "unknown", kMibIfOperUp},      // the loopback: no carrier reporting
      {"0x1003", "down", kMibIfOperDown},    // up without carrier
      {"0x1002", "down", kMibIfOperDown},    // configured down
      {"0x1002", "up", kMibIfOperDown},      // not IFF_UP, whatever the link says
      {"0x1003", "lowerlayerdown", kMibIfOperDown},
  };
  for (const Case& c : cases) {
    MibFixture fixture;
    MibFixtureLink link = kEthernet;
    link.flags = c.flags;
    link.operstate = c.operstate;
    fixture.AddLink(link);
    MibTables tables(fixture.Roots());
    std::vector<MibInterfaceRow> rows;
    ASSERT_TRUE(tables.ReadInterfaces(rows));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(c.oper, rows[0].ifOperStatus) << c.flags << " " << c.operstate;
  }
  EXPECT_EQ(kMibIfOperUp, MibOperStatusFromFlags(IFF_UP | IFF_RUNNING));
  EXPECT_EQ(kMibIfOperDown, MibOperStatusFromFlags(IFF_UP));
  EXPECT_EQ(kMibIfOperDown, MibOperStatusFromFlags(IFF_RUNNING));
}

TEST(MibTables, InterfaceRowsCarryTypeMtuSpeedAndPhysicalAddressInIndexOrder) {
  MibFixture fixture;
  fixture.AddLink(kEthernet, "100 10 1 2 0 0 0 3 200 20 4 5 0 0 0 0");
  fixture.AddLink(kLoopback);
  fixture.AddLink({"ppp0", 7, 512, 1492, "", "0x10d1", "unknown", ""});
  fixture.AddLink({"tun0", 5, 65534, 1500, "", "0x1091", "unknown", "10"});
  MibTables tables(fixture.Roots());
  std::vector<MibInterfaceRow> rows;
  ASSERT_TRUE(tables.ReadInterfaces(rows));
  ASSERT_EQ(4u, rows.size());
  EXPECT_EQ("lo", rows[0].ifDescr);
  EXPECT_EQ(kMibIfTypeSoftwareLoopback, rows[0].ifType);
  EXPECT_EQ(0u, rows[0].ifPhysAddressLength);
  EXPECT_EQ(0u, rows[0].ifSpeed);
  const MibInterfaceRow& eth = rows[1];
  EXPECT_EQ(2u, eth.ifIndex);
  EXPECT_EQ(kMibIfTypeEthernetCsmacd, eth.ifType);
  EXPECT_EQ(1500u, eth.ifMtu);
  EXPECT_EQ(1000000000u, eth.ifSpeed);
  ASSERT_EQ(6u, eth.ifPhysAddressLength);
  EXPECT_EQ(0x52, eth.ifPhysAddress[0]);
  EXPECT_EQ(0x56, eth.ifPhysAddress[5]);
  EXPECT_EQ(100u, eth.ifInOctets);
  EXPECT_EQ(7u, eth.ifInUcastPkts);  // 10 packets, 3 of them multicast
  EXPECT_EQ(3u, eth.ifInNUcastPkts);
  EXPECT_EQ(1u, eth.ifInErrors);
  EXPECT_EQ(2u, eth.ifInDiscards);
  EXPECT_EQ(200u, eth.ifOutOctets);
  EXPECT_EQ(20u, eth.ifOutUcastPkts);
  EXPECT_EQ(4u, eth.ifOutErrors);
  EXPECT_EQ(5u, eth.ifOutDiscards);
  EXPECT_EQ(1000u, eth.ifOutQLen);
  EXPECT_EQ(5u, rows[2].ifIndex);
  EXPECT_EQ(kMibIfTypeOther, rows[2].ifType);
  EXPECT_EQ(10000000u, rows[2].ifSpeed);
  EXPECT_EQ(kMibIfTypePpp, rows[3].ifType);
}

TEST(MibTables, RoutesGiveOneRowPerDestinationInDestinationOrder) {
  MibFixture fixture;
  fixture.AddLink(kEthernet);
  fixture.AddLink({"eth1", 3, 1, 1500, "52:54:00:00:00:03", "0x1003", "up", ""});
  auto route = [&](const char* dev, DWORD dest, DWORD gateway, const char* flags, int metric,
                   DWORD mask) {
    char line[200];
    std::snprintf(line, sizeof line, "%s\t%08X\t%08X\t%s\t0\t0\t%d\t%08X\t0\t0\t0\n", dev, htonl(dest),
                  htonl(gateway), flags, metric, htonl(mask));
    fixture.Append("net/route", line);
  };
  route("eth1", 0x0A010000, 0, "0001", 0, 0xFFFF0000);           // 10.1.0.0/16 direct
  route("eth0", 0, 0xC0A80101, "0003", 100, 0);                  // default via 192.168.1.1
  route("eth1", 0, 0x0A010001, "0003", 50, 0);                   // default, lower metric
  route("eth0", 0xC0A80100, 0, "0001", 100, 0xFFFFFF00);         // 192.168.1.0/24
  MibTables tables(fixture.Roots());
  std::vector<MibRouteRow> rows;
  ASSERT_TRUE(tables.ReadRoutes(rows));
  ASSERT_EQ(3u, rows.size());
  struct Want {
    DWORD dest, if_index, next_hop, type, metric, mask;
  } want[] = {
      {0, 3, 0x0A010001, kMibRouteTypeIndirect, 50, 0},
      {0x0A010000, 3, 0, kMibRouteTypeDirect, 0, 0xFFFF0000},
      {0xC0A80100, 2, 0, kMibRouteTypeDirect, 100, 0xFFFFFF00},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(want[i].dest, rows[i].ipRouteDest) << i;
    EXPECT_EQ(want[i].if_index, rows[i].ipRouteIfIndex) << i;
    EXPECT_EQ(want[i].next_hop, rows[i].ipRouteNextHop) << i;
    EXPECT_EQ(want[i].type, rows[i].ipRouteType) << i;
    EXPECT_EQ(want[i].metric, rows[i].ipRouteMetric1) << i;
    EXPECT_EQ(want[i].mask, rows[i].ipRouteMask) << i;
    EXPECT_EQ(kMibRouteMetricUnused, rows[i].ipRouteMetric2) << i;
  }
}

TEST(MibTables, UnavailableTablesFailToOpenAndToRead) {
  MibFixture fixture;
  MibRoots roots = fixture.Roots();
  EXPECT_TRUE(MibTables(roots).Open());
  roots.unavailable = true;
  MibTables tables(roots);
  EXPECT_FALSE(tables.Open());
  std::vector<MibInterfaceRow> interfaces(1);
  EXPECT_FALSE(tables.ReadInterfaces(interfaces));
  EXPECT_EQ(1u, interfaces.size());  // untouched
  std::vector<MibRouteRow> routes;
  EXPECT_FALSE(tables.ReadRoutes(routes));
  MibRoots missing;
  missing.net = fixture.Roots().net + "/nothing";
  EXPECT_FALSE(MibTables(missing).Open());
}

// The system's own tables agree with iproute2 about the loopback.
TEST(MibTablesOnThisHost, LoopbackAndALoopbackConnectionMatchIpAndSs) {
  MibTables& tables = CurrentMibTables();
  ASSERT_TRUE(tables.Open());
  const DWORD lo_index = ::if_nametoindex("lo");
  ASSERT_NE(0u, lo_index);

  std::vector<MibInterfaceRow> interfaces;
  ASSERT_TRUE(tables.ReadInterfaces(interfaces));
  const MibInterfaceRow* lo = nullptr;
  for (const auto& r : interfaces)
    if (r.ifIndex == lo_index) lo = &r;
  ASSERT_NE(nullptr, lo);
  EXPECT_EQ("lo", lo->ifDescr);
  EXPECT_EQ(kMibIfTypeSoftwareLoopback, lo->ifType);
  EXPECT_EQ(kMibIfOperUp, lo->ifOperStatus);
  const std::string link = Output("ip -o link show lo");
  EXPECT_NE(std::string::npos, link.find("mtu " + std::to_string(lo->ifMtu) + " ")) << link;

  // "1: lo    inet 127.0.0.1/8 scope host lo ..."
  const std::string addr = Output("ip -o -4 addr show dev lo");
  std::vector<MibAddressRow> addresses;
  ASSERT_TRUE(tables.ReadAddresses(addresses));
  bool found = false;
  for (const auto& a : addresses) {
    if (a.ipAdEntAddr != 0x7F000001) continue;
    found = true;
    EXPECT_EQ(lo_index, a.ipAdEntIfIndex);
    EXPECT_NE(std::string::npos, addr.find("inet 127.0.0.1/8 ")) << addr;
    EXPECT_EQ(0xFF000000u, a.ipAdEntNetMask);
  }
  EXPECT_TRUE(found) << addr;

  // A listener and one connection to it on a free loopback port.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  ASSERT_EQ(0, ::listen(listener, 4));
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const DWORD port = ntohs(sa.sin_port);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  sockaddr_in client_sa{};
  len = sizeof client_sa;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&client_sa), &len);
  const DWORD client_port = ntohs(client_sa.sin_port);

  std::vector<MibTcpRow> tcp;
  ASSERT_TRUE(tables.ReadTcpConnections(tcp));
  int listening = 0, established = 0;
  for (const auto& r : tcp) {
    if (r.tcpConnLocalAddress != 0x7F000001) continue;
    if (r.tcpConnLocalPort == port && r.tcpConnState == kMibTcpListen) ++listening;
    if (r.tcpConnLocalPort == client_port && r.tcpConnRemPort == port &&
        r.tcpConnState == kMibTcpEstablished)
      ++established;
  }
  EXPECT_EQ(1, listening);
  EXPECT_EQ(1, established);
  const std::string ss = Output("ss -tanH state established sport = :" + std::to_string(client_port));
  EXPECT_NE(std::string::npos, ss.find("127.0.0.1:" + std::to_string(port))) << ss;
  const std::string ss_listen = Output("ss -tlnH sport = :" + std::to_string(port));
  EXPECT_NE(std::string::npos, ss_listen.find("LISTEN")) << ss_listen;
  ::close(client);
  ::close(listener);
}

// A veth pair in a namespace of the test's own: the namespace's sysfs,
// mounted in a folder of the test, and the thread's own /proc view.
TEST(MibTablesOnThisHost, AVethPairInANamespaceShowsItsTypeAddressesRoutesAndLinkState) {
  std::string why;
  trovane::test_support::TempDir sys("trovane-mib-sys");
  bool ran = trovane::test_support::NetnsThread::Run(
      [&] {
        using trovane::test_support::NetnsThread;
        if (::mount("sysfs", sys.path().c_str(), "sysfs", 0, nullptr) != 0) {
          why = "cannot mount a sysfs for the namespace";
          return;
        }
        // Unmounted however the body ends, before the folder is removed.
        struct Unmount {
          const std::string& path;
          ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{sys.path()};
        ASSERT_EQ(0, NetnsThread::Shell("ip link add mibv0 mtu 1400 type veth peer name mibv1"));
        ASSERT_EQ(0, NetnsThread::Shell("ip addr add 10.77.0.1/24 dev mibv0"));
        ASSERT_EQ(0, NetnsThread::Shell("ip link set mibv0 up"));
        MibRoots roots;
        roots.sys_class_net = sys.path() + "/class/net";
        MibTables tables(roots);
        ASSERT_TRUE(tables.Open());
        auto row_of = [&](const std::string& name, MibInterfaceRow& out) {
          std::vector<MibInterfaceRow> rows;
          if (!tables.ReadInterfaces(rows)) return false;
          for (const auto& r : rows)
            if (r.ifDescr == name) {
              out = r;
              return true;
            }
          return false;
        };
        MibInterfaceRow veth;
        ASSERT_TRUE(row_of("mibv0", veth));
        EXPECT_EQ(kMibIfTypeEthernetCsmacd, veth.ifType);
        EXPECT_EQ(1400u, veth.ifMtu);
        EXPECT_EQ(6u, veth.ifPhysAddressLength);
        // Up, but its peer is down: no carrier.
        EXPECT_EQ(kMibIfOperDown, veth.ifOperStatus);
        ASSERT_EQ(0, NetnsThread::Shell("ip link set mibv1 up"));
        EXPECT_TRUE(trovane::test_support::WaitFor(
            [&] { return row_of("mibv0", veth) && veth.ifOperStatus == kMibIfOperUp; }));

        std::vector<MibAddressRow> addresses;
        ASSERT_TRUE(tables.ReadAddresses(addresses));
        ASSERT_EQ(2u, addresses.size());  // the loopback's and the veth's
        EXPECT_EQ(0x0A4D0001u, addresses[0].ipAdEntAddr);
        EXPECT_EQ(veth.ifIndex, addresses[0].ipAdEntIfIndex);
        EXPECT_EQ(0xFFFFFF00u, addresses[0].ipAdEntNetMask);

        std::vector<MibRouteRow> routes;
        ASSERT_TRUE(tables.ReadRoutes(routes));
        ASSERT_EQ(1u, routes.size());
        EXPECT_EQ(0x0A4D0000u, routes[0].ipRouteDest);
        EXPECT_EQ(veth.ifIndex, routes[0].ipRouteIfIndex);
        EXPECT_EQ(kMibRouteTypeDirect, routes[0].ipRouteType);

        // The host's connections are not the namespace's.
        std::vector<MibTcpRow> tcp;
        ASSERT_TRUE(tables.ReadTcpConnections(tcp));
        EXPECT_TRUE(tcp.empty());
      },
      &why);
  if (!ran || !why.empty()) GTEST_SKIP() << why;
}

}  // namespace
