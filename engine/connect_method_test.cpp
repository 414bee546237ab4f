// How a two-ended session reaches its server: directly, through an
// upstream proxy, a SOCKS 4 server or a CONNECT tunnel, from its outgoing
// interface, with the error texts a client is shown. The upstream servers
// here are small loopback fakes that answer exactly as each case needs.
#include "engine/two_end_tcp_session.h"

#include <gtest/gtest.h>

#include "engine/client_bind.h"
#include "engine/framework_test_util.h"
#include "foundation/dns_cache.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/text.h"
#include "test_support/fake_host_resolver.h"
#include "test_support/x1_socket_test_key.h"

namespace {

using namespace framework_testing;
using trovane::test_support::Listener;

// A loopback server that hands each connection to `handler` on a thread of
// its own and remembers the peer's address.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(SOCKET)> handler) : handler_(std::move(handler)) {
    listener_ = Listener(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        SOCKET s = winsock::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &len);
        if (s == INVALID_SOCKET) return;
        peer_ = ntohl(peer.sin_addr.s_addr);
        ++accepted_;  // after the peer, which readers look at once this counts
        current_ = s;
        handler_(s);
        if (current_.exchange(INVALID_SOCKET) != INVALID_SOCKET) winsock::closesocket(s);
      }
    });
  }
  // Ends a connection still being served, which wakes its handler.
  ~FakeServer() {
    winsock::closesocket(listener_);
    SOCKET s = current_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) winsock::closesocket(s);
    thread_.join();
  }
  UINT port() const { return port_; }
  int accepted() const { return accepted_; }
  DWORD peer() const { return peer_; }

 private:
  std::function<void(SOCKET)> handler_;
  SOCKET listener_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<DWORD> peer_{0};
  std::atomic<SOCKET> current_{INVALID_SOCKET};
};

// What a fake server read, handed to the test's thread under a lock: the
// reply the test waits for reaches it through sockets, which order nothing
// a thread checker can see.
class Captured {
 public:
  void Set(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ = std::move(text);
  }
  std::string Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Reads up to `n` bytes, waiting at most `ms` for each piece.
std::string ReadSome(SOCKET s, size_t n, int ms = 3000) {
  std::string out;
  while (out.size() < n) {
    WSAPOLLFD p{s, POLLIN, 0};
    if (winsock::WSAPoll(&p, 1, ms) <= 0) break;
    char buf[512];
    int got = winsock::recv(s, buf, static_cast<int>(std::min(n - out.size(), sizeof buf)), 0);
    if (got <= 0) break;
    out.append(buf, got);
  }
  return out;
}

// Reads through the first blank line.
std::string ReadHeader(SOCKET s) {
  std::string out;
  while (out.find("\r\n\r\n") == std::string::npos) {
    std::string piece = ReadSome(s, 1);
    if (piece.empty()) break;
    out += piece;
  }
  return out;
}

void SendAll(SOCKET s, const std::string& text) {
  winsock::send(s, text.data(), static_cast<int>(text.size()), 0);
}

// Echoes every line until the peer closes.
void Echo(SOCKET s) {
  for (;;) {
    std::string piece = ReadSome(s, 1, 10000);
    if (piece.empty()) return;
    SendAll(s, piece);
  }
}

class ConnectMethodTest : public FrameworkTest {
 protected:
  // A session of a service with the given connect settings, greeted.
  std::unique_ptr<Client> Session(const std::function<void(CTestTCPService&)>& configure) {
    service_ = StartService("Test Service", configure);
    auto c = std::make_unique<Client>(service_->PortNumber);
    EXPECT_EQ("ready", c->ReadLine());
    return c;
  }
  std::shared_ptr<CTestSession> TheSession() { return service_->Sessions().at(0); }

  CTestTCPService* service_ = nullptr;
};

TEST_F(ConnectMethodTest, DirectConnectReachesTheServerAndRelaysItsAnswers) {
  FakeServer echo(&Echo);
  auto c = Session([](CTestTCPService&) {});
  c->Send(cstr::Format("connect 127.0.0.1 %u\r\n", echo.port()));
  ASSERT_EQ("connected", c->ReadLine());
  c->Send("send over there\r\n");
  EXPECT_EQ("over there", c->ReadLine());
  auto s = TheSession();
  EXPECT_EQ(12u, s->GetServerBytesSent());
  EXPECT_EQ(12u, s->GetServerBytesReceived());
  EXPECT_EQ(s->GetClientBytes() + 24u, s->GetTotalBytes());
  CTKDataObject v;
  auto variable = [&](int id) -> CTKDataObject& {
    s->Locked([&] { s->GetVariable(id, v); });
    return v;
  };
  EXPECT_EQ("127.0.0.1", variable(2).strData);
  EXPECT_EQ(echo.port(), variable(3).dwData);
  EXPECT_EQ("0.0.0.0", variable(34).strData) << "the session has not set ServerAddress";
  variable(99);
  EXPECT_EQ(CTKDataObject::kInt, v.DataType);
  EXPECT_EQ(0, v.nData);
}

TEST_F(ConnectMethodTest, UnknownConnectMethodFailsWith10022AndAnErrorLine) {
  for (int method : {3, 7}) {
    FakeServer echo(&Echo);
    auto c = Session([method](CTestTCPService& s) { s.ConnectMethod = method; });
    c->Send(cstr::Format("connect 127.0.0.1 %u\r\n", echo.port()));
    const std::string line = c->ReadLine();
    EXPECT_EQ(0u, line.rfind("error 10022 ", 0)) << line;
    EXPECT_TRUE(WaitForLine(LogPath(), cstr::Format("\tError:\tConnect method %d is not a connect "
                                                    "method - no connection to 127.0.0.1:%u",
                                                    method, echo.port())));
    EXPECT_EQ(0, echo.accepted()) << "nothing is connected";
    service_->Stop();
  }
}

TEST_F(ConnectMethodTest, UpstreamProxyIsConnectedInsteadOfTheServer) {
  FakeServer proxy(&Echo);
  auto c = Session([&](CTestTCPService& s) {
    s.ConnectMethod = connect_method::kUpstreamProxy;
    s.ProxyServer = "127.0.0.1";
    s.ProxyPort = static_cast<int>(proxy.port());
  });
  // The server's own address is never contacted: the proxy stands for it.
  c->Send("connect 192.0.2.1 80\r\n");
  ASSERT_EQ("connected", c->ReadLine());
  c->Send("send GET http://192.0.2.1/ HTTP/1.0\r\n");
  EXPECT_EQ("GET http://192.0.2.1/ HTTP/1.0", c->ReadLine());
  EXPECT_EQ(1, proxy.accepted());
}

// A proxy given by name is found the way every name the gateway connects
// to is: the name cache first, then the resolver, whose answer is cached,
// and a name that resolves nowhere is reported as such.
TEST_F(ConnectMethodTest, ProxyNamesAreResolvedThroughTheEnginesNameCache) {
  trovane::test_support::FakeHostResolver resolver;
  resolver.AddName("upstream.example", "127.0.0.1");
  const char* const kLookupFailed = "error 10022 Host name lookup for 'nowhere.example' failed";
  struct Case {
    int method;
    const char* proxy;
    const char* cache;  // the name cache is emptied and given this name first; null: as it is
    const char* expected;
    int questions;  // put to the resolver
  };
  const Case cases[] = {
      {connect_method::kUpstreamProxy, "cached.example", "cached.example", "connected", 0},
      {connect_method::kUpstreamProxy, "upstream.example", "", "connected", 1},
      {connect_method::kUpstreamProxy, "upstream.example", nullptr, "connected", 0},
      {connect_method::kUpstreamProxy, "nowhere.example", nullptr, kLookupFailed, 1},
      {connect_method::kSocks4, "nowhere.example", nullptr, kLookupFailed, 1},
      {connect_method::kConnectTunnel, "nowhere.example", nullptr, kLookupFailed, 1},
  };
  for (const Case& c : cases) {
    if (c.cache != nullptr) {
      CDNSCache::RemoveAllForTesting();
      if (*c.cache != '\0') CDNSCache::Add(c.cache, 0x7F000001);
    }
    FakeServer proxy(&Echo);
    auto client = Session([&](CTestTCPService& s) {
      s.ConnectMethod = c.method;
      s.ProxyServer = c.proxy;
      s.ProxyPort = static_cast<int>(proxy.port());
    });
    const int asked = resolver.name_questions.load();
    client->Send("connect 127.0.0.1 80\r\n");
    EXPECT_EQ(c.expected, client->ReadLine()) << c.method << " " << c.proxy;
    EXPECT_EQ(c.questions, resolver.name_questions.load() - asked) << c.method << " " << c.proxy;
    client.reset();
    service_->Stop();
  }
  CDNSCache::RemoveAllForTesting();
}

// What a SOCKS 4 server received, and what it answered.
struct SocksCase {
  const char* name;
  std::string answer;   // sent after reading the request
  bool hold = false;    // keep the connection open after answering
  std::string expected;  // the client's line; %s the host, %u the port
};

TEST_F(ConnectMethodTest, Socks4RequestAndItsAnswers) {
  const std::string granted("\x00\x5A\x12\x34\x7F\x00\x00\x01", 8);
  const SocksCase cases[] = {
      {"granted", granted, true, "connected"},
      {"refused 91", std::string("\x00\x5B\x00\x00\x00\x00\x00\x00", 8), false,
       "error 0 SOCKS4 connect to 127.0.0.1:%u failed - denied by SOCKS server"},
      {"refused 92", std::string("\x00\x5C\x00\x00\x00\x00\x00\x00", 8), false,
       "error 0 SOCKS4 connect to 127.0.0.1:%u failed - denied by SOCKS server"},
      {"refused 93", std::string("\x00\x5D\x00\x00\x00\x00\x00\x00", 8), false,
       "error 0 SOCKS4 connect to 127.0.0.1:%u failed - denied by SOCKS server"},
      {"short answer", std::string("\x00\x5A\x00\x00", 4), true,
       "error 0 SOCKS4 connect to 127.0.0.1:%u failed - no response from SOCKS server"},
  };
  for (const SocksCase& c : cases) {
    Captured request;
    FakeServer socks([&](SOCKET s) {
      request.Set(ReadSome(s, 9 + 5));
      SendAll(s, c.answer);
      if (c.hold) ReadSome(s, 1, 2000);
    });
    GetEngine().DownstreamSOCKSConnectTimeout = 300;
    auto client = Session([&](CTestTCPService& s) {
      s.ConnectMethod = connect_method::kSocks4;
      s.ProxyServer = "127.0.0.1";
      s.ProxyPort = static_cast<int>(socks.port());
      s.SOCKS4Password = "ident";
    });
    client->Send("connect 127.0.0.1 4660\r\n");
    EXPECT_EQ(cstr::Format(c.expected.c_str(), 4660u), client->ReadLine()) << c.name;
    EXPECT_EQ(std::string("\x04\x01\x12\x34\x7F\x00\x00\x01ident\x00", 14), request.Get()) << c.name;
    client.reset();
    service_->Stop();
  }
}

TEST_F(ConnectMethodTest, Socks4UserIdIsCutTo80CharactersAndTextsComeFromTheRegistry) {
  Captured request;
  FakeServer socks([&](SOCKET s) {
    request.Set(ReadSome(s, 9 + 80, 1000));
    SendAll(s, std::string("\x00\x5B\x00\x00\x00\x00\x00\x00", 8));
  });
  // An administrator's text; a stray conversion in it stays as it is.
  WriteRegString("ErrorStrings\\SOCKS", "AccessDenied", "No way to %s port %u (%d)");
  auto c = Session([&](CTestTCPService& s) {
    s.ConnectMethod = connect_method::kSocks4;
    s.ProxyServer = "127.0.0.1";
    s.ProxyPort = static_cast<int>(socks.port());
    s.SOCKS4Password = std::string(100, 'u');
  });
  c->Send("connect 127.0.0.1 80\r\n");
  EXPECT_EQ("error 0 No way to 127.0.0.1 port 80 (%d)", c->ReadLine());
  std::string sent = request.Get();
  ASSERT_EQ(89u, sent.size());
  EXPECT_EQ(std::string(80, 'u') + std::string(1, '\0'), sent.substr(8));
}

TEST_F(ConnectMethodTest, HostsThatCannotGoIntoARequestAreRefusedBeforeAnythingIsSent) {
  FakeServer socks([](SOCKET) {});
  auto c = Session([&](CTestTCPService& s) {
    s.ConnectMethod = connect_method::kSocks4;
    s.ProxyServer = "127.0.0.1";
    s.ProxyPort = static_cast<int>(socks.port());
  });
  c->Send("connect evil host 80\r\n");
  EXPECT_EQ("error 10022 Host name contains spaces or control characters - request not sent",
            c->ReadLine());
  EXPECT_EQ(0, socks.accepted());
  // A name the resolver refuses never leaves the machine.
  c->Send("connect bad!name 80\r\n");
  EXPECT_EQ("error 10022 Host name lookup for 'bad!name' failed", c->ReadLine());
}

struct TunnelCase {
  const char* name;
  std::string answer;
  bool ok;
};

TEST_F(ConnectMethodTest, ConnectTunnelTakesTheWholeAnswerOfEitherVersion) {
  const TunnelCase cases[] = {
      {"1.0 with headers", "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n", true},
      {"lower case", "http/1.0 200 connection established\r\n\r\n", true},
      {"1.1", "HTTP/1.1 200 Connection established\r\nVia: 1.1 proxy\r\n\r\n", true},
      {"refused", "HTTP/1.0 403 Forbidden\r\n\r\n", false},
      {"too short", "HTTP/1.0 200\r\n\r\n", false},
      {"no blank line before the close", "HTTP/1.0 200 Connection established\r\nX: y\r\n", false},
  };
  for (const TunnelCase& c : cases) {
    Captured request;
    FakeServer proxy([&](SOCKET s) {
      request.Set(ReadHeader(s));
      SendAll(s, c.answer);
      if (!c.ok) return;  // closes
      SendAll(s, "first bytes of the server\r\n");
      ReadSome(s, 1, 2000);
    });
    auto client = Session([&](CTestTCPService& s) {
      s.ConnectMethod = connect_method::kConnectTunnel;
      s.ProxyServer = "127.0.0.1";
      s.ProxyPort = static_cast<int>(proxy.port());
    });
    client->Send("connect secure.example 443\r\n");
    if (c.ok) {
      EXPECT_EQ("connected", client->ReadLine()) << c.name;
      EXPECT_EQ("first bytes of the server", client->ReadLine())
          << c.name << ": none of the proxy's header reaches the client";
    } else {
      EXPECT_EQ(
          "error 0 SSLTunnelling connect to secure.example:443 failed - bad response from HTTP "
          "server",
          client->ReadLine())
          << c.name;
    }
    EXPECT_EQ("CONNECT secure.example:443 HTTP/1.0\r\n\r\n", request.Get()) << c.name;
    client.reset();
    service_->Stop();
  }
}

TEST_F(ConnectMethodTest, NearServerIsReachedDirectlyForTheRestOfTheSession) {
  FakeServer echo(&Echo);
  FakeServer socks([](SOCKET s) { SendAll(s, std::string("\x00\x5B\0\0\0\0\0\0", 8)); });
  std::atomic<int> pings{0};
  std::atomic<bool> answers{true};
  trovane::engine_testing::FakeIcmp icmp([&](DWORD address, BYTE, BYTE, DWORD) {
    ++pings;
    return answers && address == 0x7F000001;
  });
  GetEngine().SetIcmpSource(&icmp);
  GetEngine().LoadIcmp();
  auto c = Session([&](CTestTCPService& s) {
    s.ConnectMethod = connect_method::kSocks4;
    s.ProxyServer = "127.0.0.1";
    s.ProxyPort = static_cast<int>(socks.port());
    s.BypassProxyOnLocal = TRUE;
  });
  c->Send(cstr::Format("connect 127.0.0.1 %u\r\n", echo.port()));
  EXPECT_EQ("connected", c->ReadLine());
  EXPECT_EQ(0, socks.accepted());
  auto direct = TheSession();
  EXPECT_EQ(connect_method::kDirect, direct->Locked([&] { return direct->ConnectMethod; }));
  EXPECT_EQ(1, pings.load());

  // Without an answer to the ping the proxy is used.
  answers = false;
  auto far = std::make_unique<Client>(service_->PortNumber);
  ASSERT_EQ("ready", far->ReadLine());
  far->Send(cstr::Format("connect 127.0.0.1 %u\r\n", echo.port()));
  EXPECT_EQ(cstr::Format("error 0 SOCKS4 connect to 127.0.0.1:%u failed - denied by SOCKS server",
                         echo.port()),
            far->ReadLine());
  EXPECT_EQ(1, socks.accepted());
}

TEST_F(ConnectMethodTest, OutgoingInterfaceIsTheServerSidesLocalAddress) {
  FakeServer echo(&Echo);
  auto c = Session([](CTestTCPService& s) {
    s.InterfaceMethod = 1;
    s.FixedInterface.InterfaceName = "127.0.0.2";
  });
  c->Send(cstr::Format("connect 127.0.0.1 %u\r\n", echo.port()));
  ASSERT_EQ("connected", c->ReadLine());
  ASSERT_TRUE(WaitFor([&] { return echo.accepted() == 1; }));
  EXPECT_EQ(0x7F000002u, echo.peer());
  auto s = TheSession();
  EXPECT_EQ(MSG_DONTROUTE, s->ServerSocket.DefaultSendFlags);
  EXPECT_TRUE(s->UsesLocalAddress(0x7F000002));
  EXPECT_TRUE(s->UsesLocalAddress(0x7F000001)) << "the client side's local address";
  EXPECT_FALSE(s->UsesLocalAddress(0x7F000003));
}

TEST_F(ConnectMethodTest, TerminationFromAnotherThreadEndsAConnectUnderWay) {
  // A SOCKS server that never answers: the session waits in its handshake.
  std::atomic<bool> release{false};
  FakeServer socks([&](SOCKET s) {
    while (!release) ReadSome(s, 1, 50);
  });
  GetEngine().DownstreamSOCKSConnectTimeout = 60000;
  auto c = Session([&](CTestTCPService& s) {
    s.ConnectMethod = connect_method::kSocks4;
    s.ProxyServer = "127.0.0.1";
    s.ProxyPort = static_cast<int>(socks.port());
  });
  c->Send("connect 127.0.0.1 80\r\n");
  ASSERT_TRUE(WaitFor([&] { return socks.accepted() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto s = TheSession();
  auto start = Clock::now();
  s->Terminate(exit_code::kIdle);
  EXPECT_TRUE(WaitFor([&] { return s->exited.load(); }, std::chrono::seconds(5))) << "the handshake's wait ended";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(2, s->exit_code.load());
  release = true;
}

}  // namespace

// ---- the outgoing door ----

// A relay of the gateway's own that came in on 127.0.0.2 names this
// computer in every way it can: none of them reaches the server that
// listens on 127.0.0.1 alone, nor even the address it came in on, since
// whoever stands behind the relay reaches no own address at all. The same
// server stays reachable as a configured upstream proxy, for an outside
// destination.
TEST_F(ConnectMethodTest, ARelayReachesNoOwnAddressButItsConfiguredUpstream) {
  trovane::test_support::FakeHostResolver resolver;
  resolver.AddName("gateway.example", "127.0.0.1");
  FakeServer loopback_only(&Echo);
  service_ = StartService("Test Service", [](CTestTCPService& s) {
    s.SpecificBinding = "127.0.0.2";
  });
  for (const char* target :
       {"127.0.0.1", "127.0.0.2", "127.1.2.3", "0.0.0.0", "0.0.0.7", "gateway.example"}) {
    Client c(service_->PortNumber, 0x7F000002, Client::Kind::kRelay);
    ASSERT_EQ("ready", c.ReadLine());
    c.Send(cstr::Format("connect %s %u\r\n", target, loopback_only.port()));
    const std::string line = c.ReadLine();
    EXPECT_EQ(0u, line.rfind("error 10013", 0)) << target << ": " << line;
  }
  EXPECT_EQ(0, loopback_only.accepted());
  EXPECT_TRUE(WaitForLine(LogPath(), cstr::Format("Connection to 127.0.0.2:%u, an address of this "
                                                  "computer, refused",
                                                  loopback_only.port())));
  service_->Stop();

  service_ = StartService("Proxied", [&](CTestTCPService& s) {
    s.SpecificBinding = "127.0.0.2";
    s.ConnectMethod = connect_method::kUpstreamProxy;
    s.ProxyServer = "127.0.0.1";
    s.ProxyPort = static_cast<int>(loopback_only.port());
  });
  Client c(service_->PortNumber, 0x7F000002, Client::Kind::kRelay);
  ASSERT_EQ("ready", c.ReadLine());
  c.Send("connect 192.0.2.1 80\r\n");
  EXPECT_EQ("connected", c.ReadLine());
  EXPECT_TRUE(WaitFor([&] { return loopback_only.accepted() == 1; }));
}

// Where a connection or datagram of a session whose client is 192.0.2.9
// and came in on `local` may go.
TEST_F(ConnectMethodTest, TheOwnAddressRuleForEachKindOfTarget) {
  constexpr DWORD kRefused = 0xFFFFFFFF;
  constexpr DWORD kFar = 0xC6336407;     // 198.51.100.7
  constexpr DWORD kClient = 0xC0000209;  // 192.0.2.9
  // Who chose the destination: a session (an OutgoingTarget) or the
  // configuration (a ConfiguredTarget).
  enum class By { kNamed, kConfigured, kSessionClient };
  struct Case {
    By target;
    DWORD local;
    DWORD address;
    DWORD connects_to;  // kRefused: throws WSAEACCES
    bool datagram;
  };
  const OutgoingTarget named = OutgoingTarget::kClientNamed;
  const OutgoingTarget client = OutgoingTarget::kSessionClient;
  const ConfiguredTarget configured(TestKey(), "mapped.example", 80);
  auto checked = [&](CSession& session, const Case& c) {
    return c.target == By::kConfigured
               ? CheckedConnectAddress(session, c.address, 80, configured)
               : CheckedConnectAddress(session, c.address, 80,
                                       c.target == By::kNamed ? named : client);
  };
  auto may_send = [&](CSession& session, const Case& c) {
    return c.target == By::kConfigured
               ? MaySendDatagramTo(session, c.address, 80, configured)
               : MaySendDatagramTo(session, c.address, 80,
                                   c.target == By::kNamed ? named : client);
  };
  const Case cases[] = {
      {By::kNamed, 0x7F000002, kFar, kFar, true},
      {By::kNamed, 0x7F000002, 0x7F000001, 0x7F000002, false},
      {By::kNamed, 0x7F000002, 0x7F000002, 0x7F000002, true},  // the address it came in on
      {By::kNamed, 0x7F000002, 0, 0x7F000002, false},
      {By::kNamed, 0x7F000002, 0x00000005, 0x7F000002, false},
      {By::kNamed, 0, 0x7F000001, kRefused, false},  // a datagram service bound to any address
      {By::kNamed, 0, kFar, kFar, true},
      {By::kConfigured, 0x7F000002, 0x7F000001, 0x7F000001, true},
      {By::kConfigured, 0x7F000002, 0, 0, false},  // nothing is ever sent to 0.0.0.0/8
      {By::kSessionClient, 0x7F000002, kClient, kClient, true},
      {By::kSessionClient, 0x7F000002, kFar, kRefused, false},
  };
  for (const Case& c : cases) {
    CTwoEndTCPSession session;
    session.ClientAddress = kClient;
    session.ClientPort = 1025;
    session.ClientLocalAddress = c.local;
    const std::string what = cstr::Format("target %d local %08x address %08x",
                                          static_cast<int>(c.target), c.local, c.address);
    if (c.connects_to == kRefused) {
      try {
        checked(session, c);
        ADD_FAILURE() << what << ": not refused";
      } catch (const X1SocketException& e) {
        EXPECT_EQ(WSAEACCES, e.ErrorCode) << what;
      }
    } else {
      EXPECT_EQ(c.connects_to, checked(session, c)) << what;
    }
    EXPECT_EQ(c.datagram, may_send(session, c) != FALSE) << what;
  }

  // A program of this computer reaches every own address but 0.0.0.0/8.
  // One of the gateway's own connections, and a source no program sends
  // from, reach no own address at all, not even the one they came in on,
  // and their own address only at the very port they sent from.
  unsigned short port = 0;
  SOCKET listener = trovane::test_support::Listener(&port);
  SOCKET relay = trovane::test_support::ConnectTo(port);
  const UINT relay_port = trovane::test_support::LocalPort(relay);
  struct Client {
    const char* what;
    DWORD address;
    UINT port;
    bool local_program;
  };
  const Client clients[] = {
      {"a program", 0x7F000001, 9, true},
      {"a relay", 0x7F000001, relay_port, false},
      {"0.0.0.0", 0, 68, false},
      {"0.0.0.5", 5, 68, false},
      {"the broadcast", 0xFFFFFFFF, 68, false},
      {"a group", 0xE0000001, 68, false},
  };
  for (const Client& c : clients) {
    CTwoEndTCPSession session;
    session.ClientAddress = c.address;
    session.ClientPort = c.port;
    session.ClientLocalAddress = 0x7F000001;
    session.ClientLocalPort = port;
    EXPECT_EQ(c.local_program ? ClientStanding::kLocalProgram : ClientStanding::kOwnRelay,
              StandingOfClient(session))
        << c.what;
    EXPECT_EQ(kFar, CheckedConnectAddress(session, kFar, 80, named)) << c.what;
    EXPECT_TRUE(MaySendDatagramTo(session, kFar, 80, named)) << c.what;
    for (const DWORD own : {0x7F000001u, 0x7F000003u, 0u}) {
      const std::string what = cstr::Format("%s to %08x", c.what, own);
      if (c.local_program) {
        EXPECT_EQ(own == 0 ? 0x7F000001u : own, CheckedConnectAddress(session, own, 80, named))
            << what;
      } else {
        try {
          CheckedConnectAddress(session, own, 80, named);
          ADD_FAILURE() << what << ": not refused";
        } catch (const X1SocketException& e) {
          EXPECT_EQ(WSAEACCES, e.ErrorCode) << what;
        }
      }
      EXPECT_EQ(c.local_program && own != 0, MaySendDatagramTo(session, own, 80, named) != FALSE)
          << what;
    }
    // The client's own address: a program's every port, a relay's only
    // the socket it sent from, never by a connection.
    const bool unicast = c.address == 0x7F000001;
    EXPECT_EQ(unicast, MaySendDatagramTo(session, c.address, c.port, client) != FALSE) << c.what;
    EXPECT_EQ(c.local_program, MaySendDatagramTo(session, c.address, 7070, client) != FALSE)
        << c.what;
    bool connected = true;
    try {
      CheckedConnectAddress(session, c.address, 7070, client);
    } catch (const X1SocketException&) {
      connected = false;
    }
    EXPECT_EQ(c.local_program, connected) << c.what;
  }
  // A program may connect from the very port one of the gateway's own
  // connections has, to another peer: only a connection that went to
  // where the session's client came in is the relay.
  CTwoEndTCPSession shared;
  shared.ClientAddress = 0x7F000001;
  shared.ClientPort = relay_port;
  shared.ClientLocalAddress = 0x7F000001;
  shared.ClientLocalPort = port;
  EXPECT_EQ(ClientStanding::kOwnRelay, StandingOfClient(shared));
  shared.ClientLocalPort = port == 65535 ? 1 : port + 1;
  EXPECT_EQ(ClientStanding::kLocalProgram, StandingOfClient(shared));
  winsock::closesocket(relay);
  winsock::closesocket(listener);
}

// What a socket of a client may hear from the gateway's own addresses:
// the answers of the services its own datagrams reached from that socket,
// from exactly their address and port, and nothing else.
TEST_F(ConnectMethodTest, AClientHearsOnlyTheOwnServicesItAskedFromThatSocket) {
  SOCKET service = trovane::test_support::BoundDatagram(nullptr);
  const UINT service_port = trovane::test_support::LocalPort(service);
  CTwoEndTCPSession session;
  session.ClientAddress = 0xC0A80002;  // 192.168.0.2, a machine of the network
  session.ClientPort = 1050;
  session.ClientLocalAddress = 0x7F000001;  // the gateway's address it came in on
  X1Socket asking;
  asking.Create(SOCK_DGRAM);
  X1Socket other;
  other.Create(SOCK_DGRAM);
  const auto named = OutgoingTarget::kClientNamed;
  EXPECT_EQ(1, SendDatagramOutgoing(session, asking, "q", 1, service_port, 0x7F000001, named));
  // Refused by the send door: another address of this computer.
  EXPECT_EQ(0, SendDatagramOutgoing(session, asking, "q", 1, service_port, 0x7F000003, named));
  struct Case {
    const char* what;
    const X1Socket& on;
    DWORD sender;
    UINT port;
    bool heard;
  } cases[] = {
      {"the service asked", asking, 0x7F000001, service_port, true},
      {"another port of that address", asking, 0x7F000001, service_port + 1, false},
      {"the address the door refused", asking, 0x7F000003, service_port, false},
      {"the service, on another socket", other, 0x7F000001, service_port, false},
      {"a server elsewhere", asking, 0xC6336402, 53, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.heard, MayReceiveForClient(session, c.on, c.sender, c.port) != FALSE) << c.what;
  }
  asking.Close();
  other.Close();
  winsock::closesocket(service);
}

// Where an answer to a question may go when the question names the place:
// the asker's own socket, another port of an asker that is no relay,
// never another address of this computer or 0.0.0.0/8.
TEST_F(ConnectMethodTest, AnAnswerGoesOnlyToTheAsker) {
  // The relay asks with datagrams: one of the gateway's datagram sockets
  // that has sent.
  SOCKET relay = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = trovane::test_support::Loopback(9);
  ASSERT_EQ(1, winsock::sendto(relay, "x", 1, 0, trovane::test_support::Addr(to), sizeof to));
  const UINT relay_port = trovane::test_support::LocalPort(relay);
  constexpr DWORD kClient = 0xC0000209;  // 192.0.2.9
  struct Case {
    const char* what;
    DWORD asker;
    UINT asker_port;
    DWORD address;
    UINT port;
    bool answered;
  } cases[] = {
      {"the asker's socket", kClient, 1050, kClient, 1050, true},
      {"another port of the asker", kClient, 1050, kClient, 53, true},
      {"another machine", kClient, 1050, 0xC000020A, 1050, false},
      {"loopback", kClient, 1050, 0x7F000001, 1050, false},
      {"0.0.0.0", kClient, 1050, 0, 1050, false},
      {"the broadcast", kClient, 1050, 0xFFFFFFFF, 1050, false},
      {"a relay's socket", 0x7F000001, relay_port, 0x7F000001, relay_port, true},
      {"another port of a relay", 0x7F000001, relay_port, 0x7F000001, 53, false},
      {"another port of a program", 0x7F000001, 9, 0x7F000001, 53, true},
      {"an asker at 0.0.0.0", 0, 68, 0, 68, false},
      {"an asker at the broadcast", 0xFFFFFFFF, 68, 0xFFFFFFFF, 68, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answered, MayAnswerTo(c.asker, c.asker_port, 0, c.address, c.port) != FALSE)
        << c.what;
  }
  winsock::closesocket(relay);
}
