#include "platform/os/descriptor_budget.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/os/errors.h"
#include "platform/os/sockets.h"

namespace {

using trovane::platform::ClientDescriptorScope;
using trovane::platform::DescriptorCharge;
using trovane::platform::DescriptorRefusal;
using trovane::platform::DescriptorRefusalObserver;
using trovane::platform::DescriptorShares;
using trovane::platform::DescriptorsHeldBy;
using trovane::platform::DescriptorsHeldByClients;
using trovane::platform::DeriveDescriptorShares;
using trovane::platform::LastDescriptorRefusal;
using trovane::platform::ReserveAdmissionScope;
using trovane::platform::SetDescriptorShares;

constexpr std::uint32_t kClient = 0x0A000002;  // 10.0.0.2
constexpr std::uint32_t kOther = 0x0A000003;

// Shares installed for one test and taken away after it: the budget is the
// process's.
class DescriptorBudgetTest : public ::testing::Test {
 protected:
  void Use(std::uint64_t clients, std::uint64_t per_client) {
    DescriptorShares shares;
    shares.clients = clients;
    shares.per_client = per_client;
    SetDescriptorShares(shares);
  }
  void TearDown() override { SetDescriptorShares(DescriptorShares{}); }
};

struct Recorder final : DescriptorRefusalObserver {
  virtual ~Recorder() = default;
  std::vector<DescriptorRefusal> seen;
  void OnDescriptorRefused(const DescriptorRefusal& refusal) override { seen.push_back(refusal); }
};

TEST(DescriptorShares, AreDerivedFromTheLimitWithAReserveForTheGatewayItself) {
  struct Case {
    std::uint64_t limit;
    int percent;
    std::uint64_t reserve, clients, per_client;
    int percent_used;
    std::uint64_t per_client_datagrams;
  } cases[] = {
      {20000, 25, 1250, 18750, 4687, 25, 1171},
      {3000, 25, 256, 2744, 686, 25, 171},  // the reserve keeps its floor
      {1024, 25, 256, 768, 192, 25, 48},
      {512, 25, 256, 256, 64, 25, 16},
      {100, 25, 50, 50, 12, 25, 3},          // but takes at most half
      {1048576, 10, 4096, 1044480, 104448, 10, 26112},  // and at most 4096
      {3000, 0, 256, 2744, 27, 1, 6},        // a percent outside 1..100 takes the nearest
      {3000, 250, 256, 2744, 2744, 100, 686},
      {40000, 1, 2500, 37500, 375, 1, 93},
  };
  for (const Case& c : cases) {
    const DescriptorShares s = DeriveDescriptorShares(c.limit, c.percent);
    EXPECT_EQ(s.limit, c.limit);
    EXPECT_EQ(s.reserve, c.reserve) << c.limit;
    EXPECT_EQ(s.clients, c.clients) << c.limit;
    EXPECT_EQ(s.per_client, c.per_client) << c.limit << " " << c.percent;
    EXPECT_EQ(s.client_percent, c.percent_used);
    EXPECT_EQ(s.per_client_datagrams, c.per_client_datagrams) << c.limit;
    // What the gateway itself holds at idle fits the reserve at every
    // limit it runs at without a warning.
    if (c.limit >= trovane::platform::kDescriptorLimitWarned) {
      EXPECT_GE(s.reserve, trovane::platform::kDescriptorReserveFloor) << c.limit;
    }
  }
}

TEST_F(DescriptorBudgetTest, AClientsOwnSocketsStopShortOfItsShareAndItsConnectionsAtIt) {
  Use(0, 32);  // headroom 2: opened sockets stop at 30, accepted ones at 32
  Recorder recorder;
  std::vector<DescriptorCharge> charges;
  {
    ClientDescriptorScope scope(kClient, &recorder);
    for (int i = 0; i < 30; ++i) {
      charges.emplace_back();
      ASSERT_TRUE(charges.back().ChargeOpened(1, true)) << i;
    }
    DescriptorCharge refused;
    EXPECT_FALSE(refused.ChargeOpened(1, true));
    EXPECT_FALSE(refused.Charged());
  }
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_EQ(recorder.seen[0].client, kClient);
  EXPECT_EQ(recorder.seen[0].held, 30u);
  EXPECT_EQ(recorder.seen[0].bound, 32u);
  EXPECT_FALSE(recorder.seen[0].all_clients);

  // Its next connections still come in, up to the share itself.
  for (int i = 0; i < 2; ++i) {
    charges.emplace_back();
    ASSERT_TRUE(charges.back().ChargeAccepted(kClient));
  }
  DescriptorCharge past;
  EXPECT_FALSE(past.ChargeAccepted(kClient));
  EXPECT_EQ(LastDescriptorRefusal().held, 32u);
  EXPECT_EQ(DescriptorsHeldBy(kClient), 32u);

  // Another client is not touched by the first one's share.
  DescriptorCharge other;
  EXPECT_TRUE(other.ChargeAccepted(kOther));
  EXPECT_EQ(DescriptorsHeldBy(kOther), 1u);

  // Releasing gives the room back; moved charges are released once.
  DescriptorCharge moved = std::move(charges.back());
  charges.pop_back();
  EXPECT_EQ(DescriptorsHeldBy(kClient), 32u);
  moved.Release();
  moved.Release();
  EXPECT_EQ(DescriptorsHeldBy(kClient), 31u);
  charges.clear();
  EXPECT_EQ(DescriptorsHeldBy(kClient), 0u);
}

TEST_F(DescriptorBudgetTest, AllClientsTogetherLeaveTheReserveAlone) {
  Use(64, 0);  // headroom 2 below the clients' total
  std::vector<DescriptorCharge> charges;
  for (std::uint32_t i = 0; i < 62; ++i) {
    charges.emplace_back();
    ClientDescriptorScope scope(kClient + i, nullptr);
    ASSERT_TRUE(charges.back().ChargeOpened(1, true));
  }
  Recorder recorder;
  {
    ClientDescriptorScope scope(kOther + 100, &recorder);
    DescriptorCharge refused;
    EXPECT_FALSE(refused.ChargeOpened(1, true));
  }
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_TRUE(recorder.seen[0].all_clients);
  EXPECT_EQ(recorder.seen[0].bound, 64u);
  EXPECT_EQ(DescriptorsHeldByClients(), 62u) << "a refused charge leaves no trace";
  charges.clear();
  EXPECT_EQ(DescriptorsHeldByClients(), 0u);
}

TEST_F(DescriptorBudgetTest, AConsolesConnectionMayUseAQuarterOfTheReserveOnceItsAddressLoggedIn) {
  DescriptorShares shares;
  shares.clients = 64;
  shares.reserve = 16;
  shares.per_client = 62;
  SetDescriptorShares(shares);
  std::vector<DescriptorCharge> charges(64);
  for (std::size_t i = 0; i < charges.size(); ++i) {
    ASSERT_TRUE(charges[i].ChargeAccepted(i % 2 == 0 ? kClient : kClient + 7));
  }
  DescriptorCharge client_past;
  EXPECT_FALSE(client_past.ChargeAccepted(kOther)) << "the clients have all they may";
  {
    ReserveAdmissionScope console(true);
    // A peer that never logged in as a console gets no room there: else
    // connections that never answer the challenge would fill it.
    DescriptorCharge stranger;
    EXPECT_FALSE(stranger.ChargeAccepted(kOther));
    DescriptorCharge on_the_gateway;
    EXPECT_TRUE(on_the_gateway.ChargeAccepted(0x7F000001));
    on_the_gateway.Release();
    trovane::platform::AdmitIntoReserve(kOther);
    std::vector<DescriptorCharge> consoles(4);
    for (DescriptorCharge& c : consoles) EXPECT_TRUE(c.ChargeAccepted(kOther));
    DescriptorCharge fifth;
    EXPECT_FALSE(fifth.ChargeAccepted(kOther));
    EXPECT_TRUE(LastDescriptorRefusal().all_clients);
    {
      ReserveAdmissionScope not_here(false);
      DescriptorCharge nested;
      charges.pop_back();
      EXPECT_FALSE(nested.ChargeAccepted(kOther)) << "the pool is full again with the consoles";
    }
    // A console's own share still holds.
    DescriptorShares small = shares;
    small.per_client = 4;
    SetDescriptorShares(small);
    charges.clear();
    DescriptorCharge past_share;
    EXPECT_FALSE(past_share.ChargeAccepted(kOther));
    EXPECT_FALSE(LastDescriptorRefusal().all_clients);
  }
}

// A datagram's source is whatever its sender wrote: what datagram sockets
// an address holds has an allowance of its own, so that a machine forging
// its victim's address never takes the descriptors the victim's TCP
// sessions need.
TEST_F(DescriptorBudgetTest, DatagramSocketsHaveAnAllowanceOfTheirOwnWithinTheShare) {
  Use(0, 40);  // the datagram allowance is 10; opened streams stop at 38
  Recorder recorder;
  ClientDescriptorScope scope(kClient, &recorder);
  std::vector<DescriptorCharge> datagrams(11), streams(39);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(datagrams[i].ChargeOpenedDatagram(true)) << i;
  EXPECT_FALSE(datagrams[10].ChargeOpenedDatagram(true));
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_TRUE(recorder.seen[0].datagrams);
  EXPECT_FALSE(recorder.seen[0].all_clients);
  EXPECT_EQ(recorder.seen[0].held, 10u);
  EXPECT_EQ(recorder.seen[0].bound, 10u);
  // The streams still have the whole share.
  for (int i = 0; i < 38; ++i) ASSERT_TRUE(streams[i].ChargeOpened(1, true)) << i;
  EXPECT_FALSE(streams[38].ChargeOpened(1, true));
  ASSERT_EQ(recorder.seen.size(), 2u);
  EXPECT_FALSE(recorder.seen[1].datagrams);
  EXPECT_EQ(recorder.seen[1].held, 38u) << "the streams it holds";
  EXPECT_EQ(DescriptorsHeldBy(kClient), 48u);
  EXPECT_EQ(trovane::platform::DatagramSocketsHeldBy(kClient), 10u);
  // Under the allowance again, but the share is full: a datagram socket
  // never takes the address past it.
  datagrams[0].Release();
  EXPECT_FALSE(datagrams[0].ChargeOpenedDatagram(true));
  EXPECT_FALSE(LastDescriptorRefusal().datagrams);
  for (int i = 0; i < 10; ++i) streams[i].Release();
  EXPECT_TRUE(datagrams[0].ChargeOpenedDatagram(true));
  // A moved charge gives back what it is: a datagram socket.
  DescriptorCharge moved(std::move(datagrams[0]));
  moved.Release();
  EXPECT_EQ(trovane::platform::DatagramSocketsHeldBy(kClient), 9u);
  for (DescriptorCharge& c : datagrams) c.Release();
  for (DescriptorCharge& c : streams) c.Release();
  EXPECT_EQ(DescriptorsHeldBy(kClient), 0u);
  EXPECT_EQ(trovane::platform::DatagramSocketsHeldBy(kClient), 0u);
  EXPECT_EQ(DescriptorsHeldByClients(), 0u);
}

TEST_F(DescriptorBudgetTest, AllClientsDatagramSocketsTakeAQuarterOfTheirPool) {
  Use(40, 0);  // 10 datagram sockets for all clients together
  std::vector<DescriptorCharge> charges(12);
  {
    ClientDescriptorScope scope(kClient, nullptr);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(charges[i].ChargeOpenedDatagram(false)) << i;
  }
  ClientDescriptorScope scope(kOther, nullptr);
  for (int i = 6; i < 10; ++i) ASSERT_TRUE(charges[i].ChargeOpenedDatagram(false)) << i;
  EXPECT_FALSE(charges[10].ChargeOpenedDatagram(false));
  EXPECT_TRUE(LastDescriptorRefusal().all_clients);
  EXPECT_TRUE(LastDescriptorRefusal().datagrams);
  DescriptorCharge stream;
  EXPECT_TRUE(stream.ChargeOpened(1, false)) << "streams still have the rest of the pool";
  EXPECT_EQ(DescriptorsHeldByClients(), 11u);
}

// A client that came over a connection owns its address: its datagram
// sockets (a SOCKS 5 association's) count as its connections do, and the
// datagram allowances that forged sources fill, its own and all clients',
// do not stop them.
TEST_F(DescriptorBudgetTest, AConnectedClientsDatagramSocketsMeetOnlyItsShare) {
  Use(80, 40);  // allowances: 10 for the address, 20 for all clients
  std::vector<DescriptorCharge> forged(20), own(12);
  {
    // Forged sources fill both allowances.
    ClientDescriptorScope forger(kClient, nullptr);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(forged[i].ChargeOpenedDatagram(false)) << i;
    ClientDescriptorScope others(kOther, nullptr);
    for (int i = 10; i < 20; ++i) ASSERT_TRUE(forged[i].ChargeOpenedDatagram(false)) << i;
    DescriptorCharge more;
    EXPECT_FALSE(more.ChargeOpenedDatagram(false));
  }
  ClientDescriptorScope connected(kClient, nullptr, true);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(own[i].ChargeOpenedDatagram(false)) << i;
  EXPECT_EQ(trovane::platform::DatagramSocketsHeldBy(kClient), 10u) << "the forged ones only";
  EXPECT_EQ(DescriptorsHeldBy(kClient), 22u);
  // Its share still bounds them.
  std::vector<DescriptorCharge> rest(40);
  int taken = 0;
  while (taken < 40 && rest[static_cast<std::size_t>(taken)].ChargeOpenedDatagram(false)) ++taken;
  EXPECT_EQ(taken, 38 - 12) << "opened sockets stop short of the share";
  for (auto* list : {&forged, &own, &rest}) {
    for (DescriptorCharge& c : *list) c.Release();
  }
  EXPECT_EQ(DescriptorsHeldByClients(), 0u);
}

// The client of a thread's scope, as a session asks about its own.
TEST_F(DescriptorBudgetTest, AScopesClientHoldingsAreItsAddresss) {
  EXPECT_EQ(trovane::platform::DescriptorsHeldByScopeClient(), 0u);
  ClientDescriptorScope scope(kClient, nullptr);
  DescriptorCharge a, b;
  ASSERT_TRUE(a.ChargeOpened(2, false));
  ASSERT_TRUE(b.ChargeOpenedDatagram(false));
  EXPECT_EQ(trovane::platform::DescriptorsHeldByScopeClient(), 3u);
}

TEST_F(DescriptorBudgetTest, OnlyThreadsThatWorkForAClientAreCharged) {
  Use(0, 4);
  DescriptorCharge own;
  EXPECT_TRUE(own.ChargeOpened(100, true)) << "the gateway's own descriptors";
  EXPECT_FALSE(own.Charged());
  Recorder outer_seen, inner_seen;
  ClientDescriptorScope outer(kClient, &outer_seen);
  {
    ClientDescriptorScope inner(kOther, &inner_seen);
    DescriptorCharge c;
    EXPECT_FALSE(c.ChargeOpened(5, true));
    EXPECT_FALSE(c.ChargeOpened(5, false)) << "quietly";
  }
  DescriptorCharge c;
  EXPECT_TRUE(c.ChargeOpened(3, true));
  EXPECT_EQ(DescriptorsHeldBy(kClient), 3u);
  // Even a connection accepted by a thread with a scope is its client's.
  DescriptorCharge accepted;
  EXPECT_FALSE(accepted.ChargeAccepted(kOther));
  EXPECT_EQ(inner_seen.seen.size(), 1u);
  EXPECT_EQ(outer_seen.seen.size(), 1u);
}

// The socket layer charges what it makes for a client, refuses past the
// share with its own code, and gives the share back when the socket closes.
TEST_F(DescriptorBudgetTest, TheSocketLayerChargesSocketsAndAcceptedConnections) {
  Use(0, 20);  // headroom 1: 19 sockets, 20 connections; 5 datagram sockets
  std::vector<SOCKET> sockets;
  {
    ClientDescriptorScope scope(kClient, nullptr);
    for (int i = 0; i < 5; ++i) {
      SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_NE(s, INVALID_SOCKET) << i;
      sockets.push_back(s);
    }
    EXPECT_EQ(winsock::socket(AF_INET, SOCK_DGRAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEUSERS);
    EXPECT_TRUE(LastDescriptorRefusal().datagrams);
    EXPECT_EQ(trovane::platform::DatagramSocketsHeldBy(kClient), 5u);
    // The streams' share does not count them.
    for (int i = 0; i < 19; ++i) {
      SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_NE(s, INVALID_SOCKET) << i;
      sockets.push_back(s);
    }
    EXPECT_EQ(winsock::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEUSERS);
    EXPECT_FALSE(LastDescriptorRefusal().datagrams);
  }
  EXPECT_EQ(DescriptorsHeldBy(kClient), 24u);
  ASSERT_EQ(winsock::closesocket(sockets.back()), 0);
  sockets.pop_back();
  EXPECT_EQ(DescriptorsHeldBy(kClient), 23u);
  ASSERT_EQ(winsock::closesocket(sockets.front()), 0);  // a datagram socket
  sockets.erase(sockets.begin());
  EXPECT_EQ(trovane::platform::DatagramSocketsHeldBy(kClient), 4u);

  // A listener of the gateway's own charges its connections to their peer.
  SOCKET listener = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(winsock::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(winsock::listen(listener, 64), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(winsock::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
  constexpr std::uint32_t kPeer = 0x7F000063;  // 127.0.0.99
  std::vector<SOCKET> clients, accepted;
  for (int i = 0; i < 21; ++i) {
    SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(kPeer);
    ASSERT_EQ(winsock::bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(winsock::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    clients.push_back(c);
  }
  for (int i = 0; i < 20; ++i) {
    SOCKET a = winsock::accept(listener, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET) << i;
    accepted.push_back(a);
  }
  EXPECT_EQ(DescriptorsHeldBy(kPeer), 20u);
  EXPECT_EQ(winsock::accept(listener, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEUSERS);
  EXPECT_EQ(LastDescriptorRefusal().client, kPeer);
  // The refused connection was closed: its client reads the end.
  char byte = 0;
  EXPECT_EQ(winsock::recv(clients.back(), &byte, 1, 0), 0);
  for (SOCKET s : accepted) winsock::closesocket(s);
  EXPECT_EQ(DescriptorsHeldBy(kPeer), 0u);
  for (SOCKET s : clients) winsock::closesocket(s);
  for (SOCKET s : sockets) winsock::closesocket(s);
  winsock::closesocket(listener);
  EXPECT_EQ(DescriptorsHeldBy(kClient), 0u);
}

}  // namespace
