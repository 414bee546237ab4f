// The notification rules of WSAAsyncSelect, on real loopback sockets.
#include "platform/os/reactor.h"

#include <fcntl.h>
#include <time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/handles.h"
#include "platform/os/threads.h"
#include "platform/os/timers.h"
#include "test_support/descriptors.h"
#include "test_support/loopback_sockets.h"
#include "test_support/wait_for.h"

namespace {

using namespace trovane::test_support;

// ---- FD_READ ----

struct ReadCase {
  const char* name;
  int sent;       // bytes the peer sends
  int per_recv;   // bytes each recv asks for
  bool peek;      // recv with MSG_PEEK
  int recvs;      // recv calls the test makes
  std::vector<int> reads_after;  // FD_READ notes after the select and after each recv
};

class ReadEventTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadEventTest, ReadIsReportedOncePerRecvWhileDataRemains) {
  const ReadCase& c = GetParam();
  Pair p;
  EventLog log;
  std::string data(static_cast<std::size_t>(c.sent), 'x');
  ASSERT_EQ(c.sent, SendText(p.client, data));
  ASSERT_TRUE(WaitPending(p.server, static_cast<ULONG>(c.sent)));
  ASSERT_EQ(0, log.Select(p.server, FD_READ | FD_CLOSE));
  EXPECT_EQ(c.reads_after[0], Count(log.Collect(), p.server, FD_READ)) << "after the select";
  std::vector<char> buf(static_cast<std::size_t>(c.per_recv));
  for (int i = 0; i < c.recvs; ++i) {
    int n = winsock::recv(p.server, buf.data(), c.per_recv, c.peek ? MSG_PEEK : 0);
    ASSERT_GT(n, 0) << WSAGetLastError();
    EXPECT_EQ(c.reads_after[static_cast<std::size_t>(i) + 1],
              Count(log.Collect(), p.server, FD_READ))
        << "after recv " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadEventTest,
    ::testing::Values(ReadCase{"ThreeChunks", 300, 100, false, 3, {1, 1, 1, 0}},
                      ReadCase{"OneRecvTakesAll", 300, 1000, false, 1, {1, 0}},
                      ReadCase{"ExactFit", 300, 300, false, 1, {1, 0}},
                      ReadCase{"PeekLeavesTheData", 50, 10, true, 3, {1, 1, 1, 1}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReadEvent, IsNotReportedAgainUntilRecv) {
  Pair p;
  EventLog log;
  ASSERT_EQ(0, log.Select(p.server, FD_READ));
  ASSERT_EQ(5, SendText(p.client, "first"));
  ASSERT_TRUE(log.WaitFor(p.server, FD_READ));
  ASSERT_EQ(6, SendText(p.client, "second"));
  ASSERT_EQ(5, SendText(p.client, "third"));
  EXPECT_EQ(0, Count(log.Collect(), p.server, FD_READ));
}

TEST(ReadEvent, RecvOfTheCountFionreadGaveDrainsWithoutAnotherReport) {
  // The socket class reads exactly what FIONREAD reports; that must neither
  // re-report nor lose data that comes afterwards.
  Pair p;
  EventLog log;
  ASSERT_EQ(0, log.Select(p.server, FD_READ));
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(4, SendText(p.client, "ping"));
    ASSERT_TRUE(log.WaitFor(p.server, FD_READ, nullptr, 2000)) << "round " << round;
    ULONG pending = 0;
    ASSERT_EQ(0, winsock::ioctlsocket(p.server, FIONREAD, &pending));
    ASSERT_EQ(4u, pending);
    char buf[16];
    ASSERT_EQ(4, winsock::recv(p.server, buf, static_cast<int>(pending), 0));
  }
  EXPECT_EQ(0, Count(log.Collect(50), p.server, FD_READ));
}

// ---- FD_CLOSE ----

TEST(CloseEvent, IsReportedOnceAfterTheLastDataIsRead) {
  Pair p;
  EventLog log;
  ASSERT_EQ(100, SendText(p.client, std::string(100, 'd')));
  ASSERT_EQ(0, winsock::shutdown(p.client, SD_SEND));
  Sleep(20);
  ASSERT_EQ(0, log.Select(p.server, FD_READ | FD_CLOSE));
  std::vector<Note> notes = log.Collect();
  EXPECT_EQ(1, Count(notes, p.server, FD_READ));
  EXPECT_EQ(0, Count(notes, p.server, FD_CLOSE)) << "data is still pending";
  char buf[100];
  ASSERT_EQ(60, winsock::recv(p.server, buf, 60, 0));
  notes = log.Collect();
  EXPECT_EQ(1, Count(notes, p.server, FD_READ));
  EXPECT_EQ(0, Count(notes, p.server, FD_CLOSE));
  ASSERT_EQ(40, winsock::recv(p.server, buf, 60, 0));
  int error = -1;
  ASSERT_TRUE(log.WaitFor(p.server, FD_CLOSE, &error));
  EXPECT_EQ(0, error);
  EXPECT_EQ(0, winsock::recv(p.server, buf, 60, 0));
  EXPECT_EQ(0, Count(log.Collect(), p.server, FD_CLOSE)) << "reported once";
}

TEST(CloseEvent, FinArrivingWhileSelectedWaitsForTheData) {
  Pair p;
  EventLog log;
  ASSERT_EQ(0, log.Select(p.server, FD_READ | FD_CLOSE));
  ASSERT_EQ(5, SendText(p.client, "hello"));
  ASSERT_TRUE(log.WaitFor(p.server, FD_READ));
  ASSERT_EQ(0, winsock::shutdown(p.client, SD_SEND));
  EXPECT_EQ(0, Count(log.Collect(), p.server, FD_CLOSE));
  char buf[16];
  ASSERT_EQ(5, winsock::recv(p.server, buf, sizeof buf, 0));
  int error = -1;
  EXPECT_TRUE(log.WaitFor(p.server, FD_CLOSE, &error));
  EXPECT_EQ(0, error);
}

TEST(CloseEvent, ResetIsReportedWith10054) {
  Pair p;
  EventLog log;
  ASSERT_EQ(0, log.Select(p.server, FD_READ | FD_CLOSE));
  linger abort_close{1, 0};
  ASSERT_EQ(0, winsock::setsockopt(p.client, SOL_SOCKET, SO_LINGER,
                                   reinterpret_cast<const char*>(&abort_close),
                                   sizeof abort_close));
  ASSERT_EQ(0, winsock::closesocket(p.client));
  p.client = INVALID_SOCKET;
  int error = 0;
  ASSERT_TRUE(log.WaitFor(p.server, FD_CLOSE, &error));
  EXPECT_EQ(WSAECONNRESET, error);
  char buf[8];
  EXPECT_EQ(SOCKET_ERROR, winsock::recv(p.server, buf, sizeof buf, 0));
  EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
}

// ---- FD_CONNECT ----

TEST(ConnectEvent, RefusedPortReportsConnectWith10061) {
  unsigned short port;
  {
    SOCKET probe = BoundDatagram(&port);  // a port that nobody listens on
    winsock::closesocket(probe);
  }
  EventLog log;
  SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, log.Select(c, FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE));
  sockaddr_in a = Loopback(port);
  int r = winsock::connect(c, Addr(a), sizeof a);
  ASSERT_EQ(SOCKET_ERROR, r);
  ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  int error = 0;
  ASSERT_TRUE(log.WaitFor(c, FD_CONNECT, &error));
  EXPECT_EQ(WSAECONNREFUSED, error);
  std::vector<Note> rest = log.Collect();
  EXPECT_EQ(0, Count(rest, c, FD_CONNECT)) << "once";
  EXPECT_EQ(0, Count(rest, c, FD_WRITE));
  EXPECT_EQ(0, Count(rest, c, FD_CLOSE));
  winsock::closesocket(c);
}

TEST(ConnectEvent, SuccessReportsConnectThenWrite) {
  unsigned short port;
  SOCKET l = Listener(&port);
  EventLog log;
  SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, log.Select(c, FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE));
  sockaddr_in a = Loopback(port);
  ASSERT_EQ(SOCKET_ERROR, winsock::connect(c, Addr(a), sizeof a));
  ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  ASSERT_TRUE(log.WaitFor(c, FD_WRITE));
  winsock::closesocket(c);
  winsock::closesocket(l);
}

TEST(ConnectEvent, ConnectComesBeforeWrite) {
  unsigned short port;
  SOCKET l = Listener(&port);
  EventLog log;
  SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, log.Select(c, FD_CONNECT | FD_WRITE));
  sockaddr_in a = Loopback(port);
  winsock::connect(c, Addr(a), sizeof a);
  std::vector<Note> notes = log.Collect(300);
  ASSERT_EQ(2u, notes.size());
  EXPECT_EQ(FD_CONNECT, notes[0].event);
  EXPECT_EQ(0, notes[0].error);
  EXPECT_EQ(FD_WRITE, notes[1].event);
  winsock::closesocket(c);
  winsock::closesocket(l);
}

// ---- selecting ----

struct HeldCase {
  const char* name;
  long event;
};

class SelectReportsHeldConditionTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(SelectReportsHeldConditionTest, SelectionReportsAtOnce) {
  const long event = GetParam().event;
  unsigned short port;
  SOCKET l = Listener(&port);
  SOCKET client = ConnectTo(port);
  SOCKET target = l;
  SOCKET server = INVALID_SOCKET;
  if (event != FD_ACCEPT) {
    server = winsock::accept(l, nullptr, nullptr);
    target = server;
    if (event == FD_READ) SendText(client, "waiting");
    if (event == FD_CLOSE) winsock::shutdown(client, SD_SEND);
  }
  Sleep(20);
  EventLog log;
  ASSERT_EQ(0, log.Select(target, event));
  std::vector<Note> notes = log.Collect();
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(event, notes[0].event);
  EXPECT_EQ(target, notes[0].socket);
  winsock::closesocket(client);
  if (server != INVALID_SOCKET) winsock::closesocket(server);
  winsock::closesocket(l);
}

INSTANTIATE_TEST_SUITE_P(Conditions, SelectReportsHeldConditionTest,
                         ::testing::Values(HeldCase{"DataPending", FD_READ},
                                           HeldCase{"ConnectionWaiting", FD_ACCEPT},
                                           HeldCase{"PeerClosed", FD_CLOSE},
                                           HeldCase{"RoomToSend", FD_WRITE}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Select, ReselectReportsPendingDataAgain) {
  Pair p;
  EventLog log;
  ASSERT_EQ(0, log.Select(p.server, FD_READ));
  ASSERT_EQ(4, SendText(p.client, "data"));
  ASSERT_TRUE(log.WaitFor(p.server, FD_READ));
  ASSERT_EQ(0, log.Select(p.server, 0));
  ASSERT_EQ(0, log.Select(p.server, FD_READ));
  EXPECT_EQ(1, Count(log.Collect(), p.server, FD_READ));
}

TEST(Select, DataArrivingWhileDeselectedIsReportedByTheNextSelection) {
  Pair p;
  EventLog log;
  ASSERT_EQ(0, log.Select(p.server, FD_READ));
  ASSERT_EQ(0, Count(log.Collect(50), p.server, FD_READ));
  ASSERT_EQ(0, log.Select(p.server, 0));
  ASSERT_EQ(4, SendText(p.client, "data"));
  ASSERT_TRUE(WaitPending(p.server, 4));
  ASSERT_EQ(0, log.Select(p.server, FD_READ));
  EXPECT_EQ(1, Count(log.Collect(), p.server, FD_READ));
}

TEST(Select, ZeroMaskStopsReportingButPostedNotesStillArrive) {
  Pair p;
  EventLog log;
  ASSERT_EQ(0, log.Select(p.server, FD_READ | FD_CLOSE));
  ASSERT_EQ(4, SendText(p.client, "data"));
  Sleep(50);  // the read note is posted, not yet taken
  ASSERT_EQ(0, log.Select(p.server, 0));
  char buf[8];
  ASSERT_EQ(4, winsock::recv(p.server, buf, sizeof buf, 0));
  ASSERT_EQ(4, SendText(p.client, "more"));
  ASSERT_EQ(0, winsock::shutdown(p.client, SD_SEND));
  std::vector<Note> notes = log.Collect();
  EXPECT_EQ(1, Count(notes, p.server, FD_READ));
  EXPECT_EQ(0, Count(notes, p.server, FD_CLOSE));
}

TEST(Select, MakingSocketBlockingFailsWhileEventsAreSelected) {
  Pair p;
  EventLog log;
  ASSERT_EQ(0, log.Select(p.server, FD_READ));
  ULONG blocking = 0;
  EXPECT_EQ(SOCKET_ERROR, winsock::ioctlsocket(p.server, FIONBIO, &blocking));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  ASSERT_EQ(0, log.Select(p.server, 0));
  EXPECT_EQ(0, winsock::ioctlsocket(p.server, FIONBIO, &blocking));
}

TEST(Select, SelectionTowardsNoWindowFails) {
  Pair p;
  EXPECT_EQ(SOCKET_ERROR, winsock::WSAAsyncSelect(p.server, nullptr, kSocketMessage, FD_READ));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

// ---- FD_ACCEPT ----

TEST(AcceptEvent, IsReportedAgainWhileConnectionsWait) {
  unsigned short port;
  SOCKET l = Listener(&port);
  EventLog log;
  ASSERT_EQ(0, log.Select(l, FD_ACCEPT));
  SOCKET c1 = ConnectTo(port);
  SOCKET c2 = ConnectTo(port);
  ASSERT_TRUE(log.WaitFor(l, FD_ACCEPT));
  Sleep(20);
  SOCKET a1 = winsock::accept(l, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, a1);
  EXPECT_EQ(1, Count(log.Collect(), l, FD_ACCEPT)) << "another one waits";
  SOCKET a2 = winsock::accept(l, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, a2);
  EXPECT_EQ(0, Count(log.Collect(), l, FD_ACCEPT));
  EXPECT_EQ(INVALID_SOCKET, winsock::accept(l, nullptr, nullptr));
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  EXPECT_EQ(0, Count(log.Collect(), l, FD_ACCEPT)) << "an empty queue reports nothing";
  // An accept that found the queue empty leaves the event armed for the
  // next connection.
  SOCKET c3 = ConnectTo(port);
  EXPECT_TRUE(log.WaitFor(l, FD_ACCEPT));
  for (SOCKET s : {c1, c2, c3, a1, a2, l}) winsock::closesocket(s);
}

TEST(AcceptEvent, AcceptWithoutADescriptorIsReportedAgainOnlyAfterAPause) {
  unsigned short port;
  SOCKET l = Listener(&port);
  EventLog log;
  ASSERT_EQ(0, log.Select(l, FD_ACCEPT));
  SOCKET c = ConnectTo(port);
  ASSERT_TRUE(log.WaitFor(l, FD_ACCEPT));
  SOCKET a = INVALID_SOCKET;
  {
    DescriptorsUsedUp full;
    // As an owner answers each report: accept, which fails for want of a
    // descriptor while the connection stays queued.
    int reports = 1;
    const DWORD start = GetTickCount();
    do {
      ASSERT_EQ(INVALID_SOCKET, winsock::accept(l, nullptr, nullptr));
      ASSERT_EQ(WSAEMFILE, WSAGetLastError());
      ASSERT_TRUE(log.WaitFor(l, FD_ACCEPT, nullptr, 1000)) << "the waiting connection comes again";
      ++reports;
    } while (GetTickCount() - start < 1000);
    EXPECT_LE(reports, 12) << "a report a pause, not a spin";
    full.Release();
    a = winsock::accept(l, nullptr, nullptr);
    EXPECT_NE(INVALID_SOCKET, a) << "a freed descriptor takes the connection " << WSAGetLastError();
  }
  for (SOCKET s : {c, a, l}) winsock::closesocket(s);
}

TEST(AcceptEvent, AcceptedSocketTakesTheSelectionAndReportsWrite) {
  unsigned short port;
  SOCKET l = Listener(&port);
  EventLog log;
  ASSERT_EQ(0, log.Select(l, FD_ACCEPT | FD_WRITE | FD_READ));
  SOCKET c = ConnectTo(port);
  ASSERT_TRUE(log.WaitFor(l, FD_ACCEPT));
  SOCKET a = winsock::accept(l, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, a);
  EXPECT_TRUE(log.WaitFor(a, FD_WRITE));
  char buf[4];
  EXPECT_EQ(SOCKET_ERROR, winsock::recv(a, buf, sizeof buf, 0)) << "non-blocking like its listener";
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  SendText(c, "hi");
  EXPECT_TRUE(log.WaitFor(a, FD_READ));
  for (SOCKET s : {c, a, l}) winsock::closesocket(s);
}

// ---- FD_WRITE ----

TEST(WriteEvent, IsReportedAgainOnlyAfterSendWouldBlock) {
  Pair p;
  EventLog log;
  ASSERT_EQ(0, log.Select(p.server, FD_WRITE));
  ASSERT_TRUE(log.WaitFor(p.server, FD_WRITE));
  ASSERT_EQ(5, SendText(p.server, "small"));
  EXPECT_EQ(0, Count(log.Collect(), p.server, FD_WRITE)) << "a send that worked re-enables nothing";
  std::string chunk(64 * 1024, 'w');
  long long queued = 0;
  for (;;) {
    int n = SendText(p.server, chunk);
    if (n == SOCKET_ERROR) break;
    queued += n;
    ASSERT_LT(queued, 1LL << 30) << "the send buffer never filled";
  }
  ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  EXPECT_EQ(0, Count(log.Collect(50), p.server, FD_WRITE));
  // The peer drains everything; room frees up.
  std::vector<char> buf(256 * 1024);
  long long drained = 0;
  while (drained < queued + 5) {
    int n = winsock::recv(p.client, buf.data(), static_cast<int>(buf.size()), 0);
    ASSERT_GT(n, 0);
    drained += n;
  }
  EXPECT_TRUE(log.WaitFor(p.server, FD_WRITE));
}

// ---- FD_OOB ----

TEST(OobEvent, UrgentDataIsReported) {
  Pair p;
  EventLog log;
  ASSERT_EQ(0, log.Select(p.server, FD_OOB | FD_READ));
  ASSERT_EQ(1, SendText(p.client, "!", MSG_OOB));
  ASSERT_TRUE(log.WaitFor(p.server, FD_OOB));
  char c = 0;
  ASSERT_EQ(1, winsock::recv(p.server, &c, 1, MSG_OOB));
  EXPECT_EQ('!', c);
}

// ---- datagrams ----

TEST(DatagramEvent, ReadIsReportedAgainWhileDatagramsRemain) {
  unsigned short port;
  SOCKET r = BoundDatagram(&port);
  SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Loopback(port);
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_GT(winsock::sendto(s, text, static_cast<int>(strlen(text)), 0, Addr(to), sizeof to), 0);
  }
  Sleep(20);
  EventLog log;
  ASSERT_EQ(0, log.Select(r, FD_READ));
  EXPECT_EQ(1, Count(log.Collect(), r, FD_READ));
  char buf[64];
  for (int expected : {1, 1, 0}) {
    ASSERT_GT(winsock::recvfrom(r, buf, sizeof buf, 0, nullptr, nullptr), 0);
    EXPECT_EQ(expected, Count(log.Collect(), r, FD_READ));
  }
  winsock::closesocket(s);
  winsock::closesocket(r);
}

TEST(DatagramEvent, ZeroLengthDatagramIsConsumedAndTheNextIsReported) {
  unsigned short port;
  SOCKET r = BoundDatagram(&port);
  SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Loopback(port);
  EventLog log;
  ASSERT_EQ(0, log.Select(r, FD_READ));
  ASSERT_EQ(0, winsock::sendto(s, "", 0, 0, Addr(to), sizeof to));
  ASSERT_TRUE(log.WaitFor(r, FD_READ));
  char buf[16];
  sockaddr_in from{};
  socklen_t fromlen = sizeof from;
  EXPECT_EQ(0, winsock::recvfrom(r, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                                 &fromlen));
  EXPECT_EQ(LocalPort(s), ntohs(from.sin_port));
  EXPECT_EQ(0, Count(log.Collect(), r, FD_READ));
  ASSERT_EQ(1, winsock::sendto(s, "x", 1, 0, Addr(to), sizeof to));
  ASSERT_TRUE(log.WaitFor(r, FD_READ));
  EXPECT_EQ(1, winsock::recvfrom(r, buf, sizeof buf, 0, nullptr, nullptr));
  winsock::closesocket(s);
  winsock::closesocket(r);
}

TEST(DatagramEvent, OversizedDatagramFailsWith10040AndIsConsumed) {
  unsigned short port;
  SOCKET r = BoundDatagram(&port);
  SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Loopback(port);
  std::string big(100, 'b');
  big[0] = 'A';
  ASSERT_EQ(100, winsock::sendto(s, big.data(), 100, 0, Addr(to), sizeof to));
  ASSERT_EQ(1, winsock::sendto(s, "z", 1, 0, Addr(to), sizeof to));
  Sleep(20);
  EventLog log;
  ASSERT_EQ(0, log.Select(r, FD_READ));
  ASSERT_TRUE(log.WaitFor(r, FD_READ));
  char buf[10] = {};
  EXPECT_EQ(SOCKET_ERROR, winsock::recvfrom(r, buf, sizeof buf, 0, nullptr, nullptr));
  EXPECT_EQ(WSAEMSGSIZE, WSAGetLastError());
  EXPECT_EQ('A', buf[0]) << "the buffer holds the datagram's start";
  EXPECT_TRUE(log.WaitFor(r, FD_READ)) << "the next datagram is reported";
  EXPECT_EQ(1, winsock::recvfrom(r, buf, sizeof buf, 0, nullptr, nullptr));
  EXPECT_EQ('z', buf[0]);
  winsock::closesocket(s);
  winsock::closesocket(r);
}

// Points each slot of a batch receive at its own buffer.
template <std::size_t N, std::size_t Size>
void PointSlotsAt(winsock::DatagramSlot (&slots)[N], char (&buffers)[N][Size]) {
  for (std::size_t i = 0; i < N; ++i) {
    slots[i].buffer = buffers[i];
    slots[i].size = static_cast<int>(Size);
  }
}

TEST(DatagramEvent, BatchTakesWhatWaitsAndLeavesTheNextReportToTheNextArrival) {
  unsigned short port;
  SOCKET r = BoundDatagram(&port);
  SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Loopback(port);
  const std::string big(100, 'b');
  for (const std::string& text : {std::string("one"), std::string("two"), big, std::string("4")}) {
    ASSERT_GE(winsock::sendto(s, text.data(), static_cast<int>(text.size()), 0, Addr(to), sizeof to),
              0);
  }
  Sleep(20);
  EventLog log;
  ASSERT_EQ(0, log.Select(r, FD_READ));
  ASSERT_TRUE(log.WaitFor(r, FD_READ));
  // The selection reports the waiting datagrams itself and its epoll set
  // raises an edge for them as well; on a loaded machine that edge can reach
  // the socket only after a later call armed FD_READ again, and is then one
  // report more. Let it arrive while FD_READ is still disarmed.
  Sleep(50);
  EXPECT_EQ(0, Count(log.Collect(), r, FD_READ));
  char buffers[8][16];
  winsock::DatagramSlot slots[8];
  PointSlotsAt(slots, buffers);
  // A batch that fills up leaves the rest reported.
  ASSERT_EQ(2, winsock::recvfrom_batch(r, slots, 2));
  EXPECT_EQ(3, slots[0].length);
  EXPECT_EQ(0, std::memcmp(buffers[1], "two", 3));
  EXPECT_EQ(LocalPort(s), ntohs(slots[1].from.sin_port));
  ASSERT_TRUE(log.WaitFor(r, FD_READ));
  // One that found the socket empty is not followed by a report of its own
  // (the datagram too long for its slot is lost)...
  ASSERT_EQ(2, winsock::recvfrom_batch(r, slots, 8));
  EXPECT_EQ(-1, slots[0].length);
  EXPECT_EQ(1, slots[1].length);
  EXPECT_EQ(0, Count(log.Collect(), r, FD_READ));
  EXPECT_EQ(0, winsock::recvfrom_batch(r, slots, 8));
  // ...and the next datagram is reported by its arrival.
  ASSERT_EQ(1, winsock::sendto(s, "x", 1, 0, Addr(to), sizeof to));
  ASSERT_TRUE(log.WaitFor(r, FD_READ));
  ASSERT_EQ(1, winsock::recvfrom_batch(r, slots, 8));
  EXPECT_EQ('x', buffers[0][0]);
  winsock::closesocket(s);
  winsock::closesocket(r);
}

TEST(DatagramSend, BatchSendsInOrderAndARefusedDatagramStopsNoneAfterIt) {
  unsigned short port;
  SOCKET r = BoundDatagram(&port);
  SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  winsock::OutgoingDatagram out[3];
  const char* texts[3] = {"first", "refused", "third"};
  for (int i = 0; i < 3; ++i) {
    out[i].buffer = texts[i];
    out[i].length = static_cast<int>(std::strlen(texts[i]));
    out[i].to = Loopback(port);
  }
  // The broadcast address without SO_BROADCAST: the kernel refuses that one.
  out[1].to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  ASSERT_EQ(2, winsock::sendto_batch(s, out, 3));
  EXPECT_EQ(5, out[0].sent);
  EXPECT_EQ(SOCKET_ERROR, out[1].sent);
  EXPECT_EQ(WSAEACCES, out[1].error);
  EXPECT_EQ(5, out[2].sent);
  char buffers[4][16];
  winsock::DatagramSlot slots[4];
  PointSlotsAt(slots, buffers);
  // Loopback delivers within the send call.
  ASSERT_EQ(2, winsock::recvfrom_batch(r, slots, 4));
  EXPECT_EQ(0, std::memcmp(buffers[0], "first", 5));
  EXPECT_EQ(0, std::memcmp(buffers[1], "third", 5));
  EXPECT_EQ(LocalPort(s), ntohs(slots[1].from.sin_port));
  EXPECT_EQ(0, winsock::sendto_batch(s, out, 0));
  winsock::closesocket(s);
  winsock::closesocket(r);
}

// ---- stale handles ----

TEST(StaleHandle, EventsAndCallsOfAClosedSocketNeverReachItsSuccessor) {
  EventLog log;
  unsigned short port;
  SOCKET l = Listener(&port);
  SOCKET old_client = ConnectTo(port);
  SOCKET old_server = winsock::accept(l, nullptr, nullptr);
  ASSERT_EQ(0, log.Select(old_server, FD_READ | FD_CLOSE));
  ASSERT_EQ(0, winsock::closesocket(old_server));
  // The next socket most likely gets the same descriptor number.
  SOCKET new_client = ConnectTo(port);
  SOCKET new_server = winsock::accept(l, nullptr, nullptr);
  ASSERT_NE(old_server, new_server);
  ASSERT_EQ(0, log.Select(new_server, FD_READ | FD_CLOSE));
  SendText(old_client, "to the old one");
  SendText(new_client, "to the new one");
  winsock::closesocket(old_client);
  ASSERT_TRUE(log.WaitFor(new_server, FD_READ));
  std::vector<Note> notes = log.Collect();
  EXPECT_EQ(0, Count(notes, old_server, FD_READ));
  EXPECT_EQ(0, Count(notes, old_server, FD_CLOSE));
  EXPECT_EQ(0, Count(notes, new_server, FD_CLOSE)) << "the old peer's close is not the new one's";
  // Every call on the stale handle fails and leaves the new socket alone.
  char buf[32];
  ULONG arg = 0;
  EXPECT_EQ(SOCKET_ERROR, winsock::closesocket(old_server));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, winsock::recv(old_server, buf, sizeof buf, 0));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, SendText(old_server, "x"));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, winsock::ioctlsocket(old_server, FIONREAD, &arg));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, log.Select(old_server, FD_READ));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  EXPECT_EQ(14, winsock::recv(new_server, buf, sizeof buf, 0));
  EXPECT_EQ("to the new one", std::string(buf, 14));
  for (SOCKET s : {new_client, new_server, l}) winsock::closesocket(s);
}

// ---- thread delivery ----

constexpr UINT kRead = WM_USER + 3;
constexpr UINT kConnect = WM_USER + 6;
constexpr UINT kClose = WM_USER + 5;

winsock::ThreadDelivery DeliveryTo(DWORD thread) {
  winsock::ThreadDelivery d;
  d.thread_id = thread;
  d.accept_message = WM_USER + 2;
  d.read_message = kRead;
  d.write_message = WM_USER + 4;
  d.close_message = kClose;
  d.connect_message = kConnect;
  d.oob_message = WM_USER + 12;
  d.events_with_error = FD_CONNECT;
  return d;
}

bool WaitThreadMessage(UINT message, MSG* out, DWORD ms = 3000) {
  return trovane::test_support::WaitFor(
      [&] { return PeekMessage(out, HWND_THREAD_ONLY, message, message, PM_REMOVE) != FALSE; },
      std::chrono::milliseconds(ms));
}

TEST(ThreadDelivery, EventsArriveAsTheOwnersThreadMessages) {
  unsigned short port;
  {
    SOCKET probe = BoundDatagram(&port);
    winsock::closesocket(probe);
  }
  EventLog log;
  SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
  winsock::ThreadDelivery d = DeliveryTo(GetCurrentThreadId());
  ASSERT_EQ(0, winsock::SetThreadDelivery(c, &d));
  ASSERT_EQ(0, log.Select(c, FD_CONNECT | FD_READ | FD_CLOSE));
  sockaddr_in a = Loopback(port);
  winsock::connect(c, Addr(a), sizeof a);
  MSG msg;
  ASSERT_TRUE(WaitThreadMessage(kConnect, &msg));
  EXPECT_EQ(c, msg.wParam);
  EXPECT_EQ(WSAECONNREFUSED, msg.lParam) << "the connect's error travels in lParam";
  EXPECT_TRUE(log.Collect(50).empty()) << "nothing went to the window";
  winsock::closesocket(c);
}

TEST(ThreadDelivery, ErrorOfOtherEventsIsDropped) {
  Pair p;
  EventLog log;
  winsock::ThreadDelivery d = DeliveryTo(GetCurrentThreadId());
  ASSERT_EQ(0, winsock::SetThreadDelivery(p.server, &d));
  ASSERT_EQ(0, log.Select(p.server, FD_READ | FD_CLOSE));
  linger abort_close{1, 0};
  winsock::setsockopt(p.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_close),
                      sizeof abort_close);
  winsock::closesocket(p.client);
  p.client = INVALID_SOCKET;
  MSG msg;
  ASSERT_TRUE(WaitThreadMessage(kClose, &msg));
  EXPECT_EQ(p.server, msg.wParam);
  EXPECT_EQ(0, msg.lParam);
}

TEST(ThreadDelivery, EventsOfAnEndedThreadGoToTheWindow) {
  Pair p;
  EventLog log;
  DWORD ended = 0;
  HANDLE t = CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, &ended);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 5000));
  CloseHandle(t);
  winsock::ThreadDelivery d = DeliveryTo(ended);
  ASSERT_EQ(0, winsock::SetThreadDelivery(p.server, &d));
  ASSERT_EQ(0, log.Select(p.server, FD_READ));
  SendText(p.client, "x");
  EXPECT_TRUE(log.WaitFor(p.server, FD_READ));
}

// A thread that receives its sockets' events straight waits on those
// sockets itself while it waits for messages; everything else a message
// wait does must still work.

TEST(ThreadDelivery, OwnerWaitingInGetMessageIsWokenByItsSocket) {
  Pair p;
  EventLog log;
  winsock::ThreadDelivery d = DeliveryTo(GetCurrentThreadId());
  ASSERT_EQ(0, winsock::SetThreadDelivery(p.server, &d));
  ASSERT_EQ(0, log.Select(p.server, FD_READ | FD_CLOSE));
  std::thread peer([&] {
    Sleep(100);
    SendText(p.client, "wake up");
  });
  MSG msg;
  DWORD start = GetTickCount();
  ASSERT_TRUE(GetMessage(&msg, HWND_THREAD_ONLY, 0, 0));
  peer.join();
  EXPECT_EQ(kRead, msg.message);
  EXPECT_EQ(p.server, msg.wParam);
  EXPECT_LT(GetTickCount() - start, 2000u);
}

TEST(ThreadDelivery, SocketHandedToAThreadAlreadyAsleepInGetMessageReachesIt) {
  Pair p;
  EventLog log;
  std::atomic<UINT> got{0};
  DWORD owner = 0;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](void* arg) -> DWORD {
        MSG msg;
        if (GetMessage(&msg, HWND_THREAD_ONLY, 0, 0)) {
          static_cast<std::atomic<UINT>*>(arg)->store(msg.message);
        }
        return 0;
      },
      &got, 0, &owner);
  Sleep(100);  // it sleeps in GetMessage, with no socket of its own yet
  winsock::ThreadDelivery d = DeliveryTo(owner);
  ASSERT_EQ(0, winsock::SetThreadDelivery(p.server, &d));
  ASSERT_EQ(0, log.Select(p.server, FD_READ));
  SendText(p.client, "for the sleeper");
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 3000));
  EXPECT_EQ(kRead, got.load());
  if (got.load() == 0) PostThreadMessage(owner, WM_USER, 0, 0);
  WaitForSingleObject(t, 3000);
  CloseHandle(t);
}

TEST(ThreadDelivery, PostFromAnotherThreadWakesAnOwnerWaitingOnItsSockets) {
  Pair p;
  EventLog log;
  winsock::ThreadDelivery d = DeliveryTo(GetCurrentThreadId());
  ASSERT_EQ(0, winsock::SetThreadDelivery(p.server, &d));
  ASSERT_EQ(0, log.Select(p.server, FD_READ));
  const DWORD me = GetCurrentThreadId();
  std::thread poster([&] {
    Sleep(100);
    PostThreadMessage(me, WM_USER + 50, 7, 0);
  });
  MSG msg;
  DWORD start = GetTickCount();
  ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
  poster.join();
  EXPECT_EQ(WM_USER + 50, msg.message);
  EXPECT_LT(GetTickCount() - start, 2000u);
}

TEST(ThreadDelivery, TimerStillFiresForAThreadWaitingOnItsSockets) {
  Pair p;
  EventLog log;
  winsock::ThreadDelivery d = DeliveryTo(GetCurrentThreadId());
  ASSERT_EQ(0, winsock::SetThreadDelivery(p.server, &d));
  ASSERT_EQ(0, log.Select(p.server, FD_READ));
  UINT_PTR timer = SetTimer(nullptr, 0, 50, nullptr);
  MSG msg;
  DWORD start = GetTickCount();
  ASSERT_TRUE(GetMessage(&msg, HWND_THREAD_ONLY, 0, 0));
  KillTimer(nullptr, timer);
  EXPECT_EQ(WM_TIMER, msg.message);
  EXPECT_LT(GetTickCount() - start, 1000u);
}

TEST(ThreadDelivery, SocketEventsGetThroughAQueueThatNeverRunsDry) {
  Pair p;
  EventLog log;
  winsock::ThreadDelivery d = DeliveryTo(GetCurrentThreadId());
  ASSERT_EQ(0, winsock::SetThreadDelivery(p.server, &d));
  ASSERT_EQ(0, log.Select(p.server, FD_READ));
  const DWORD me = GetCurrentThreadId();
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) PostThreadMessage(me, WM_USER + 51, 0, 0);
  });
  Sleep(20);
  SendText(p.client, "x");
  bool seen = false;
  DWORD start = GetTickCount();
  MSG msg;
  while (!seen && GetTickCount() - start < 3000 && GetMessage(&msg, HWND_THREAD_ONLY, 0, 0)) {
    seen = msg.message == kRead;
  }
  stop = true;
  flood.join();
  while (PeekMessage(&msg, HWND_THREAD_ONLY, 0, 0, PM_REMOVE)) {
  }
  EXPECT_TRUE(seen);
}

// An owner thread of `s`, started: `events` for `hwnd` are selected with
// their delivery to that thread, which then runs `body` and ends. `body`
// must outlive the thread.
HANDLE StartOwnerThread(SOCKET s, HWND hwnd, long events, const std::function<void()>& body) {
  struct Start {
    SOCKET s;
    HWND hwnd;
    long events;
    const std::function<void()>* body;
  };
  auto* start = new Start{s, hwnd, events, &body};
  return CreateThread(
      nullptr, 0,
      [](void* arg) -> DWORD {
        std::unique_ptr<Start> st(static_cast<Start*>(arg));
        winsock::ThreadDelivery d = DeliveryTo(GetCurrentThreadId());
        winsock::SetThreadDelivery(st->s, &d);
        winsock::WSAAsyncSelect(st->s, st->hwnd, kSocketMessage, st->events);
        (*st->body)();
        return 0;
      },
      start, 0, nullptr);
}

TEST(ThreadDelivery, SocketsOfAnOwnerThatEndsGoBackToTheWindow) {
  Pair p;
  EventLog log;
  const std::function<void()> wait_once = [] {
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE);  // waited on its socket once
  };
  HANDLE t = StartOwnerThread(p.server, log.hwnd(), FD_READ | FD_CLOSE, wait_once);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 5000));
  CloseHandle(t);
  SendText(p.client, "after the owner");
  EXPECT_TRUE(log.WaitFor(p.server, FD_READ));
}

int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

TEST(ThreadDelivery, ThreadsThatOwnedSocketsLeaveNoDescriptorsBehind) {
  EventLog log;
  unsigned short port;
  SOCKET l = Listener(&port);
  auto round = [&] {
    SOCKET c = ConnectTo(port);
    SOCKET a = winsock::accept(l, nullptr, nullptr);
    const std::function<void()> wait_and_close = [a] {
      MSG msg;
      PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE);
      winsock::closesocket(a);
    };
    HANDLE t = StartOwnerThread(a, log.hwnd(), FD_READ, wait_and_close);
    WaitForSingleObject(t, 5000);
    CloseHandle(t);
    winsock::closesocket(c);
  };
  round();  // the first makes what lives for the process (the epoll thread)
  Sleep(20);
  int before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) round();
  Sleep(20);
  // A thread waits on its sockets with no descriptor of its own: nothing
  // stays behind it, parked or not.
  EXPECT_LE(OpenDescriptors(), before);
  winsock::closesocket(l);
}

// On an owner thread: takes its messages until its socket's read comes
// (true) or 5 s have passed.
bool TakeReadWithin5s() {
  MSG msg;
  const DWORD began = GetTickCount();
  while (GetTickCount() - began < 5000 && GetMessage(&msg, HWND_THREAD_ONLY, 0, 0)) {
    if (msg.message == kRead) return true;
  }
  return false;
}

TEST(ThreadDelivery, AThreadWaitingOnItsSocketHoldsNoDescriptorBeyondIt) {
  Pair p;
  EventLog log;
  const int before = OpenDescriptors();
  struct {
    std::atomic<bool> selected{false};
    std::atomic<bool> read{false};
  } start;
  const std::function<void()> wait_for_read = [&start] {
    start.selected = true;
    start.read = TakeReadWithin5s();
  };
  HANDLE t = StartOwnerThread(p.server, log.hwnd(), FD_READ | FD_CLOSE, wait_for_read);
  ASSERT_TRUE(WaitFor([&] { return start.selected.load(); }));
  // An idle session's thread: its socket is all it holds.
  EXPECT_EQ(before, OpenDescriptors());
  SendText(p.client, "wake up");
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 6000));
  CloseHandle(t);
  EXPECT_TRUE(start.read.load()) << "the peer's data woke the thread";
}

// A waiting thread looks again for a moment before it sleeps; after that
// it must sleep, not keep looking: an idle session costs no processor time.
TEST(ThreadDelivery, AnOwnerWithNothingToReadSleepsAfterItsWatch) {
  Pair p;
  EventLog log;
  struct {
    std::atomic<bool> waiting{false};
    std::atomic<bool> read{false};
    std::atomic<long> cpu_us{-1};
  } run;
  const std::function<void()> wait_for_read = [&run] {
    timespec before{}, after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    run.waiting = true;
    run.read = TakeReadWithin5s();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    run.cpu_us = (after.tv_sec - before.tv_sec) * 1000000L + (after.tv_nsec - before.tv_nsec) / 1000;
  };
  HANDLE t = StartOwnerThread(p.server, log.hwnd(), FD_READ | FD_CLOSE, wait_for_read);
  ASSERT_TRUE(WaitFor([&] { return run.waiting.load(); }));
  Sleep(300);
  SendText(p.client, "at last");
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 6000));
  CloseHandle(t);
  EXPECT_TRUE(run.read.load()) << "the peer's data woke the thread";
  // A look-again that never ended would take most of the 300 ms.
  EXPECT_LT(run.cpu_us.load(), 30000) << "the thread kept looking instead of sleeping";
}

// ---- closing from another thread ----

struct BlockedCase {
  const char* name;
  enum Op { kRecv, kSend, kAccept } op;
};

class CloseWakesBlockedCallTest : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(CloseWakesBlockedCallTest, CloseFromAnotherThreadWakesTheCall) {
  unsigned short port;
  SOCKET l = Listener(&port);
  SOCKET client = ConnectTo(port);
  SOCKET server = winsock::accept(l, nullptr, nullptr);
  SOCKET target = GetParam().op == BlockedCase::kAccept ? l : server;
  std::atomic<int> result{0};
  std::atomic<int> error{0};
  std::atomic<bool> done{false};
  std::atomic<bool> calling{false};
  // Made before the thread starts: filling 64 MiB on a loaded machine can
  // take longer than the wait below, and the close would then come before
  // the call instead of during it.
  std::string big(GetParam().op == BlockedCase::kSend ? 64 * 1024 * 1024 : 0, 's');
  std::thread blocked([&] {
    int r = 0;
    calling = true;
    if (GetParam().op == BlockedCase::kRecv) {
      char buf[16];
      r = winsock::recv(target, buf, sizeof buf, 0);
    } else if (GetParam().op == BlockedCase::kSend) {
      // far more than the buffers hold
      r = winsock::send(target, big.data(), static_cast<int>(big.size()), 0);
    } else {
      r = winsock::accept(target, nullptr, nullptr) == INVALID_SOCKET ? SOCKET_ERROR : 0;
    }
    result = r;
    error = WSAGetLastError();
    done = true;
  });
  ASSERT_TRUE(trovane::test_support::WaitFor([&] { return calling.load(); }));
  Sleep(200);
  ASSERT_FALSE(done) << "the call did not block";
  ASSERT_EQ(0, winsock::closesocket(target));
  EXPECT_TRUE(trovane::test_support::WaitFor([&] { return done.load(); }, std::chrono::seconds(3)))
      << "the close did not wake the call";
  if (!done) {
    winsock::closesocket(client);  // let it go before joining
  }
  blocked.join();
  EXPECT_EQ(SOCKET_ERROR, result.load());
  EXPECT_EQ(WSAEINTR, error.load());
  winsock::closesocket(client);
  if (target != server) winsock::closesocket(server);
  if (target != l) winsock::closesocket(l);
}

INSTANTIATE_TEST_SUITE_P(Calls, CloseWakesBlockedCallTest,
                         ::testing::Values(BlockedCase{"Recv", BlockedCase::kRecv},
                                           BlockedCase{"Send", BlockedCase::kSend},
                                           BlockedCase{"Accept", BlockedCase::kAccept}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
