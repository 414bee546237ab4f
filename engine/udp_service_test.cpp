// The UDP service and session bases, driven by a two-ended relay of the
// tests: each client (address and port) gets one session, whose server
// socket talks to an echo server on loopback; sessions end by their idle
// time-out on the engine thread, by the engine's machine clean-up, by their
// own protocol code and by the service's end, and are deleted on the
// service thread only. A second, plain service hears broadcasts in a
// network namespace and answers with one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/framework_test_util.h"
#include "engine/two_end_udp_service.h"
#include "engine/two_end_udp_session.h"
#include "engine/udp_service.h"
#include "engine/udp_session.h"
#include "foundation/ipv4_address.h"
#include "foundation/tk_data_object.h"
#include "test_support/netns.h"
#include "test_support/x1_socket_test_key.h"

namespace framework_testing {
namespace {

using trovane::test_support::Addr;
using trovane::test_support::Loopback;
using trovane::test_support::LocalPort;

// What the test sessions tell the tests.
struct SessionCounts {
  std::atomic<int> live{0};
  std::atomic<int> deleted_off_thread{0};  // deleted on a thread other than the service's
  std::atomic<int> deleted_during_call{0};
  std::atomic<DWORD> service_thread{0};
};
SessionCounts g_counts;

// A relay session: every client datagram goes to the echo server at the
// service's target port; "quit" ends the session from inside the call
// (which then goes on using the session), "ignore" is not relayed.
class CTestUDPSession : public CTwoEndUDPSession {
 public:
  CTestUDPSession(CUDPService* service, SOCKET socket, UINT target)
      : CTwoEndUDPSession(service, socket), target_(target) {
    SessionKind = 4;
    ++g_counts.live;
  }
  ~CTestUDPSession() override {
    if (GetCurrentThreadId() != g_counts.service_thread.load()) ++g_counts.deleted_off_thread;
    if (in_call_) ++g_counts.deleted_during_call;
    --g_counts.live;
  }

  BOOL ConnectTarget() override {
    SetServer("127.0.0.1", 0x7F000001, target_);
    return CheckAccess(TRUE);
  }
  void OnClientDatagram(const char* data, int length) override {
    in_call_ = true;
    ResetTimeout();
    ClientBytesReceived += static_cast<DWORD>(length);
    const std::string text(data, static_cast<size_t>(length));
    if (text == "quit") {
      Terminate(exit_code::kNormal);
      // Still inside the call: the session must be whole.
      SetRequest("ended itself");
    } else {
      ServerBytesSent += static_cast<DWORD>(ServerSocket.SendTo(TestKey(), data, length, ServerPort, ServerAddress));
    }
    in_call_ = false;
  }
  void OnServerData() override {
    UINT port = 0;
    std::string from;
    const int n = ServerSocket.ReceiveFrom(Buffer, BufferSize, port, from);
    ServerBytesReceived += static_cast<DWORD>(n);
    X1Socket* answer = GetServiceSocket();
    if (answer == nullptr || from.empty()) return;
    ClientBytesSent += static_cast<DWORD>(answer->SendTo(TestKey(), Buffer, n, ClientPort, ClientAddress));
  }

 private:
  UINT target_;
  bool in_call_ = false;
};

class CTestUDPService : public CTwoEndUDPService {
 public:
  CTestUDPService() {
    Name = "Test UDP Service";
    Description = Name;
  }
  std::unique_ptr<CTwoEndUDPSession> CreateSession(SOCKET socket) override {
    if (plain) return std::make_unique<CTwoEndUDPSession>(this, socket);
    return std::make_unique<CTestUDPSession>(this, socket, target);
  }
  void OnThreadStart() override { g_counts.service_thread = GetCurrentThreadId(); }

  UINT target = 0;
  bool plain = false;  // sessions of the base class, which never relay
};

// A UDP echo server on loopback, answering "echo:<datagram>".
class EchoServer {
 public:
  EchoServer() {
    s_ = trovane::test_support::BoundDatagram(&port_);
    thread_ = std::thread([this] {
      char buffer[9000];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int n = winsock::recvfrom(s_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                  &len);
        if (n < 0) {
          if (WSAGetLastError() == WSAEMSGSIZE) continue;
          return;  // closed
        }
        std::string answer = "echo:" + std::string(buffer, static_cast<size_t>(n));
        winsock::sendto(s_, answer.data(), static_cast<int>(answer.size()), 0, Addr(from),
                        sizeof from);
      }
    });
  }
  ~EchoServer() {
    winsock::closesocket(s_);
    thread_.join();
  }
  UINT port() const { return port_; }

 private:
  SOCKET s_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A client socket on loopback. With a first client it stands for one of
// the gateway's own relays working for that client (a SOCKS association's
// or a mapping's socket toward another service of the gateway).
class UdpClient {
 public:
  explicit UdpClient(DWORD first_client = 0) {
    s_ = trovane::test_support::BoundDatagram(&port_);
    if (first_client != 0) {
      EXPECT_EQ(0, winsock::SetOutgoingFirstClient(s_, first_client));
    }
  }
  ~UdpClient() { winsock::closesocket(s_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void Send(UINT to, const std::string& text) {
    sockaddr_in a = Loopback(static_cast<unsigned short>(to));
    winsock::sendto(s_, text.data(), static_cast<int>(text.size()), 0, Addr(a), sizeof a);
  }
  // One datagram, or "<timeout>".
  std::string Receive(int ms = 3000) {
    WSAPOLLFD entry{s_, POLLIN, 0};
    if (winsock::WSAPoll(&entry, 1, ms) <= 0) return "<timeout>";
    char buffer[9000];
    int n = winsock::recv(s_, buffer, sizeof buffer, 0);
    return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
  }
  unsigned short port() const { return port_; }

 private:
  SOCKET s_;
  unsigned short port_ = 0;
};

class UDPServiceTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    g_counts.live = 0;
    g_counts.deleted_off_thread = 0;
    g_counts.deleted_during_call = 0;
    echo_ = std::make_unique<EchoServer>();
  }
  void TearDown() override {
    if (service_ != nullptr) service_->Shutdown();
    service_ = nullptr;
    echo_.reset();
    FrameworkTest::TearDown();
  }

  // A relay on 127.0.0.1 at a port of the system's choosing, to the echo
  // server, admitting everyone, with a log; its thread started.
  CTestUDPService* Start(const std::function<void(CTestUDPService&)>& configure = {}) {
    auto* s = new CTestUDPService;
    s->BindingOption = binding_option::kSpecificAddress;
    s->SpecificBinding = "127.0.0.1";
    s->LogOptions = 0xFFFF;
    s->target = echo_->port();
    s->AccessRights->AddRecipient(std::make_unique<CRecipient>());
    if (configure) configure(*s);
    s->OpenLogFile();
    s->Startup();
    service_ = s;
    return s;
  }
  UINT Port() const { return static_cast<UINT>(service_->PortNumber); }
  std::string Log() const { return LogPath("Test UDP Service"); }

  std::shared_ptr<CUDPSession> ClientSession(const UdpClient& client) {
    return service_->Table()->FindClient(
        CTwoEndUDPService::ClientKey(0x7F000001, client.port()));
  }

  std::unique_ptr<EchoServer> echo_;
  CTestUDPService* service_ = nullptr;
};

TEST_F(UDPServiceTest, EachClientAddressAndPortGetsOneSessionThatRelaysBothWays) {
  Start();
  ASSERT_NE(0u, Port());
  UdpClient a, b;
  a.Send(Port(), "one");
  EXPECT_EQ("echo:one", a.Receive());
  a.Send(Port(), "two");
  EXPECT_EQ("echo:two", a.Receive()) << "the second datagram goes to the same session";
  b.Send(Port(), "three");
  EXPECT_EQ("echo:three", b.Receive());
  EXPECT_EQ(2u, service_->Table()->SessionCount());
  EXPECT_EQ(2u, service_->Table()->ClientCount());
  EXPECT_EQ(2, g_counts.live.load());

  std::shared_ptr<CUDPSession> session = ClientSession(a);
  ASSERT_TRUE(session);
  EXPECT_EQ(service_->FindSession(session->SessionSocket), session)
      << "found by its server socket too";
  EXPECT_NE(session->ServiceSocket, session->SessionSocket);
  CTKDataObject v;
  session->GetVariable(request_variable::kServerAddress, v);
  EXPECT_EQ("127.0.0.1", v.strData);
  session->GetVariable(request_variable::kServerPort, v);
  EXPECT_EQ(echo_->port(), v.dwData);
  EXPECT_EQ(6u, session->GetClientBytesReceived());
  EXPECT_EQ(16u, session->GetClientBytesSent());
  EXPECT_TRUE(WaitForLine(Log(), "Created"));
}

TEST_F(UDPServiceTest, TheTrafficLineShowsTheCountsOfBothSides) {
  Start();
  UdpClient a;
  a.Send(Port(), "12345");
  ASSERT_EQ("echo:12345", a.Receive());
  a.Send(Port(), "quit");
  // 10 bytes to the client, 9 from it; 5 to the server and 10 from it.
  EXPECT_TRUE(WaitForLine(Log(), "Traffic\t 10\t9\t5\t10\t"));
}

TEST_F(UDPServiceTest, ASessionAnswersWhetherItUsesALocalAddressFromItsFirstDatagramOn) {
  struct Case {
    const char* what;
    int method;
    bool uses_loopback;
  };
  for (const Case& c : {Case{"a fixed outgoing interface", interface_method::kFixed, true},
                        Case{"any address: the way to the server", interface_method::kAnyAddress,
                             true}}) {
    Start([&](CTestUDPService& s) {
      s.InterfaceMethod = c.method;
      s.FixedInterface.CopyFrom(CInterface(CInterface::kLan, "127.0.0.1"));
    });
    UdpClient a;
    a.Send(Port(), "x");
    ASSERT_EQ("echo:x", a.Receive()) << c.what;
    std::shared_ptr<CUDPSession> session = ClientSession(a);
    ASSERT_TRUE(session) << c.what;
    EXPECT_EQ(c.uses_loopback, session->UsesLocalAddress(0x7F000001) != FALSE) << c.what;
    EXPECT_FALSE(session->UsesLocalAddress(0x0A0A0A0A)) << c.what;
    // Without its listening socket the session has nothing to answer from.
    X1Socket* before = nullptr;
    X1Socket* after = reinterpret_cast<X1Socket*>(1);
    service_->RunOnServiceThread([&] { before = session->GetServiceSocket(); });
    service_->Stop();
    service_->RunOnServiceThread([&] { after = session->GetServiceSocket(); });
    EXPECT_NE(nullptr, before) << c.what;
    EXPECT_EQ(nullptr, after) << c.what;
    session.reset();
    service_->Shutdown();
    service_ = nullptr;
  }
}

TEST_F(UDPServiceTest, ASessionThatDoesNotChooseATargetNeverRelays) {
  Start([](CTestUDPService& s) { s.plain = true; });
  UdpClient a;
  a.Send(Port(), "hello");
  EXPECT_TRUE(WaitFor([&] { return service_->Table()->SessionCount() == 1; }));
  EXPECT_EQ("<timeout>", a.Receive(300));
}

TEST_F(UDPServiceTest, AReadEventForASocketTheServiceDoesNotKnowClosesNothing) {
  Start();
  // A live socket that is neither a listener nor a session's: the service
  // must leave it alone (it may be a socket that a session just ended has
  // not yet closed, or one of somebody else's).
  SOCKET probe = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(INVALID_SOCKET, probe);
  const SOCKET handle = probe;
  ASSERT_TRUE(::PostThreadMessage(service_->ServiceThreadId(), WM_X1SOCKET_READ, handle, 0));
  // The service handles its messages in order: a round trip after the post
  // means the read was handled.
  UdpClient a;
  a.Send(Port(), "after");
  EXPECT_EQ("echo:after", a.Receive());
  sockaddr_in any = Loopback(0);
  EXPECT_EQ(0, winsock::bind(probe, Addr(any), sizeof any)) << "the socket is still open";
  EXPECT_EQ(0, winsock::closesocket(probe));
}

TEST_F(UDPServiceTest, AnIdleSessionEndsOnTheEngineThreadAndIsDeletedOnTheServiceThread) {
  ScopedTestClock clock;
  Start([](CTestUDPService& s) { s.SessionTimeout = 30; });
  UdpClient a, b;
  a.Send(Port(), "x");
  ASSERT_EQ("echo:x", a.Receive());
  b.Send(Port(), "y");
  ASSERT_EQ("echo:y", b.Receive());
  std::weak_ptr<CUDPSession> watched = ClientSession(a);
  clock.Advance(20 * 1000);
  b.Send(Port(), "still here");  // b's deadline starts again
  ASSERT_EQ("echo:still here", b.Receive());
  clock.Advance(15 * 1000);
  RunOnWindowThreadAndWait([] { GetEngine().CheckMachineSessions(); });
  // Out of both maps at once, so no datagram of a's reaches it any more.
  EXPECT_EQ(1u, service_->Table()->SessionCount());
  EXPECT_EQ(1u, service_->Table()->ClientCount());
  EXPECT_FALSE(ClientSession(a));
  EXPECT_TRUE(ClientSession(b));
  EXPECT_TRUE(WaitFor([&] { return watched.expired(); }));
  EXPECT_TRUE(WaitFor([] { return g_counts.live.load() == 1; }));
  EXPECT_EQ(0, g_counts.deleted_off_thread.load()) << "deleted on the service thread only";
  EXPECT_TRUE(WaitForLine(Log(), "Terminated exit code 2"));

  // The client's next datagram starts a new session.
  a.Send(Port(), "again");
  EXPECT_EQ("echo:again", a.Receive());
  EXPECT_EQ(2u, service_->Table()->SessionCount());
}

TEST_F(UDPServiceTest, ASessionThatEndsItselfInsideACallIsDeletedOnlyAfterTheCall) {
  Start();
  UdpClient a;
  a.Send(Port(), "hi");
  ASSERT_EQ("echo:hi", a.Receive());
  a.Send(Port(), "quit");
  EXPECT_TRUE(WaitFor([] { return g_counts.live.load() == 0; }));
  EXPECT_EQ(0, g_counts.deleted_during_call.load());
  EXPECT_EQ(0, g_counts.deleted_off_thread.load());
  EXPECT_EQ(0u, service_->Table()->SessionCount());
  EXPECT_TRUE(WaitForLine(Log(), "Terminated exit code 0"));
}

TEST_F(UDPServiceTest, TenThousandDatagramsFromFiveHundredPortsLeaveNothingBehind) {
  Start();
  constexpr int kClients = 500;
  constexpr int kRounds = 20;
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<UdpClient>());
  int answered = 0;
  // Fifty clients at a time, each waiting for its answer, so that no
  // socket buffer on the way overflows (a datagram lost there would be
  // nobody's fault).
  constexpr int kBatch = 50;
  for (int round = 0; round < kRounds; ++round) {
    const std::string text = "r" + std::to_string(round);
    for (int first = 0; first < kClients; first += kBatch) {
      for (int i = first; i < first + kBatch; ++i) clients[i]->Send(Port(), text);
      for (int i = first; i < first + kBatch; ++i) {
        answered += clients[i]->Receive() == "echo:" + text ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(kClients * kRounds, answered);
  EXPECT_EQ(static_cast<size_t>(kClients), service_->Table()->SessionCount());
  EXPECT_EQ(kClients, g_counts.live.load());

  // The engine ends every session (its machine table cleared); each is
  // deleted on the service thread.
  RunOnWindowThreadAndWait([] { GetEngine().DeleteAllMachines(); });
  EXPECT_EQ(0u, service_->Table()->SessionCount());
  EXPECT_EQ(0u, service_->Table()->ClientCount());
  EXPECT_TRUE(WaitFor([] { return g_counts.live.load() == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(0, g_counts.deleted_off_thread.load());
  EXPECT_EQ(static_cast<size_t>(kClients), service_->Table()->DeletedCount());
}

// Every conversation through the gateway's own relays comes from the
// gateway's address: each takes its first client's room, so one LAN
// client's flood ends its own oldest unanswered conversations, never
// another client's.
TEST_F(UDPServiceTest, AConversationThroughTheGatewaysRelaysTakesRoomOnlyFromItsFirstClient) {
  ScopedTestClock clock;
  Start([](CTestUDPService& s) { s.SessionTimeout = 600; });
  constexpr DWORD kAlice = 0xC0A85002, kBob = 0xC0A85003;
  constexpr std::size_t kBound = CTwoEndUDPService::kMaxSessionsPerClientAddress;
  // Bob's one conversation, unanswered and the longest idle of all.
  UdpClient bob(kBob);
  bob.Send(Port(), "bob");
  ASSERT_EQ("echo:bob", bob.Receive());
  const std::shared_ptr<CUDPSession> bobs = ClientSession(bob);
  ASSERT_TRUE(bobs);
  // Alice's first conversation is her longest idle one; then as many more
  // as her room holds, and one past it. Each batch is answered before the
  // clock moves on: the service thread has stamped its deadlines by then.
  std::vector<std::unique_ptr<UdpClient>> alice;
  for (std::size_t first = 0, batch = 1; first <= kBound; first += batch, batch = 50) {
    clock.Advance(1000);
    const std::size_t end = std::min(first + batch, kBound + 1);
    for (std::size_t i = first; i < end; ++i) {
      alice.push_back(std::make_unique<UdpClient>(kAlice));
      alice.back()->Send(Port(), "alice");
    }
    for (std::size_t i = first; i < end; ++i) ASSERT_EQ("echo:alice", alice[i]->Receive()) << i;
  }
  EXPECT_TRUE(WaitForLine(Log(), "Too many sessions from this client - the oldest unanswered one "
                                 "ends"));
  EXPECT_FALSE(ClientSession(*alice.front())) << "her own oldest made the room";
  EXPECT_FALSE(bobs->IsTerminated());
  bob.Send(Port(), "still here");
  EXPECT_EQ("echo:still here", bob.Receive());
  EXPECT_EQ(bobs.get(), ClientSession(bob).get());
  EXPECT_EQ(kBound + 1, service_->Table()->SessionCount());
}

TEST_F(UDPServiceTest, ShutdownEndsAndDeletesTheSessionsLeft) {
  Start();
  UdpClient a, b;
  a.Send(Port(), "1");
  b.Send(Port(), "2");
  ASSERT_EQ("echo:1", a.Receive());
  ASSERT_EQ("echo:2", b.Receive());
  std::shared_ptr<CUDPSessionTable> table = service_->Table();
  service_->Shutdown();
  service_ = nullptr;
  EXPECT_EQ(0, g_counts.live.load()) << "Shutdown waits for the thread's end";
  EXPECT_EQ(0u, table->SessionCount());
  EXPECT_EQ(0, g_counts.deleted_off_thread.load());
  EXPECT_TRUE(WaitForLine(Log(), "Terminated exit code 0"));
  EXPECT_TRUE(WaitForLine(Log(), "Service stopped"));
}

TEST_F(UDPServiceTest, ADisabledServiceRunsItsThreadButDoesNotListen) {
  CTestUDPService* s = Start([](CTestUDPService& service) { service.Enabled = FALSE; });
  EXPECT_NE(0u, s->ServiceThreadId());
  EXPECT_EQ(INVALID_SOCKET, s->ListenSocket->Socket);
  EXPECT_EQ(CService::kStopped, s->Status);
}

// A service thread that is slow to start holds Startup up for two seconds
// at most; the service then counts as started and listens once its thread
// gets there.
class CSlowStartService : public CTestUDPService {
 public:
  void OnThreadStart() override {
    CTestUDPService::OnThreadStart();
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return go; });
  }
  void Go() {
    {
      std::lock_guard<std::mutex> lock(mu);
      go = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
};

TEST_F(UDPServiceTest, AThreadSlowToStartDelaysStartupByTwoSecondsAtMost) {
  auto* s = new CSlowStartService;
  s->BindingOption = binding_option::kSpecificAddress;
  s->SpecificBinding = "127.0.0.1";
  s->target = echo_->port();
  s->AccessRights->AddRecipient(std::make_unique<CRecipient>());
  service_ = s;
  const auto began = Clock::now();
  s->Startup();
  const auto waited = Clock::now() - began;
  EXPECT_GE(waited, std::chrono::milliseconds(CUDPService::kStartWaitMs - 50));
  EXPECT_LT(waited, std::chrono::milliseconds(CUDPService::kStartWaitMs + 1000));
  s->Go();
  s->RunOnServiceThread([] {});  // after the thread's start
  EXPECT_EQ(CService::kRunning, s->Status);
  UdpClient a;
  a.Send(Port(), "late");
  EXPECT_EQ("echo:late", a.Receive());
}

TEST_F(UDPServiceTest, StopAndStartFromAnotherThreadAreCarriedOutOnTheServiceThread) {
  Start();
  UdpClient a;
  a.Send(Port(), "before");
  ASSERT_EQ("echo:before", a.Receive());
  const UINT port = Port();
  service_->Stop();
  EXPECT_EQ(INVALID_SOCKET, service_->ListenSocket->Socket);
  EXPECT_EQ(CService::kStopped, service_->Status);
  service_->Start();
  EXPECT_EQ(CService::kRunning, service_->Status);
  EXPECT_EQ(port, Port()) << "the port it took is kept";
  UdpClient b;
  b.Send(Port(), "after");
  EXPECT_EQ("echo:after", b.Receive()) << "the new socket reports to the service thread";
}

TEST_F(UDPServiceTest, OnlySessionsMadeByTheServiceWithAFreeKeyJoinItsTable) {
  auto* s = new CTestUDPService;  // never started: sessions are deleted at once
  std::shared_ptr<CUDPSession> first =
      s->AdoptSession(std::make_unique<CTestUDPSession>(s, INVALID_SOCKET, 0));
  std::shared_ptr<CUDPSession> second =
      s->AdoptSession(std::make_unique<CTestUDPSession>(s, INVALID_SOCKET, 0));
  first->SessionSocket = second->SessionSocket = 5;
  EXPECT_TRUE(s->AddSession(first));
  EXPECT_FALSE(s->AddSession(second)) << "the key is taken";
  EXPECT_EQ(first, s->FindSession(5));
  EXPECT_EQ(first, s->Table()->FindClient(CTwoEndUDPService::ClientKey(0, 0)))
      << "and the client's entry is still the first session's";
  second->ClientPort = 7;  // a client key of its own, but still the taken socket key
  EXPECT_FALSE(s->AddSession(second));
  EXPECT_FALSE(s->Table()->FindClient(CTwoEndUDPService::ClientKey(0, 7)))
      << "a refused session leaves no client entry behind";
  auto stray = std::make_shared<CTestUDPSession>(s, INVALID_SOCKET, 0);
  stray->SessionSocket = 6;
  EXPECT_FALSE(s->AddSession(stray)) << "not made by the service: its deletion would not wait";
  s->RemoveSession(*first);
  EXPECT_FALSE(s->FindSession(5));
  first.reset();
  second.reset();
  stray.reset();
  EXPECT_EQ(0, g_counts.live.load());
  s->Shutdown();
}

// ---- broadcasts ----

// A plain datagram service that hears broadcasts: it answers each datagram
// "<what>/<to>" sent to 0.0.0.0 (a broadcast out of the interface it came
// in on), where <to> is "broadcast" or the dotted destination.
//
// The service thread may be a parked thread of an earlier test, outside the
// test's namespace: it moves into it for its run, and back at its end, so
// it is parked where it came from.
class CBroadcastEchoService : public CUDPService {
 public:
  explicit CBroadcastEchoService(int netns) : netns_(netns) {
    Name = "Broadcast Echo";
    HearBroadcasts = TRUE;
  }
  void OnThreadStart() override {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(0, ::setns(netns_, CLONE_NEWNET));
  }
  void OnThreadExit() override {
    CService::Stop();  // the sockets go while the thread is still in the namespace
    EXPECT_EQ(0, ::setns(home_, CLONE_NEWNET));
    ::close(home_);
  }
  void OnRead(SOCKET socket, int) override {
    X1Socket* listener = FindBindingBySocket(socket);
    if (listener == nullptr) return;
    char buffer[2048];
    UINT port = 0;
    std::string from;
    DWORD to = 0;
    UINT index = 0;
    int n = listener->ReceiveFromWithDestination(buffer, sizeof buffer, port, from, to, index);
    if (from.empty()) return;
    std::string answer = std::string(buffer, static_cast<size_t>(n)) + "/" +
                         (to == 0xFFFFFFFF ? std::string("broadcast") : FormatDottedQuad(to));
    listener->SendToHost(TestKey(), answer.data(), static_cast<int>(answer.size()), port, "0.0.0.0");
  }

 private:
  int netns_;
  int home_ = -1;
};

TEST_F(UDPServiceTest, ABroadcastReachesTheServiceBoundToItsInterfaceAndTheAnswerIsOne) {
  std::string why;
  bool ran = trovane::test_support::NetnsThread::Run(
      [&] {
        using trovane::test_support::NetnsThread;
        ASSERT_EQ(0, NetnsThread::Shell("ip link add tvb0 type veth peer name tvb1"));
        ASSERT_EQ(0, NetnsThread::Shell("ip addr add 10.77.0.1/24 dev tvb0"));
        ASSERT_EQ(0, NetnsThread::Shell("ip addr add 10.77.0.2/24 dev tvb1"));
        ASSERT_EQ(0, NetnsThread::Shell("ip link set tvb0 up"));
        ASSERT_EQ(0, NetnsThread::Shell("ip link set tvb1 up"));
        // Both ends live in this one namespace: each must take datagrams
        // whose source is an address of its own.
        for (const char* setting : {"tvb0/accept_local", "tvb1/accept_local", "tvb0/rp_filter",
                                    "tvb1/rp_filter", "all/rp_filter"}) {
          const bool on = std::string(setting).find("accept_local") != std::string::npos;
          ASSERT_EQ(0, NetnsThread::Shell(std::string("sh -c 'echo ") + (on ? "1" : "0") +
                                          " > /proc/sys/net/ipv4/conf/" + setting + "'"));
        }
        // The service listens on tvb0 only, through a binding of its address.
        const int netns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(netns, 0);
        auto* s = new CBroadcastEchoService(netns);
        s->BindingOption = binding_option::kEachBinding;
        s->AddBinding(std::make_unique<CBinding>(CInterface::kLan, "10.77.0.1"));
        s->LogOptions = 0xFFFF;
        s->OpenLogFile();
        s->Startup();  // its thread starts in this namespace
        struct Ender {
          CBroadcastEchoService* s;
          int netns;
          ~Ender() {
            s->Shutdown();
            ::close(netns);
          }
        } ender{s, netns};
        ASSERT_EQ(CService::kRunning, s->Status)
            << ::testing::PrintToString(FileLines(LogPath("Broadcast Echo")));
        const UINT port = static_cast<UINT>(s->PortNumber);

        // The client sits on the other end of the pair and hears broadcasts
        // there.
        X1Socket client;
        client.Create(SOCK_DGRAM);
        client.BindToInterface("tvb1");
        client.SetReceiveDestination(TRUE);
        client.Bind(TestKey(), 0);
        client.SendToHost(TestKey(), "hello", 5, port, "255.255.255.255");
        ASSERT_TRUE(WaitFor([&] { return client.BytesAvailable() > 0; }, std::chrono::seconds(5)));
        char buffer[256];
        UINT from_port = 0;
        std::string from;
        DWORD to = 0;
        UINT index = 0;
        int n = client.ReceiveFromWithDestination(buffer, sizeof buffer, from_port, from, to, index);
        EXPECT_EQ("hello/broadcast", std::string(buffer, static_cast<size_t>(n)))
            << "the service heard the datagram as a broadcast";
        EXPECT_EQ(0xFFFFFFFFu, to) << "and its answer to 0.0.0.0 came as a broadcast";
        EXPECT_EQ("10.77.0.1", from) << "out of the binding's interface";
        EXPECT_EQ(port, from_port);
        EXPECT_EQ(winsock::if_index_of_name("tvb1"), index);

        // A unicast to the service's address is heard too, as such.
        client.SendToHost(TestKey(), "direct", 6, port, "10.77.0.1");
        ASSERT_TRUE(WaitFor([&] { return client.BytesAvailable() > 0; }, std::chrono::seconds(5)));
        n = client.ReceiveFromWithDestination(buffer, sizeof buffer, from_port, from, to, index);
        EXPECT_EQ("direct/10.77.0.1", std::string(buffer, static_cast<size_t>(n)));
      },
      &why);
  if (!ran) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace framework_testing
