// Socket handles and calls: errors, blocking behaviour and the Linux
// differences the layer absorbs.
#include "platform/os/sockets.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_support/loopback_sockets.h"
#include "test_support/wait_for.h"

namespace {

using namespace trovane::test_support;

TEST(SocketHandles, AreNeverReusedSoonAndStayBelow2To31) {
  std::set<SOCKET> seen;
  for (int i = 0; i < 3000; ++i) {
    SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(INVALID_SOCKET, s);
    EXPECT_LT(s, static_cast<SOCKET>(1) << 31);
    EXPECT_NE(0u, s);
    EXPECT_TRUE(seen.insert(s).second) << "handle " << s << " came back";
    ASSERT_EQ(0, winsock::closesocket(s));
  }
}

struct StaleCall {
  const char* name;
  std::function<int(SOCKET)> call;
};

class StaleHandleCallTest : public ::testing::TestWithParam<StaleCall> {};

TEST_P(StaleHandleCallTest, FailsWithNotSock) {
  SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, winsock::closesocket(s));
  WSASetLastError(0);
  EXPECT_EQ(SOCKET_ERROR, GetParam().call(s));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StaleHandleCallTest,
    ::testing::Values(
        StaleCall{"Close", [](SOCKET s) { return winsock::closesocket(s); }},
        StaleCall{"Bind",
                  [](SOCKET s) {
                    sockaddr_in a = Loopback(0);
                    return winsock::bind(s, Addr(a), sizeof a);
                  }},
        StaleCall{"Listen", [](SOCKET s) { return winsock::listen(s, 5); }},
        StaleCall{"Accept",
                  [](SOCKET s) {
                    return winsock::accept(s, nullptr, nullptr) == INVALID_SOCKET ? SOCKET_ERROR
                                                                                  : 0;
                  }},
        StaleCall{"Connect",
                  [](SOCKET s) {
                    sockaddr_in a = Loopback(9);
                    return winsock::connect(s, Addr(a), sizeof a);
                  }},
        StaleCall{"Send", [](SOCKET s) { return winsock::send(s, "x", 1, 0); }},
        StaleCall{"Recv",
                  [](SOCKET s) {
                    char c;
                    return winsock::recv(s, &c, 1, 0);
                  }},
        StaleCall{"Shutdown", [](SOCKET s) { return winsock::shutdown(s, SD_BOTH); }},
        StaleCall{"Ioctl",
                  [](SOCKET s) {
                    ULONG v = 1;
                    return winsock::ioctlsocket(s, FIONBIO, &v);
                  }},
        StaleCall{"Setsockopt",
                  [](SOCKET s) {
                    int one = 1;
                    return winsock::setsockopt(s, SOL_SOCKET, SO_BROADCAST,
                                               reinterpret_cast<const char*>(&one), sizeof one);
                  }},
        StaleCall{"Getsockname",
                  [](SOCKET s) {
                    sockaddr_in a{};
                    socklen_t len = sizeof a;
                    return winsock::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
                  }},
        StaleCall{"Select",
                  [](SOCKET s) { return winsock::WSAAsyncSelect(s, nullptr, WM_USER, 0); }},
        StaleCall{"Garbage",
                  [](SOCKET) {
                    char c;
                    return winsock::recv(static_cast<SOCKET>(0x7FFFFFFF), &c, 1, 0);
                  }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SocketCalls, StalePollEntryReportsNval) {
  SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
  winsock::closesocket(s);
  WSAPOLLFD p{s, POLLIN, 0};
  EXPECT_EQ(1, winsock::WSAPoll(&p, 1, 1000));
  EXPECT_EQ(POLLNVAL, p.revents);
}

TEST(SocketCalls, BadArgumentsGetClearErrors) {
  EXPECT_EQ(INVALID_SOCKET, winsock::socket(AF_INET6, SOCK_STREAM, 0));
  EXPECT_EQ(WSAEAFNOSUPPORT, WSAGetLastError());
  EXPECT_EQ(INVALID_SOCKET, winsock::socket(AF_INET, SOCK_RAW, 0));
  EXPECT_EQ(WSAESOCKTNOSUPPORT, WSAGetLastError());
  EXPECT_EQ(INVALID_SOCKET, winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_UDP));
  EXPECT_EQ(WSAEPROTONOSUPPORT, WSAGetLastError());

  Pair p;
  EXPECT_EQ(SOCKET_ERROR, winsock::send(p.client, nullptr, 5, 0));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, winsock::send(p.client, "x", -1, 0));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, winsock::send(p.client, "x", 1, MSG_WAITALL));
  EXPECT_EQ(WSAEOPNOTSUPP, WSAGetLastError());
  char c;
  EXPECT_EQ(SOCKET_ERROR, winsock::recv(p.client, &c, 1, MSG_WAITALL));
  EXPECT_EQ(WSAEOPNOTSUPP, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, winsock::bind(p.client, nullptr, 0));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  int v = 1;
  EXPECT_EQ(SOCKET_ERROR, winsock::setsockopt(p.client, SOL_SOCKET, SO_RCVTIMEO,
                                              reinterpret_cast<const char*>(&v), sizeof v));
  EXPECT_EQ(WSAENOPROTOOPT, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, winsock::ioctlsocket(p.client, FIONREAD, nullptr));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, winsock::shutdown(p.client, 7));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

TEST(SocketCalls, BlockingSendAndRecvMoveEveryByte) {
  Pair p;
  std::string big(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    std::vector<char> buf(100000);
    while (got.size() < big.size()) {
      int n = winsock::recv(p.server, buf.data(), static_cast<int>(buf.size()), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(static_cast<int>(big.size()), SendText(p.client, big)) << "a blocking send sends all";
  reader.join();
  EXPECT_TRUE(got == big);
}

TEST(SocketCalls, FionreadCountsPendingBytes) {
  Pair p;
  ASSERT_EQ(7, SendText(p.client, "pending"));
  ASSERT_TRUE(WaitPending(p.server, 7));
  ULONG pending = 0;
  ASSERT_EQ(0, winsock::ioctlsocket(p.server, FIONREAD, &pending));
  EXPECT_EQ(7u, pending);
}

TEST(SocketCalls, NonBlockingRecvWithNothingPendingWouldBlock) {
  Pair p;
  ULONG on = 1;
  ASSERT_EQ(0, winsock::ioctlsocket(p.server, FIONBIO, &on));
  char c;
  EXPECT_EQ(SOCKET_ERROR, winsock::recv(p.server, &c, 1, 0));
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
}

TEST(SocketCalls, RecvAfterGracefulCloseReturnsZero) {
  Pair p;
  winsock::closesocket(p.client);
  p.client = INVALID_SOCKET;
  char c;
  EXPECT_EQ(0, winsock::recv(p.server, &c, 1, 0));
}

TEST(SocketCalls, SendToAClosedPeerFailsWithoutKillingTheProcess) {
  // Linux would raise SIGPIPE here; the process must live and see 10054.
  Pair p;
  linger abort_close{1, 0};
  winsock::setsockopt(p.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_close),
                      sizeof abort_close);
  winsock::closesocket(p.client);
  p.client = INVALID_SOCKET;
  Sleep(20);
  int r = 0;
  for (int i = 0; i < 10 && r != SOCKET_ERROR; ++i) r = SendText(p.server, "after the reset");
  EXPECT_EQ(SOCKET_ERROR, r);
  EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
}

TEST(SocketCalls, DontRouteIsAcceptedAndIgnored) {
  Pair p;
  EXPECT_EQ(4, SendText(p.client, "safe", MSG_DONTROUTE));
  unsigned short port;
  SOCKET r = BoundDatagram(&port);
  SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Loopback(port);
  EXPECT_EQ(2, winsock::sendto(s, "ok", 2, MSG_DONTROUTE, Addr(to), sizeof to));
  char buf[4];
  EXPECT_EQ(2, winsock::recvfrom(r, buf, sizeof buf, 0, nullptr, nullptr));
  winsock::closesocket(s);
  winsock::closesocket(r);
}

TEST(SocketCalls, ListenerBindsAgainWhileItsLastConnectionLingers) {
  unsigned short port;
  SOCKET l = Listener(&port);
  SOCKET c = ConnectTo(port);
  SOCKET a = winsock::accept(l, nullptr, nullptr);
  // The server side closes first, so its end of the connection (on the
  // listener's port) waits in TIME_WAIT.
  winsock::closesocket(a);
  char ch;
  winsock::recv(c, &ch, 1, 0);
  winsock::closesocket(c);
  winsock::closesocket(l);
  SOCKET again = winsock::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(port);
  EXPECT_EQ(0, winsock::bind(again, Addr(addr), sizeof addr)) << WSAGetLastError();
  EXPECT_EQ(0, winsock::listen(again, 5));
  winsock::closesocket(again);
}

TEST(SocketCalls, BindWithoutPortLeavesThePortToTheConnect) {
  unsigned short port;
  SOCKET l = Listener(&port);
  std::vector<SOCKET> clients;
  std::set<unsigned short> local_ports;
  for (int i = 0; i < 3; ++i) {
    SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ASSERT_EQ(0, winsock::setsockopt(c, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT,
                                     reinterpret_cast<const char*>(&on), sizeof on));
    sockaddr_in local = Loopback(0);
    ASSERT_EQ(0, winsock::bind(c, Addr(local), sizeof local));
    EXPECT_EQ(0, LocalPort(c)) << "no port is taken before the connect";
    sockaddr_in to = Loopback(port);
    ASSERT_EQ(0, winsock::connect(c, Addr(to), sizeof to)) << WSAGetLastError();
    local_ports.insert(LocalPort(c));
    clients.push_back(c);
  }
  EXPECT_EQ(3u, local_ports.size());
  EXPECT_EQ(0u, local_ports.count(0));
  for (SOCKET c : clients) winsock::closesocket(c);
  winsock::closesocket(l);

  // Without the option the bind takes a port at once.
  SOCKET plain = winsock::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = Loopback(0);
  ASSERT_EQ(0, winsock::bind(plain, Addr(local), sizeof local));
  EXPECT_NE(0, LocalPort(plain));
  winsock::closesocket(plain);
}

TEST(SocketCalls, BlockingConnectToRefusedPortFailsWith10061) {
  unsigned short port;
  SOCKET probe = BoundDatagram(&port);
  winsock::closesocket(probe);
  SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(SOCKET_ERROR, winsock::connect(c, Addr(a), sizeof a));
  EXPECT_EQ(WSAECONNREFUSED, WSAGetLastError());
  winsock::closesocket(c);
}

// A listener on 127.0.0.1 whose accept queue is full: the kernel drops
// the SYNs of every further connect, which waits as for a silent server.
struct SilentServer {
  SOCKET listener = INVALID_SOCKET;
  unsigned short port = 0;
  std::vector<SOCKET> queued;

  SilentServer() {
    listener = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(0, winsock::bind(listener, Addr(a), sizeof a));
    EXPECT_EQ(0, winsock::listen(listener, 0));
    port = LocalPort(listener);
    for (int i = 0; i < 16; ++i) {
      SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
      ULONG on = 1;
      winsock::ioctlsocket(c, FIONBIO, &on);
      sockaddr_in to = Loopback(port);
      winsock::connect(c, Addr(to), sizeof to);
      queued.push_back(c);
      WSAPOLLFD entry{c, POLLOUT, 0};
      if (winsock::WSAPoll(&entry, 1, 300) == 0) return;  // this one went unanswered
    }
    ADD_FAILURE() << "the accept queue never filled";
  }
  ~SilentServer() {
    for (SOCKET c : queued) winsock::closesocket(c);
    winsock::closesocket(listener);
  }
};

bool NeverWait() { return false; }
bool AlwaysWait() { return true; }

struct ClientLeaving {
  const char* name;
  bool (*keep_waiting)();
  std::function<void(Pair&)> leave;  // what the client (p.client) or we (p.server) do
  bool ends;                         // whether the connect ends for it
};

class ConnectWatchingClientTest : public ::testing::TestWithParam<ClientLeaving> {};

TEST_P(ConnectWatchingClientTest, EndsOnlyWhenTheClientHasGone) {
  SilentServer silent;
  Pair p;  // p.server is the gateway's end of the client's connection
  SOCKET out = winsock::socket(AF_INET, SOCK_STREAM, 0);
  std::atomic<int> result{1};
  std::atomic<int> error{0};
  std::thread connecting([&] {
    sockaddr_in to = Loopback(silent.port);
    result = winsock::ConnectWatchingClient(out, Addr(to), sizeof to, p.server,
                                            GetParam().keep_waiting);
    error = WSAGetLastError();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(1, result.load()) << "the connect did not wait";
  GetParam().leave(p);
  if (GetParam().ends) {
    EXPECT_TRUE(WaitFor([&] { return result.load() != 1; }, std::chrono::seconds(3)));
    connecting.join();
    EXPECT_EQ(SOCKET_ERROR, result.load());
    EXPECT_EQ(WSAECONNABORTED, error.load());
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, result.load()) << "a client that may wait was cut short";
    winsock::closesocket(out);  // the session's own end still stops it
    connecting.join();
    EXPECT_EQ(WSAEINTR, error.load());
    out = INVALID_SOCKET;
  }
  if (out != INVALID_SOCKET) winsock::closesocket(out);
}

void ResetByPeer(Pair& p) {
  linger hard{1, 0};
  winsock::setsockopt(p.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                      sizeof hard);
  winsock::closesocket(p.client);
  p.client = INVALID_SOCKET;
}
void HalfClosedByPeer(Pair& p) { winsock::shutdown(p.client, SD_SEND); }
void HalfClosedThenReset(Pair& p) {
  HalfClosedByPeer(p);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ResetByPeer(p);
}
void ClosedByUs(Pair& p) {
  winsock::closesocket(p.server);
  p.server = INVALID_SOCKET;
}

INSTANTIATE_TEST_SUITE_P(
    Leavings, ConnectWatchingClientTest,
    ::testing::Values(ClientLeaving{"Reset", AlwaysWait, ResetByPeer, true},
                      ClientLeaving{"OurHandleClosed", AlwaysWait, ClosedByUs, true},
                      ClientLeaving{"HalfClosedWithNoRoomToWait", NeverWait, HalfClosedByPeer,
                                    true},
                      ClientLeaving{"HalfClosedWithRoomToWait", AlwaysWait, HalfClosedByPeer,
                                    false},
                      ClientLeaving{"HalfClosedWithRoomToWaitThenReset", AlwaysWait,
                                    HalfClosedThenReset, true},
                      ClientLeaving{"StillThere", NeverWait, [](Pair&) {}, false}),
    [](const auto& leaving) { return std::string(leaving.param.name); });

TEST(SocketCalls, ConnectWatchingClientStandsAsAPlainConnectOnceConnected) {
  unsigned short port;
  SOCKET l = Listener(&port);
  Pair p;
  SOCKET out = winsock::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = Loopback(port);
  ASSERT_EQ(0, winsock::ConnectWatchingClient(out, Addr(to), sizeof to, p.server, NeverWait));
  SOCKET in = winsock::accept(l, nullptr, nullptr);
  SendText(out, "x");
  char c = 0;
  EXPECT_EQ(1, winsock::recv(in, &c, 1, 0));
  // Its ends are known, as a plain connect's are: the engine's own check
  // finds it.
  sockaddr_in local{};
  socklen_t length = sizeof local;
  winsock::getsockname(out, reinterpret_cast<sockaddr*>(&local), &length);
  EXPECT_TRUE(winsock::FindOwnOutgoingEnd(SOCK_STREAM, ntohl(local.sin_addr.s_addr),
                                          ntohs(local.sin_port), INADDR_LOOPBACK, port,
                                          nullptr));
  winsock::closesocket(in);
  winsock::closesocket(out);
  winsock::closesocket(l);
}

TEST(SocketCalls, PollReportsReadableSocket) {
  Pair p;
  WSAPOLLFD entry{p.server, POLLIN, 0};
  EXPECT_EQ(0, winsock::WSAPoll(&entry, 1, 0));
  SendText(p.client, "x");
  EXPECT_EQ(1, winsock::WSAPoll(&entry, 1, 2000));
  EXPECT_TRUE(entry.revents & POLLIN);
}

TEST(SocketCalls, SoErrorIsAWindowsSocketsCode) {
  unsigned short port;
  SOCKET probe = BoundDatagram(&port);
  winsock::closesocket(probe);
  SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ULONG on = 1;
  winsock::ioctlsocket(c, FIONBIO, &on);
  sockaddr_in a = Loopback(port);
  winsock::connect(c, Addr(a), sizeof a);
  WSAPOLLFD entry{c, POLLOUT, 0};
  winsock::WSAPoll(&entry, 1, 2000);
  int err = 0;
  socklen_t len = sizeof err;
  ASSERT_EQ(0, winsock::getsockopt(c, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len));
  EXPECT_EQ(WSAECONNREFUSED, err);
  winsock::closesocket(c);
}

TEST(SocketCalls, InetAddrAndNtoaRoundTrip) {
  in_addr a{};
  a.s_addr = winsock::inet_addr("192.168.1.20");
  EXPECT_STREQ("192.168.1.20", winsock::inet_ntoa(a));
  EXPECT_EQ(INADDR_NONE, winsock::inet_addr("not an address"));
  EXPECT_EQ(INADDR_NONE, winsock::inet_addr(nullptr));
}

}  // namespace

// A service that trusts this computer asks whether its peer is one of the
// process's own outgoing connections: the connecting end is, toward the peer
// it went to and for as long as it is open; the accepted end never is, nor
// the same end named without its peer or as a datagram's.
TEST(SocketCalls, OutgoingEndpointsAreTheLocalEndsOfConnectsUntilTheyClose) {
  auto peer_of = [](SOCKET s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(0, winsock::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len));
    return std::make_pair(static_cast<DWORD>(ntohl(a.sin_addr.s_addr)),
                          static_cast<UINT>(ntohs(a.sin_port)));
  };
  std::pair<DWORD, UINT> client_end;
  std::pair<DWORD, UINT> server_end;
  auto own = [&](int type, std::pair<DWORD, UINT> from, std::pair<DWORD, UINT> to) {
    return winsock::FindOwnOutgoingEnd(type, from.first, from.second, to.first, to.second,
                                       nullptr);
  };
  {
    Pair p;
    client_end = peer_of(p.server);
    server_end = peer_of(p.client);
    EXPECT_TRUE(own(SOCK_STREAM, client_end, server_end));
    EXPECT_FALSE(own(SOCK_STREAM, server_end, client_end)) << "an accepted connection";
    EXPECT_FALSE(own(SOCK_STREAM, {client_end.first, client_end.second + 1}, server_end));
    EXPECT_FALSE(own(SOCK_STREAM, client_end, {server_end.first, server_end.second + 1}))
        << "another peer";
    EXPECT_FALSE(own(SOCK_STREAM, client_end, {0, 0})) << "a missing peer";
    EXPECT_FALSE(own(SOCK_STREAM, client_end, {0, server_end.second}));
    EXPECT_FALSE(own(SOCK_DGRAM, client_end, server_end)) << "another protocol";
  }
  EXPECT_FALSE(own(SOCK_STREAM, client_end, server_end)) << "closed";

  // A non-blocking connect has its local end from the start.
  unsigned short port = 0;
  SOCKET l = Listener(&port);
  SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ULONG on = 1;
  ASSERT_EQ(0, winsock::ioctlsocket(c, FIONBIO, &on));
  sockaddr_in a = Loopback(port);
  const int r = winsock::connect(c, Addr(a), sizeof a);
  EXPECT_TRUE(r == 0 || WSAGetLastError() == WSAEWOULDBLOCK);
  EXPECT_TRUE(own(SOCK_STREAM, {0x7F000001, LocalPort(c)}, {0x7F000001, port}));
  winsock::closesocket(c);
  winsock::closesocket(l);
}

// A datagram socket bound to any address that sends with sendto stands for
// every datagram from its port, but never for a connection that happens to
// come from the same port number: a console's login from that port is a
// program of this computer, not a relay.
TEST(SocketCalls, DatagramSocketsNeverStandForConnectionsOfTheirPort) {
  SOCKET u = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(INVALID_SOCKET, u);
  ASSERT_EQ(0, winsock::SetOutgoingFirstClient(u, 0xC0A85002));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(0, winsock::bind(u, Addr(any), sizeof any));
  const UINT port = LocalPort(u);
  sockaddr_in to = Loopback(9);
  ASSERT_EQ(1, winsock::sendto(u, "x", 1, 0, Addr(to), sizeof to));

  struct Case {
    const char* what;
    int type;
    DWORD peer_address;
    UINT peer_port;
    bool own;
  };
  const Case cases[] = {
      {"a datagram to any peer", SOCK_DGRAM, 0x7F000001, 53, true},
      {"a datagram to a service bound to any address", SOCK_DGRAM, 0, 53, true},
      {"a datagram to no port", SOCK_DGRAM, 0x7F000001, 0, false},
      {"a connection from the same port", SOCK_STREAM, 0x7F000001, 50000, false},
      {"a connection with no peer", SOCK_STREAM, 0, 0, false},
  };
  for (const Case& c : cases) {
    DWORD first_client = 1;
    EXPECT_EQ(c.own, winsock::FindOwnOutgoingEnd(c.type, 0x7F000001, port, c.peer_address,
                                                 c.peer_port, &first_client))
        << c.what;
    EXPECT_EQ(c.own ? 0xC0A85002u : 0u, first_client) << c.what;
  }
  winsock::closesocket(u);
  EXPECT_FALSE(winsock::FindOwnOutgoingEnd(SOCK_DGRAM, 0x7F000001, port, 0x7F000001, 53, nullptr))
      << "closed";
}
