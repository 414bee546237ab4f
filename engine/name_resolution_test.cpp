// The engine's network questions. Names go to a fake resolver, pings to a
// fake echo or 127.0.0.1, and every socket stays on loopback or in a network
// namespace of the test's own: a route probe from an address this machine
// does not hold fails at its bind.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "engine/engine_test_util.h"
#include "engine/message.h"
#include "engine/session.h"
#include "engine/trovane_engine.h"
#include "foundation/dns_cache.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "foundation/x1_socket_exception.h"
#include "platform/os/clock.h"
#include "platform/os/handles.h"
#include "platform/os/sockets.h"
#include "test_support/fake_host_resolver.h"
#include "test_support/netns.h"
#include "test_support/wait_for.h"

namespace {

using trovane::engine_testing::EngineHome;
using trovane::engine_testing::FakeIcmp;
using trovane::test_support::FakeHostResolver;
using trovane::test_support::NetnsThread;

constexpr DWORD kNoAddress = 0xFFFFFFFF;

DWORD Ip(const char* dotted) { return ParseDottedQuad(dotted); }

class NameResolution : public EngineHome {
 protected:
  void SetUp() override {
    EngineHome::SetUp();
    CDNSCache::RemoveAllForTesting();
    owners_ = std::make_unique<CEngineOwners>();
    log_ = std::make_unique<CLogManager>();
    engine_ = std::make_unique<CTrovaneEngine>(*owners_, *log_, *leases_);
  }
  void TearDown() override {
    engine_.reset();
    log_->Quit();
    if (log_->m_hThread != nullptr) WaitForSingleObject(log_->m_hThread, 10000);
    log_.reset();
    owners_.reset();
    CDNSCache::RemoveAllForTesting();
    EngineHome::TearDown();
  }

  void AddInterface(int type, const char* name) {
    engine_->SysInfo.AddInterface(new CInterface(type, name));
  }

  // The system events the log writer keeps: (category, code, text).
  std::vector<std::tuple<int, int, std::string>> SystemEvents() {
    std::vector<std::tuple<int, int, std::string>> out;
    CScopedLock lock(log_->PendingEvents);
    for (CObject* o : log_->PendingEvents) {
      auto* e = static_cast<CSysLogMessage*>(o);
      out.emplace_back(e->Category, e->Code, e->Text);
    }
    return out;
  }

  FakeHostResolver resolver_;
  std::unique_ptr<CEngineOwners> owners_;
  std::unique_ptr<CLogManager> log_;
  std::unique_ptr<CDhcpLeaseTable> leases_ = std::make_unique<CDhcpLeaseTable>();
  std::unique_ptr<CTrovaneEngine> engine_;
};

TEST_F(NameResolution, ResolvedNamesAreCachedAndTheCacheAnswersFirst) {
  resolver_.AddName("www.example", "192.0.2.10");
  EXPECT_EQ(Ip("192.0.2.10"), engine_->ResolveHostOrThrow("www.example"));
  EXPECT_EQ(Ip("192.0.2.10"), engine_->ResolveHost("www.example"));
  EXPECT_EQ(1, resolver_.name_questions.load()) << "the second answer came from the cache";
  DWORD cached = 0;
  EXPECT_TRUE(CDNSCache::LookupByName("www.example", cached));

  CDNSCache::Add("pinned.example", Ip("10.9.9.9"));
  EXPECT_EQ(Ip("10.9.9.9"), engine_->ResolveHostOrThrow("pinned.example"));
  EXPECT_EQ(Ip("10.9.9.9"), engine_->ResolveHost("pinned.example"));
  EXPECT_EQ(1, resolver_.name_questions.load());
}

TEST_F(NameResolution, DottedAddressesNeedNoLookUp) {
  for (const char* dotted : {"10.1.2.3", "255.255.255.255", "127.0.0.1"}) {
    EXPECT_EQ(Ip(dotted), engine_->ResolveHostOrThrow(dotted)) << dotted;
    EXPECT_EQ(Ip(dotted), engine_->ResolveHost(dotted)) << dotted;
  }
  EXPECT_EQ(0, resolver_.name_questions.load());
}

TEST_F(NameResolution, UnknownNameThrows10022WithItsNameOrGivesNoAddress) {
  try {
    engine_->ResolveHostOrThrow("nowhere.example");
    FAIL() << "no exception";
  } catch (const X1SocketException& e) {
    EXPECT_EQ(WSAEINVAL, e.ErrorCode);
    EXPECT_EQ("Host name lookup for 'nowhere.example' failed", e.ErrorText);
  }
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  EXPECT_EQ(kNoAddress, engine_->ResolveHost("nowhere.example"));
  DWORD cached = 0;
  EXPECT_FALSE(CDNSCache::LookupByName("nowhere.example", cached));
}

TEST_F(NameResolution, OverriddenFailureTextHasEveryNameFilledAndIsNoFormat) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"No such host %s", "No such host bad.example"},
      {"%s? %s!", "bad.example? bad.example!"},
      {"%d %n %x 100%", "%d %n %x 100%"},
      {"%", "%"},
      {"", ""},
  };
  for (const Case& c : cases) {
    WriteRegString("ErrorStrings\\SocketErrors", "HostnameLookupFailed", c.text);
    try {
      engine_->ResolveHostOrThrow("bad.example");
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const X1SocketException& e) {
      EXPECT_EQ(c.expected, e.ErrorText) << c.text;
    }
  }
}

TEST_F(NameResolution, LocalAddressComesFromTheMapByNetworkAndPrivateness) {
  AddInterface(CInterface::kLoopback, "127.0.0.1");
  AddInterface(CInterface::kLan, "10.1.2.3");
  AddInterface(CInterface::kLan, "192.168.7.1");
  AddInterface(CInterface::kLan, "198.51.100.9");
  AddInterface(CInterface::kDialUp, "Provider");  // its line is down
  struct Case {
    const char* destination;
    int mask;
    BOOL found;
    const char* local;
  };
  const Case cases[] = {
      // The destination's classful network decides without a probe.
      {"10.200.0.5", CInterface::kLan, TRUE, "10.1.2.3"},
      {"192.168.7.200", CInterface::kLan, TRUE, "192.168.7.1"},
      // The only public candidate serves every public destination.
      {"203.0.113.7", CInterface::kLan, TRUE, "198.51.100.9"},
      // Loopback needs the LAN bit of the mask.
      {"127.0.0.1", CInterface::kLan, TRUE, "127.0.0.1"},
      {"127.0.0.1", CInterface::kLoopback, FALSE, ""},
      // No interface of the mask's types is available.
      {"10.200.0.5", CInterface::kDialUp, FALSE, ""},
      // A private destination in another network is probed from each
      // private candidate; neither address is this machine's, so neither
      // probe gets past its bind.
      {"172.20.0.9", CInterface::kLan, FALSE, ""},
  };
  for (const Case& c : cases) {
    DWORD out = 0;
    EXPECT_EQ(c.found, engine_->GetLocalAddressFor(Ip(c.destination), 0, out, c.mask))
        << c.destination << " mask " << c.mask;
    if (c.found) {
      EXPECT_EQ(FormatDottedQuad(out), c.local) << c.destination;
    }
  }
}

TEST_F(NameResolution, LocalAddressForAPortIsTheOneTheRoutingPicks) {
  DWORD out = 0;
  // No interface in the map at all: the routing alone answers.
  ASSERT_TRUE(engine_->GetLocalAddressFor(Ip("127.0.0.9"), 20000, out, CInterface::kLan));
  EXPECT_EQ(Ip("127.0.0.1"), out);
}

TEST_F(NameResolution, LocalAddressForAHostResolvesItFirst) {
  AddInterface(CInterface::kLan, "10.1.2.3");
  resolver_.AddName("intranet.example", "10.4.4.4");
  DWORD out = 0;
  EXPECT_TRUE(engine_->GetLocalAddressForHost("intranet.example", 0, out, CInterface::kLan));
  EXPECT_EQ(Ip("10.1.2.3"), out);
  EXPECT_TRUE(engine_->GetLocalAddressForHost("10.0.0.77", 0, out, CInterface::kLan));
  EXPECT_FALSE(engine_->GetLocalAddressForHost("unknown.example", 0, out, CInterface::kLan));
}

TEST_F(NameResolution, RouteProbeAnswersWithoutASocketWhereItCan) {
  struct Case {
    const char* local;
    const char* remote;
    BOOL reachable;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3", TRUE},         // the same address
      {"10.1.2.3", "10.250.0.1", TRUE},       // the same class A network
      {"198.51.100.9", "198.51.100.1", TRUE}, // the same class C network
      {"10.1.2.3", "203.0.113.7", FALSE},     // private to public
      {"198.51.100.9", "192.168.1.1", FALSE}, // public to private
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reachable, engine_->TestRoute(Ip(c.local), Ip(c.remote), 1, 20000))
        << c.local << " -> " << c.remote;
  }
}

// Route probes that open a socket, from a network namespace of the test's
// own: this computer holds 198.51.100.1 and 203.0.113.9 there (public
// addresses of two networks, so every probe between them connects), one
// network lies behind an unreachable route and one behind a prohibited one.
class RouteProbe : public NameResolution {
 protected:
  // Runs `probes` inside the namespace; skips the test without one.
  void InNamespace(const std::function<void()>& probes) {
    std::string why;
    bool ran = NetnsThread::Run(
        [&] {
          for (const char* c : {"ip addr add 198.51.100.1/32 dev lo",
                                "ip addr add 203.0.113.9/32 dev lo",
                                "ip route add unreachable 192.0.2.0/24",
                                "ip route add prohibit 198.18.0.0/24"}) {
            ASSERT_EQ(0, NetnsThread::Shell(c)) << c;
          }
          probes();
        },
        &why);
    if (!ran) GTEST_SKIP() << why;
  }
};

TEST_F(RouteProbe, CountsARefusalAsAPath) {
  InNamespace([&] {
    // Nothing listens on 203.0.113.9:20000: the refusal proves the path.
    EXPECT_TRUE(engine_->TestRoute(Ip("198.51.100.1"), Ip("203.0.113.9"), 1, 20000));
    SOCKET listener = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(20001);
    a.sin_addr.s_addr = htonl(Ip("203.0.113.9"));
    ASSERT_EQ(0, winsock::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, winsock::listen(listener, 5));
    EXPECT_TRUE(engine_->TestRoute(Ip("198.51.100.1"), Ip("203.0.113.9"), 1, 20001))
        << "an accepted connection proves it too";
    winsock::closesocket(listener);
  });
}

TEST_F(RouteProbe, ConnectThatFailsAtOnceFindsNoPath) {
  InNamespace([&] {
    const struct {
      const char* remote;
      const char* why;
    } cases[] = {
        {"192.0.2.7", "an unreachable route (EHOSTUNREACH)"},
        {"198.18.0.7", "a prohibited route (EACCES)"},
        {"100.70.0.1", "no route at all (ENETUNREACH)"},
    };
    for (const auto& c : cases) {
      EXPECT_FALSE(engine_->TestRoute(Ip("198.51.100.1"), Ip(c.remote), 1, 20000)) << c.why;
    }
  });
}

TEST_F(NameResolution, OwnAddressesAreTheNonDialUpInterfacesAndTheComputersName) {
  AddInterface(CInterface::kLoopback, "127.0.0.1");
  AddInterface(CInterface::kLan, "10.1.2.3");
  engine_->SysInfo.ComputerName = "10.5.5.5";  // a computer named like an address
  EXPECT_TRUE(engine_->IsOwnAddress(Ip("10.1.2.3")));
  EXPECT_TRUE(engine_->IsOwnAddress(Ip("127.0.0.1")));
  EXPECT_TRUE(engine_->IsOwnAddress(Ip("10.5.5.5")));
  EXPECT_FALSE(engine_->IsOwnAddress(Ip("10.1.2.4")));
  EXPECT_FALSE(engine_->IsOwnAddress(kNoAddress)) << "not even for a name that does not parse";
}

class RecordingEcho : public trovane::platform::IcmpEcho {
 public:
  bool SendEcho(DWORD address, BYTE ttl, BYTE tos, DWORD timeout_ms) override {
    last_address = address;
    last_ttl = ttl;
    last_tos = tos;
    last_timeout = timeout_ms;
    if (throws) throw std::runtime_error("broken echo");
    return answers;
  }
  bool answers = true;
  bool throws = false;
  DWORD last_address = 0;
  int last_ttl = -1;
  int last_tos = -1;
  DWORD last_timeout = 0;
};

TEST_F(NameResolution, PingSendsOneEchoWithTimeToLiveSixAndTwoSeconds) {
  EXPECT_FALSE(engine_->Ping(Ip("10.1.2.3"))) << "ICMP not loaded";
  auto echo = std::make_shared<RecordingEcho>();
  FakeIcmp icmp([echo](DWORD address, BYTE ttl, BYTE tos, DWORD timeout_ms) {
    return echo->SendEcho(address, ttl, tos, timeout_ms);
  });
  engine_->SetIcmpSource(&icmp);
  engine_->LoadIcmp();
  EXPECT_TRUE(engine_->Ping(Ip("10.1.2.3")));
  EXPECT_EQ(Ip("10.1.2.3"), echo->last_address);
  EXPECT_EQ(6, echo->last_ttl);
  EXPECT_EQ(0, echo->last_tos);
  EXPECT_EQ(2000u, echo->last_timeout);
  echo->answers = false;
  EXPECT_FALSE(engine_->Ping(Ip("10.1.2.3")));
  echo->throws = true;
  EXPECT_FALSE(engine_->Ping(Ip("10.1.2.3")));
  engine_->FreeIcmp();
  echo->throws = false;
  echo->answers = true;
  EXPECT_FALSE(engine_->Ping(Ip("10.1.2.3"))) << "freed";
  engine_->SetIcmpSource(nullptr);
}

TEST_F(NameResolution, IcmpThatCannotBeOpenedPostsEventSevenAndLeavesPingOff) {
  ASSERT_TRUE(log_->CreateThread());
  // The writer's queue takes events once the writer runs.
  ASSERT_TRUE(trovane::test_support::WaitFor([&] { return log_->Queue.Post(new CLogEntry("", nullptr)) != FALSE; }));
  FakeIcmp unopenable(nullptr);
  engine_->SetIcmpSource(&unopenable);
  engine_->LoadIcmp();
  EXPECT_FALSE(engine_->Ping(Ip("127.0.0.1")));
  engine_->SetIcmpSource(nullptr);
  trovane::test_support::WaitFor([&] { return !SystemEvents().empty(); });
  auto events = SystemEvents();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(0, std::get<0>(events[0]));
  EXPECT_EQ(7, std::get<1>(events[0]));
  EXPECT_EQ("ICMP initialisation failed - no support for ping.  Some functionality may not be "
            "available",
            std::get<2>(events[0]));
}

TEST_F(NameResolution, LoadedSystemIcmpPingsLoopback) {
  if (!trovane::platform::OpenSystemIcmpEcho())
    GTEST_SKIP() << "this process may open neither an ICMP datagram nor a raw socket";
  engine_->LoadIcmp();
  EXPECT_TRUE(engine_->Ping(Ip("127.0.0.1")));
}

// A session without a thread, for the dial-on-demand step.
class DialingSession : public CSession {
 public:
  DialingSession() { ClientAddress = 0x7F000001; }
};

TEST_F(NameResolution, DialOnDemandFailureReachesTheSessionWithDialPendingCleared) {
  auto session = std::make_shared<DialingSession>();
  bool pending_while_dialling = false;
  engine_->SetDialOnDemand([&](CSession& s) {
    pending_while_dialling = s.DialPending;
    throw X1SocketException(WSAENETDOWN, "The line could not be dialled");
  });
  try {
    engine_->EnsureConnection(*session);
    ADD_FAILURE() << "no exception";
  } catch (const X1SocketException& e) {
    EXPECT_EQ(WSAENETDOWN, e.ErrorCode);
    EXPECT_EQ("The line could not be dialled", e.ErrorText);
  }
  EXPECT_TRUE(pending_while_dialling);
  EXPECT_FALSE(session->DialPending) << "its idle time-out works again";

  // Anything else the dialer throws is swallowed.
  engine_->SetDialOnDemand([](CSession&) { throw std::runtime_error("dialer broke"); });
  EXPECT_NO_THROW(engine_->EnsureConnection(*session));
  EXPECT_FALSE(session->DialPending);

  // A line that comes up restarts the session's idle time.
  session->SetTimeout(TRUE, 60);
  session->IdleDeadline = 1;
  engine_->SetDialOnDemand([](CSession&) {});
  engine_->EnsureConnection(*session);
  EXPECT_NE(1u, session->IdleDeadline.load());
}

}  // namespace
