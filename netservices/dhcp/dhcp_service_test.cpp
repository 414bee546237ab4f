#include "netservices/dhcp/dhcp_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <set>

#include "engine/dhcp_lease_table.h"
#include "engine/engine_test_util.h"
#include "engine/interface.h"
#include "engine/nat_link.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "netservices/dhcp/dhcp_test_util.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "policy/recipient.h"
#include "policy/right.h"
#include "test_support/temp_home.h"

namespace {

using dhcp_testing::Field;
using dhcp_testing::MessageBuilder;
using dhcp_testing::ReplyOptions;

DWORD A(const char* dotted) { return ParseDottedQuad(dotted); }

// A gateway at 192.168.77.1 whose ICMP answers from the addresses in
// `answering` only; every ping is recorded.
class DHCPServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegistryRoot("Vorn Software", "Trovane");
    engine_.Leases().DeleteAll();
    engine_.UserDatabase.EnsureBuiltInMembers();  // "Guest" asks for every client
    {
      CScopedLock lock(engine_.SysInfo.Interfaces);
      auto* own = new CInterface(CInterface::kLan, "192.168.77.1");
      own->Address = A("192.168.77.1");
      engine_.SysInfo.Interfaces.SetAt("192.168.77.1", own);
    }
    engine_.SetIcmpSource(&icmp_);
    engine_.LoadIcmp();
    service_.SpecificBinding = "192.168.77.1";
    // As the service manager makes it: everybody may ask.
    service_.AccessRights->AddRecipient(std::make_unique<CRecipient>());
  }
  void TearDown() override {
    engine_.FreeIcmp();
    engine_.SetIcmpSource(nullptr);
    engine_.Leases().DeleteAll();
    CScopedLock lock(engine_.SysInfo.Interfaces);
    CObject* own = nullptr;
    if (engine_.SysInfo.Interfaces.Lookup("192.168.77.1", own)) {
      engine_.SysInfo.Interfaces.RemoveKey("192.168.77.1");
      delete own;
    }
  }

  struct Reply {
    int length = 0;
    DWORD address = 0;
    UINT port = 0;
    std::vector<BYTE> bytes;
  };
  Reply Send(const MessageBuilder& builder, DWORD source = 0,
             DWORD interface_address = A("192.168.77.1")) {
    Reply reply;
    reply.bytes = builder.Build();
    reply.length = service_.HandleMessage(reply.bytes.data(), builder.length, interface_address,
                                          source, reply.address, reply.port);
    return reply;
  }
  static BYTE TypeOf(const Reply& reply) {
    for (auto& [code, data] : ReplyOptions(reply.bytes.data(), reply.length)) {
      if (code == 53) return data.at(0);
    }
    return 0;
  }
  // DISCOVER then REQUEST of the offered address; the ACK.
  Reply Lease(const std::vector<BYTE>& mac, const std::string& name) {
    MessageBuilder discover(dhcp_wire::kDiscover, mac);
    if (!name.empty()) discover.Name(name);
    Reply offer = Send(discover);
    if (TypeOf(offer) != dhcp_wire::kOffer) return offer;
    MessageBuilder request(dhcp_wire::kRequest, mac);
    if (!name.empty()) request.Name(name);
    request.Address(50, Field(offer.bytes.data(), 16)).Address(54, A("192.168.77.1"));
    return Send(request);
  }

  // A scope on 192.168.77.1 handing out .10 to `last` with a router
  // option, and in it a reservation of .15 for "printer"; the scope.
  CDHCPScope* AddPrinterScope(const char* last) {
    auto* scope = new CDHCPScope();
    scope->BoundInterface = A("192.168.77.1");
    scope->InclusionRange.StartAddress = A("192.168.77.10");
    scope->InclusionRange.EndAddress = A(last);
    const BYTE router[] = {192, 168, 77, 254};
    scope->Options.Add(new CDHCPOption(3, 4, router));
    service_.CurrentDatabase()->AddScope(scope);
    auto* reservation = new CDHCPReservation();
    reservation->IPAddress = A("192.168.77.15");
    reservation->MatchData = "printer";
    reservation->ScopeID = scope->ScopeID;
    service_.CurrentDatabase()->AddReservation(reservation);
    return scope;
  }
  // The service's archive image, in `file`.
  void StoreImage(CMemFile& file) {
    CArchive store(&file, CArchive::store);
    service_.Serialize(store);
    store.Close();
  }

  trovane::test_support::TempHome home_;
  CTrovaneEngine& engine_ = GetEngine();
  std::set<DWORD> answering_;
  std::vector<DWORD> pinged_;
  trovane::engine_testing::FakeIcmp icmp_{[this](DWORD address, BYTE, BYTE, DWORD) {
    pinged_.push_back(address);
    return answering_.count(address) != 0;
  }};
  std::unique_ptr<CDHCPService> owned_ = std::make_unique<CDHCPService>();
  CDHCPService& service_ = *owned_;
};

TEST_F(DHCPServiceTest, ADiscoverGetsABroadcastOfferFromAScopeMadeForTheInterface) {
  MessageBuilder discover(dhcp_wire::kDiscover);
  discover.Name("alpha").Option(55, {6, 3, 1});
  Reply offer = Send(discover);
  ASSERT_GT(offer.length, 0);
  EXPECT_EQ(0xFFFFFFFFu, offer.address);
  EXPECT_EQ(68u, offer.port);
  EXPECT_EQ(2, offer.bytes[0]);
  // .1 is the gateway's own and excluded; .2 was pinged through the
  // engine's ICMP and stayed silent.
  EXPECT_EQ(A("192.168.77.2"), Field(offer.bytes.data(), 16));
  EXPECT_EQ(A("192.168.77.1"), Field(offer.bytes.data(), 20));
  EXPECT_EQ(std::vector<DWORD>{A("192.168.77.2")}, pinged_);
  auto options = ReplyOptions(offer.bytes.data(), offer.length);
  ASSERT_GE(options.size(), 5u);
  EXPECT_EQ(53, options[0].first);
  EXPECT_EQ(2, options[0].second[0]);
  EXPECT_EQ(54, options[1].first);
  EXPECT_EQ(51, options[2].first);
  EXPECT_EQ(1, options[3].first);
  EXPECT_EQ((std::vector<BYTE>{255, 255, 255, 0}), options[3].second);
  EXPECT_EQ(6, options[4].first);
  EXPECT_EQ((std::vector<BYTE>{192, 168, 77, 1}), options[4].second);
}

TEST_F(DHCPServiceTest, AnAnsweringAddressIsSkippedAndARequestBindsTheOffer) {
  answering_.insert(A("192.168.77.2"));
  Reply ack = Lease({0, 1, 2, 3, 4, 5}, "alpha");
  ASSERT_EQ(dhcp_wire::kAck, TypeOf(ack));
  EXPECT_EQ(2, ack.bytes[0]);
  // The request's own options are gone: the reply starts with its type.
  EXPECT_EQ(53, ack.bytes[240]);
  EXPECT_EQ(A("192.168.77.3"), Field(ack.bytes.data(), 16));
  CDHCPLease* lease = engine_.Leases().FindLease("ALPHA", "000102030405");
  ASSERT_NE(nullptr, lease);
  EXPECT_EQ(CDHCPLease::kBound, lease->ClientStatus);
  EXPECT_TRUE(RegKeyExists(OpenAppKey(), "DHCP\\Leases\\192.168.77.3"));

  // Renewing (unicast from its address, no option 50): ACK unicast.
  MessageBuilder renew(dhcp_wire::kRequest);
  renew.Name("alpha").Field(12, A("192.168.77.3"));
  Reply renewed = Send(renew, A("192.168.77.3"));
  EXPECT_EQ(dhcp_wire::kAck, TypeOf(renewed));
  EXPECT_EQ(A("192.168.77.3"), renewed.address);
  EXPECT_EQ(68u, renewed.port);
}

TEST_F(DHCPServiceTest, ANakNamesTheServerCarriesNoAddressesAndIsBroadcast) {
  ASSERT_EQ(dhcp_wire::kAck, TypeOf(Lease({0, 1, 2, 3, 4, 5}, "alpha")));
  MessageBuilder wrong(dhcp_wire::kRequest);
  wrong.Name("alpha").Field(12, A("192.168.77.9")).Field(16, A("192.168.77.9"));
  Reply nak = Send(wrong, A("192.168.77.9"));
  ASSERT_EQ(dhcp_wire::kNak, TypeOf(nak));
  EXPECT_EQ(2, nak.bytes[0]);
  EXPECT_EQ(0xFFFFFFFFu, nak.address);
  EXPECT_EQ(68u, nak.port);
  EXPECT_EQ(0u, Field(nak.bytes.data(), 12));
  EXPECT_EQ(0u, Field(nak.bytes.data(), 16));
  EXPECT_EQ(0u, Field(nak.bytes.data(), 20));
  auto options = ReplyOptions(nak.bytes.data(), nak.length);
  ASSERT_EQ(2u, options.size());
  EXPECT_EQ(54, options[1].first);
  EXPECT_EQ((std::vector<BYTE>{192, 168, 77, 1}), options[1].second);
}

TEST_F(DHCPServiceTest, TwoMachinesThatSendOneNameGetTwoAddresses) {
  Reply first = Lease({0, 0, 0, 0, 0, 1}, "pc");
  Reply second = Lease({0, 0, 0, 0, 0, 2}, "pc");
  ASSERT_EQ(dhcp_wire::kAck, TypeOf(first));
  ASSERT_EQ(dhcp_wire::kAck, TypeOf(second));
  EXPECT_NE(Field(first.bytes.data(), 16), Field(second.bytes.data(), 16));
  EXPECT_NE(nullptr, engine_.Leases().FindLeaseByIP(Field(first.bytes.data(), 16)));
}

TEST_F(DHCPServiceTest, ARelayFromANetworkWithoutAScopeIsIgnoredAndMakesNoScope) {
  MessageBuilder relayed(dhcp_wire::kDiscover);
  relayed.Field(24, A("10.1.2.3"));
  EXPECT_EQ(0, Send(relayed, A("10.1.2.3")).length);
  EXPECT_EQ(0, Send(relayed, A("10.1.2.3")).length);
  EXPECT_EQ(0, service_.CurrentDatabase()->Scopes.GetCount());
  EXPECT_TRUE(pinged_.empty());

  // With a scope for the relay's network the relay gets the offer on 67.
  auto* scope = new CDHCPScope();
  scope->BoundInterface = A("192.168.77.1");
  scope->NetMask = A("255.255.255.0");
  scope->InclusionRange.StartAddress = A("10.1.2.10");
  scope->InclusionRange.EndAddress = A("10.1.2.20");
  service_.CurrentDatabase()->AddScope(scope);
  Reply offer = Send(relayed, A("10.1.2.3"));
  ASSERT_EQ(dhcp_wire::kOffer, TypeOf(offer));
  EXPECT_EQ(A("10.1.2.3"), offer.address);
  EXPECT_EQ(67u, offer.port);
  EXPECT_EQ(A("10.1.2.10"), Field(offer.bytes.data(), 16));
}

TEST_F(DHCPServiceTest, ADeclinedAddressIsNotOfferedAgain) {
  Reply ack = Lease({0, 1, 2, 3, 4, 5}, "alpha");
  ASSERT_EQ(dhcp_wire::kAck, TypeOf(ack));
  const DWORD declined = Field(ack.bytes.data(), 16);
  MessageBuilder decline(dhcp_wire::kDecline);
  decline.Name("alpha").Address(50, declined);
  EXPECT_EQ(0, Send(decline).length);
  Reply again = Lease({0, 1, 2, 3, 4, 5}, "alpha");
  ASSERT_EQ(dhcp_wire::kAck, TypeOf(again));
  EXPECT_NE(declined, Field(again.bytes.data(), 16));
  // A second client does not get it either.
  Reply other = Lease({0, 1, 2, 3, 4, 6}, "beta");
  EXPECT_NE(declined, Field(other.bytes.data(), 16));
}

TEST_F(DHCPServiceTest, AReleasedAddressIsReusedOnlyWhenTheScopeIsFull) {
  service_.CurrentDatabase()->OperatingMode = 1;
  service_.CurrentDatabase()->AutoOptions = 0;
  auto* scope = new CDHCPScope();
  scope->BoundInterface = A("192.168.77.1");
  scope->InclusionRange.StartAddress = A("192.168.77.10");
  scope->InclusionRange.EndAddress = A("192.168.77.11");
  service_.CurrentDatabase()->AddScope(scope);
  Reply first = Lease({0, 0, 0, 0, 0, 1}, "one");
  ASSERT_EQ(dhcp_wire::kAck, TypeOf(first));
  MessageBuilder release(dhcp_wire::kRelease, {0, 0, 0, 0, 0, 1});
  release.Name("one");
  Send(release);
  Reply second = Lease({0, 0, 0, 0, 0, 2}, "two");
  EXPECT_EQ(A("192.168.77.11"), Field(second.bytes.data(), 16));
  // The range is full but for the released address; after it, none.
  CDHCPLease::SetClockForTesting([] { return static_cast<DWORD>(CDHCPLease::kInfinite - 1); });
  Reply third = Lease({0, 0, 0, 0, 0, 3}, "three");
  CDHCPLease::SetClockForTesting(nullptr);
  EXPECT_EQ(A("192.168.77.10"), Field(third.bytes.data(), 16));
  MessageBuilder fourth(dhcp_wire::kDiscover, {0, 0, 0, 0, 0, 4});
  EXPECT_EQ(0, Send(fourth).length);
}

TEST_F(DHCPServiceTest, MalformedMessagesGetNoReply) {
  std::vector<BYTE> tiny(1024, 0);
  DWORD address = 0;
  UINT port = 0;
  EXPECT_EQ(0, service_.HandleMessage(tiny.data(), 240, A("192.168.77.1"), 0, address, port));
  MessageBuilder bootp(0);
  EXPECT_EQ(0, Send(bootp).length);
  MessageBuilder inform(8);
  EXPECT_EQ(0, Send(inform).length);
  MessageBuilder garbage(0);
  garbage.Raw({53, 5, 1, 53});
  EXPECT_EQ(0, Send(garbage).length);
}

}  // namespace

namespace {

TEST_F(DHCPServiceTest, TheServiceImageCarriesScopesReservationsAndTheirRemoval) {
  CDHCPScope* scope = AddPrinterScope("192.168.77.20");
  service_.AllowAllocatePublicIPs = 1;

  CMemFile file;
  StoreImage(file);
  auto other = std::make_unique<CDHCPService>();
  auto* stale = new CDHCPScope();
  stale->ScopeID = 9;
  other->CurrentDatabase()->AddScope(stale);
  engine_.Leases().AddLease(new CDHCPLease(A("192.168.78.5"), 9, "old", "01", 60,
                                           CDHCPLease::kBound));
  file.Seek(0, 0);
  {
    CArchive load(&file, CArchive::load);
    other->Serialize(load);
  }
  EXPECT_EQ(1u, other->AllowAllocatePublicIPs);
  CDHCPScope* copied = other->CurrentDatabase()->FindScope(scope->ScopeID);
  ASSERT_NE(nullptr, copied);
  EXPECT_EQ(A("192.168.77.20"), copied->InclusionRange.EndAddress);
  ASSERT_NE(nullptr, copied->Options.Find(3));
  EXPECT_EQ(254, copied->Options.Find(3)->Data[3]);
  ASSERT_NE(nullptr, other->CurrentDatabase()->FindReservation(A("192.168.77.15")));
  // The scope the image no longer holds is gone, with its leases.
  EXPECT_EQ(nullptr, other->CurrentDatabase()->FindScope(9));
  EXPECT_EQ(nullptr, engine_.Leases().FindLeaseByIP(A("192.168.78.5")));
}

// A console's image of the service loaded while the service thread hands
// out leases: the scopes' options and the reservations it replaces are
// the ones the thread is reading (run under AddressSanitizer), and the
// service's own settings change on that thread (ThreadSanitizer).
TEST_F(DHCPServiceTest, AnImageLoadedWhileMessagesAreHandledFreesNothingInUse) {
  AddPrinterScope("192.168.77.40");
  CMemFile file;
  StoreImage(file);
  const std::vector<BYTE> image = file.GetData();
  // The service thread runs (its binding fails: the address is not this
  // machine's); the messages are handled on it, as its sockets' would be.
  service_.Enabled = FALSE;
  service_.Startup();
  ASSERT_NE(0u, service_.ServiceThreadId());

  std::atomic<bool> stop{false};
  std::atomic<int> acked{0};
  std::thread clients([&] {
    for (int i = 0; !stop.load(); ++i) {
      service_.RunOnServiceThread([&, i] {
        const bool printer = i % 2 == 0;
        Reply ack = Lease({0, 1, 2, 3, 4, static_cast<BYTE>(i % 4)}, printer ? "printer" : "");
        if (TypeOf(ack) == dhcp_wire::kAck) acked.fetch_add(1);
      });
    }
  });
  for (int round = 0; round < 20000 && (round < 200 || acked.load() < 50); ++round) {
    service_.LoadRunningImage(image);
  }
  stop.store(true);
  clients.join();
  EXPECT_GT(acked.load(), 0);
  service_.RunOnServiceThread([&] {
    EXPECT_NE(nullptr, service_.CurrentDatabase()->FindReservation(A("192.168.77.15")));
    EXPECT_EQ(TypeOf(Lease({0, 1, 2, 3, 4, 9}, "")), dhcp_wire::kAck);
  });
  owned_.release()->Shutdown();  // the service thread deletes it
}

// A console's image load while an offer pings its address (for up to two
// seconds in life): the load waits for the message in hand, but not with
// the service map's lock held, which every new session and every console
// command on services takes.
TEST_F(DHCPServiceTest, AnImageLoadWaitsForAPingWithoutHoldingTheServiceMap) {
  AddPrinterScope("192.168.77.40");
  CMemFile file;
  StoreImage(file);
  const std::vector<BYTE> image = file.GetData();
  std::mutex mu;
  std::condition_variable cv;
  bool pinging = false;
  bool answer_now = false;
  trovane::engine_testing::FakeIcmp slow_icmp{[&](DWORD, BYTE, BYTE, DWORD) {
    std::unique_lock<std::mutex> lock(mu);
    pinging = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(4), [&] { return answer_now; });
    return false;
  }};
  engine_.FreeIcmp();
  engine_.SetIcmpSource(&slow_icmp);
  engine_.LoadIcmp();
  service_.Enabled = FALSE;
  service_.Startup();
  ASSERT_NE(0u, service_.ServiceThreadId());
  auto answer = [&] {
    std::lock_guard<std::mutex> lock(mu);
    answer_now = true;
    cv.notify_all();
  };

  MessageBuilder discover(dhcp_wire::kDiscover, {0, 1, 2, 3, 4, 7});
  CDHCPService::MessageJob job;
  job.packet = discover.Build();
  job.packet.resize(static_cast<std::size_t>(discover.length));
  job.interface_address = A("192.168.77.1");
  service_.QueueJob(std::move(job));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return pinging; }))
        << "the offer never pinged";
  }
  std::thread loader([&] { service_.LoadRunningImage(image); });
  // The load has reached its wait for the message by now, or soon: the map
  // must stay free throughout.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::mutex taken_mu;
  std::condition_variable taken_cv;
  bool taken = false;
  std::thread other([&] {
    CScopedLock lock(engine_.ServiceManager);
    std::lock_guard<std::mutex> done(taken_mu);
    taken = true;
    taken_cv.notify_all();
  });
  bool free_meanwhile = false;
  {
    std::unique_lock<std::mutex> lock(taken_mu);
    free_meanwhile = taken_cv.wait_for(lock, std::chrono::seconds(1), [&] { return taken; });
  }
  answer();
  other.join();
  loader.join();
  EXPECT_TRUE(free_meanwhile) << "the service map stayed locked while the offer pinged";
  service_.RunOnServiceThread([&] {
    EXPECT_NE(nullptr, service_.CurrentDatabase()->FindReservation(A("192.168.77.15")));
  });
  owned_.release()->Shutdown();  // the service thread deletes it
}

}  // namespace

namespace {

// A gateway whose NAT driver is open, for the length of a test.
class OpenNatDriver : public CNatLink {
 public:
  OpenNatDriver() : previous_(&NatLink()) { SetNatLink(this); }
  ~OpenNatDriver() override { SetNatLink(previous_); }
  BOOL IsNatDriverOpen() override { return TRUE; }

 private:
  CNatLink* previous_;
};

bool OffersRouter(const std::vector<std::pair<BYTE, std::vector<BYTE>>>& options) {
  for (const auto& [code, data] : options) {
    if (code == 3) return data == std::vector<BYTE>{192, 168, 77, 1};
  }
  return false;
}

TEST_F(DHCPServiceTest, TheGatewayIsOfferedAsRouterWhileItsNatDriverIsOpen) {
  // One private interface: without NAT the gateway routes nothing.
  MessageBuilder first(dhcp_wire::kDiscover, {0, 1, 2, 3, 4, 5});
  Reply plain = Send(first);
  ASSERT_GT(plain.length, 0);
  EXPECT_FALSE(OffersRouter(ReplyOptions(plain.bytes.data(), plain.length)));
  OpenNatDriver nat;
  MessageBuilder second(dhcp_wire::kDiscover, {0, 1, 2, 3, 4, 6});
  Reply routed = Send(second);
  ASSERT_GT(routed.length, 0);
  EXPECT_TRUE(OffersRouter(ReplyOptions(routed.bytes.data(), routed.length)));
}

}  // namespace

namespace {

std::atomic<DWORD> g_now{1000000};
DWORD TestNow() { return g_now.load(); }

std::vector<BYTE> OptionOf(const BYTE* packet, int length, BYTE code) {
  for (const auto& [c, data] : ReplyOptions(packet, length)) {
    if (c == code) return data;
  }
  return {};
}

DWORD LeaseTimeOf(const std::vector<BYTE>& reply, int length) {
  const std::vector<BYTE> t = OptionOf(reply.data(), length, 51);
  return t.size() == 4 ? Field(t.data(), 0) : 0;
}

class DHCPLeaseLogicTest : public DHCPServiceTest {
 protected:
  void SetUp() override {
    DHCPServiceTest::SetUp();
    g_now = 1000000;
    CDHCPLease::SetClockForTesting(&TestNow);
    service_.CurrentDatabase()->OperatingMode = 1;
    service_.CurrentDatabase()->AutoOptions = 2 | 4;  // automatic router and DNS, no automatic scope
  }
  void TearDown() override {
    CDHCPLease::SetClockForTesting(nullptr);
    DHCPServiceTest::TearDown();
  }
  CDHCPScope* AddScope(const char* first, const char* last, DWORD duration = 3600) {
    auto* scope = new CDHCPScope();
    scope->BoundInterface = A("192.168.77.1");
    scope->InclusionRange.StartAddress = A(first);
    scope->InclusionRange.EndAddress = A(last);
    scope->LeaseDuration = duration;
    service_.CurrentDatabase()->AddScope(scope);
    return scope;
  }
};

TEST_F(DHCPLeaseLogicTest, AReservedClientThatReleasedComesBackWithTheSameLeaseTime) {
  CDHCPScope* scope = AddScope("192.168.77.10", "192.168.77.20", 7200);
  auto* reservation = new CDHCPReservation();
  reservation->IPAddress = A("192.168.77.15");
  reservation->MatchData = "000102030405";
  reservation->MatchOn = CDHCPReservation::kMatchHardware;
  reservation->ScopeID = scope->ScopeID;
  service_.CurrentDatabase()->AddReservation(reservation);
  // The next start after a release: with a DISCOVER first (udhcpc), or
  // straight with a REQUEST for the address it had (dhclient's reboot).
  for (bool discover_first : {true, false}) {
    SCOPED_TRACE(discover_first ? "DISCOVER, REQUEST" : "REQUEST alone");
    Reply ack = Lease({0, 1, 2, 3, 4, 5}, "");
    ASSERT_EQ(dhcp_wire::kAck, TypeOf(ack));
    EXPECT_EQ(CDHCPLease::kInfinite, LeaseTimeOf(ack.bytes, ack.length));
    MessageBuilder release(dhcp_wire::kRelease);
    release.Field(12, A("192.168.77.15"));
    Send(release, A("192.168.77.15"));
    ASSERT_EQ(CDHCPLease::kReleased, engine_.Leases().FindLeaseByIP(A("192.168.77.15"))->ClientStatus);
    g_now += 10;
    if (discover_first) {
      Reply offer = Send(MessageBuilder(dhcp_wire::kDiscover));
      ASSERT_EQ(dhcp_wire::kOffer, TypeOf(offer));
      EXPECT_EQ(A("192.168.77.15"), Field(offer.bytes.data(), 16));
      EXPECT_EQ(CDHCPLease::kInfinite, LeaseTimeOf(offer.bytes, offer.length));
    }
    MessageBuilder request(dhcp_wire::kRequest);
    request.Address(50, A("192.168.77.15"));
    Reply again = Send(request);
    ASSERT_EQ(dhcp_wire::kAck, TypeOf(again));
    EXPECT_EQ(A("192.168.77.15"), Field(again.bytes.data(), 16));
    EXPECT_EQ(CDHCPLease::kInfinite, LeaseTimeOf(again.bytes, again.length));
    CDHCPLease* lease = engine_.Leases().FindLeaseByIP(A("192.168.77.15"));
    ASSERT_NE(nullptr, lease);
    EXPECT_EQ(CDHCPLease::kReserved, lease->ClientStatus);
    EXPECT_FALSE(lease->IsExpired());
  }
}

TEST_F(DHCPLeaseLogicTest, ARelayedClientsRenewalKeepsTheRelayAsRouter) {
  OpenNatDriver nat;  // the gateway routes: its own address is the local router
  auto* scope = new CDHCPScope();
  scope->BoundInterface = A("192.168.77.1");
  scope->InclusionRange.StartAddress = A("10.1.2.10");
  scope->InclusionRange.EndAddress = A("10.1.2.20");
  service_.CurrentDatabase()->AddScope(scope);
  const DWORD relay = A("10.1.2.3");
  MessageBuilder discover(dhcp_wire::kDiscover);
  discover.Field(24, relay);
  Reply offer = Send(discover, relay);
  ASSERT_EQ(dhcp_wire::kOffer, TypeOf(offer));
  const DWORD address = Field(offer.bytes.data(), 16);
  MessageBuilder request(dhcp_wire::kRequest);
  request.Field(24, relay).Address(50, address).Address(54, A("192.168.77.1"));
  Reply ack = Send(request, relay);
  ASSERT_EQ(dhcp_wire::kAck, TypeOf(ack));
  EXPECT_EQ((std::vector<BYTE>{10, 1, 2, 3}), OptionOf(ack.bytes.data(), ack.length, 3));
  // The renewal comes straight from the client: no relay address in it.
  MessageBuilder renew(dhcp_wire::kRequest);
  renew.Field(12, address);
  Reply renewed = Send(renew, address);
  ASSERT_EQ(dhcp_wire::kAck, TypeOf(renewed));
  EXPECT_EQ(address, renewed.address);
  EXPECT_EQ((std::vector<BYTE>{10, 1, 2, 3}), OptionOf(renewed.bytes.data(), renewed.length, 3));
  // The relay is kept across a restart.
  CDhcpLeaseTable::SaveLease(*engine_.Leases().FindLeaseByIP(address));
  CDHCPLease loaded;
  loaded.LoadFromRegistry(LeaseSection(address));
  EXPECT_EQ(relay, loaded.RelayAddress);
  // A local client's lease has none.
  MessageBuilder local(dhcp_wire::kDiscover, {0, 0, 0, 0, 0, 9});
  AddScope("192.168.77.10", "192.168.77.20");
  Reply direct = Send(local);
  ASSERT_EQ(dhcp_wire::kOffer, TypeOf(direct));
  EXPECT_EQ((std::vector<BYTE>{192, 168, 77, 1}), OptionOf(direct.bytes.data(), direct.length, 3));
}

TEST_F(DHCPLeaseLogicTest, AnOfferNotRequestedWithinTwoMinutesGivesItsAddressBack) {
  AddScope("192.168.77.10", "192.168.77.10");
  Reply first = Send(MessageBuilder(dhcp_wire::kDiscover, {2, 0, 0, 0, 0, 1}));
  ASSERT_EQ(dhcp_wire::kOffer, TypeOf(first));
  EXPECT_EQ(3600u, LeaseTimeOf(first.bytes, first.length)) << "the offer names the lease time";
  // While the offer holds, another machine finds the pool empty.
  g_now += CDHCPLease::kOfferHoldSeconds;
  EXPECT_EQ(0, Send(MessageBuilder(dhcp_wire::kDiscover, {2, 0, 0, 0, 0, 2})).length);
  g_now += 1;
  for (BYTE n = 3; n < 6; ++n) {
    Reply next = Send(MessageBuilder(dhcp_wire::kDiscover, {2, 0, 0, 0, 0, n}));
    ASSERT_EQ(dhcp_wire::kOffer, TypeOf(next)) << int{n};
    EXPECT_EQ(A("192.168.77.10"), Field(next.bytes.data(), 16));
    g_now += CDHCPLease::kOfferHoldSeconds + 1;
  }
  // The engine's expiry pass marks an unrequested offer lapsed, and a
  // bound lease still holds its address.
  engine_.Leases().ExpireLeases();
  EXPECT_EQ(CDHCPLease::kLapsed, engine_.Leases().FindLeaseByIP(A("192.168.77.10"))->ClientStatus);
  ASSERT_EQ(dhcp_wire::kAck, TypeOf(Lease({2, 0, 0, 0, 0, 7}, "")));
  g_now += CDHCPLease::kOfferHoldSeconds + 1;
  EXPECT_EQ(0, Send(MessageBuilder(dhcp_wire::kDiscover, {2, 0, 0, 0, 0, 8})).length);
}

TEST_F(DHCPLeaseLogicTest, AnOfferNeverTakesTheNameOfAnotherMachinesBoundLease) {
  AddScope("192.168.77.10", "192.168.77.20");
  ASSERT_EQ(dhcp_wire::kAck, TypeOf(Lease({0, 0, 0, 0, 0, 1}, "laptop")));
  const DWORD bound = engine_.Leases().FindLease("laptop", "")->IPAddress;
  MessageBuilder impostor(dhcp_wire::kDiscover, {0, 0, 0, 0, 0, 2});
  impostor.Name("laptop");
  ASSERT_EQ(dhcp_wire::kOffer, TypeOf(Send(impostor)));
  EXPECT_EQ(bound, engine_.Leases().FindLease("LAPTOP", "")->IPAddress);
  // The same machine's own new offer does take it (it asked again).
  MessageBuilder own(dhcp_wire::kDiscover, {0, 0, 0, 0, 0, 1});
  own.Name("laptop");
  EXPECT_EQ(dhcp_wire::kOffer, TypeOf(Send(own)));
}

}  // namespace
