#include "engine/dhcp_lease_table.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/sys_info.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "test_support/temp_home.h"

namespace {

DWORD g_now = 1000000;
DWORD FakeNow() { return g_now; }

DWORD A(const char* dotted) { return ParseDottedQuad(dotted); }

class DhcpLeaseTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegistryRoot("Vorn Software", "Trovane");
    g_now = 1000000;
    CDHCPLease::SetClockForTesting(&FakeNow);
  }
  void TearDown() override { CDHCPLease::SetClockForTesting(nullptr); }

  CDHCPLease* Add(const char* address, const char* name, const char* mac, DWORD duration,
                  DWORD status) {
    auto* lease = new CDHCPLease(A(address), 1, name, mac, duration, status);
    table_.AddLease(lease);
    return lease;
  }

  trovane::test_support::TempHome home_;
  std::unique_ptr<CDhcpLeaseTable> owned_ = std::make_unique<CDhcpLeaseTable>();
  CDhcpLeaseTable& table_ = *owned_;
};

TEST_F(DhcpLeaseTableTest, NamesAndHardwareAreFoundInAnyCaseAndForgottenWithTheLease) {
  CDHCPLease* lease = Add("192.168.0.2", "alpha", "00AABB", 3600, CDHCPLease::kBound);
  EXPECT_EQ(lease, table_.FindLease("ALPHA", ""));
  EXPECT_EQ(lease, table_.FindLease("", "00aabb"));
  EXPECT_EQ(lease, table_.FindLeaseByIP(A("192.168.0.2")));
  table_.RenameLease(*lease, "beta");
  EXPECT_EQ(nullptr, table_.FindLease("alpha", ""));
  EXPECT_EQ(lease, table_.FindLease("Beta", ""));
  table_.RemoveLease(A("192.168.0.2"));
  EXPECT_EQ(nullptr, table_.FindLease("beta", ""));
  EXPECT_EQ(nullptr, table_.FindLease("", "00AABB"));
  EXPECT_EQ(nullptr, table_.FindLeaseByIP(A("192.168.0.2")));
}

TEST_F(DhcpLeaseTableTest, ALeaseNeverNamesLocalhostWpadIsatapOrTheGateway) {
  CSysInfo gateway;
  gateway.ComputerName = "GateBox";
  table_.SetGatewayNames(&gateway);
  struct Case {
    const char* name;
    bool named;
  } cases[] = {
      {"localhost", false}, {"LOCALHOST.", false}, {"Wpad", false},   {"isatap", false},
      {"gatebox", false},   {"trovane.", false},   {"printer", true}, {"wpad2", true},
      {"localhost.lan", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.named, table_.MayNameLease(c.name) != FALSE);
    // Neither a new lease nor a client's rename gives the name.
    CDHCPLease* lease = Add("192.168.0.2", c.name, "00AA01", 3600, CDHCPLease::kBound);
    EXPECT_EQ(c.named ? std::string(c.name) : std::string(), lease->ComputerName);
    EXPECT_EQ(c.named ? lease : nullptr, table_.FindLease(c.name, ""));
    CDHCPLease* renamed = Add("192.168.0.3", "before", "00AA02", 3600, CDHCPLease::kBound);
    table_.RenameLease(*renamed, c.name);
    EXPECT_EQ(c.named ? std::string(c.name) : std::string(), renamed->ComputerName);
    EXPECT_EQ(nullptr, table_.FindLease("before", ""));
    table_.DeleteAll();
  }
  table_.ForgetGatewayNames(&gateway);
  EXPECT_TRUE(table_.MayNameLease("gatebox"));
  EXPECT_FALSE(table_.MayNameLease("wpad"));
}

TEST_F(DhcpLeaseTableTest, TwoMachinesWithOneNameNeverShareALease) {
  CDHCPLease* first = Add("192.168.0.2", "pc", "000001", 3600, CDHCPLease::kBound);
  // Another machine that sends the same name is not given the first one's
  // lease: its hardware address differs.
  EXPECT_EQ(nullptr, table_.FindLease("PC", "000002"));
  // A client that sends no hardware address, or a lease made without one
  // (a reservation by name), is still found by name.
  EXPECT_EQ(first, table_.FindLease("pc", ""));
  CDHCPLease* by_name = Add("192.168.0.9", "reserved", "", CDHCPLease::kInfinite,
                            CDHCPLease::kReserved);
  EXPECT_EQ(by_name, table_.FindLease("RESERVED", "0000AA"));

  // The second machine's lease takes the name over; removing the first
  // lease leaves the second one found by its name.
  CDHCPLease* second = Add("192.168.0.3", "pc", "000002", 3600, CDHCPLease::kBound);
  table_.RemoveLease(A("192.168.0.2"));
  EXPECT_EQ(second, table_.FindLease("pc", "000002"));
  EXPECT_EQ(second, table_.FindLease("pc", ""));
}

TEST_F(DhcpLeaseTableTest, ExpiryLapsesOffersReleasesBoundLeasesAndKeepsReservations) {
  Add("192.168.0.2", "offer", "01", 100, CDHCPLease::kOffered);
  CDHCPLease* bound = Add("192.168.0.3", "bound", "02", 100, CDHCPLease::kBound);
  Add("192.168.0.4", "kept", "03", CDHCPLease::kInfinite, CDHCPLease::kReserved);
  CDhcpLeaseTable::SaveLease(*bound);
  ASSERT_TRUE(RegKeyExists(OpenAppKey(), "DHCP\\Leases\\192.168.0.3"));

  g_now += 100;  // the end itself is not yet past
  table_.ExpireLeases();
  EXPECT_EQ(CDHCPLease::kOffered, table_.FindLeaseByIP(A("192.168.0.2"))->ClientStatus);
  g_now += 1;
  table_.ExpireLeases();
  EXPECT_EQ(CDHCPLease::kLapsed, table_.FindLeaseByIP(A("192.168.0.2"))->ClientStatus);
  EXPECT_EQ(CDHCPLease::kReleased, bound->ClientStatus);
  EXPECT_FALSE(RegKeyExists(OpenAppKey(), "DHCP\\Leases\\192.168.0.3"));
  g_now += 1000000;
  table_.ExpireLeases();
  EXPECT_EQ(CDHCPLease::kReserved, table_.FindLeaseByIP(A("192.168.0.4"))->ClientStatus);
}

TEST_F(DhcpLeaseTableTest, LeaseTimesDoNotWrapAround) {
  struct Case {
    DWORD stamp;
    DWORD duration;
    DWORD status;
    DWORD now;
    bool expired;
    DWORD expired_for;
  } cases[] = {
      // A long lease whose end lies beyond 2106 is not over.
      {1000000, 0xFFFFFF00, CDHCPLease::kBound, 1000010, false, 0},
      // A released lease (duration 1) 100 seconds ago ran out 99 seconds ago.
      {1000000, 1, CDHCPLease::kReleased, 1000100, true, 99},
      // A released lease whose end is still ahead has not run out: 0, not
      // four thousand million.
      {1000000, 3600, CDHCPLease::kReleased, 1000010, true, 0},
      {0xFFFFFFF0, 0x100, CDHCPLease::kReleased, 0xFFFFFFF8, true, 0},
      {5, CDHCPLease::kInfinite, CDHCPLease::kBound, 0xFFFFFFF0, false, 0},
  };
  for (const Case& c : cases) {
    CDHCPLease lease;
    lease.TimeStamp = c.stamp;
    lease.LeaseDuration = c.duration;
    lease.ClientStatus = c.status;
    g_now = c.now;
    EXPECT_EQ(c.expired, lease.IsExpired() == TRUE) << c.stamp << "+" << c.duration;
    EXPECT_EQ(c.expired_for, lease.ExpiredFor()) << c.stamp << "+" << c.duration;
  }
}

TEST_F(DhcpLeaseTableTest, OnlyBoundAndReservedLeasesSurviveASaveAndLoad) {
  Add("192.168.0.2", "offer", "01", 100, CDHCPLease::kOffered);
  CDHCPLease* bound = Add("192.168.0.3", "bound", "02", 100, CDHCPLease::kBound);
  bound->ScopeID = 7;
  Add("192.168.0.4", "kept", "03", CDHCPLease::kInfinite, CDHCPLease::kReserved);
  table_.Save();

  CDhcpLeaseTable loaded;
  loaded.Load();
  EXPECT_EQ(nullptr, loaded.FindLeaseByIP(A("192.168.0.2")));
  CDHCPLease* back = loaded.FindLease("BOUND", "02");
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(A("192.168.0.3"), back->IPAddress);
  EXPECT_EQ(7u, back->ScopeID);
  EXPECT_EQ(CDHCPLease::kBound, back->ClientStatus);
  EXPECT_EQ(1000000u, back->TimeStamp);
  EXPECT_NE(nullptr, loaded.FindLeaseByIP(A("192.168.0.4")));
}

// A reload of the configuration loads the stored leases into the table the
// DHCP thread is using: the lease it holds for an address stays the same
// object, with what it holds now; stored leases of other addresses join.
TEST_F(DhcpLeaseTableTest, AReloadKeepsTheLiveLeaseOfAnAddressAndAddsTheOthers) {
  CDHCPLease* live = Add("192.168.0.3", "bound", "02", 100, CDHCPLease::kBound);
  table_.Save();
  WriteRegInt("DHCP\\Leases\\192.168.0.5", "ClientStatus", CDHCPLease::kBound);
  WriteRegString("DHCP\\Leases\\192.168.0.5", "IPAddress", "192.168.0.5");
  live->LeaseDuration = 900;  // renewed since it was saved

  table_.Load();
  EXPECT_EQ(live, table_.FindLeaseByIP(A("192.168.0.3")));
  EXPECT_EQ(900u, live->LeaseDuration);
  EXPECT_EQ(live, table_.FindLease("BOUND", "02"));
  EXPECT_NE(nullptr, table_.FindLeaseByIP(A("192.168.0.5")));
}

TEST_F(DhcpLeaseTableTest, ADeclinedAddressIsHeldFromEveryClientForTheLeaseDuration) {
  Add("192.168.0.2", "pc", "01", 3600, CDHCPLease::kBound);
  table_.MarkDeclined(A("192.168.0.2"), 600);
  CDHCPLease* held = table_.FindLeaseByIP(A("192.168.0.2"));
  ASSERT_NE(nullptr, held);
  EXPECT_EQ(nullptr, table_.FindLease("pc", "01"));
  EXPECT_EQ(0u, held->ExpiredFor());
  g_now += 601;
  EXPECT_EQ(1u, held->ExpiredFor());
}

}  // namespace
