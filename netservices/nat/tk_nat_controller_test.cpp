// The NAT controller against the simulated driver: the handshake and its
// version check, translation switched on, the interface table and its
// refreshes, and the driver's reports becoming mapping sessions.
#include "netservices/nat/tk_nat_controller.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "foundation/dns_cache.h"
#include "engine/service_manager.h"
#include "foundation/registry_helpers.h"
#include "foundation/tk_data_object.h"
#include "netservices/nat/nat_test_util.h"
#include "platform/os/threads.h"
#include "policy/policy_session.h"

namespace nat_testing {
namespace {

using trovane::platform::NatMappingClosedRecord;
using trovane::platform::NatNeedsLineRecord;
using trovane::platform::NatNewMappingRecord;
using trovane::platform::NatRouteEntry;

std::vector<BYTE> Join(std::initializer_list<std::vector<BYTE>> records) {
  std::vector<BYTE> all;
  for (const auto& r : records) all.insert(all.end(), r.begin(), r.end());
  return all;
}

bool HasEvent(int code, std::string* text = nullptr, std::string* source = nullptr) {
  CLogManager& log = GetLogManager();
  CScopedLock lock(log.PendingEvents);
  for (CObject* o : log.PendingEvents) {
    auto* e = static_cast<CSysLogMessage*>(o);
    if (e->Code != code) continue;
    if (text != nullptr) *text = e->Text;
    if (source != nullptr) *source = e->Source;
    return true;
  }
  return false;
}

void ClearEvents() {
  CLogManager& log = GetLogManager();
  CScopedLock lock(log.PendingEvents);
  for (CObject* o : log.PendingEvents) delete o;
  log.PendingEvents.RemoveAll();
}

std::string Variable(CSession& session, int id) {
  CTKDataObject value;
  session.GetVariable(id, value);
  return value.strData.empty() ? std::to_string(value.dwData) : value.strData;
}

class NatController : public NatControllerTest {};

TEST_F(NatController, HandshakeNamesTheLanAndTheReportPortThenTranslationGoesOnAndOff) {
  CTKNatController& c = StartController();
  const auto handshake = simulator_->LastHandshake();
  EXPECT_EQ(A("192.168.77.1"), handshake.internal_address);
  EXPECT_EQ((std::array<BYTE, 6>{2, 0, 0, 0, 0, 2}), handshake.physical_address);
  EXPECT_NE(0, handshake.report_port);
  EXPECT_EQ((std::set<DWORD>{1, 6, 17}), simulator_->EnabledProtocols());
  EXPECT_EQ((std::map<DWORD, DWORD>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}), simulator_->Options());
  EXPECT_TRUE(c.IsNatDriverOpen());
  EXPECT_EQ(&c, GetEngine().ServiceManager.FindByKind(17)) << "kind 17 is the controller";
  EXPECT_TRUE(WaitForLog("Service started"));
  const std::string& product = GetEngine().SysInfo.ProductName;
  EXPECT_EQ(" + NAT", product.substr(product.size() - 6));

  StopController();
  EXPECT_TRUE(simulator_->EnabledProtocols().empty()) << "translation off at shutdown";
  EXPECT_FALSE(simulator_->IsOpen()) << "the driver is closed with the thread";
}

TEST_F(NatController, InterfaceTableCarriesEachRouteWithItsInterface) {
  StartController();
  std::vector<NatRouteEntry> table = simulator_->LastTable();
  ASSERT_EQ(3u, table.size());
  // In the route table's order: destination 0, then 192.168.77.0, 203.0.113.0.
  EXPECT_EQ(0u, table[0].destination);
  EXPECT_EQ(A("203.0.113.1"), table[0].next_hop);
  EXPECT_EQ(4u, table[0].type) << "a default route goes as indirect";
  EXPECT_EQ(A("203.0.113.2"), table[0].interface_address);
  EXPECT_EQ((std::array<BYTE, 6>{2, 0, 0, 0, 0, 3}), table[0].physical_address);
  EXPECT_EQ(2, table[0].interface_kind) << "a public interface";
  EXPECT_EQ(A("192.168.77.0"), table[1].destination);
  EXPECT_EQ(A("255.255.255.0"), table[1].mask);
  EXPECT_EQ(3u, table[1].type);
  EXPECT_EQ(A("192.168.77.1"), table[1].interface_address);
  EXPECT_EQ(1, table[1].interface_kind) << "a private interface";
}

TEST_F(NatController, DefaultRouteWithoutNextHopIsSentAsIndirectAndAnUnknownInterfaceAsZero) {
  WriteRoutes(RouteLine("wan0", 0, 0, "0001", 0, 0) +
              RouteLine("gone0", A("10.9.0.0"), 0, "0001", 0, A("255.255.0.0")));
  StartController();
  std::vector<NatRouteEntry> table = simulator_->LastTable();
  ASSERT_EQ(2u, table.size());
  EXPECT_EQ(0u, table[0].next_hop);
  EXPECT_EQ(4u, table[0].type);
  EXPECT_EQ(A("10.9.0.0"), table[1].destination);
  EXPECT_EQ(3u, table[1].type) << "only a default route changes its type";
  EXPECT_EQ(0u, table[1].interface_address);
  EXPECT_EQ(0, table[1].interface_kind);
  EXPECT_EQ((std::array<BYTE, 6>{}), table[1].physical_address);
}

TEST_F(NatController, TheWayOutIsTheEnginesExternalSideAndTheLogSaysWhichOrWhyNone) {
  struct Case {
    const char* what;
    const char* wan;         // wan0's address
    bool default_route;      // through wan0
    int engine;              // wan0's address in the engine's map: -1 absent, 0 internal, 1 external
    WORD kind;               // of wan0's route
    const char* line;
  };
  const Case cases[] = {
      {"a private upstream that carries the default route", "10.99.0.1", true, -1, 2,
       "NAT masquerades out of 10.99.0.1 (its interface wan0 carries the default route)"},
      {"the default route counts even where discovery found the address internal", "10.99.0.1",
       true, 0, 2, "NAT masquerades out of 10.99.0.1 (its interface wan0 carries the default route)"},
      {"a private address discovery counts as external", "10.5.0.1", false, 1, 2,
       "NAT masquerades out of 10.5.0.1 (the engine counts it as external)"},
      {"a public address discovery did not see", "203.0.113.2", false, -1, 2,
       "NAT masquerades out of 203.0.113.2 (a public address)"},
      {"a public address discovery counts as internal", "203.0.113.2", false, 0, 1,
       "NAT masquerades out of no interface"},
      {"only private networks and no default route", "10.5.0.1", false, -1, 1,
       "NAT masquerades out of no interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DWORD wan = A(c.wan);
    mib_.Write("net/if_inet4", std::string("1 127.0.0.1/8 lo\n2 192.168.77.1/24 lan0\n3 ") +
                                   c.wan + "/24 wan0\n");
    WriteRoutes((c.default_route ? RouteLine("wan0", 0, (wan & 0xFFFFFF00) | 254, "0003", 0, 0)
                                 : std::string()) +
                RouteLine("lan0", A("192.168.77.0"), 0, "0001", 0, A("255.255.255.0")) +
                RouteLine("wan0", wan & 0xFFFFFF00, 0, "0001", 0, A("255.255.255.0")));
    if (c.engine >= 0) {
      auto* interface = new CInterface(CInterface::kLan, c.wan);
      interface->IsExternal = c.engine == 1 ? TRUE : FALSE;
      GetEngine().SysInfo.AddInterface(interface);
    }
    StartController();
    EXPECT_TRUE(WaitForLog(c.line));
    for (const NatRouteEntry& e : simulator_->LastTable()) {
      if (e.interface_address == wan) {
        EXPECT_EQ(c.kind, e.interface_kind);
      } else if (e.interface_address == A("192.168.77.1")) {
        EXPECT_EQ(1, e.interface_kind);
      }
    }
    StopController();
    {
      CScopedLock lock(GetEngine().SysInfo.Interfaces);
      CObject* object = nullptr;
      if (GetEngine().SysInfo.Interfaces.Lookup(c.wan, object)) {
        GetEngine().SysInfo.Interfaces.RemoveKey(c.wan);
        delete object;
      }
    }
  }
}

TEST_F(NatController, DriverOfAnotherVersionIsClosedAfterEvent0x701) {
  struct Case {
    WORD major, minor;
    bool accepted;
  } cases[] = {{3, 1, true}, {3, 2, false}, {2, 1, false}, {4, 0, false}};
  for (const Case& k : cases) {
    ClearEvents();
    simulator_ = std::make_shared<NatDriverSimulator>();
    simulator_->SetVersion(k.major, k.minor);
    trovane::platform::EnableNatDriverSimulator(simulator_);
    CTKNatController& c = StartController(false);
    ASSERT_TRUE(WaitFor([&] { return simulator_->Handshakes() == 1; })) << k.major << k.minor;
    if (k.accepted) {
      EXPECT_TRUE(WaitFor([&] { return simulator_->TablePushes() == 1; }));
      EXPECT_TRUE(c.IsNatDriverOpen());
      EXPECT_FALSE(HasEvent(0x701));
    } else {
      ASSERT_TRUE(WaitFor([&] { return HasEvent(0x701); })) << k.major << "." << k.minor;
      std::string text, source;
      HasEvent(0x701, &text, &source);
      EXPECT_EQ("NAT", source);
      EXPECT_EQ("Bad NAT Driver version - This version of the engine is incompatible with the NAT "
                "driver you have installed - please contact product support",
                text);
      EXPECT_TRUE(WaitFor([&] { return !simulator_->IsOpen(); }));
      EXPECT_FALSE(c.IsNatDriverOpen());
      EXPECT_TRUE(simulator_->EnabledProtocols().empty());
      EXPECT_EQ(0, simulator_->TablePushes());
      EXPECT_EQ(-1, c.EnableProtocol(TRUE, 6)) << "every request of a closed driver gives -1";
      EXPECT_EQ(-1, c.RemoveMapping(1));
      EXPECT_EQ(-1, c.PushInterfaceTable());
      EXPECT_EQ(-1, c.SetDriverOption(1, 1));
    }
    StopController();
  }
  ClearEvents();
}

TEST_F(NatController, RouteTableThatCannotBeReadAfterTheHandshakeClosesTheDriver) {
  tables_.reset();
  trovane::platform::MibRoots roots = mib_.Roots();
  std::filesystem::remove(roots.net + "/route");
  tables_ = std::make_unique<trovane::platform::MibTables>(roots);
  trovane::platform::SetMibTablesForTesting(tables_.get());
  CTKNatController& c = StartController(false);
  ASSERT_TRUE(WaitFor([&] { return simulator_->Handshakes() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return !simulator_->IsOpen(); }))
      << "a driver without routes must not be left open";
  EXPECT_FALSE(c.IsNatDriverOpen()) << "so nothing advertises NAT";
  EXPECT_EQ(0, simulator_->TablePushes());
  EXPECT_TRUE(WaitForLog("The routing table cannot be read - NAT not started"));
}

TEST_F(NatController, TableIsPushedAgainOnTheTimerOnlyWhenTheRoutesChanged) {
  CTKNatController::SetTimerIntervalForTesting(50);
  CTKNatController& c = StartController();
  ASSERT_TRUE(WaitFor([&] { return c.TimerTicks >= 3; }));
  EXPECT_EQ(1, simulator_->TablePushes()) << "unchanged routes are not pushed";
  WriteRoutes(RouteLine("wan0", 0, A("203.0.113.1"), "0003", 0, 0) +
              RouteLine("lan0", A("192.168.77.0"), 0, "0001", 0, A("255.255.255.0")) +
              RouteLine("wan0", A("203.0.113.0"), 0, "0001", 0, A("255.255.255.0")) +
              RouteLine("lan0", A("192.168.78.0"), A("192.168.77.9"), "0003", 0,
                        A("255.255.255.0")));
  ASSERT_TRUE(WaitFor([&] { return simulator_->TablePushes() == 2; }));
  EXPECT_EQ(4u, simulator_->LastTable().size());
  const int ticks = c.TimerTicks;
  ASSERT_TRUE(WaitFor([&] { return c.TimerTicks >= ticks + 3; }));
  EXPECT_EQ(2, simulator_->TablePushes());
}

TEST_F(NatController, DialUpLinesRefreshTheTableByTheirReason) {
  CTKNatController& c = StartController();
  struct Case {
    int reason;
    int pushes_after;
  } cases[] = {
      {nat_refresh::kDialUpVanished, 1},  // nothing changed
      {nat_refresh::kDialUpAppeared, 2},  // always read afresh and pushed
      {nat_refresh::kTimer, 2},
      {7, 2},  // unknown reasons do nothing
  };
  for (const Case& k : cases) {
    c.RefreshInterfaces(k.reason);
    EXPECT_EQ(k.pushes_after, simulator_->TablePushes()) << k.reason;
  }
}

TEST_F(NatController, NewMappingBecomesASessionOfItsClientWithDescriptionAndVariables) {
  AssumeUser("192.168.77.5", "anna");
  CDNSCache::AddReverse("www.example.org", A("10.1.1.2"));
  StartController();
  struct Case {
    DWORD id, protocol;
    const char* client;
    WORD client_port;
    const char* remote;
    WORD remote_port;
    const char* description;
  } cases[] = {
      {1, 6, "192.168.77.5", 1100, "10.1.1.1", 80, "NAT: TCP Connection to 10.1.1.1:80"},
      {2, 6, "192.168.77.5", 1101, "10.1.1.2", 443, "NAT: TCP Connection to www.example.org:443"},
      {3, 17, "192.168.77.5", 5353, "10.1.1.1", 53, "NAT: UDP 192.168.77.5:5353 <-> 10.1.1.1:53"},
      {4, 1, "192.168.77.5", 0, "10.1.1.1", 0, "NAT: ICMP 192.168.77.5 <-> 10.1.1.1"},
      {5, 47, "192.168.77.5", 0, "10.1.1.1", 0, "NATLink:"},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(simulator_->ReportNewMapping(k.id, k.protocol, A(k.client), k.client_port,
                                             A(k.remote), k.remote_port));
    auto session = WaitForMapping(k.id);
    ASSERT_TRUE(session) << k.id;
    EXPECT_EQ(k.description, session->GetRequest());
    EXPECT_EQ(std::to_string(k.protocol), Variable(*session, request_variable::kIPProtocol));
    EXPECT_EQ(k.remote, Variable(*session, request_variable::kServerAddress));
    EXPECT_EQ(std::to_string(k.remote_port), Variable(*session, request_variable::kServerPort));
    EXPECT_EQ(A(k.client), session->ClientAddress);
    EXPECT_EQ(k.client_port, session->ClientPort);
    EXPECT_EQ("anna", session->GetUserName()) << "the client machine's user";
    EXPECT_EQ(0, session->SessionKind);
    EXPECT_FALSE(session->IsTimeoutEnabled());
  }
  auto machine = GetEngine().Machines().Find(A("192.168.77.5"));
  ASSERT_TRUE(machine);
  EXPECT_EQ(5, machine->SessionCount());
  EXPECT_TRUE(WaitForLog("Requested:\tNAT: TCP Connection to 10.1.1.1:80"));
  EXPECT_TRUE(WaitForLog("Created:\tNAT: UDP 192.168.77.5:5353 <-> 10.1.1.1:53"));
  EXPECT_TRUE(simulator_->RemovedMappings().empty());
}

TEST_F(NatController, MappingTheAccessRightRefusesIsEndedAndDroppedByTheDriver) {
  AssumeUser("192.168.77.5", "anna");
  CTKNatController& c = StartController(true, [](CTKNatController& controller) {
    controller.AccessRights = std::make_shared<CRight>();
    controller.AccessRights->IncludeDefaultRights = 0;
    controller.AccessRights->AddUserRecipient("anna");
  });
  ASSERT_TRUE(simulator_->ReportNewMapping(21, 6, A("192.168.77.6"), 2000, A("10.1.1.1"), 80));
  ASSERT_TRUE(simulator_->ReportNewMapping(22, 6, A("192.168.77.5"), 2001, A("10.1.1.1"), 80));
  ASSERT_TRUE(WaitForMapping(22));
  ASSERT_TRUE(WaitFor([&] { return simulator_->RemovedMappings() == std::vector<DWORD>{21}; }));
  EXPECT_EQ(nullptr, c.FindMapping(21));
  EXPECT_EQ(1u, c.MappingCount());
  EXPECT_TRUE(WaitForLog("Failed authorisation"));
}

TEST_F(NatController, ClosedReportsEndTheirSessionAndUnknownIdsChangeNothing) {
  CTKNatController& c = StartController();
  ASSERT_TRUE(simulator_->ReportNewMapping(31, 6, A("192.168.77.5"), 3000, A("10.1.1.1"), 80));
  ASSERT_TRUE(WaitForMapping(31));
  ASSERT_TRUE(simulator_->ReportMappingClosed(99));
  // One datagram that makes and ends a mapping, then ends the first one.
  ASSERT_TRUE(simulator_->ReportRaw(Join({NatNewMappingRecord(32, 17, A("192.168.77.5"), 3001,
                                                              A("10.1.1.1"), 53),
                                          NatMappingClosedRecord(32), NatMappingClosedRecord(31)})));
  ASSERT_TRUE(WaitFor([&] { return c.MappingCount() == 0; }));
  EXPECT_TRUE(WaitForLog("Created:\tNAT: UDP 192.168.77.5:3001 <-> 10.1.1.1:53"));
  EXPECT_TRUE(WaitForLog("Terminated exit code 0"));
  EXPECT_TRUE(simulator_->RemovedMappings().empty()) << "the driver itself ended them";
}

TEST_F(NatController, RepeatedMappingIdReplacesTheEarlierSessionCleanly) {
  CTKNatController& c = StartController();
  ASSERT_TRUE(simulator_->ReportNewMapping(41, 6, A("192.168.77.5"), 4000, A("10.1.1.1"), 80));
  auto first = WaitForMapping(41);
  ASSERT_TRUE(first);
  ASSERT_TRUE(simulator_->ReportNewMapping(41, 6, A("192.168.77.7"), 4001, A("10.1.1.3"), 22));
  ASSERT_TRUE(WaitFor([&] {
    auto now = c.FindMapping(41);
    return now && now != first && now->GetMachine() != nullptr;
  }));
  EXPECT_TRUE(first->IsTerminated());
  auto old_machine = GetEngine().Machines().Find(A("192.168.77.5"));
  EXPECT_TRUE(!old_machine || old_machine->SessionCount() == 0) << "the old session is gone";
  EXPECT_EQ(1u, c.MappingCount());
  EXPECT_TRUE(simulator_->RemovedMappings().empty())
      << "the id is the new connection's now: it stays with the driver";
  // Ending the new one removes it from the driver and the table.
  c.FindMapping(41)->Terminate(exit_code::kNormal);
  EXPECT_EQ(std::vector<DWORD>{41}, simulator_->RemovedMappings());
  EXPECT_EQ(0u, c.MappingCount());
}

TEST_F(NatController, RecordsTooShortForTheirKindAreSkippedAndBrokenFramingEndsTheDatagram) {
  CTKNatController& c = StartController();
  auto cut = [](std::vector<BYTE> r, DWORD size) {
    r.resize(size);
    r[0] = static_cast<BYTE>(size);
    r[1] = 0;
    return r;
  };
  const auto good = [](DWORD id) {
    return NatNewMappingRecord(id, 6, A("192.168.77.5"), static_cast<WORD>(5000 + id),
                               A("10.1.1.1"), 80);
  };
  ASSERT_TRUE(simulator_->ReportNewMapping(50, 6, A("192.168.77.5"), 4999, A("10.1.1.1"), 80));
  ASSERT_TRUE(WaitForMapping(50));
  struct Case {
    const char* what;
    std::vector<BYTE> short_record;
    DWORD next_id;
    bool next_handled;
  } cases[] = {
      {"kind 1 one byte short", cut(good(90), 75), 51, true},
      {"kind 2 one byte short", cut(NatMappingClosedRecord(50), 15), 52, true},
      {"kind 3 one byte short", cut(NatNeedsLineRecord(A("192.168.77.5"), 1, A("10.1.1.1"), 80), 23),
       53, true},
      {"an unknown kind, head only", cut(NatMappingClosedRecord(50), 8), 54, true},
      {"length 0", cut(good(91), 0), 55, false},
      {"length under the head", cut(good(92), 4), 56, false},
  };
  for (const Case& k : cases) {
    std::vector<BYTE> datagram = k.short_record;
    if (k.what == std::string("an unknown kind, head only")) datagram[4] = 9;
    if (datagram.size() < 8) datagram.resize(8);  // the bytes are there, the length says less
    const auto next = good(k.next_id);
    datagram.insert(datagram.end(), next.begin(), next.end());
    ASSERT_TRUE(simulator_->ReportRaw(datagram)) << k.what;
    // A marker after each case: once it is in, the case's datagram was handled.
    ASSERT_TRUE(simulator_->ReportNewMapping(100 + k.next_id, 6, A("192.168.77.5"), 1,
                                             A("10.1.1.1"), 80));
    ASSERT_TRUE(WaitForMapping(100 + k.next_id)) << k.what;
    EXPECT_EQ(k.next_handled, c.FindMapping(k.next_id) != nullptr) << k.what;
    EXPECT_EQ(nullptr, c.FindMapping(90)) << k.what;
    EXPECT_NE(nullptr, c.FindMapping(50)) << k.what << ": a short close ends nothing";
  }
}

TEST_F(NatController, ReportsFromAnyoneButTheDriverAreDropped) {
  CTKNatController& c = StartController();
  const WORD port = simulator_->LastHandshake().report_port;
  ASSERT_NE(0, port);
  SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto forged = NatNewMappingRecord(61, 6, A("192.168.77.5"), 6000, A("10.1.1.1"), 80);
  ASSERT_EQ(static_cast<int>(forged.size()),
            winsock::sendto(s, reinterpret_cast<const char*>(forged.data()),
                            static_cast<int>(forged.size()), 0,
                            reinterpret_cast<const sockaddr*>(&to), sizeof to));
  winsock::closesocket(s);
  ASSERT_TRUE(WaitForLog("is not the NAT driver's - dropped"));
  ASSERT_TRUE(simulator_->ReportNewMapping(62, 6, A("192.168.77.5"), 6001, A("10.1.1.1"), 80));
  ASSERT_TRUE(WaitForMapping(62));
  EXPECT_EQ(nullptr, c.FindMapping(61));
}

TEST_F(NatController, EverySessionEndButTheDriversOwnMakesTheDriverDropTheMapping) {
  CTKNatController& c = StartController();
  struct Case {
    const char* what;
    DWORD id;
    std::function<void(CTKNatMappingSession&)> end;
    bool dropped;
  } cases[] = {
      {"machine deleted", 71, [](CTKNatMappingSession&) { GetEngine().DeleteAllMachines(); }, true},
      {"user's time over (code 5)", 72,
       [](CTKNatMappingSession& s) { s.Terminate(exit_code::kTimeEnded); }, true},
      {"ended by an administrator", 73,
       [](CTKNatMappingSession& s) { s.Terminate(exit_code::kNormal); }, true},
      {"closed by the driver", 74,
       [this](CTKNatMappingSession& s) { simulator_->ReportMappingClosed(s.MappingId); }, false},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(simulator_->ReportNewMapping(k.id, 6, A("192.168.77.5"),
                                             static_cast<WORD>(7000 + k.id), A("10.1.1.1"), 80));
    auto session = WaitForMapping(k.id);
    ASSERT_TRUE(session) << k.what;
    k.end(*session);
    ASSERT_TRUE(WaitFor([&] { return c.FindMapping(k.id) == nullptr; })) << k.what;
    const auto removed = simulator_->RemovedMappings();
    EXPECT_EQ(k.dropped, std::find(removed.begin(), removed.end(), k.id) != removed.end())
        << k.what;
  }
}

TEST_F(NatController, LineRequestDialsOnAWorkerWhileReportsGoOn) {
  AssumeUser("192.168.77.5", "anna");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<DWORD> dial_thread{0};
  std::string user, server, client;
  GetEngine().SetDialOnDemand([&](CSession& session) {
    dial_thread = GetCurrentThreadId();
    {
      std::lock_guard<std::mutex> lock(mu);
      user = session.GetUserName();
      server = Variable(session, request_variable::kServerName);
      client = FormatDottedQuad(session.ClientAddress);
    }
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
  });
  CTKNatController& c = StartController();
  ASSERT_TRUE(simulator_->ReportNeedsLine(A("192.168.77.5"), 1200, A("10.1.1.1"), 80));
  ASSERT_TRUE(WaitFor([&] { return dial_thread != 0; }));
  EXPECT_NE(c.m_nThreadID, dial_thread.load()) << "the dial runs beside the controller's thread";
  // While the dial waits, the controller still handles reports.
  ASSERT_TRUE(simulator_->ReportNewMapping(81, 6, A("192.168.77.5"), 1200, A("10.1.1.1"), 80));
  EXPECT_TRUE(WaitForMapping(81));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ("anna", user) << "the client's user asks for the line";
    EXPECT_EQ("10.1.1.1", server);
    EXPECT_EQ("192.168.77.5", client);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitFor([&] { return c.DialsDone == 1; }));
}

}  // namespace
}  // namespace nat_testing

namespace nat_testing {
namespace {

TEST_F(NatController, SettingsComeFromTheControllersSectionAndItsRightDecides) {
  const char* section = "Services\\Trovane NAT";
  WriteRegString(section, "ServiceType", "CTKNatController");
  WriteRegString(section, "Name", "Renamed");
  WriteRegString(section, "NATDriver", "simulated");
  WriteRegInt(section, "LogOptions", 0xFFFF);
  WriteRegInt("Services\\Trovane NAT\\AccessRights", "RightType", 0);
  WriteRegInt("Services\\Trovane NAT\\AccessRights", "IncludeDefaultRights", 0);
  WriteRegString("Services\\Trovane NAT\\AccessRights\\Recipient0", "UserName", "anna");
  WriteRegInt("Services\\Trovane NAT\\AccessRights\\Recipient0", "SpecifyUser", 1);
  AssumeUser("192.168.77.5", "anna");
  controller_ = std::make_unique<CTKNatController>();
  SetNatLink(controller_.get());
  controller_->StartNatController();
  EXPECT_EQ("Trovane NAT", controller_->GetName()) << "the one controller keeps its name";
  EXPECT_EQ("simulated", controller_->DriverName);
  ASSERT_TRUE(WaitFor([&] { return simulator_->TablePushes() == 1; }));
  ASSERT_TRUE(simulator_->ReportNewMapping(91, 6, A("192.168.77.6"), 1, A("10.1.1.1"), 80));
  ASSERT_TRUE(simulator_->ReportNewMapping(92, 6, A("192.168.77.5"), 2, A("10.1.1.1"), 80));
  ASSERT_TRUE(WaitForMapping(92));
  EXPECT_TRUE(WaitFor([&] { return simulator_->RemovedMappings() == std::vector<DWORD>{91}; }));
  EXPECT_TRUE(WaitForLog("Failed authorisation"));
  // Not in the service map, yet its section survives the map's save, and a
  // second object of its class found on load is not taken.
  CServiceManager& services = GetEngine().ServiceManager;
  services.SaveToRegistry("Services");
  EXPECT_EQ("simulated", GetRegString(section, "NATDriver", ""));
  services.LoadFromRegistry("Services");
  EXPECT_EQ(nullptr, services.Find("Trovane NAT"));
  EXPECT_EQ(controller_.get(), services.FindByKind(17));
}

}  // namespace
}  // namespace nat_testing
