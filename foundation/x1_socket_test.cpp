// The socket class: its blocking readers, sends, byte counts, addresses,
// errors and the cipher hook, on loopback sockets.
#include "foundation/x1_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_test_support.h"
#include "test_support/wait_for.h"
#include "test_support/x1_socket_test_key.h"

namespace {

using namespace trovane::test_support;
using x1test::ConnectedX1;

int SocketErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const X1SocketException& e) {
    return e.ErrorCode;
  }
  return -1;
}

// ---- sending and counting ----

TEST(X1SocketSend, ZeroLengthSendsSendNothing) {
  ConnectedX1 c;
  EXPECT_EQ(0, c.socket.Send("x", 0, 0));
  X1Socket udp;
  udp.Create(SOCK_DGRAM);
  EXPECT_EQ(0, udp.SendTo(TestKey(), "x", 0, 9, INADDR_LOOPBACK));
  EXPECT_EQ(0, udp.SendToHost(TestKey(), "x", 0, 9, "name that would not resolve"));
  EXPECT_EQ(0u, c.socket.BytesSent + udp.BytesSent);
  ULONG pending = 1;
  Sleep(20);
  winsock::ioctlsocket(c.peer, FIONREAD, &pending);
  EXPECT_EQ(0u, pending);
}

TEST(X1SocketSend, CountsBytesSentAndReceivedButNotPeeked) {
  ConnectedX1 c;
  EXPECT_EQ(11, c.socket.Send("hello world", 11, 0));
  EXPECT_EQ(11u, c.socket.BytesSent);
  SendText(c.peer, "0123456789");
  ASSERT_TRUE(WaitPending(c.socket.Socket, 10));
  char buf[32];
  EXPECT_EQ(10, c.socket.Peek(buf, sizeof buf));
  EXPECT_EQ(0u, c.socket.BytesReceived) << "a peek counts nothing";
  EXPECT_EQ(4, c.socket.Receive(buf, 4, 0));
  EXPECT_EQ(6, c.socket.Receive(buf, sizeof buf, 0));
  EXPECT_EQ(10u, c.socket.BytesReceived);
  EXPECT_EQ("456789", std::string(buf, 6));
}

TEST(X1SocketSend, SendWithNotificationsOnLeavesThemOn) {
  x1test::DrainThreadMessages();
  ConnectedX1 c;
  c.socket.SetAsyncEvents(FD_READ | FD_CLOSE);
  c.socket.EnableAsync();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(4, c.socket.Send("ping", 4, 0));
  EXPECT_TRUE(c.socket.AsyncOn);
  SendText(c.peer, "pong");
  MSG msg;
  EXPECT_TRUE(x1test::WaitThreadMessage(WM_X1SOCKET_READ, &msg));
}

TEST(X1SocketSend, SendFormattedFormatsItsArguments) {
  ConnectedX1 c;
  EXPECT_EQ(10, c.socket.SendFormatted("%s %03d\r\n", "code", 7));
  char buf[32] = {};
  EXPECT_EQ(10, winsock::recv(c.peer, buf, sizeof buf, 0));
  EXPECT_EQ("code 007\r\n", std::string(buf, 10));
}

TEST(X1SocketSend, SendFileSendsTheWholeFileFromItsStart) {
  ConnectedX1 c;
  std::FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  std::string content(200 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  std::fwrite(content.data(), 1, content.size(), f);  // leaves the position at the end
  std::string got;
  std::thread reader([&] {
    std::vector<char> buf(65536);
    while (got.size() < content.size()) {
      int n = winsock::recv(c.peer, buf.data(), static_cast<int>(buf.size()), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(static_cast<int>(content.size()), c.socket.SendFile(f));
  reader.join();
  EXPECT_TRUE(got == content);
  std::fclose(f);
}

TEST(X1SocketSend, SendFileReportsAReadErrorInsteadOfATruncatedFile) {
  ConnectedX1 c;
  std::FILE* dir = std::fopen("/", "r");  // opens, but every read fails
  ASSERT_NE(nullptr, dir);
  EXPECT_THROW(c.socket.SendFile(dir), X1SocketException);
  std::fclose(dir);
  EXPECT_THROW(c.socket.SendFile(nullptr), X1SocketException);
}

// ---- SendToHost ----

std::string OverrideReader(const std::string& name, const std::string& default_text) {
  return name == "HostnameLookupFailed" ? "Cannot find %s (%d%n)" : default_text;
}

TEST(X1SocketSendToHost, NameThatDoesNotResolveThrows10022WithTheLookupText) {
  X1Socket udp;
  udp.Create(SOCK_DGRAM);
  try {
    udp.SendToHost(TestKey(), "x", 1, 9, "no such host!");
    FAIL() << "no exception";
  } catch (const X1SocketException& e) {
    EXPECT_EQ(WSAEINVAL, e.ErrorCode);
    EXPECT_EQ("Host name lookup for 'no such host!' failed", e.ErrorText);
  }
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

TEST(X1SocketSendToHost, OverrideTextTakesTheNameAsPlainText) {
  SetSocketErrorsReaderForTesting(&OverrideReader);
  X1Socket udp;
  udp.Create(SOCK_DGRAM);
  try {
    udp.SendToHost(TestKey(), "x", 1, 9, "bad%sname%n");
    FAIL() << "no exception";
  } catch (const X1SocketException& e) {
    EXPECT_EQ("Cannot find bad%sname%n (%d%n)", e.ErrorText);
  }
  SetSocketErrorsReaderForTesting(nullptr);
}

TEST(X1SocketSendToHost, ReachesAHostByName) {
  unsigned short port;
  SOCKET r = BoundDatagram(&port);
  X1Socket udp;
  udp.Create(SOCK_DGRAM);
  EXPECT_EQ(3, udp.SendToHost(TestKey(), "abc", 3, port, "localhost"));
  char buf[8];
  EXPECT_EQ(3, winsock::recvfrom(r, buf, sizeof buf, 0, nullptr, nullptr));
  winsock::closesocket(r);
}

// "0.0.0.0" is the limited broadcast, sent with SO_BROADCAST turned on (a
// socket without it is refused by the system). Kept on the loopback: both
// sockets are tied to "lo", which needs the right to configure the network.
TEST(X1SocketSendToHost, AddressZeroIsSentAsALimitedBroadcast) {
  X1Socket r;
  r.Create(SOCK_DGRAM);
  try {
    r.BindToInterface("lo");
  } catch (const X1SocketException& e) {
    GTEST_SKIP() << "cannot tie a socket to an interface here (error " << e.ErrorCode << ")";
  }
  r.SetReceiveDestination(TRUE);
  r.Bind(TestKey(), 0);
  X1Socket s;
  s.Create(SOCK_DGRAM);
  s.BindToInterface("lo");
  s.Bind(TestKey(), 0, "127.0.0.1");
  ASSERT_EQ(5, s.SendToHost(TestKey(), "hello", 5, r.GetLocalPort(), "0.0.0.0"));
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(0, winsock::getsockopt(s.Socket, SOL_SOCKET, SO_BROADCAST,
                                   reinterpret_cast<char*>(&on), &len));
  EXPECT_NE(0, on);
  ASSERT_TRUE(trovane::test_support::WaitFor([&] { return r.BytesAvailable() > 0; }));
  char buf[16];
  UINT port = 0;
  std::string address;
  DWORD to = 0;
  UINT index = 0;
  ASSERT_EQ(5, r.ReceiveFromWithDestination(buf, sizeof buf, port, address, to, index));
  EXPECT_EQ(0xFFFFFFFFu, to) << "it arrived as a broadcast";
  EXPECT_EQ(winsock::if_index_of_name("lo"), index);
  EXPECT_EQ(s.GetLocalPort(), port);
}

// A connected datagram socket learns from the ICMP report that nobody
// listens at its peer's port, and reports it as a reset (10054).
TEST(X1SocketReceive, ClosedPortOfAConnectedDatagramPeerIsReported10054) {
  unsigned short closed_port = 0;
  SOCKET gone = BoundDatagram(&closed_port);
  winsock::closesocket(gone);
  X1Socket s;
  s.Create(SOCK_DGRAM);
  s.Bind(TestKey(), 0, "127.0.0.1");
  s.ConnectAddress(TestKey(), INADDR_LOOPBACK, closed_port);
  ASSERT_EQ(1, s.Send("x", 1, 0));
  char buf[16];
  int error = 0;
  ASSERT_TRUE(trovane::test_support::WaitFor([&] {
    error = SocketErrorOf([&] { s.Receive(buf, sizeof buf, 0); });
    return error != 0;
  }));
  EXPECT_EQ(WSAECONNRESET, error);
  // And at the layer below.
  ASSERT_EQ(1, s.Send("y", 1, 0));
  ASSERT_TRUE(trovane::test_support::WaitFor([&] {
    WSAPOLLFD entry{s.Socket, POLLIN, 0};
    return winsock::WSAPoll(&entry, 1, 0) > 0;
  }));
  EXPECT_EQ(SOCKET_ERROR, winsock::recv(s.Socket, buf, sizeof buf, 0));
  EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
}

TEST(X1SocketReceive, DestinationOfAUnicastDatagramIsTheAddressItWasSentTo) {
  X1Socket r;
  r.Create(SOCK_DGRAM);
  r.SetReceiveDestination(TRUE);
  r.Bind(TestKey(), 0);
  X1Socket s;
  s.Create(SOCK_DGRAM);
  ASSERT_EQ(2, s.SendToHost(TestKey(), "hi", 2, r.GetLocalPort(), "127.0.0.1"));
  ASSERT_TRUE(trovane::test_support::WaitFor([&] { return r.BytesAvailable() > 0; }));
  char buf[16];
  UINT port = 0;
  std::string address;
  DWORD to = 0;
  UINT index = 0;
  ASSERT_EQ(2, r.ReceiveFromWithDestination(buf, sizeof buf, port, address, to, index));
  EXPECT_EQ(static_cast<DWORD>(INADDR_LOOPBACK), to);
  EXPECT_EQ(winsock::if_index_of_name("lo"), index);
  EXPECT_EQ("127.0.0.1", address);
}

// ---- binding and connecting ----

TEST(X1SocketBind, TextThatIsNotADottedAddressThrows10022WithoutBinding) {
  X1Socket s;
  s.Create(SOCK_STREAM);
  EXPECT_EQ(WSAEINVAL, SocketErrorOf([&] { s.Bind(TestKey(), 0, "localhost"); }));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  EXPECT_EQ(0u, s.GetLocalPort()) << "nothing was bound";
  s.Bind(TestKey(), 0, "127.0.0.1");
  EXPECT_NE(0u, s.GetLocalPort());
}

// The addresses are kept once final; a later bind, connect or a new handle
// must never be answered from what was kept.
TEST(X1SocketAddresses, FollowEveryBindConnectAndNewHandle) {
  X1Socket a;
  a.Create(SOCK_DGRAM);
  a.Bind(TestKey(), 0, "127.0.0.1");
  X1Socket b;
  b.Create(SOCK_DGRAM);
  b.Bind(TestKey(), 0, "127.0.0.1");
  X1Socket udp;
  udp.Create(SOCK_DGRAM);
  udp.ConnectAddress(TestKey(), INADDR_LOOPBACK, a.GetLocalPort());
  EXPECT_EQ(a.GetLocalPort(), udp.GetPeerPort());
  const UINT own_port = udp.GetLocalPort();
  EXPECT_NE(0u, own_port);
  udp.ConnectAddress(TestKey(), INADDR_LOOPBACK, b.GetLocalPort());
  EXPECT_EQ(b.GetLocalPort(), udp.GetPeerPort()) << "a new peer after a second connect";
  EXPECT_EQ(own_port, udp.GetLocalPort());

  X1Socket listener;
  listener.Create(SOCK_STREAM);
  listener.Bind(TestKey(), 0, "127.0.0.1");
  listener.Listen(SOMAXCONN);
  const UINT listen_port = listener.GetLocalPort();
  unsigned short other_port;
  SOCKET other = Listener(&other_port);
  X1Socket s;
  s.Create(SOCK_STREAM);
  s.ConnectAddress(TestKey(), INADDR_LOOPBACK, listen_port);
  EXPECT_EQ(listen_port, s.GetPeerPort());
  s.Close();
  s.Create(SOCK_STREAM);
  s.ConnectAddress(TestKey(), INADDR_LOOPBACK, other_port);
  EXPECT_EQ(other_port, s.GetPeerPort()) << "a new handle is asked afresh";
  winsock::closesocket(other);
}

DWORD TestResolver(const char* host) {
  if (std::strcmp(host, "gateway-test") == 0) return INADDR_LOOPBACK;
  throw X1SocketException(WSAEINVAL);
}

TEST(X1SocketConnect, NamesGoThroughTheInstalledResolver) {
  unsigned short port;
  SOCKET l = Listener(&port);
  SetX1HostResolver(&TestResolver);
  X1Socket s;
  s.Create(SOCK_STREAM);
  s.Connect(TestKey(), "gateway-test", port);
  EXPECT_EQ(INADDR_LOOPBACK, s.GetPeerAddress());
  EXPECT_EQ(port, s.GetPeerPort());
  EXPECT_EQ("127.0.0.1", s.GetPeerAddressString());
  X1Socket t;
  t.Create(SOCK_STREAM);
  try {
    t.Connect(TestKey(), "unknown-test", port);
    FAIL();
  } catch (const X1SocketException& e) {
    EXPECT_EQ(WSAEINVAL, e.ErrorCode);
    EXPECT_EQ("Could not connect to remote host", e.ErrorText);
  }
  SetX1HostResolver(nullptr);
  winsock::closesocket(l);
}

TEST(X1SocketConnect, BuiltInResolverKnowsLocalhost) {
  unsigned short port;
  SOCKET l = Listener(&port);
  X1Socket s;
  s.Create(SOCK_STREAM);
  s.Connect(TestKey(), "localhost", port);
  EXPECT_EQ(port, s.GetPeerPort());
  EXPECT_EQ(INADDR_LOOPBACK, s.GetLocalAddress());
  EXPECT_EQ("127.0.0.1", s.GetLocalAddressString());
  winsock::closesocket(l);
}

TEST(X1SocketConnect, RefusedBlockingConnectThrows10061) {
  unsigned short port;
  SOCKET probe = BoundDatagram(&port);
  winsock::closesocket(probe);
  X1Socket s;
  s.Create(SOCK_STREAM);
  EXPECT_EQ(WSAECONNREFUSED, SocketErrorOf([&] { s.ConnectAddress(TestKey(), INADDR_LOOPBACK, port); }));
}

// ---- life cycle ----

TEST(X1SocketLifeCycle, CloseOfAClosedSocketReturnsMinusOne) {
  X1Socket s;
  EXPECT_EQ(-1, s.Close());
  s.Create(SOCK_STREAM);
  EXPECT_EQ(0, s.Close());
  EXPECT_EQ(INVALID_SOCKET, s.Socket);
  EXPECT_EQ(-1, s.Close());
  s.Create(SOCK_DGRAM);  // again after a close
  EXPECT_NE(INVALID_SOCKET, s.Socket);
}

TEST(X1SocketLifeCycle, AttachAdoptsAnAcceptedHandleForTheCallingThread) {
  unsigned short port;
  X1Socket listener;
  listener.Create(SOCK_STREAM);
  listener.Bind(TestKey(), 0, "127.0.0.1");
  listener.Listen(5);
  SOCKET client = ConnectTo(static_cast<unsigned short>(listener.GetLocalPort()));
  (void)port;
  X1Socket session;
  session.Attach(listener.Accept());
  EXPECT_FALSE(session.AsyncOn);
  EXPECT_EQ(GetCurrentThreadId(), X1SocketWindow::Instance().LookupThread(session.Socket));
  SendText(client, "hi");
  char buf[4];
  EXPECT_EQ(2, session.ReceiveExact(buf, 2, 0));
  winsock::closesocket(client);
}

// ---- receiving ----

TEST(X1SocketReceive, ClosedPeerReturnsZeroWithoutThrowing) {
  ConnectedX1 c;
  c.ClosePeer();
  Sleep(20);
  char buf[8];
  EXPECT_EQ(0, c.socket.Receive(buf, sizeof buf, 0));
  X1Socket closed;
  EXPECT_EQ(0, closed.Receive(buf, sizeof buf, 0));
}

TEST(X1SocketReceive, DatagramsCarryTheirSenderAndEmptyOnesDoNotBlockTheRest) {
  X1Socket r;
  r.Create(SOCK_DGRAM);
  r.Bind(TestKey(), 0, "127.0.0.1");
  X1Socket s;
  s.Create(SOCK_DGRAM);
  s.Bind(TestKey(), 0, "127.0.0.1");
  s.SendTo(TestKey(), "", 0, r.GetLocalPort(), INADDR_LOOPBACK);  // sends nothing: zero length
  sockaddr_in to = Loopback(static_cast<unsigned short>(r.GetLocalPort()));
  ASSERT_EQ(0, winsock::sendto(s.Socket, "", 0, 0, Addr(to), sizeof to));
  ASSERT_EQ(4, winsock::sendto(s.Socket, "next", 4, 0, Addr(to), sizeof to));
  Sleep(20);
  char buf[16];
  UINT port = 0;
  std::string address;
  EXPECT_EQ(0, r.ReceiveFrom(buf, sizeof buf, port, address)) << "the empty datagram";
  EXPECT_EQ(s.GetLocalPort(), port);
  EXPECT_EQ("127.0.0.1", address);
  EXPECT_EQ(4, r.ReceiveFrom(buf, sizeof buf, port, address)) << "not hidden behind it";
  EXPECT_EQ(0, r.ReceiveFrom(buf, sizeof buf, port, address)) << "nothing left";
  ASSERT_EQ(0, winsock::sendto(s.Socket, "", 0, 0, Addr(to), sizeof to));
  ASSERT_EQ(5, winsock::sendto(s.Socket, "after", 5, 0, Addr(to), sizeof to));
  Sleep(20);
  EXPECT_EQ(0, r.Receive(buf, sizeof buf, 0));
  EXPECT_EQ(5, r.Receive(buf, sizeof buf, 0));
}

TEST(X1SocketReceive, DatagramLargerThanTheBufferThrows10040) {
  X1Socket r;
  r.Create(SOCK_DGRAM);
  r.Bind(TestKey(), 0, "127.0.0.1");
  SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Loopback(static_cast<unsigned short>(r.GetLocalPort()));
  std::string big(500, 'b');
  ASSERT_EQ(500, winsock::sendto(s, big.data(), 500, 0, Addr(to), sizeof to));
  Sleep(20);
  char buf[100];
  UINT port;
  std::string address;
  EXPECT_EQ(WSAEMSGSIZE, SocketErrorOf([&] { r.ReceiveFrom(buf, sizeof buf, port, address); }));
  winsock::closesocket(s);
}

// ---- ReadLine ----

struct LineCase {
  const char* name;
  std::vector<std::string> chunks;  // sent with a 40 ms pause between them
  bool close_after;
  DWORD timeout_ms;
  std::string line;
  int result;
};

class ReadLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadLineTest, ReadsUpToTheFirstLf) {
  const LineCase& c = GetParam();
  ConnectedX1 x;
  std::thread peer([&] {
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      if (i > 0) Sleep(40);
      SendText(x.peer, c.chunks[i]);
    }
    if (c.close_after) winsock::shutdown(x.peer, SD_SEND);
  });
  std::string line = "old";
  int result = x.socket.ReadLine(line, c.timeout_ms);
  peer.join();
  EXPECT_EQ(c.line, line);
  EXPECT_EQ(c.result, result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLineTest,
    ::testing::Values(
        LineCase{"WholeLine", {"USER anonymous\r\nPASS"}, false, 2000, "USER anonymous\r\n", 16},
        LineCase{"SplitLineReturnsTheLastStep", {"GET / HT", "TP/1.0\r\n"}, false, 2000,
                 "GET / HTTP/1.0\r\n", 8},
        LineCase{"ThreePiecesBeforeTheLf", {"a", "b", "c\n"}, false, 2000, "abc\n", 2},
        LineCase{"TimeOutBelowTenMsReadsNothing", {"ready\n"}, false, 9, "", 0},
        LineCase{"NoLfBeforeTheTimeOut", {"abc"}, false, 200, "abc", 3},
        LineCase{"NothingComes", {}, false, 100, "", 0},
        LineCase{"PeerClosesMidLine", {"par"}, true, 2000, "par", 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(X1SocketReadLine, LeavesTheNextLineInTheSocket) {
  ConnectedX1 x;
  SendText(x.peer, "one\ntwo\n");
  std::string line;
  EXPECT_EQ(4, x.socket.ReadLine(line, 1000));
  EXPECT_EQ("one\n", line);
  EXPECT_EQ(4, x.socket.ReadLine(line, 1000));
  EXPECT_EQ("two\n", line);
}

TEST(X1SocketReadLine, TimeOutBoundsTheWholeCallAgainstATricklingPeer) {
  ConnectedX1 x;
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (!stop) {
      SendText(x.peer, "z");
      Sleep(20);
    }
  });
  std::string line;
  DWORD start = GetTickCount();
  int result = x.socket.ReadLine(line, 300);
  DWORD elapsed = GetTickCount() - start;
  stop = true;
  peer.join();
  EXPECT_LT(elapsed, 700u);
  EXPECT_GE(elapsed, 290u);
  EXPECT_EQ(static_cast<int>(line.size()), result);
  EXPECT_GT(result, 0);
}

TEST(X1SocketReadLine, LineStopsGrowingAt64KiB) {
  ConnectedX1 x;
  std::thread peer([&] { SendText(x.peer, std::string(100000, 'L')); });
  std::string line;
  int result = x.socket.ReadLine(line, 5000);
  peer.join();
  EXPECT_EQ(65536, result);
  EXPECT_EQ(65536u, line.size());
  WaitPending(x.socket.Socket, 100000u - 65536u);
  EXPECT_EQ(100000u - 65536u, x.socket.BytesAvailable()) << "the rest stays in the socket";
}

// ---- ReceiveExact ----

TEST(X1SocketReceiveExact, CollectsTheCountAcrossSeveralSends) {
  ConnectedX1 x;
  std::string data(1000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
  std::thread peer([&] {
    SendText(x.peer, data.substr(0, 300));
    Sleep(50);
    SendText(x.peer, data.substr(300, 600));
    Sleep(50);
    SendText(x.peer, data.substr(900));
  });
  std::vector<char> buf(1000);
  EXPECT_EQ(1000, x.socket.ReceiveExact(buf.data(), 1000, 0));
  peer.join();
  EXPECT_EQ(data, std::string(buf.data(), buf.size()));
  EXPECT_TRUE(x.socket.AsyncOn) << "notifications are on afterwards";
}

TEST(X1SocketReceiveExact, ZeroCountReturnsAtOnce) {
  ConnectedX1 x;
  char c;
  EXPECT_EQ(0, x.socket.ReceiveExact(&c, 0, 0));
  EXPECT_FALSE(x.socket.AsyncOn);
}

TEST(X1SocketReceiveExact, ClosedPeerEndsTheReadShort) {
  ConnectedX1 x;
  SendText(x.peer, "short");
  x.ClosePeer();
  char buf[64];
  DWORD start = GetTickCount();
  EXPECT_EQ(5, x.socket.ReceiveExact(buf, sizeof buf, 0));
  EXPECT_LT(GetTickCount() - start, 2000u);
}

TEST(X1SocketReceiveExact, LaterPassOfFewerThanHundredBytesDoesNotWait) {
  // 300 wanted, 250 there: the first pass takes them, the second (50 bytes)
  // waits 0 seconds.
  ConnectedX1 x;
  SendText(x.peer, std::string(250, 'p'));
  ASSERT_TRUE(WaitPending(x.socket.Socket, 250));
  std::vector<char> buf(300);
  DWORD start = GetTickCount();
  EXPECT_EQ(250, x.socket.ReceiveExact(buf.data(), 300, 0));
  EXPECT_LT(GetTickCount() - start, 900u);
}

TEST(X1SocketReceiveExact, OneByteThatNeverComesWaitsFiveSeconds) {
  ConnectedX1 x;
  char c;
  DWORD start = GetTickCount();
  EXPECT_EQ(0, x.socket.ReceiveExact(&c, 1, 0));
  DWORD elapsed = GetTickCount() - start;
  EXPECT_GE(elapsed, 4900u);
  EXPECT_LT(elapsed, 6500u);
}

// ---- timed reads and closes from other threads ----

TEST(X1SocketReceiveWithin, ReturnsWhatCameWhenTheTimeRunsOut) {
  ConnectedX1 x;
  SendText(x.peer, "abc");
  char buf[8];
  DWORD start = GetTickCount();
  EXPECT_EQ(3, x.socket.ReceiveWithin(buf, 8, 300));
  DWORD took = GetTickCount() - start;
  EXPECT_GE(took, 290u);
  EXPECT_LT(took, 2000u);
  EXPECT_EQ(0, std::memcmp(buf, "abc", 3));
}

TEST(X1SocketReceiveWithin, PiecesThatArriveInTimeMakeTheWholeCount) {
  ConnectedX1 x;
  std::thread writer([&] {
    SendText(x.peer, "1234");
    Sleep(50);
    SendText(x.peer, "5678");
  });
  char buf[8];
  EXPECT_EQ(8, x.socket.ReceiveWithin(buf, 8, 3000));
  writer.join();
  EXPECT_EQ(0, std::memcmp(buf, "12345678", 8));
}

TEST(X1SocketReceiveWithin, ClosedPeerEndsTheReadAtOnce) {
  ConnectedX1 x;
  SendText(x.peer, "ab");
  x.ClosePeer();
  char buf[8];
  DWORD start = GetTickCount();
  EXPECT_EQ(2, x.socket.ReceiveWithin(buf, 8, 5000));
  EXPECT_LT(GetTickCount() - start, 1000u);
}

TEST(X1SocketCloseFromAnyThread, WakesTheOwnerBlockedOnTheSocketAndLeavesItToRelease) {
  ConnectedX1 x;
  SOCKET handle = x.socket.Socket;
  std::atomic<DWORD> woke_after{0};
  std::atomic<int> error{-1};
  // The owner waits far longer than the test; only the close can end it.
  std::thread owner([&] {
    DWORD start = GetTickCount();
    error = SocketErrorOf([&] {
      char buf[4];
      x.socket.ReceiveWithin(buf, sizeof buf, 60000);
    });
    woke_after = GetTickCount() - start;
  });
  Sleep(100);
  X1Socket::CloseFromAnyThread(handle);
  owner.join();
  EXPECT_LT(woke_after.load(), 5000u);
  EXPECT_NE(-1, error.load()) << "the blocked read fails instead of returning data";
  EXPECT_EQ(nullptr, X1SocketWindow::Instance().LookupObject(handle));
  EXPECT_EQ(0u, X1SocketWindow::Instance().LookupThread(handle));
  // The owner's object still holds the stale handle, which reaches nothing.
  EXPECT_EQ(handle, x.socket.Socket);
  EXPECT_EQ(WSAENOTSOCK, SocketErrorOf([&] { x.socket.Close(); }));
  X1Socket::CloseFromAnyThread(INVALID_SOCKET);
}

TEST(X1SocketBindForConnect, TakesTheAddressAndLeavesThePortToTheConnect) {
  unsigned short port;
  SOCKET l = Listener(&port);
  X1Socket s;
  s.Create(SOCK_STREAM);
  s.BindForConnect(TestKey(), INADDR_LOOPBACK);
  EXPECT_EQ(0u, s.GetLocalPort());
  s.ConnectAddress(TestKey(), INADDR_LOOPBACK, port);
  EXPECT_NE(0u, s.GetLocalPort());
  EXPECT_EQ(static_cast<DWORD>(INADDR_LOOPBACK), s.GetLocalAddress());
  winsock::closesocket(l);
}

// ---- cipher ----

void IdentityState(X1CipherState* state) {
  for (int k = 0; k < 256; ++k) state->s[k] = static_cast<BYTE>(k);
  state->i = state->j = 0;
}

TEST(X1SocketCipher, EveryPieceGoesOutWholeSoThePeerStaysInStep) {
  // A non-blocking socket without notifications can send part of a piece;
  // the rest must follow, since the keystream moved on by the whole piece.
  ConnectedX1 x;
  X1Socket reader;
  reader.Attach(x.peer);
  x.peer = INVALID_SOCKET;
  IdentityState(&x.socket.SendState);
  IdentityState(&reader.ReceiveState);
  x.socket.CipherActive = TRUE;
  reader.CipherActive = TRUE;
  ULONG on = 1;
  ASSERT_EQ(0, winsock::ioctlsocket(x.socket.Socket, FIONBIO, &on));
  // A small send buffer fills many times over, and a send that fills it is
  // cut short.
  int sndbuf = 16384;
  ASSERT_EQ(0, winsock::setsockopt(x.socket.Socket, SOL_SOCKET, SO_SNDBUF,
                                   reinterpret_cast<const char*>(&sndbuf), sizeof sndbuf));
  std::string data(1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 9));
  std::string got;
  std::thread peer([&] {
    std::vector<char> buf(8192);
    Sleep(100);  // let the sender fill the buffers first
    while (got.size() < data.size()) {
      WSAPOLLFD entry{reader.Socket, POLLIN, 0};
      if (winsock::WSAPoll(&entry, 1, 3000) <= 0) break;
      int n = reader.Receive(buf.data(), static_cast<int>(buf.size()), 0);
      if (n == 0) break;
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(static_cast<int>(data.size()),
            x.socket.Send(data.data(), static_cast<int>(data.size()), 0));
  peer.join();
  ASSERT_EQ(data.size(), got.size());
  EXPECT_TRUE(got == data) << "deciphered stream differs";
}

TEST(X1SocketCipher, SendEnciphersWithTheSendKeystream) {
  ConnectedX1 x;
  IdentityState(&x.socket.SendState);
  X1CipherState expected_state;
  IdentityState(&expected_state);
  x.socket.CipherActive = TRUE;
  std::string plain = "secret text";
  ASSERT_EQ(11, x.socket.Send(plain.data(), 11, 0));
  char buf[16];
  ASSERT_EQ(11, winsock::recv(x.peer, buf, sizeof buf, 0));
  for (int k = 0; k < 11; ++k) {
    EXPECT_EQ(static_cast<BYTE>(plain[k] ^ expected_state.Next()), static_cast<BYTE>(buf[k]));
  }
}

}  // namespace
