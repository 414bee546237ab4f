#include "foundation/mib_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/os/mib_tables.h"
#include "test_support/mib_fixture.h"

namespace {

using namespace trovane::platform;
using trovane::test_support::MibFixture;
using trovane::test_support::MibFixtureLink;

// Fixture tables whose reads can be made to fail one table at a time.
class FailingTables : public MibTables {
 public:
  using MibTables::MibTables;
  bool ReadAddresses(std::vector<MibAddressRow>& out) override {
    return !fail_addresses && MibTables::ReadAddresses(out);
  }
  bool ReadRoutes(std::vector<MibRouteRow>& out) override {
    return !fail_routes && MibTables::ReadRoutes(out);
  }
  bool fail_addresses = false;
  bool fail_routes = false;
};

class MibReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.AddLink({"lo", 1, 772, 65536, "00:00:00:00:00:00", "0x9", "unknown", ""});
    fixture_.AddLink({"eth0", 2, 1, 1500, "52:54:00:12:34:56", "0x1003", "up", "100"},
                     "100 10 0 0 0 0 0 0 200 20 0 0 0 0 0 0");
    fixture_.Write("net/if_inet4", "1 127.0.0.1/8 lo\n2 192.168.1.2/24 eth0\n2 0.0.0.0/0 eth0\n");
    Route("eth0", 0, 0xC0A80101, "0003", 100, 0);
    Route("eth0", 0xC0A80100, 0, "0001", 100, 0xFFFFFF00);
    Use(fixture_.Roots());
  }
  void TearDown() override {
    SetMibTablesForTesting(nullptr);
    CMibReader::Instance().ResetForTesting();
  }

  void Use(const MibRoots& roots) {
    SetMibTablesForTesting(nullptr);
    tables_ = std::make_unique<FailingTables>(roots);
    SetMibTablesForTesting(tables_.get());
    CMibReader::Instance().ResetForTesting();
  }
  void Route(const char* dev, DWORD dest, DWORD gateway, const char* flags, int metric, DWORD mask) {
    char line[200];
    std::snprintf(line, sizeof line, "%s\t%08X\t%08X\t%s\t0\t0\t%d\t%08X\t0\t0\t0\n", dev,
                  htonl(dest), htonl(gateway), flags, metric, htonl(mask));
    fixture_.Append("net/route", line);
  }
  void Connection(DWORD local, int kernel_state) {
    char line[200];
    std::snprintf(line, sizeof line, "   0: %08X:%04X 0200000A:0050 %02X 0:0 0:0 0 0 0 1\n",
                  htonl(local), 2000 + kernel_state, kernel_state);
    fixture_.Append("net/tcp", line);
  }

  MibFixture fixture_;
  std::unique_ptr<FailingTables> tables_;
};

TEST_F(MibReaderTest, WithoutTheTablesStartFailsAndEveryQueryFindsNothing) {
  MibRoots roots = fixture_.Roots();
  roots.unavailable = true;
  Use(roots);
  CMibReader& reader = CMibReader::Instance();
  EXPECT_FALSE(reader.Start());
  CMibAddressTable table;
  CMibAddressEntry entry;
  EXPECT_FALSE(table.FindByAddress(0xC0A80102, entry));
  EXPECT_FALSE(table.m_bLoaded);
  EXPECT_FALSE(reader.HasTcpConnection(0xC0A80102));
  CMibInterface eth;
  EXPECT_FALSE(eth.Read(2));

  // A later Start tries again and, with the tables back, succeeds.
  Use(fixture_.Roots());
  EXPECT_TRUE(reader.Start());
  EXPECT_TRUE(reader.Start());
  EXPECT_TRUE(table.FindByAddress(0xC0A80102, entry));
}

TEST_F(MibReaderTest, FindByAddressCopiesTheRowWithItsInterfaceAndNeverFindsZero) {
  ASSERT_TRUE(CMibReader::Instance().Start());
  CMibAddressTable table;
  CMibAddressEntry entry;
  ASSERT_TRUE(table.FindByAddress(0xC0A80102, entry));
  EXPECT_EQ(2u, entry.ipAdEntIfIndex);
  EXPECT_EQ(0xFFFFFF00u, entry.ipAdEntNetMask);
  EXPECT_EQ("eth0", entry.m_interface.ifDescr);
  EXPECT_EQ(100000000u, entry.m_interface.ifSpeed);
  EXPECT_EQ(6u, entry.m_interface.ifPhysAddressLength);
  EXPECT_EQ(200u, entry.m_interface.ifOutOctets);
  EXPECT_EQ(14u, entry.m_oid.count);
  EXPECT_TRUE(entry.Refresh());

  EXPECT_FALSE(table.FindByAddress(0, entry));  // even with a 0.0.0.0 row
  EXPECT_FALSE(table.FindByAddress(0x0A000001, entry));
  EXPECT_EQ(0x7F000001u, table.GetAddressOfInterface(1));
  EXPECT_EQ(0u, table.GetAddressOfInterface(9));
}

TEST_F(MibReaderTest, AFailedRefreshKeepsTheRowsAndTheNextOneDoesNotDuplicateThem) {
  ASSERT_TRUE(CMibReader::Instance().Start());
  CMibAddressTable table;
  ASSERT_TRUE(table.Refresh());
  ASSERT_EQ(3, table.m_list.GetCount());
  tables_->fail_addresses = true;
  EXPECT_FALSE(table.Refresh());
  EXPECT_FALSE(table.m_bLoaded);
  EXPECT_EQ(3, table.m_list.GetCount());
  tables_->fail_addresses = false;
  EXPECT_TRUE(table.Refresh());
  EXPECT_EQ(3, table.m_list.GetCount());
  EXPECT_TRUE(table.Refresh());
  EXPECT_EQ(3, table.m_list.GetCount());

  CMibRouteTable routes;
  ASSERT_TRUE(routes.Refresh());
  ASSERT_EQ(2, routes.m_nRoutes);
  tables_->fail_routes = true;
  EXPECT_FALSE(routes.Refresh());
  EXPECT_EQ(2, routes.m_list.GetCount());
  tables_->fail_routes = false;
  EXPECT_TRUE(routes.Refresh());
  EXPECT_EQ(2, routes.m_list.GetCount());
  EXPECT_EQ(2, routes.m_nRoutes);
}

TEST_F(MibReaderTest, RouteRowsKeepTheirOwnValues) {
  Route("eth0", 0x0A000000, 0xC0A80101, "0003", 7, 0xFF000000);  // listed last, sorts between
  ASSERT_TRUE(CMibReader::Instance().Start());
  CMibRouteTable routes;
  ASSERT_TRUE(routes.Update());
  ASSERT_EQ(3, routes.m_nRoutes);
  struct Want {
    DWORD dest, next_hop, metric, mask;
  } want[] = {{0, 0xC0A80101, 100, 0}, {0x0A000000, 0xC0A80101, 7, 0xFF000000},
              {0xC0A80100, 0, 100, 0xFFFFFF00}};
  size_t i = 0;
  for (CObject* o : routes.m_list) {
    auto* e = static_cast<CMibRouteEntry*>(o);
    ASSERT_LT(i, std::size(want));
    EXPECT_EQ(want[i].dest, e->ipRouteDest) << i;
    EXPECT_EQ(want[i].next_hop, e->ipRouteNextHop) << i;
    EXPECT_EQ(want[i].metric, e->ipRouteMetric1) << i;
    EXPECT_EQ(want[i].mask, e->ipRouteMask) << i;
    EXPECT_EQ(2u, e->ipRouteIfIndex) << i;
    ++i;
  }
}

TEST_F(MibReaderTest, SnapshotIsTrueOnlyWhenARouteChanged) {
  ASSERT_TRUE(CMibReader::Instance().Start());
  CMibRouteTable routes;
  EXPECT_TRUE(routes.Snapshot());  // from nothing to two routes
  EXPECT_EQ(2, routes.m_nRoutes);
  EXPECT_FALSE(routes.Snapshot());
  Route("eth0", 0x0A000000, 0xC0A80101, "0003", 7, 0xFF000000);
  EXPECT_TRUE(routes.Snapshot());
  EXPECT_EQ(3, routes.m_nRoutes);
  EXPECT_FALSE(routes.Snapshot());
  // The age alone is no change.
  static_cast<CMibRouteEntry*>(routes.m_list.GetHead())->ipRouteAge = 99;
  EXPECT_FALSE(routes.Snapshot());
  static_cast<CMibRouteEntry*>(routes.m_list.GetHead())->ipRouteMetric1 = 99;
  EXPECT_TRUE(routes.Snapshot());
}

TEST_F(MibReaderTest, HasTcpConnectionCountsOnlyOpeningAndOpenConnections) {
  struct Case {
    int kernel_state;
    BOOL open;
  } cases[] = {{10, FALSE}, {6, FALSE}, {7, FALSE}, {8, FALSE},
               {2, TRUE},   {3, TRUE},  {1, TRUE}};
  for (const Case& c : cases) {
    fixture_.Write("net/tcp", "  sl  local_address rem_address   st\n");
    Connection(0xC0A80102, c.kernel_state);
    Connection(0xC0A80103, 1);  // another address's connection never counts
    ASSERT_TRUE(CMibReader::Instance().Start());
    EXPECT_EQ(c.open, CMibReader::Instance().HasTcpConnection(0xC0A80102)) << c.kernel_state;
  }
}

TEST_F(MibReaderTest, VariablesAreReadByTheirObjectIdentifiers) {
  CMibReader& reader = CMibReader::Instance();
  const CMibOid mtu = CMibReader::MakeOid({1, 3, 6, 1, 2, 1, 2, 2, 1, 4, 2, -1, 7});
  EXPECT_EQ(11u, mtu.count);
  DWORD value = 0;
  EXPECT_FALSE(reader.GetInteger(mtu, value));  // before Start
  ASSERT_TRUE(reader.Start());
  ASSERT_TRUE(reader.GetInteger(mtu, value));
  EXPECT_EQ(1500u, value);
  std::string descr;
  ASSERT_TRUE(reader.GetString(CMibReader::MakeOid({1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 2}), descr));
  EXPECT_EQ("eth0", descr);
  BYTE phys[10];
  DWORD length = 5;
  const CMibOid phys_oid = CMibReader::MakeOid({1, 3, 6, 1, 2, 1, 2, 2, 1, 6, 2});
  EXPECT_FALSE(reader.GetOctets(phys_oid, phys, length));  // 6 bytes do not fit in 5
  length = sizeof phys;
  ASSERT_TRUE(reader.GetOctets(phys_oid, phys, length));
  EXPECT_EQ(6u, length);
  EXPECT_EQ(0x56, phys[5]);
  DWORD mask = 0;
  ASSERT_TRUE(reader.GetIpAddress(CMibReader::MakeOid({1, 3, 6, 1, 2, 1, 4, 20, 1, 3, 192, 168, 1, 2}),
                                  mask));
  EXPECT_EQ(0xFFFFFF00u, mask);
  EXPECT_FALSE(reader.GetInteger(CMibReader::MakeOid({1, 3, 6, 1, 2, 1, 2, 2, 1, 4, 9}), value));
  EXPECT_FALSE(reader.GetIpAddress(mtu, mask));  // a number is not an address
}

}  // namespace
