// Client machines: allocation and session ids, the user a machine gets,
// the end of sessions and machines with their accounting and
// notifications, the periodic checks, user removal and the redirector's
// client login, and the table walked while sessions end on other threads.
#include "engine/machine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "engine/framework_test_util.h"
#include "engine/login_failures.h"
#include "foundation/hex_text.h"
#include "foundation/md5.h"
#include "test_support/fake_clock.h"
#include "test_support/loopback_sockets.h"

namespace {

using namespace framework_testing;

// A session without a thread whose end and checks the tests watch.
class PlainSession : public CSession {
 public:
  explicit PlainSession(DWORD address) { ClientAddress = address; }

  void OnTerminate(DWORD code) override {
    ++ends;
    last_code = static_cast<int>(code);
    CSession::OnTerminate(code);
  }
  BOOL KeepAlive() override {
    ++keep_alives;
    return keep_alive;
  }
  void CheckTimeouts() override {
    ++checks;
    if (throw_in_check) throw std::runtime_error("broken check");
    CSession::CheckTimeouts();
  }
  DWORD GetClientBytesSent() override { return 100; }
  DWORD GetClientBytesReceived() override { return 20; }
  DWORD GetServerBytesSent() override { return 30; }
  DWORD GetServerBytesReceived() override { return 4000; }

  std::atomic<int> ends{0};
  std::atomic<int> last_code{-1};
  std::atomic<int> keep_alives{0};
  std::atomic<int> checks{0};
  BOOL keep_alive = TRUE;
  bool throw_in_check = false;
};

constexpr DWORD kClientA = 0x7F000011;  // 127.0.0.17
constexpr DWORD kClientB = 0x7F000012;

class MachineTest : public FrameworkTest {
 public:
  using FrameworkTest::AssumeLoopbackUser;

 protected:
  std::shared_ptr<PlainSession> Join(DWORD address) {
    auto s = std::make_shared<PlainSession>(address);
    EXPECT_TRUE(GetEngine().AllocateMachine(*s));
    return s;
  }
};

TEST_F(MachineTest, SessionsFromOneAddressShareAMachineAndTakeTheNextIds) {
  const DWORD before = LastSessionId();
  auto first = Join(kClientA);
  auto second = Join(kClientA);
  auto other = Join(kClientB);
  EXPECT_EQ(before + 1, first->SessionId);
  EXPECT_EQ(before + 2, second->SessionId);
  EXPECT_EQ(before + 3, other->SessionId);
  EXPECT_EQ(first->GetMachine(), second->GetMachine());
  EXPECT_NE(first->GetMachine(), other->GetMachine());
  EXPECT_EQ(2, GetEngine().Machines().GetCount());
  EXPECT_EQ(2, first->GetMachine()->SessionCount());
  EXPECT_EQ("Guest", second->GetUserName());

  // A session that already has an id (handed over) keeps it.
  auto handed = std::make_shared<PlainSession>(kClientA);
  handed->SessionId = 7777;
  ASSERT_TRUE(GetEngine().AllocateMachine(*handed));
  EXPECT_EQ(7777u, handed->SessionId);
  EXPECT_EQ(handed, first->GetMachine()->FindSession(7777));
}

// A session whose client is one of the gateway's own relays stands for the
// relay's first client: it joins that client's machine and user, never the
// machine (and login) of the relay's own address, where a program of the
// gateway may be logged in. A relay that named no client gets a Guest
// machine of its own that no other session shares.
TEST_F(MachineTest, ARelaysSessionJoinsItsFirstClientsMachineNeverTheRelaysAddress) {
  constexpr DWORD kLoopback = 0x7F000001;
  constexpr DWORD kLanClient = 0xC0000204;  // 192.0.2.4
  auto program = Join(kLoopback);
  program->GetMachine()->SetUser("alice", 1, FALSE);

  unsigned short port = 0;
  SOCKET listener = trovane::test_support::Listener(&port);
  auto relayed = [&](DWORD first_client, SOCKET* relay) {
    *relay = winsock::socket(AF_INET, SOCK_STREAM, 0);
    if (first_client != 0) {
      EXPECT_EQ(0, winsock::SetOutgoingFirstClient(*relay, first_client));
    }
    sockaddr_in a = trovane::test_support::Loopback(port);
    EXPECT_EQ(0, winsock::connect(*relay, trovane::test_support::Addr(a), sizeof a));
    auto s = std::make_shared<PlainSession>(kLoopback);
    s->ClientPort = trovane::test_support::LocalPort(*relay);
    s->ClientLocalAddress = kLoopback;
    s->ClientLocalPort = port;
    EXPECT_TRUE(GetEngine().AllocateMachine(*s));
    return s;
  };
  SOCKET named = INVALID_SOCKET, anonymous = INVALID_SOCKET, anonymous2 = INVALID_SOCKET;
  auto lan = relayed(kLanClient, &named);
  EXPECT_EQ(kLanClient, lan->GetMachine()->Address);
  EXPECT_EQ(kLanClient, lan->GetClientAddress());
  EXPECT_EQ("Guest", lan->GetUserName());
  EXPECT_EQ(0, lan->GetAuthLevel());
  EXPECT_EQ(GetEngine().Machines().Find(kLanClient), lan->GetMachine());

  const INT_PTR machines = GetEngine().Machines().GetCount();
  auto unknown = relayed(0, &anonymous);
  auto unknown2 = relayed(0, &anonymous2);
  EXPECT_EQ("Guest", unknown->GetUserName());
  EXPECT_EQ(0u, unknown->GetClientAddress());
  EXPECT_NE(unknown->GetMachine(), unknown2->GetMachine());
  EXPECT_NE(program->GetMachine(), unknown->GetMachine());
  EXPECT_EQ(machines, GetEngine().Machines().GetCount()) << "outside the table";
  EXPECT_EQ("alice", program->GetMachine()->GetDetails()->UserName);
  EXPECT_EQ(1, program->GetMachine()->SessionCount());
  // Its logins count against the same client: the first client's address,
  // or an entry apart from the relay's address when that is not known.
  EXPECT_EQ((LoginSource{kLanClient, false}), LoginSourceOf(*lan));
  EXPECT_EQ((LoginSource{kLoopback, true}), LoginSourceOf(*unknown));
  EXPECT_EQ((LoginSource{kLoopback, false}), LoginSourceOf(*program));
  for (SOCKET s : {named, anonymous, anonymous2, listener}) winsock::closesocket(s);
}

TEST_F(MachineTest, NewMachineTakesItsUserFromAssumptionsAndLocations) {
  struct Case {
    const char* name;
    std::function<void(MachineTest&)> setup;
    const char* user;
    int level;
    const char* netbios;
  };
  const Case cases[] = {
      {"nothing known", [](MachineTest&) {}, "Guest", 0, ""},
      {"a location", [](MachineTest& t) { t.AssumeLoopbackUser("alice"); }, "alice", 1, ""},
      {"a location naming Guest", [](MachineTest& t) { t.AssumeLoopbackUser("Guest"); }, "Guest", 0,
       ""},
      {"our own address with an assumption for our name",
       [](MachineTest& t) {
         GetEngine().SysInfo.ComputerName = "GATEWAY";
         GetEngine().SysInfo.AddInterface(new CInterface(CInterface::kLan, "127.0.0.17"));
         GetEngine().DHCPAssumptions.SetAt("GATEWAY", "carol");
         t.AssumeLoopbackUser("alice");
       },
       "carol", 1, "GATEWAY"},
      {"our own address without an assumption",
       [](MachineTest& t) {
         GetEngine().SysInfo.ComputerName = "GATEWAY";
         GetEngine().SysInfo.AddInterface(new CInterface(CInterface::kLan, "127.0.0.17"));
         GetEngine().DHCPAssumptions.SetAt("gateway", "carol");  // names compare exactly
         t.AssumeLoopbackUser("alice");
       },
       "alice", 1, "GATEWAY"},
  };
  for (const Case& c : cases) {
    ResetEngine();
    GetEngine().UserDatabase.EnsureBuiltInMembers();
    c.setup(*this);
    auto s = Join(kClientA);
    std::shared_ptr<CMachine> m = s->GetMachine();
    EXPECT_EQ(c.user, m->GetDetails()->UserName) << c.name;
    EXPECT_EQ(c.level, m->GetDetails()->AuthLevel) << c.name;
    EXPECT_EQ(c.netbios, m->GetDetails()->NetBIOSName) << c.name;
    EXPECT_EQ(c.user, s->GetUserName()) << c.name << ": the session takes the user assigned";
    EXPECT_EQ(c.level, s->GetAuthLevel()) << c.name;
    EXPECT_EQ(c.netbios, s->NetBIOSName) << c.name;
  }
}

TEST_F(MachineTest, AClientWithABoundLeaseIsKnownByItAndItsAssumedUser) {
  struct Case {
    const char* what;
    DWORD status;
    DWORD duration;
    bool known;
  } cases[] = {
      {"bound", CDHCPLease::kBound, 600, true},
      {"reserved and asked for", CDHCPLease::kReserved, CDHCPLease::kInfinite, true},
      {"only offered", CDHCPLease::kOffered, 600, false},
      {"released", CDHCPLease::kReleased, 1, false},
  };
  for (const Case& c : cases) {
    ResetEngine();
    GetEngine().UserDatabase.EnsureBuiltInMembers();
    GetEngine().Leases().DeleteAll();
    GetEngine().DHCPAssumptions.SetAt("laptop", "dave");
    GetEngine().Leases().AddLease(
        new CDHCPLease(kClientA, 1, "laptop", "0A0B0C0D0E0F", c.duration, c.status));
    auto s = Join(kClientA);
    std::shared_ptr<CMachine> m = s->GetMachine();
    EXPECT_EQ(c.known ? "dave" : "Guest", m->GetDetails()->UserName) << c.what;
    EXPECT_EQ(c.known ? 1 : 0, m->GetDetails()->AuthLevel) << c.what;
    EXPECT_EQ(c.known ? "laptop" : "", m->GetDetails()->NetBIOSName) << c.what;
    EXPECT_EQ(c.known ? "0A0B0C0D0E0F" : "", m->GetDetails()->MACAddress) << c.what;
    EXPECT_EQ(c.known ? TRUE : FALSE, m->GetDetails()->IsDHCPClient) << c.what;
    // The session carries what rights ask of the client.
    EXPECT_EQ(c.known ? "0A0B0C0D0E0F" : "", s->MACAddress) << c.what;
    EXPECT_EQ(c.known ? TRUE : FALSE, s->IsDHCPClient) << c.what;
    EXPECT_EQ(c.known ? "dave" : "Guest", s->GetUserName()) << c.what;
    GetEngine().Leases().DeleteAll();
  }
}

TEST_F(MachineTest, LastSessionsEndRemovesTheMachineAfterTellingAdministrators) {
  CUser* alice = AddAuditedUser("alice");
  AssumeLoopbackUser("alice");
  auto monitor = AddMonitor();
  auto one = Join(kClientA);
  auto two = Join(kClientA);
  std::shared_ptr<CMachine> machine = one->GetMachine();
  one->Terminate(exit_code::kNormal);
  EXPECT_EQ(1, GetEngine().Machines().GetCount()) << "one session is left";
  two->Terminate(exit_code::kIdle);
  EXPECT_EQ(0, GetEngine().Machines().GetCount());
  EXPECT_EQ(1, one->ends.load());
  EXPECT_EQ(2, two->last_code.load());
  EXPECT_EQ((std::vector<int>{71, 76, 76, 73}), monitor->Types());
  auto notes = monitor->Take();
  auto m76 = notes[1].Reader();
  EXPECT_EQ(kClientA, m76->ReadLong());
  EXPECT_EQ(one->SessionId, m76->ReadLong());
  EXPECT_STREQ("100 20 30 4000", m76->ReadString());
  auto m73 = notes[3].Reader();
  EXPECT_EQ(kClientA, m73->ReadLong());
  EXPECT_LT(m73->ReadLong(), 5u);
  CScopedLock lock(GetEngine().UserDatabase);
  EXPECT_EQ(200u, alice->ClientSendTraffic);
  EXPECT_EQ(40u, alice->ClientRecvTraffic);
  EXPECT_EQ(60u, alice->NonClientSendTraffic);
  EXPECT_EQ(8000u, alice->NonClientRecvTraffic);
}

// A session that ends while others remain leaves the machine to them; the
// one that ends last releases it, even when it had already left the map.
TEST_F(MachineTest, MachineGoesWithTheLastSessionToEndEvenOneNoLongerInItsMap) {
  auto one = Join(kClientA);
  auto two = Join(kClientA);
  std::shared_ptr<CMachine> machine = one->GetMachine();
  one->Terminate(exit_code::kNormal);
  EXPECT_EQ(1, GetEngine().Machines().GetCount()) << "one session is left";
  machine->RemoveSession(two->SessionId);
  EXPECT_EQ(1, GetEngine().Machines().GetCount());
  two->Terminate(exit_code::kNormal);
  EXPECT_EQ(0, GetEngine().Machines().GetCount());
}

TEST_F(MachineTest, SessionOfAUserThatIsGoneStillEndsAndIsReported) {
  AddAuditedUser("dave");
  AssumeLoopbackUser("dave");
  auto monitor = AddMonitor();
  auto s = Join(kClientA);
  GetEngine().UserDatabase.DeleteMember("dave");
  s->Terminate(exit_code::kNormal);
  EXPECT_EQ(1, s->ends.load());
  ASSERT_EQ((std::vector<int>{71, 76, 73}), monitor->Types());
  auto notes = monitor->Take();
  auto m76 = notes[1].Reader();
  m76->ReadLong();
  m76->ReadLong();
  EXPECT_STREQ("100 20 30 4000", m76->ReadString());
  auto m73 = notes[2].Reader();
  m73->ReadLong();
  EXPECT_EQ(0u, m73->ReadLong()) << "no user: no time on line";
}

TEST_F(MachineTest, DeletedMachineEndsEverySessionOnceWithCodeMinusOne) {
  auto a = Join(kClientA);
  auto b = Join(kClientA);
  GetEngine().ReleaseMachine(kClientA);
  EXPECT_EQ(0, GetEngine().Machines().GetCount());
  for (auto& s : {a, b}) {
    EXPECT_EQ(1, s->ends.load());
    EXPECT_EQ(-1, s->last_code.load());
    EXPECT_TRUE(s->IsTerminated());
    s->Terminate(exit_code::kError);  // counts as ended already
    EXPECT_EQ(1, s->ends.load());
  }
  GetEngine().ReleaseMachine(kClientA);  // nothing left: nothing happens
}

TEST_F(MachineTest, SessionWithoutAMachineEndsDirectlyAndWritesUnknownInItsHistory) {
  auto s = std::make_shared<PlainSession>(kClientA);
  s->Terminate(exit_code::kError);
  EXPECT_EQ(1, s->ends.load());
  ASSERT_TRUE(WaitFor([] { return Threads().History.Count() == 1; }));
  EXPECT_EQ("Unknown", Threads().History.Take()[0].ComputerName);
}

TEST_F(MachineTest, HistoryNamesTheWindowsUserTheMachineKnowsElseNA) {
  auto unknown = Join(kClientA);
  auto first = Join(kClientB);
  // What a redirector client reports of its operating-system user.
  first->GetMachine()->ChangeDetails([](CMachine::Details& d) { d.WindowsUserName = "hugo"; });
  auto known = Join(kClientB);  // takes it from the machine as it joins
  unknown->Terminate(exit_code::kNormal);
  known->Terminate(exit_code::kNormal);
  ASSERT_TRUE(WaitFor([] { return Threads().History.Count() == 2; }));
  std::map<std::string, std::string> users;
  for (const auto& r : Threads().History.Take()) users[r.ClientAddress] = r.UserName;
  EXPECT_EQ("N/A", users["127.0.0.17"]);
  EXPECT_EQ("hugo", users["127.0.0.18"]);
}

TEST_F(MachineTest, FailedAllocationEndsTheSessionWithCode3AndFreesTheTable) {
  auto service = StartService();  // for a log file
  {
    PlainSession unshared(kClientA);  // not held by a shared pointer: cannot join
    unshared.SetLogging(0xFFFF, service->GetLogFile());
    EXPECT_FALSE(GetEngine().AllocateMachine(unshared));
    EXPECT_EQ(3, unshared.last_code.load());
    EXPECT_TRUE(unshared.IsTerminated());
    unshared.Terminate(exit_code::kError);
    EXPECT_EQ(1, unshared.ends.load()) << "it never ends twice";
  }
  EXPECT_TRUE(WaitForLine(LogPath(), "\tDebug:\tCaught exception in AllocateMachine - terminating session"));
  EXPECT_TRUE(WaitForLine(LogPath(), "Terminated exit code 3"));
  EXPECT_EQ(0, GetEngine().Machines().GetCount());
  auto next = Join(kClientA);  // the table lock was released
  EXPECT_TRUE(next->GetMachine());
}

// A machine being made holds no lock that other clients need: while the
// hook holds client A's allocation, client B's sessions start and end, and
// A's second session waits for the first to finish the machine so that it
// takes the user just assigned.
TEST_F(MachineTest, MachineBeingMadeBlocksNeitherOtherClientsNorItsOwnUsersDetails) {
  AssumeLoopbackUser("alice");
  std::mutex mu;
  std::condition_variable cv;
  bool in_hook = false;
  bool release = false;
  GetEngine().SetMachineAllocationHookForTesting([&](CMachine& machine) {
    if (machine.Address != kClientA) return;
    std::unique_lock<std::mutex> lock(mu);
    in_hook = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
  });
  auto first = std::make_shared<PlainSession>(kClientA);
  std::thread maker([&] { EXPECT_TRUE(GetEngine().AllocateMachine(*first)); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_hook; }));
  }
  const auto started = std::chrono::steady_clock::now();
  auto other = Join(kClientB);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
      << "another client's session waited for the machine being made";
  EXPECT_TRUE(other->GetMachine());
  other->Terminate(exit_code::kNormal);
  EXPECT_EQ(1, other->ends.load());

  auto second = std::make_shared<PlainSession>(kClientA);
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    EXPECT_TRUE(GetEngine().AllocateMachine(*second));
    joined = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(joined.load()) << "the second session waits for its machine to be made";
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  maker.join();
  joiner.join();
  GetEngine().SetMachineAllocationHookForTesting(nullptr);
  EXPECT_EQ(first->GetMachine(), second->GetMachine());
  EXPECT_EQ("alice", second->GetUserName());
  EXPECT_EQ(2, first->GetMachine()->SessionCount());
}

TEST_F(MachineTest, AllocationThatFailsInTheTableLeavesNeitherMachineNorSession) {
  auto service = StartService();  // for a log file
  auto monitor = AddMonitor();
  GetEngine().SetMachineAllocationHookForTesting(
      [](CMachine&) { throw std::runtime_error("user assignment failed"); });
  std::weak_ptr<PlainSession> ended;
  {
    auto s = std::make_shared<PlainSession>(kClientA);
    s->SetLogging(0xFFFF, service->GetLogFile());
    EXPECT_FALSE(GetEngine().AllocateMachine(*s));
    EXPECT_EQ(3, s->last_code.load());
    EXPECT_EQ(1, s->ends.load());
    ended = s;
  }
  EXPECT_TRUE(ended.expired()) << "nothing holds the ended session any more";
  EXPECT_EQ(0, GetEngine().Machines().GetCount()) << "the machine left the table";
  EXPECT_TRUE(WaitForLine(LogPath(), "Terminated exit code 3"));
  for (int type : monitor->Types()) {
    EXPECT_NE(71, type) << "the machine was never announced";
    EXPECT_NE(73, type) << "so its end is not announced either";
  }
  GetEngine().SetMachineAllocationHookForTesting(nullptr);
  auto next = Join(kClientA);
  EXPECT_TRUE(next->GetMachine());
  EXPECT_EQ(1, GetEngine().Machines().GetCount());
}

// A login or handshake that is not finished in its short time ends the
// session even with the idle time-out off or far away; one that finished
// in time lives on.
TEST_F(MachineTest, AnUnfinishedHandshakeEndsAfterItsShortTimeWhateverTheIdleTimeOut) {
  ScopedTestClock clock;
  struct Case {
    const char* name;
    BOOL idle_enabled;
    bool finish;
    int ends;
  } cases[] = {
      {"idle time-out off", FALSE, false, 1},
      {"idle time-out of an hour", TRUE, false, 1},
      {"handshake finished in time", TRUE, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Join(kClientA);
    s->SetTimeout(c.idle_enabled, 3600);
    s->BeginHandshake();
    clock.Advance(CSession::kHandshakeTimeoutMs - 1000);
    GetEngine().CheckMachineSessions();
    EXPECT_EQ(0, s->ends.load()) << "still within its time";
    if (c.finish) s->EndHandshake();
    clock.Advance(2000);
    GetEngine().CheckMachineSessions();
    EXPECT_EQ(c.ends, s->ends.load());
    if (c.ends != 0) {
      EXPECT_EQ(static_cast<int>(exit_code::kIdle), s->last_code.load());
    }
    s->Terminate(exit_code::kNormal);
  }
}

TEST_F(MachineTest, ChecksAskForAKeepAliveEveryFifthTimeAndSkipDialingSessions) {
  auto s = Join(kClientA);
  s->SetTimeout(TRUE, 3600);
  s->keep_alive = FALSE;
  for (int i = 0; i < 4; ++i) GetEngine().CheckMachineSessions();
  EXPECT_EQ(0, s->keep_alives.load());
  GetEngine().CheckMachineSessions();
  EXPECT_EQ(1, s->keep_alives.load()) << "the fifth check";
  for (int i = 0; i < 5; ++i) GetEngine().CheckMachineSessions();
  EXPECT_EQ(2, s->keep_alives.load()) << "and every fifth after it";

  // A failed keep-alive skips the idle check of that call only.
  ScopedTestClock clock;
  s->ResetTimeout();
  clock.Advance(3600 * 1000 + 1);
  for (int i = 0; i < 4; ++i) GetEngine().CheckMachineSessions();  // calls 11 to 14
  EXPECT_EQ(1, s->ends.load()) << "the 11th check ended it";
  EXPECT_EQ(2, s->last_code.load());

  auto dialing = Join(kClientA);
  dialing->SetTimeout(TRUE, 1);
  dialing->DialPending = TRUE;
  clock.Advance(5000);
  GetEngine().CheckMachineSessions();
  EXPECT_EQ(0, dialing->ends.load());
  EXPECT_EQ(1, dialing->CheckCount) << "a dialing session is not even counted";
  dialing->DialPending = FALSE;
  GetEngine().CheckMachineSessions();
  EXPECT_EQ(1, dialing->ends.load());
}

TEST_F(MachineTest, IdleDeadlineComparesSafelyAcrossTheTickWrap) {
  // Just before the 32-bit tick count wraps. (The clock outlives every
  // wait that may have begun on it.)
  static trovane::test_support::FakeClock wrapping(0xFFFFFFFFull - 500);
  trovane::platform::SetClockForTesting(&wrapping);
  struct Restore {
    ~Restore() { trovane::platform::SetClockForTesting(nullptr); }
  } restore;
  auto s = Join(kClientA);
  s->SetTimeout(TRUE, 1);  // deadline after the wrap
  wrapping.Advance(900);
  GetEngine().CheckMachineSessions();
  EXPECT_EQ(0, s->ends.load()) << "a deadline past the wrap is still ahead";
  wrapping.Advance(200);
  GetEngine().CheckMachineSessions();
  EXPECT_EQ(1, s->ends.load());
}

TEST_F(MachineTest, SessionWhoseCheckFailsIsDroppedAndTheOthersAreChecked) {
  auto broken = Join(kClientA);
  auto fine = Join(kClientA);
  broken->throw_in_check = true;
  GetEngine().CheckMachineSessions();
  EXPECT_EQ(1, fine->checks.load());
  EXPECT_EQ(nullptr, fine->GetMachine()->FindSession(broken->SessionId));
  EXPECT_EQ(0, broken->ends.load()) << "dropped without further action";
  EXPECT_EQ(1, GetEngine().Machines().GetCount());
}

TEST_F(MachineTest, DisplayNamePrefersNetBIOSThenHostThenAddress) {
  CMachine m(0xC0A80102);
  EXPECT_EQ("192.168.1.2", m.DisplayName());
  m.ChangeDetails([](CMachine::Details& d) { d.HostName = "pc.lan"; });
  EXPECT_EQ("pc.lan", m.DisplayName());
  m.ChangeDetails([](CMachine::Details& d) { d.NetBIOSName = "PC"; });
  EXPECT_EQ("PC", m.DisplayName());
}

TEST_F(MachineTest, LevelChangeTellsAdministratorsOnlyWhenAsked) {
  auto monitor = AddMonitor();
  auto s = Join(kClientA);
  std::shared_ptr<CMachine> m = s->GetMachine();
  monitor->Take();
  m->SetLevel(1, FALSE);
  EXPECT_TRUE(monitor->Types().empty());
  m->SetLevel(2, TRUE);
  auto notes = monitor->Take();
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(72, notes[0].type);
  auto r = notes[0].Reader();
  EXPECT_EQ(kClientA, r->ReadLong());
  CMachine image;
  ReadImage(*r, image);
  EXPECT_EQ(2, image.GetDetails()->AuthLevel);
  EXPECT_EQ(kClientA, image.Address);
}

TEST_F(MachineTest, DeletingAUserLogsOffOnlyTheFirstMachineItIsOn) {
  AddAuditedUser("erin");
  AssumeLoopbackUser("erin");
  auto a = Join(kClientA);
  auto b = Join(kClientB);
  GetEngine().DeleteUserMachines("erin");
  {
    CScopedLock lock(GetEngine().UserDatabase);
    EXPECT_EQ(nullptr, GetEngine().UserDatabase.FindUser("erin", FALSE));
  }
  EXPECT_EQ(1, a->ends.load());
  EXPECT_EQ(0, b->ends.load());
  EXPECT_EQ(1, GetEngine().Machines().GetCount());
  GetEngine().DeleteUserMachines("nobody");  // no such user: nothing
  EXPECT_EQ(1, GetEngine().Machines().GetCount());
}

TEST_F(MachineTest, DeletingAUserEverywhereRemovesAllItsLocationsAndAssumptions) {
  AddAuditedUser("frank");
  AddAuditedUser("gina");
  AssumeLoopbackUser("frank");
  AssumeLoopbackUser("frank");  // adjacent to the first
  AssumeLoopbackUser("gina");
  GetEngine().DHCPAssumptions.SetAt("PC1", "frank");
  GetEngine().DHCPAssumptions.SetAt("PC2", "gina");
  EXPECT_TRUE(GetEngine().DeleteUserEverywhere("frank"));
  std::vector<std::string> left;
  {
    CScopedLock lock(GetEngine().Locations);
    for (CObject* o : GetEngine().Locations)
      if (o != nullptr) left.push_back(static_cast<CLocation*>(o)->Username);
  }
  EXPECT_EQ(std::vector<std::string>{"gina"}, left);
  std::string user;
  EXPECT_FALSE(GetEngine().DHCPAssumptions.Lookup("PC1", user));
  EXPECT_TRUE(GetEngine().DHCPAssumptions.Lookup("PC2", user));
  EXPECT_FALSE(GetEngine().DeleteUserEverywhere("frank"));
}

TEST_F(MachineTest, ClientLoginRaisesTheMachineAsFarAsItsProofGoes) {
  {
    auto user = std::make_unique<CUser>("hugo", "", "pw", "");
    ASSERT_TRUE(GetEngine().UserDatabase.AddMember(std::move(user)));
  }
  auto monitor = AddMonitor();
  auto s = Join(kClientA);
  std::shared_ptr<CMachine> m = s->GetMachine();
  CTrovaneEngine& e = GetEngine();
  EXPECT_FALSE(e.AuthenticateClientUser(*s, "hugo", "wrong", nullptr, FALSE));
  EXPECT_FALSE(e.AuthenticateClientUser(*s, "nobody", "pw", nullptr, FALSE));
  // The built-in accounts as installed (the fixture adds them) prove
  // nothing, in clear or by challenge.
  for (const char* built_in : {CUser::kGuest, CUser::kAdministrator}) {
    EXPECT_FALSE(e.AuthenticateClientUser(*s, built_in, "", nullptr, FALSE)) << built_in;
    MD5_CTX md5;
    BYTE empty_digest[16];
    MD5String(&md5, "42", empty_digest);
    std::string empty_response;
    HexEncodeUpper(empty_digest, sizeof empty_digest, empty_response);
    EXPECT_FALSE(e.AuthenticateClientUser(*s, built_in, empty_response, "42", TRUE)) << built_in;
  }
  monitor->Take();
  EXPECT_TRUE(e.AuthenticateClientUser(*s, "hugo", "pw", nullptr, FALSE));
  EXPECT_EQ("hugo", m->GetDetails()->UserName);
  EXPECT_EQ(1, m->GetDetails()->AuthLevel);
  EXPECT_EQ("hugo", s->GetUserName());
  EXPECT_EQ(1, s->GetAuthLevel());
  EXPECT_EQ(std::vector<int>{72}, monitor->Types());

  // A machine at level 1 keeps what it has on a second clear-text login.
  {
    auto other = std::make_unique<CUser>("ida", "", "pw2", "");
    ASSERT_TRUE(e.UserDatabase.AddMember(std::move(other)));
  }
  EXPECT_TRUE(e.AuthenticateClientUser(*s, "ida", "pw2", nullptr, FALSE));
  EXPECT_EQ("hugo", m->GetDetails()->UserName);

  // Clear text cannot reach what requires level 2.
  s->RequiredLevel = 2;
  EXPECT_FALSE(e.AuthenticateClientUser(*s, "hugo", "pw", nullptr, FALSE));
  EXPECT_FALSE(e.AuthenticateClientUser(*s, "hugo", "anything", nullptr, TRUE))
      << "no challenge";
  const std::string challenge = "123456";
  MD5_CTX ctx;
  BYTE digest[16];
  MD5String(&ctx, (challenge + "pw2").c_str(), digest);
  std::string response;
  HexEncodeUpper(digest, sizeof digest, response);
  EXPECT_TRUE(e.AuthenticateClientUser(*s, "ida", response, challenge.c_str(), TRUE));
  EXPECT_EQ("ida", m->GetDetails()->UserName);
  EXPECT_EQ(2, m->GetDetails()->AuthLevel) << "a challenge login always sets level 2";
  EXPECT_EQ(2, s->GetAuthLevel());
}

// Sessions end on many threads while the engine's check walks the table
// and new sessions join: nothing is used after it is freed, and every
// session ends exactly once.
TEST_F(MachineTest, SessionsEndingOnManyThreadsWhileTheTableIsWalkedEndOnce) {
  ScopedTestClock clock;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::shared_ptr<PlainSession>> all;
  auto joiner = [&](int seed) {
    std::mt19937 random(static_cast<unsigned>(seed));
    while (!stop) {
      auto s = std::make_shared<PlainSession>(0x7F000100 + random() % 4);
      s->SetTimeout(TRUE, 0);  // idle at once
      if (!GetEngine().AllocateMachine(*s)) continue;
      {
        std::lock_guard<std::mutex> lock(mu);
        all.push_back(s);
      }
      if (random() % 3 == 0) s->Terminate(exit_code::kNormal);
      if (random() % 7 == 0) GetEngine().ReleaseMachine(s->ClientAddress);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(joiner, i);
  threads.emplace_back([&] {
    while (!stop) {
      clock.Advance(10);
      GetEngine().CheckMachineSessions();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  stop = true;
  for (auto& t : threads) t.join();
  GetEngine().DeleteAllMachines();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(all.empty());
  for (auto& s : all) EXPECT_EQ(1, s->ends.load()) << s->SessionId;
  EXPECT_EQ(0, GetEngine().Machines().GetCount());
}

// The console or a redirector client renames a machine while its client's
// sessions start and end on their own threads (run under
// ThreadSanitizer): each session takes one whole set of details, and each
// history line names the machine by one of the names it had.
TEST_F(MachineTest, DetailsChangedWhileSessionsJoinAndEndAreTakenWhole) {
  auto anchor = Join(kClientA);  // keeps the machine in the table
  std::shared_ptr<CMachine> machine = anchor->GetMachine();
  machine->ChangeDetails([](CMachine::Details& d) {
    d.UserName = d.WindowsUserName = d.NetBIOSName = "pc";
  });
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> joined{0};
  std::thread renamer([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string name = "pc" + std::to_string(i % 5);
      machine->ChangeDetails([&](CMachine::Details& d) {
        d.UserName = d.WindowsUserName = d.NetBIOSName = name;
      });
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto s = std::make_shared<PlainSession>(kClientA);
        if (!GetEngine().AllocateMachine(*s)) continue;
        if (s->GetUserName() != s->NetBIOSName || s->GetWindowsUserName() != s->NetBIOSName) {
          torn.fetch_add(1);
        }
        joined.fetch_add(1);
        s->Terminate(exit_code::kNormal);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  stop.store(true);
  renamer.join();
  EXPECT_EQ(0, torn.load());
  EXPECT_EQ(300, joined.load());
  ASSERT_TRUE(WaitFor([] { return Threads().History.Count() == 300; }));
  for (const auto& record : Threads().History.Take()) {
    EXPECT_EQ(0u, record.ComputerName.rfind("pc", 0)) << record.ComputerName;
  }
}

}  // namespace
