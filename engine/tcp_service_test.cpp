// The accept path and the life of a TCP session: one thread per session,
// the settings each session is given, its log and audit lines, its
// history record, time-outs, refused access, and what administrators are
// told along the way.
#include "engine/tcp_service.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/framework_test_util.h"
#include "foundation/dns_cache.h"
#include "foundation/ipv4_address.h"
#include "platform/classlib/text.h"
#include "platform/os/descriptor_budget.h"
#include "platform/os/threads.h"
#include "test_support/fake_host_resolver.h"

namespace {

using namespace framework_testing;

class TCPSessionTest : public FrameworkTest {};

// The fixed local time of the fixture, as every line starts.
const char kTime[] = "12/17/26 14:05:09";

TEST_F(TCPSessionTest, EachConnectionGetsASessionOnAThreadOfItsOwn) {
  CTestTCPService* service = StartService();
  ASSERT_EQ(CService::kRunning, service->Status);
  Client a(service->PortNumber);
  Client b(service->PortNumber);
  EXPECT_EQ("ready", a.ReadLine());
  EXPECT_EQ("ready", b.ReadLine());
  auto sessions = service->Sessions();
  ASSERT_EQ(2u, sessions.size());
  std::set<DWORD> threads;
  for (auto& s : sessions) {
    ASSERT_TRUE(WaitFor([&] { return s->thread_id != 0; }));
    threads.insert(s->thread_id);
    EXPECT_EQ(s->m_nThreadID, s->thread_id.load());
  }
  EXPECT_EQ(2u, threads.size());
  EXPECT_EQ(0u, threads.count(GetCurrentThreadId()));
  EXPECT_EQ(0u, threads.count(WindowThreadId()))
      << "the window's thread only accepts";
  EXPECT_EQ(2, CTCPSession::LiveThreadCount());
  EXPECT_EQ("echo me", (a.Send("echo me\r\n"), a.ReadLine()));
}

TEST_F(TCPSessionTest, SessionIsGivenTheServicesSettingsWhenItIsAccepted) {
  CTestTCPService* service = StartService("Test Service", [](CTestTCPService& s) {
    s.NonProxyRequestAction = 1;
    s.NonProxyRequestHost = "inside";
    s.NonProxyRequestPort = 8080;
    s.LogOptions = 4 | 32;
    s.TimeOutSessions = FALSE;
    s.SessionTimeout = 77;
    s.InterfaceMethod = 2;
    s.AddInterface(std::make_unique<CInterface>(CInterface::kLan, "127.0.0.2"));
    s.AddInterface(std::make_unique<CInterface>(CInterface::kLoopback, "127.0.0.1"));
    s.ConnectMethod = connect_method::kSocks4;
    s.ProxyServer = "127.0.0.9";
    s.ProxyPort = 1081;
    s.SOCKS4Password = "ident";
    s.BypassProxyOnLocal = TRUE;
  });
  Client a(service->PortNumber);
  ASSERT_EQ("ready", a.ReadLine());
  Client b(service->PortNumber);
  ASSERT_EQ("ready", b.ReadLine());
  auto sessions = service->Sessions();
  ASSERT_EQ(2u, sessions.size());
  CTestSession& s = *sessions[0];
  EXPECT_EQ(1, s.NonProxyRequestAction);
  EXPECT_EQ("inside", s.NonProxyRequestHost);
  EXPECT_EQ(8080, s.NonProxyRequestPort);
  EXPECT_EQ(service->AccessRights, s.Rights);
  EXPECT_EQ(4 | 32, s.LogOptions);
  EXPECT_EQ(service->GetLogFile(), s.LogFile);
  EXPECT_FALSE(s.TimeOutSessions);
  EXPECT_EQ(77, s.TimeoutSeconds);
  EXPECT_EQ(2, s.InterfaceMethod);
  EXPECT_EQ(connect_method::kSocks4, s.ConnectMethod);
  EXPECT_EQ("127.0.0.9", s.ProxyServer);
  EXPECT_EQ(1081, s.ProxyPort);
  EXPECT_EQ("ident", s.SOCKS4Password);
  EXPECT_TRUE(s.BypassProxyOnLocal);
  // The round robin: each new session takes the next interface.
  EXPECT_EQ("127.0.0.2", sessions[0]->OutgoingInterface.InterfaceName);
  EXPECT_EQ("127.0.0.1", sessions[1]->OutgoingInterface.InterfaceName);
  EXPECT_EQ(0u, sessions[1]->OutgoingInterface.Address) << "looked up afresh when used";
}

TEST_F(TCPSessionTest, ServiceWithoutSessionsClosesTheConnectionAndKeepsListening) {
  CTestTCPService* service = StartService();
  service->refuse = true;
  Client refused(service->PortNumber);
  EXPECT_TRUE(refused.WaitClosed());
  service->refuse = false;
  Client served(service->PortNumber);
  EXPECT_EQ("ready", served.ReadLine());
  EXPECT_EQ(1u, service->Created());
}

TEST_F(TCPSessionTest, StopLeavesTheListenerAnAcceptIsUsingAsItWas) {
  CTestTCPService* service = StartService();
  const UINT port = static_cast<UINT>(service->PortNumber);
  X1Socket* listener = service->ListenSocket.get();
  const SOCKET handle = listener->Socket;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<SOCKET> seen{INVALID_SOCKET};
  std::atomic<int> calls{0};
  service->on_create = [&] {
    if (calls++ > 0) return;
    entered = true;
    while (!release) Sleep(1);
    seen = listener->Socket;  // the socket this callback was called for
  };
  Client first(port);
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  // On this thread, while the accept callback is under way on the window's.
  service->Restart();
  release = true;
  EXPECT_EQ("ready", first.ReadLine()) << "the connection accepted before the stop is served";
  EXPECT_EQ(handle, seen.load()) << "the stop and the new listen left the callback's socket alone";
  Client second(port);
  EXPECT_EQ("ready", second.ReadLine()) << "the new listener serves";
}

TEST_F(TCPSessionTest, ConnectionWhoseSessionCannotBeMadeIsClosedAndTheServiceGoesOn) {
  CTestTCPService* service = StartService();
  const UINT port = static_cast<UINT>(service->PortNumber);
  const struct {
    std::function<void()> fail;
    const char* line;
  } cases[] = {
      {[] { throw X1SocketException(WSAENOBUFS); },
       "Error:\tCaught X1SocketException in CTCPServiceSocketCallback()"},
      {[] { throw CException("no session"); },
       "Error:\tCaught CException in CTCPServiceSocketCallback()"},
      {[] { throw std::bad_alloc(); },
       "Error:\tCaught unknown exception in CTCPServiceSocketCallback()"},
  };
  for (const auto& c : cases) {
    service->on_create = c.fail;
    Client refused(port);
    EXPECT_TRUE(refused.WaitClosed()) << c.line << ": the accepted connection is closed";
    EXPECT_TRUE(WaitForLine(LogPath(), c.line));
  }
  service->on_create = nullptr;
  Client served(port);
  EXPECT_EQ("ready", served.ReadLine());
}

TEST_F(TCPSessionTest, SessionWritesItsLinesAndHistoryRecordExactly) {
  AddAuditedUser("alice");
  AssumeLoopbackUser("alice");
  CTestTCPService* service = StartService();
  Client c(service->PortNumber);
  ASSERT_EQ("ready", c.ReadLine());
  c.Send("request GET /index.html\r\n");
  ASSERT_EQ("ok", c.ReadLine());
  c.Send("hello\r\n");
  ASSERT_EQ("hello", c.ReadLine());
  auto session = service->Sessions().at(0);
  const DWORD id = session->SessionId;
  // The machine's name: its address, or what a reverse look-up of
  // 127.0.0.1 has put into the name cache meanwhile.
  const std::string computer = session->GetMachine()->DisplayName();
  c.Send("quit\r\n");
  ASSERT_TRUE(c.WaitClosed());
  ASSERT_TRUE(WaitFor([&] { return session->exited.load(); }));
  ASSERT_TRUE(WaitForLine(LogPath(), "Terminated"));
  ASSERT_TRUE(WaitForLine(AuditPath("alice"), "Terminated"));

  const std::string who = std::string(kTime) + "\t127.0.0.1\t";
  const std::string sid = cstr::Format("%010u", id);
  // ready (7) + ok (4) + hello (7) sent; 25 + 7 + 6 received.
  const std::vector<std::string> session_lines = {
      who + "alice\t" + sid + "\tCreated:\t",
      who + "alice\t" + sid + "\tRequested:\tGET /index.html",
      who + "alice\t" + sid + "\tTraffic\t 18\t38\t0\t0\t0s",
      who + "alice\t" + sid + "\tTerminated exit code 0",
  };
  std::vector<std::string> lines = FileLines(LogPath());
  std::vector<std::string> session_part;
  for (const std::string& l : lines)
    if (l.find(sid) != std::string::npos) session_part.push_back(l);
  EXPECT_EQ(session_lines, session_part);
  const std::vector<std::string> user_lines = {
      who + sid + "\tCreated\t",
      who + sid + "\tRequested\tGET /index.html",
      who + sid + "\tTraffic\t 18\t38\t0\t0\t0s",
      who + sid + "\tTerminated exit code 0",
  };
  EXPECT_EQ(user_lines, FileLines(AuditPath("alice")));

  ASSERT_TRUE(WaitFor([] { return Threads().History.Count() == 1; }));
  auto history = Threads().History.Take();
  EXPECT_EQ(computer, history[0].ComputerName);
  EXPECT_EQ("N/A", history[0].UserName) << "the machine's operating-system user, not known";
  EXPECT_EQ("alice", history[0].AccountName) << "the gateway account goes to TKUSERNAME";
  EXPECT_EQ("127.0.0.1", history[0].ClientAddress);
  EXPECT_EQ(4, history[0].SessionKind);
  EXPECT_EQ("GET /index.html", history[0].Description);
  EXPECT_EQ(18u, history[0].BytesIn);
  EXPECT_EQ(38u, history[0].BytesOut);
}

TEST_F(TCPSessionTest, ServiceLinesOfEveryLevelHaveTheirForms) {
  CTestTCPService* service = StartService();
  const UINT port = static_cast<UINT>(service->PortNumber);
  service->Log(log_level::kConfigurationChanged, "Binding added - %s", "127.0.0.1");
  service->Log(log_level::kError, "broken %d", 7);
  service->Log(log_level::kDebug, "%s", "detail");
  // Session levels are not service lines.
  for (int level : {2, 4, 8, 16, 32}) service->Log(level, "never %d", level);
  service->Stop();
  ASSERT_TRUE(WaitForLine(LogPath(), "Service stopped"));
  const std::string t = kTime;
  const std::vector<std::string> expected = {
      t + "\tService started on interface 127.0.0.1:" + std::to_string(port),
      t + "\tService started successfully",
      t + "\tConfiguration changed\tBinding added - 127.0.0.1",
      t + "\tError:\tbroken 7",
      t + "\tDebug:\tdetail",
      t + "\tService stopped",
  };
  EXPECT_EQ(expected, FileLines(LogPath()));
}

TEST_F(TCPSessionTest, MaskedLevelsAndAClosedFileWriteNothing) {
  CTestTCPService* service = StartService("Test Service", [](CTestTCPService& s) {
    s.LogOptions = 32;  // only "Terminated"
  });
  Client c(service->PortNumber);
  ASSERT_EQ("ready", c.ReadLine());
  c.Send("quit\r\n");
  ASSERT_TRUE(c.WaitClosed());
  ASSERT_TRUE(WaitForLine(LogPath(), "Terminated exit code 0"));
  EXPECT_EQ(1u, FileLines(LogPath()).size());

  auto session = std::make_shared<CTestSession>(INVALID_SOCKET);
  session->SetLogging(0xFFFF, nullptr);
  session->WriteSessionLog(log_level::kError, "%s", "nowhere");  // no file: dropped
}

TEST_F(TCPSessionTest, IdleSessionEndsWithCode2OnTheEngineCheck) {
  CTestTCPService* service = StartService("Test Service", [](CTestTCPService& s) {
    s.SessionTimeout = 30;
  });
  auto clock = std::make_unique<ScopedTestClock>();
  Client c(service->PortNumber);
  ASSERT_EQ("ready", c.ReadLine());
  auto session = service->Sessions().at(0);

  clock->Advance(29000);
  GetEngine().CheckMachineSessions();
  EXPECT_FALSE(session->IsTerminated());
  c.Send("ping\r\n");  // client data restarts the idle time
  ASSERT_EQ("ping", c.ReadLine());
  clock->Advance(29000);
  GetEngine().CheckMachineSessions();
  EXPECT_FALSE(session->IsTerminated());
  clock->Advance(1001);
  GetEngine().CheckMachineSessions();
  EXPECT_TRUE(session->IsTerminated());
  EXPECT_EQ(2, session->exit_code.load());
  EXPECT_EQ(GetCurrentThreadId(), session->terminated_on.load())
      << "ended by the checking thread";
  // The close through the socket layer reaches the client and ends the
  // session's thread.
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return session->exited.load(); }));
  clock.reset();
  EXPECT_TRUE(WaitForLine(LogPath(), "Terminated exit code 2"));
  EXPECT_EQ(0, GetEngine().Machines().GetCount());
}

TEST_F(TCPSessionTest, SessionPastItsAdmittedTimeEndsWithCode5) {
  CTestTCPService* service = StartService();
  Client c(service->PortNumber);
  ASSERT_EQ("ready", c.ReadLine());
  auto session = service->Sessions().at(0);
  COleDateTime end = now_ + COleDateTimeSpan(0, 0, 10, 0);
  session->SetEndTime(TRUE, end);
  GetEngine().CheckMachineSessions();
  EXPECT_FALSE(session->IsTerminated());
  now_ = end + COleDateTimeSpan(0, 0, 0, 1);
  GetEngine().CheckMachineSessions();
  EXPECT_EQ(5, session->exit_code.load());
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitForLine(LogPath(), "Terminated exit code 5"));
}

TEST_F(TCPSessionTest, RefusedSessionIsToldPostsEvent0x301AndEndsWithCode1) {
  AddAuditedUser("bob");
  AssumeLoopbackUser("bob");
  CTestTCPService* service = StartService("Test Service", [](CTestTCPService& s) {
    RequireProvenLogin(*s.AccessRights);
  });
  Client c(service->PortNumber);
  EXPECT_EQ("denied", c.ReadLine());
  EXPECT_TRUE(c.WaitClosed());
  auto session = service->Sessions().at(0);
  ASSERT_TRUE(WaitFor([&] { return session->exited.load(); }));
  EXPECT_TRUE(session->denied);
  EXPECT_FALSE(session->initialized) << "the protocol never starts";
  EXPECT_EQ(1, session->exit_code.load());
  EXPECT_EQ(2, session->RequiredLevel);

  Event event;
  ASSERT_TRUE(WaitForEvent(0x301, &event));
  EXPECT_EQ(3, event.category);
  EXPECT_EQ("Authentication", event.source);
  EXPECT_EQ("Authentication failed - user bob on 127.0.0.1 requested ", event.text);
  EXPECT_EQ("bob", event.user);
  const std::string sid = cstr::Format("%010u", session->SessionId);
  ASSERT_TRUE(WaitForLine(LogPath(), "Terminated"));
  EXPECT_TRUE(WaitForLine(LogPath(), std::string(kTime) + "\t127.0.0.1\tbob\t" + sid +
                                         "\tFailed authorisation:\t"));
  EXPECT_TRUE(WaitForLine(AuditPath("bob"),
                          std::string(kTime) + "\t127.0.0.1\t" + sid + "\tFailed authorisation:\t"));
  EXPECT_TRUE(WaitForLine(LogPath(), "Terminated exit code 1"));
}

TEST_F(TCPSessionTest, SessionThatCanStillLogInFarEnoughIsAdmitted) {
  CTestTCPService* service = StartService("Test Service", [](CTestTCPService& s) {
    RequireProvenLogin(*s.AccessRights);
    s.login_level = 2;
  });
  Client c(service->PortNumber);
  EXPECT_EQ("ready", c.ReadLine());
  auto session = service->Sessions().at(0);
  EXPECT_FALSE(session->denied);
  EXPECT_FALSE(session->IsTerminated());
}

// A protocol that opens with its own login is checked as the user who
// logged in; one whose login failed is never checked nor started.
TEST_F(TCPSessionTest, TheAccessCheckSeesTheLoginThatComesBeforeIt) {
  CTestTCPService* proven = StartService("Test Service", [](CTestTCPService& s) {
    RequireProvenLogin(*s.AccessRights);
    s.log_in_first = [](CTestSession& logging_in) {
      logging_in.AuthLevel = 2;
      return TRUE;
    };
  });
  Client c(proven->PortNumber);
  EXPECT_EQ("ready", c.ReadLine());
  auto session = proven->Sessions().at(0);
  EXPECT_FALSE(session->denied);
  EXPECT_EQ(2, session->RequiredLevel);

  CTestTCPService* failed = StartService("Failing Service", [](CTestTCPService& s) {
    s.log_in_first = [](CTestSession& logging_in) {
      logging_in.Terminate(1);
      return FALSE;
    };
  });
  Client refused(failed->PortNumber);
  EXPECT_TRUE(refused.WaitClosed());
  auto ended = failed->Sessions().at(0);
  ASSERT_TRUE(WaitFor([&] { return ended->exited.load(); }));
  EXPECT_FALSE(ended->denied) << "no access check after a failed login";
  EXPECT_FALSE(ended->initialized);
  EXPECT_EQ(1, ended->exit_code.load());
}

TEST_F(TCPSessionTest, AdministratorsAreToldOfMachinesAndSessionsInOrder) {
  auto monitor = AddMonitor();
  CTestTCPService* service = StartService();
  Client c(service->PortNumber);
  ASSERT_EQ("ready", c.ReadLine());
  c.Send("request first\r\n");
  ASSERT_EQ("ok", c.ReadLine());
  c.Send("some data\r\n");
  ASSERT_EQ("some data", c.ReadLine());
  auto session = service->Sessions().at(0);
  c.Send("quit\r\n");
  ASSERT_TRUE(c.WaitClosed());
  // System events (92) that the log writer relays, from this test or a
  // late one of an earlier test, may come between these; the order guarded
  // here is that of the machine and session notifications.
  auto of_machines_and_sessions = [&] {
    std::vector<int> types;
    for (int type : monitor->Types())
      if (type != 92) types.push_back(type);
    return types;
  };
  ASSERT_TRUE(WaitFor([&] { return of_machines_and_sessions().size() >= 5; }));
  EXPECT_EQ((std::vector<int>{71, 74, 75, 76, 73}), of_machines_and_sessions());
  std::vector<Notification> notes;
  for (Notification& n : monitor->Take())
    if (n.type != 92) notes.push_back(std::move(n));
  ASSERT_EQ(5u, notes.size());
  for (const Notification& n : notes) EXPECT_EQ(0, n.flags) << n.type;

  // 71: the machine's image.
  CMachine machine;
  ReadImage(*notes[0].Reader(), machine);
  EXPECT_EQ(0x7F000001u, machine.Address);
  EXPECT_EQ("Guest", machine.GetDetails()->UserName);
  // 74: the client's address, then the session's image.
  auto m74 = notes[1].Reader();
  EXPECT_EQ(0x7F000001u, m74->ReadLong());
  CTestSession image(INVALID_SOCKET);
  ReadImage(*m74, image);
  EXPECT_EQ(session->SessionId, image.SessionId);
  EXPECT_EQ(4, image.SessionKind);
  EXPECT_EQ("", image.GetRequest());
  // 75: address, id, image with the new description.
  auto m75 = notes[2].Reader();
  EXPECT_EQ(0x7F000001u, m75->ReadLong());
  EXPECT_EQ(session->SessionId, m75->ReadLong());
  ReadImage(*m75, image);
  EXPECT_EQ("first", image.GetRequest());
  // 76: address, id, the four counts: ready+ok+"some data" sent, the
  // three command lines received.
  auto m76 = notes[3].Reader();
  EXPECT_EQ(0x7F000001u, m76->ReadLong());
  EXPECT_EQ(session->SessionId, m76->ReadLong());
  EXPECT_STREQ("22 32 0 0", m76->ReadString());
  // 73: address and seconds (the user "Guest" exists).
  auto m73 = notes[4].Reader();
  EXPECT_EQ(0x7F000001u, m73->ReadLong());
  EXPECT_LT(m73->ReadLong(), 5u);
}

TEST_F(TCPSessionTest, TrafficIsAddedToTheUsersAccountWhenTheSessionEnds) {
  CUser* alice = AddAuditedUser("alice");
  AssumeLoopbackUser("alice");
  CTestTCPService* service = StartService();
  Client c(service->PortNumber);
  ASSERT_EQ("ready", c.ReadLine());
  c.Send("0123456789\r\n");
  ASSERT_EQ("0123456789", c.ReadLine());
  {
    CScopedLock lock(GetEngine().UserDatabase);
    EXPECT_EQ(0u, alice->ClientSendTraffic) << "nothing is added while it runs";
  }
  c.Send("quit\r\n");
  ASSERT_TRUE(c.WaitClosed());
  ASSERT_TRUE(WaitFor([&] {
    CScopedLock lock(GetEngine().UserDatabase);
    return alice->ClientSendTraffic != 0;
  }));
  CScopedLock lock(GetEngine().UserDatabase);
  EXPECT_EQ(19u, alice->ClientSendTraffic);  // ready + the echo
  EXPECT_EQ(18u, alice->ClientRecvTraffic);
  EXPECT_EQ(0u, alice->NonClientSendTraffic);
  EXPECT_EQ(0u, alice->NonClientRecvTraffic);
}

TEST_F(TCPSessionTest, ReverseLookupOfTheClientNamesTheMachine) {
  // A name the cache does not know yet: the machine's allocation starts the
  // reverse look-up, whose completion names the machine.
  CDNSCache::RemoveAllForTesting();
  GetEngine().ClientMachines().ForgetNameLookupsForTesting();
  trovane::test_support::FakeHostResolver resolver;
  resolver.AddAddress("127.0.0.1", "client.example");
  auto monitor = AddMonitor();
  CTestTCPService* service = StartService();
  Client c(service->PortNumber);
  ASSERT_EQ("ready", c.ReadLine());
  auto session = service->Sessions().at(0);
  std::shared_ptr<CMachine> machine = session->GetMachine();
  ASSERT_TRUE(machine);
  // A look-up for another socket is ignored.
  PostThreadMessage(session->m_nThreadID, WM_X1SOCKET_HOSTLOOKUP, 12345, 0);
  ASSERT_TRUE(WaitFor([&] {
    auto t = monitor->Types();
    return std::find(t.begin(), t.end(), 72) != t.end();
  }));
  EXPECT_EQ("client.example", machine->DisplayName());
  int count72 = 0;
  for (int t : monitor->Types()) count72 += t == 72;
  EXPECT_EQ(1, count72);
  CDNSCache::RemoveAllForTesting();
}

TEST_F(TCPSessionTest, AClientWithoutANameIsLookedUpOnceWhileItsMachinesComeAndGo) {
  CDNSCache::RemoveAllForTesting();
  GetEngine().ClientMachines().ForgetNameLookupsForTesting();
  trovane::test_support::FakeHostResolver resolver;  // knows no address
  ScopedTestClock clock;
  CTestTCPService* service = StartService();
  // Each connection is the machine's only session: the machine is made
  // with it and goes with it.
  auto connect_once = [&] {
    Client c(service->PortNumber);
    ASSERT_EQ("ready", c.ReadLine());
    c.Send("quit\r\n");
    ASSERT_TRUE(c.WaitClosed());
    ASSERT_TRUE(WaitFor([&] { return !GetEngine().Machines().Find(0x7F000001); }));
  };
  connect_once();
  ASSERT_TRUE(WaitFor([&] { return resolver.address_questions.load() == 1; }));
  for (int i = 0; i < 5; ++i) connect_once();
  EXPECT_EQ(resolver.address_questions.load(), 1) << "the answer (none) still holds";
  clock.Advance(CClientMachines::kReverseLookupKeepMs);
  connect_once();
  EXPECT_TRUE(WaitFor([&] { return resolver.address_questions.load() == 2; }))
      << "asked again once it is old";
  GetEngine().ClientMachines().ForgetNameLookupsForTesting();
}

TEST_F(TCPSessionTest, ClientThatLeavesEndsTheSessionAndItsThread) {
  CTestTCPService* service = StartService();
  auto c = std::make_unique<Client>(service->PortNumber);
  ASSERT_EQ("ready", c->ReadLine());
  auto session = service->Sessions().at(0);
  c.reset();
  ASSERT_TRUE(WaitFor([&] { return session->exited.load(); }));
  EXPECT_EQ(0, session->exit_code.load());
  EXPECT_EQ(session->m_nThreadID, session->terminated_on.load());
  EXPECT_TRUE(WaitFor([] { return CTCPSession::LiveThreadCount() == 0; }));
  EXPECT_EQ(0, GetEngine().Machines().GetCount());
}

TEST_F(TCPSessionTest, ClientThatResetsBeforeTheSessionStartsEndsItWithCode1) {
  std::atomic<bool> hold{true};
  CTestTCPService* service = StartService("Test Service", [&](CTestTCPService& s) { s.hold = &hold; });
  {
    Client c(service->PortNumber);
    ASSERT_TRUE(WaitFor([&] { return service->Created() == 1; }));
    linger reset{1, 0};
    winsock::setsockopt(c.socket(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                        sizeof reset);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hold = false;
  auto session = service->Sessions().at(0);
  ASSERT_TRUE(WaitFor([&] { return session->exited.load(); }));
  EXPECT_EQ(1, session->exit_code.load());
  EXPECT_FALSE(session->initialized);
  EXPECT_TRUE(WaitForLine(LogPath(), "\tError:\tCaught socket exception in CTCPSession::InitInstance() "));
  EXPECT_TRUE(WaitForLine(LogPath(), " - terminating"));
  EXPECT_TRUE(WaitForLine(LogPath(), "Terminated exit code 1"));
  EXPECT_TRUE(WaitFor([] { return CTCPSession::LiveThreadCount() == 0; }));
}

TEST_F(TCPSessionTest, EverySessionAndUserLineLevelHasItsForm) {
  AddAuditedUser("alice");
  CTestTCPService* service = StartService();
  auto s = std::make_shared<CTestSession>(INVALID_SOCKET);
  s->ClientAddress = 0x0A000007;
  s->SessionId = 42;
  s->SetUserName("alice");
  s->SetRequest("GET /");
  s->SetLoggingFrom(*service);
  for (int level : {2, 4, 8, 16, 32, 128, 512, 1, 64, 256}) {
    s->WriteSessionLog(level, "text %d", level);
  }
  for (int level : {1, 2, 4, 8, 16, 32, 64, 256, 128, 512}) s->WriteUserLog(level, "text %d", level);
  s->SetLogging(0xFFFF & ~8, service->GetLogFile());
  s->WriteSessionLog(8, "%s", "masked");
  ASSERT_TRUE(WaitForLine(LogPath(), "Debug:"));
  ASSERT_TRUE(WaitForLine(AuditPath("alice"), "Terminated text 256"));
  const std::string t = std::string(kTime) + "\t10.0.0.7\t";
  const std::vector<std::string> session_lines = {
      t + "alice\t0000000042\tFailed authorisation:\ttext 2",
      t + "alice\t0000000042\tCreated:\tGET /",
      t + "alice\t0000000042\tRequested:\tGET /",
      t + "alice\t0000000042\tTraffic\t 0\t0\t0\t0\tNs",
      t + "alice\t0000000042\tTerminated text 32",
      t + "alice\t0000000042\tError:\ttext 128",
      t + "alice\t0000000042\tDebug:\ttext 512",
  };
  // The session's age is real time: a slow run (the thread checker) can
  // cross a second, so the duration's digits are not compared.
  auto any_duration = [](std::string l) {
    if (l.find("\tTraffic\t") != std::string::npos && l.size() > 1 && l.back() == 's') {
      std::size_t tab = l.rfind('\t');
      l = l.substr(0, tab + 1) + "Ns";
    }
    return l;
  };
  std::vector<std::string> lines;
  for (const std::string& l : FileLines(LogPath()))
    if (l.find("0000000042") != std::string::npos) lines.push_back(any_duration(l));
  EXPECT_EQ(session_lines, lines) << "levels 1, 64 and 256 are no session lines";
  const std::vector<std::string> user_lines = {
      t + "0000000042\tLogged in",
      t + "0000000042\tLogged out",
      t + "0000000042\ttext 4",
      t + "0000000042\tFailed authorisation:\ttext 8",
      t + "0000000042\tCreated\tGET /",
      t + "0000000042\tRequested\tGET /",
      t + "0000000042\tTraffic\t 0\t0\t0\t0\tNs",
      t + "0000000042\tTerminated text 256",
  };
  std::vector<std::string> audit;
  for (const std::string& l : FileLines(AuditPath("alice"))) audit.push_back(any_duration(l));
  EXPECT_EQ(user_lines, audit);
}

TEST_F(TCPSessionTest, LineFieldsCannotStartALineOrAddAColumn) {
  CTestTCPService* service = StartService();
  auto s = std::make_shared<CTestSession>(INVALID_SOCKET);
  s->SessionId = 43;
  s->SetUserName("evil\tuser\r\nforged");
  s->SetLoggingFrom(*service);
  s->WriteSessionLog(128, "%s", "two\r\nlines");
  ASSERT_TRUE(WaitForLine(LogPath(), "0000000043"));
  for (const std::string& l : FileLines(LogPath())) EXPECT_NE(0u, l.rfind("forged", 0)) << l;
  EXPECT_TRUE(WaitForLine(LogPath(), "evil user  forged\t0000000043\tError:\ttwo  lines"));
}

TEST_F(TCPSessionTest, DescriptionIsReadCutButKeptWhole) {
  auto s = std::make_shared<CTestSession>(INVALID_SOCKET);
  s->SetRequest(std::string(2000, 'r'));
  EXPECT_EQ(1024u, s->GetRequest().size());
  CTKDataObject v;
  s->GetVariable(26, v);
  EXPECT_EQ(1024u, v.strData.size());
  s->WriteHistoryRecord();
  ASSERT_TRUE(WaitFor([] { return Threads().History.Count() == 1; }));
  EXPECT_EQ(2000u, Threads().History.Take()[0].Description.size())
      << "the history keeps the whole description";
}

TEST_F(TCPSessionTest, SecondTerminateFromAnyThreadDoesNothing) {
  CTestTCPService* service = StartService();
  Client c(service->PortNumber);
  ASSERT_EQ("ready", c.ReadLine());
  auto session = service->Sessions().at(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { session->Terminate(2); });
  for (auto& t : threads) t.join();
  session->Terminate(1);
  ASSERT_TRUE(WaitFor([&] { return session->exited.load(); }));
  ASSERT_TRUE(WaitForLine(LogPath(), "Terminated"));
  ASSERT_TRUE(WaitFor([] { return Threads().History.Count() >= 1; }));
  Sleep(100);
  int terminated = 0;
  for (const std::string& l : FileLines(LogPath())) terminated += l.find("Terminated") != std::string::npos;
  EXPECT_EQ(1, terminated);
  EXPECT_EQ(1u, Threads().History.Take().size());
}

// Everything a client's sessions hold counts against its share, whatever
// the session opened it for: here a session's connection to a server.
TEST_F(TCPSessionTest, ASessionsSocketsCountAgainstItsClientsShareAndTheRefusalNamesIt) {
  namespace os = trovane::platform;
  constexpr DWORD kLoopback = 0x7F000001;
  ASSERT_TRUE(WaitFor([&] { return os::DescriptorsHeldBy(kLoopback) == 0; }));
  os::DescriptorShares shares;
  shares.per_client = 8;  // a session's own sockets stop at 7, connections at 8
  os::SetDescriptorShares(shares);
  struct Restore {
    ~Restore() { trovane::platform::SetDescriptorShares({}); }
  } restore;
  // A server whose connections the kernel completes; nobody needs to take them.
  SOCKET server = winsock::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = trovane::test_support::Loopback(0);
  ASSERT_EQ(winsock::bind(server, trovane::test_support::Addr(at), sizeof at), 0);
  ASSERT_EQ(winsock::listen(server, 64), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(winsock::getsockname(server, reinterpret_cast<sockaddr*>(&at), &length), 0);
  const std::string connect = cstr::Format("connect 127.0.0.1 %u\r\n", ntohs(at.sin_port));

  CTestTCPService* service = StartService();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(service->PortNumber));
    ASSERT_EQ("ready", clients.back()->ReadLine());
    clients.back()->Send(connect);
    ASSERT_EQ("connected", clients.back()->ReadLine()) << i;
  }
  EXPECT_EQ(os::DescriptorsHeldBy(kLoopback), 6u);
  clients.push_back(std::make_unique<Client>(service->PortNumber));
  ASSERT_EQ("ready", clients.back()->ReadLine());
  clients.back()->Send(connect);
  EXPECT_EQ("error 10068 Too many connections from your computer", clients.back()->ReadLine());
  EXPECT_TRUE(WaitForLine(
      LogPath(), "Refused: 127.0.0.1 holds 7 descriptors, its share (ClientDescriptorShare) is 8"));

  // The share itself still takes a connection; the next is closed at once.
  clients.push_back(std::make_unique<Client>(service->PortNumber));
  ASSERT_EQ("ready", clients.back()->ReadLine());
  Client past(service->PortNumber);
  EXPECT_TRUE(past.WaitClosed());
  EXPECT_TRUE(WaitForLine(LogPath(), "Connection from 127.0.0.1 closed: it holds 8 descriptors, "
                                     "its share (ClientDescriptorShare) is 8"));
  EXPECT_EQ(os::DescriptorsHeldBy(kLoopback), 8u);

  // The sessions' ends give the share back (a relay ends once both sides
  // have: the server's queued connections are reset with its listener).
  // The test's sessions leave their server sockets to their objects, which
  // the service keeps for the tests: those go by hand once the threads end.
  winsock::closesocket(server);
  clients.clear();
  ASSERT_TRUE(WaitFor([&] { return CTCPSession::LiveThreadCount() == 0; }));
  for (const auto& session : service->Sessions()) session->ServerSocket.Close();
  EXPECT_EQ(os::DescriptorsHeldBy(kLoopback), 0u);
}

}  // namespace
