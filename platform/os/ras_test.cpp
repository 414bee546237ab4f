#include "platform/os/ras.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/ras_simulator.h"
#include "test_support/wait_for.h"

namespace {

using trovane::platform::EnableRasSimulator;
using trovane::platform::FreeRasModule;
using trovane::platform::GetRasProcAddress;
using trovane::platform::LoadRasModule;
using trovane::platform::LookUpRasEntryPoints;
using trovane::platform::RasEntryPoints;
using trovane::platform::RasModule;
using trovane::platform::RasSimulator;
using trovane::test_support::WaitFor;
using namespace std::chrono_literals;

struct Event {
  HRASCONN connection;
  UINT message;
  RASCONNSTATE state;
  DWORD error;
};

// A notifier is a plain function: what it sees goes to this record.
std::mutex g_events_mutex;
std::vector<Event> g_events;
std::set<std::thread::id> g_notifier_threads;

void Record(HRASCONN connection, UINT message, RASCONNSTATE state, DWORD error, DWORD) {
  std::lock_guard lock(g_events_mutex);
  g_events.push_back({connection, message, state, error});
  g_notifier_threads.insert(std::this_thread::get_id());
}

std::vector<Event> Events() {
  std::lock_guard lock(g_events_mutex);
  return g_events;
}

bool Ended(const std::vector<Event>& events) {
  return !events.empty() && (events.back().state == RASCS_Connected || events.back().error != 0);
}

RASDIALPARAMS Params(const char* entry) {
  RASDIALPARAMS p{};
  p.dwSize = sizeof p;
  std::strcpy(p.szEntryName, entry);
  std::strcpy(p.szCallbackNumber, "*");
  std::strcpy(p.szUserName, "gateway");
  std::strcpy(p.szPassword, "secret");
  std::strcpy(p.szDomain, "*");
  return p;
}

class Ras : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_events_mutex);
      g_events.clear();
      g_notifier_threads.clear();
    }
    line_ = std::make_shared<RasSimulator>();
    line_->AddEntry("Provider");
    EnableRasSimulator(line_);
    module_ = LoadRasModule();
    ASSERT_NE(nullptr, module_);
    ASSERT_TRUE(LookUpRasEntryPoints(module_, &ras_));
  }
  void TearDown() override {
    FreeRasModule(module_);
    EnableRasSimulator(nullptr);
  }

  DWORD DialAsync(const char* entry, HRASCONN* h) {
    RASDIALPARAMS p = Params(entry);
    RASDIALEXTENSIONS x{sizeof x, 0x3C1, 0, 0};
    return ras_.RasDialA(&x, nullptr, &p, 1, reinterpret_cast<void*>(&Record), h);
  }

  RASCONNSTATUS Status(HRASCONN h, DWORD* result) {
    RASCONNSTATUS s{};
    s.dwSize = sizeof s;
    *result = ras_.RasGetConnectStatusA(h, &s);
    return s;
  }

  std::string ErrorText(DWORD code) {
    char text[256] = {};
    EXPECT_EQ(0u, ras_.RasGetErrorStringA(code, text, sizeof text)) << code;
    return text;
  }

  std::shared_ptr<RasSimulator> line_;
  RasModule* module_ = nullptr;
  RasEntryPoints ras_;
};

TEST(RasAbsent, LoadingFailsUntilALineIsEnabledAndEntryPointsOfAnOldModuleFailCleanly) {
  EnableRasSimulator(nullptr);
  SetLastError(0);
  EXPECT_EQ(nullptr, LoadRasModule());
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());

  auto line = std::make_shared<RasSimulator>();
  line->AddEntry("Provider");
  EnableRasSimulator(line);
  RasModule* module = LoadRasModule();
  ASSERT_NE(nullptr, module);
  RasEntryPoints ras;
  ASSERT_TRUE(LookUpRasEntryPoints(module, &ras));
  EnableRasSimulator(nullptr);

  RASDIALPARAMS p = Params("Provider");
  HRASCONN h = 0;
  EXPECT_EQ(ERROR_RASMAN_CANNOT_INITIALIZE, ras.RasDialA(nullptr, nullptr, &p, 0, nullptr, &h));
  EXPECT_EQ(0u, h);
  FreeRasModule(module);
}

TEST(RasAbsent, AHiddenEntryPointIsMissingFromTheTable) {
  auto line = std::make_shared<RasSimulator>();
  line->HideEntryPoint("RasGetProjectionInfoA");
  EnableRasSimulator(line);
  RasModule* module = LoadRasModule();
  ASSERT_NE(nullptr, module);
  SetLastError(0);
  EXPECT_EQ(nullptr, GetRasProcAddress(module, "RasGetProjectionInfoA"));
  EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
  EXPECT_EQ(nullptr, GetRasProcAddress(module, "RasDialW"));
  RasEntryPoints ras;
  EXPECT_FALSE(LookUpRasEntryPoints(module, &ras));
  EXPECT_NE(nullptr, ras.RasDialA);
  EXPECT_EQ(nullptr, ras.RasGetProjectionInfoA);
  FreeRasModule(module);
  EnableRasSimulator(nullptr);
}

struct Outcome {
  const char* name;
  RasSimulator::Outcome outcome;
  DWORD error;
  RASCONNSTATE last_state;
};

// Every way an asynchronous dial can end, by what the notifier reports last
// and what the connection's status says afterwards.
TEST_F(Ras, AsynchronousDialOutcomes) {
  const Outcome cases[] = {
      {"connect", RasSimulator::Outcome::kConnect, 0, RASCS_Connected},
      {"out of buffers", RasSimulator::Outcome::kFail, ERROR_OUT_OF_BUFFERS, RASCS_Authenticated},
      {"cannot load phonebook", RasSimulator::Outcome::kFail, ERROR_CANNOT_LOAD_PHONEBOOK, RASCS_Authenticated},
      {"corrupt phonebook", RasSimulator::Outcome::kFail, ERROR_CORRUPT_PHONEBOOK, RASCS_Authenticated},
      {"no carrier", RasSimulator::Outcome::kFail, ERROR_NO_CARRIER, RASCS_Authenticated},
      {"line busy", RasSimulator::Outcome::kFail, ERROR_LINE_BUSY, RASCS_Authenticated},
      {"authentication", RasSimulator::Outcome::kFail, ERROR_AUTHENTICATION_FAILURE, RASCS_Authenticated},
  };
  for (const Outcome& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(g_events_mutex);
      g_events.clear();
    }
    RasSimulator::DialScript script;
    script.outcome = c.outcome;
    script.error = c.error;
    script.step_delay = 1ms;
    line_->SetDialScript("Provider", script);

    HRASCONN h = 0;
    ASSERT_EQ(0u, DialAsync("Provider", &h));
    ASSERT_NE(0u, h);
    ASSERT_TRUE(WaitFor([] { return Ended(Events()); }));
    const Event last = Events().back();
    EXPECT_EQ(h, last.connection);
    EXPECT_EQ(c.last_state, last.state);
    EXPECT_EQ(c.error, last.error);

    DWORD result = 0;
    RASCONNSTATUS s = Status(h, &result);
    EXPECT_EQ(0u, result);
    EXPECT_EQ(c.last_state, s.rasconnstate);
    EXPECT_EQ(c.error, s.dwError);

    RASPPPIP ip{};
    ip.dwSize = sizeof ip;
    DWORD bytes = sizeof ip;
    if (c.error == 0) {
      ASSERT_EQ(0u, ras_.RasGetProjectionInfoA(h, RASP_PppIp, &ip, &bytes));
      EXPECT_STREQ("10.64.0.2", ip.szIpAddress);
    } else {
      EXPECT_EQ(ERROR_PROJECTION_NOT_COMPLETE, ras_.RasGetProjectionInfoA(h, RASP_PppIp, &ip, &bytes));
    }
    EXPECT_EQ(0u, ras_.RasHangUpA(h));
    Status(h, &result);
    EXPECT_EQ(ERROR_INVALID_HANDLE, result);
  }
}

TEST_F(Ras, NotifierSeesEveryStateInOrderOnAThreadOfTheLayer) {
  RasSimulator::DialScript script;
  script.step_delay = 1ms;
  line_->SetDialScript("Provider", script);
  HRASCONN h = 0;
  ASSERT_EQ(0u, DialAsync("Provider", &h));
  ASSERT_TRUE(WaitFor([] { return Ended(Events()); }));

  std::vector<RASCONNSTATE> seen;
  for (const Event& e : Events()) {
    EXPECT_EQ(h, e.connection);
    EXPECT_EQ(WM_RASDIALEVENT, e.message);
    EXPECT_EQ(0u, e.error);
    seen.push_back(e.state);
  }
  std::vector<RASCONNSTATE> expected = RasSimulator::DefaultStates();
  expected.push_back(RASCS_Connected);
  EXPECT_EQ(expected, seen);
  std::lock_guard lock(g_events_mutex);
  EXPECT_EQ(1u, g_notifier_threads.size());
  EXPECT_EQ(0u, g_notifier_threads.count(std::this_thread::get_id()));
}

TEST_F(Ras, AHangingDialEndsOnlyWhenHungUpAndReportsNothingAfter) {
  RasSimulator::DialScript script;
  script.outcome = RasSimulator::Outcome::kHang;
  script.states = {RASCS_OpenPort, RASCS_PortOpened};
  line_->SetDialScript("Provider", script);
  HRASCONN h = 0;
  ASSERT_EQ(0u, DialAsync("Provider", &h));
  ASSERT_TRUE(WaitFor([] { return Events().size() == 2; }));
  EXPECT_FALSE(WaitFor([] { return Events().size() > 2; }, 50ms));
  DWORD result = 1;
  EXPECT_EQ(RASCS_PortOpened, Status(h, &result).rasconnstate);
  EXPECT_EQ(0u, result);

  EXPECT_EQ(0u, ras_.RasHangUpA(h));
  Status(h, &result);
  EXPECT_EQ(ERROR_INVALID_HANDLE, result);
  EXPECT_EQ(ERROR_INVALID_HANDLE, ras_.RasHangUpA(h));
  EXPECT_FALSE(WaitFor([] { return Events().size() > 2; }, 50ms));
  EXPECT_EQ(0u, line_->LiveConnections());
}

TEST_F(Ras, AHungUpConnectionStaysVisibleForTheLinesHangUpDelay) {
  line_->SetHangUpDelay(100ms);
  HRASCONN h = line_->ConnectFromOutside("Provider", "10.64.9.9");
  ASSERT_EQ(0u, ras_.RasHangUpA(h));
  DWORD result = 1;
  Status(h, &result);
  EXPECT_EQ(0u, result) << "the hang-up has only started";
  EXPECT_TRUE(WaitFor([&] {
    DWORD r = 0;
    Status(h, &r);
    return r == ERROR_INVALID_HANDLE;
  }));
}

TEST_F(Ras, SynchronousDialBlocksUntilTheEnd) {
  struct Case {
    RasSimulator::Outcome outcome;
    DWORD error;
  };
  for (const Case& c : {Case{RasSimulator::Outcome::kConnect, 0},
                        Case{RasSimulator::Outcome::kFail, ERROR_AUTHENTICATION_FAILURE}}) {
    RasSimulator::DialScript script;
    script.outcome = c.outcome;
    script.error = c.error;
    script.step_delay = 1ms;
    line_->SetDialScript("Provider", script);
    RASDIALPARAMS p = Params("Provider");
    HRASCONN h = 0;
    EXPECT_EQ(c.error, ras_.RasDialA(nullptr, nullptr, &p, 0, nullptr, &h));
    ASSERT_NE(0u, h) << "the caller must hang up even a failed dial";
    DWORD result = 1;
    RASCONNSTATUS s = Status(h, &result);
    EXPECT_EQ(c.error == 0 ? RASCS_Connected : RASCS_Authenticated, s.rasconnstate);
    EXPECT_EQ(c.error, s.dwError);
    EXPECT_EQ(0u, ras_.RasHangUpA(h));
  }
  EXPECT_TRUE(Events().empty()) << "a synchronous dial has no notifier";
}

TEST_F(Ras, SynchronousHangingDialReturnsWhenAnotherThreadHangsUp) {
  RasSimulator::DialScript script;
  script.outcome = RasSimulator::Outcome::kHang;
  line_->SetDialScript("Provider", script);
  HRASCONN h = 0;
  DWORD dial_result = 1;
  std::thread dialer([&] {
    RASDIALPARAMS p = Params("Provider");
    dial_result = ras_.RasDialA(nullptr, nullptr, &p, 0, nullptr, &h);
  });
  ASSERT_TRUE(WaitFor([&] { return line_->LiveConnections() == 1; }));
  RASCONN c{};
  c.dwSize = sizeof c;
  DWORD bytes = sizeof c, count = 0;
  ASSERT_EQ(0u, ras_.RasEnumConnectionsA(&c, &bytes, &count));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(0u, ras_.RasHangUpA(c.hrasconn));
  dialer.join();
  EXPECT_EQ(ERROR_USER_DISCONNECTION, dial_result);
  EXPECT_EQ(c.hrasconn, h);
}

TEST_F(Ras, DialFailingAtOnceWithOrWithoutAHandle) {
  struct Case {
    DWORD error;
    bool handle;
  };
  for (const Case& c : {Case{ERROR_OUT_OF_BUFFERS, false}, Case{ERROR_CANNOT_LOAD_PHONEBOOK, true},
                        Case{ERROR_CORRUPT_PHONEBOOK, true}}) {
    SCOPED_TRACE(c.error);
    RasSimulator::DialScript script;
    script.immediate_error = c.error;
    script.handle_on_immediate_error = c.handle;
    line_->SetDialScript("Provider", script);
    HRASCONN h = 0;
    EXPECT_EQ(c.error, DialAsync("Provider", &h));
    EXPECT_EQ(c.handle, h != 0);
    if (h != 0) {
      EXPECT_EQ(0u, ras_.RasHangUpA(h));
    }
  }
  HRASCONN h = 0;
  EXPECT_EQ(ERROR_CANNOT_FIND_PHONEBOOK_ENTRY, DialAsync("Nowhere", &h));
  EXPECT_EQ(0u, h);
  EXPECT_TRUE(Events().empty());
}

TEST_F(Ras, DialRecordsWhatTheCallerAskedFor) {
  HRASCONN h = 0;
  ASSERT_EQ(0u, DialAsync("Provider", &h));
  const auto dials = line_->Dials();
  ASSERT_EQ(1u, dials.size());
  EXPECT_EQ("Provider", dials[0].entry);
  EXPECT_EQ("", dials[0].phone_number);
  EXPECT_EQ("*", dials[0].callback_number);
  EXPECT_EQ("gateway", dials[0].user_name);
  EXPECT_EQ("secret", dials[0].password);
  EXPECT_EQ("*", dials[0].domain);
  EXPECT_EQ(0x3C1u, dials[0].options);
  EXPECT_TRUE(dials[0].asynchronous);
  EXPECT_EQ(h, dials[0].connection);
}

TEST_F(Ras, WrongStructureSizesAreRefused) {
  RASDIALPARAMS p = Params("Provider");
  p.dwSize = 1060;
  HRASCONN h = 0;
  EXPECT_EQ(ERROR_INVALID_SIZE, ras_.RasDialA(nullptr, nullptr, &p, 0, nullptr, &h));
  RASCONN c{};
  c.dwSize = 1000;
  DWORD bytes = sizeof c, count = 0;
  EXPECT_EQ(ERROR_INVALID_SIZE, ras_.RasEnumConnectionsA(&c, &bytes, &count));
  RASCONNSTATUS s{};
  s.dwSize = 64;
  EXPECT_EQ(ERROR_INVALID_SIZE, ras_.RasGetConnectStatusA(line_->ConnectFromOutside("X", "1.2.3.4"), &s));
}

TEST_F(Ras, EnumConnectionsAsksForABiggerBufferWithTheSizeNeeded) {
  std::vector<HRASCONN> made;
  for (int i = 0; i < 3; ++i) made.push_back(line_->ConnectFromOutside("Outside " + std::to_string(i), "10.1.1.1"));

  RASCONN one{};
  one.dwSize = sizeof one;
  DWORD bytes = sizeof one, count = 0;
  ASSERT_EQ(ERROR_BUFFER_TOO_SMALL, ras_.RasEnumConnectionsA(&one, &bytes, &count));
  EXPECT_EQ(3 * 412u, bytes);

  std::vector<RASCONN> all(bytes / sizeof(RASCONN));
  all[0].dwSize = sizeof(RASCONN);
  ASSERT_EQ(0u, ras_.RasEnumConnectionsA(all.data(), &bytes, &count));
  ASSERT_EQ(3u, count);
  for (DWORD i = 0; i < count; ++i) {
    EXPECT_EQ(412u, all[i].dwSize);
    EXPECT_EQ(made[i], all[i].hrasconn);
    EXPECT_EQ("Outside " + std::to_string(i), std::string(all[i].szEntryName));
    EXPECT_STREQ("modem", all[i].szDeviceType);
  }
  // A connection made from outside has its address too.
  RASPPPIP ip{};
  ip.dwSize = sizeof ip;
  DWORD ip_bytes = sizeof ip;
  ASSERT_EQ(0u, ras_.RasGetProjectionInfoA(made[1], RASP_PppIp, &ip, &ip_bytes));
  EXPECT_STREQ("10.1.1.1", ip.szIpAddress);

  for (HRASCONN h : made) EXPECT_EQ(0u, ras_.RasHangUpA(h));
  bytes = sizeof one;
  ASSERT_EQ(0u, ras_.RasEnumConnectionsA(&one, &bytes, &count));
  EXPECT_EQ(0u, count);
}

TEST_F(Ras, PhonebookEntriesChangeWhileRunning) {
  auto entries = [&] {
    RASENTRYNAME one{};
    one.dwSize = sizeof one;
    DWORD bytes = sizeof one, count = 0;
    DWORD result = ras_.RasEnumEntriesA(nullptr, nullptr, &one, &bytes, &count);
    std::vector<RASENTRYNAME> all(1);
    if (result == ERROR_BUFFER_TOO_SMALL) {
      EXPECT_EQ(count * 264u, bytes);
      all.resize(bytes / sizeof(RASENTRYNAME));
      all[0].dwSize = sizeof(RASENTRYNAME);
      result = ras_.RasEnumEntriesA(nullptr, nullptr, all.data(), &bytes, &count);
    } else {
      all[0] = one;
    }
    EXPECT_EQ(0u, result);
    std::vector<std::string> names;
    for (DWORD i = 0; i < count; ++i) names.emplace_back(all[i].szEntryName);
    return names;
  };
  EXPECT_EQ(std::vector<std::string>{"Provider"}, entries());
  line_->AddEntry("Backup", "isdn", "ISDN Adapter");
  line_->AddEntry("Third");
  EXPECT_EQ((std::vector<std::string>{"Provider", "Backup", "Third"}), entries());
  EXPECT_TRUE(line_->RenameEntry("Backup", "Second"));
  EXPECT_FALSE(line_->RenameEntry("Backup", "Other"));
  EXPECT_FALSE(line_->RenameEntry("Second", "Third"));
  EXPECT_TRUE(line_->RemoveEntry("Provider"));
  EXPECT_FALSE(line_->RemoveEntry("Provider"));
  EXPECT_EQ((std::vector<std::string>{"Second", "Third"}), entries());
  line_->RemoveEntry("Second");
  line_->RemoveEntry("Third");
  EXPECT_TRUE(entries().empty());

  HRASCONN h = 0;
  EXPECT_EQ(ERROR_CANNOT_FIND_PHONEBOOK_ENTRY, DialAsync("Provider", &h));
}

TEST_F(Ras, ARenamedEntryDialsWithItsDeviceUnderTheNewName) {
  line_->AddEntry("Backup", "isdn", "ISDN Adapter");
  ASSERT_TRUE(line_->RenameEntry("Backup", "Spare"));
  RASDIALPARAMS p = Params("Spare");
  HRASCONN h = 0;
  ASSERT_EQ(0u, ras_.RasDialA(nullptr, nullptr, &p, 0, nullptr, &h));
  DWORD result = 1;
  RASCONNSTATUS s = Status(h, &result);
  EXPECT_STREQ("isdn", s.szDeviceType);
  EXPECT_STREQ("ISDN Adapter", s.szDeviceName);
  EXPECT_EQ(0u, ras_.RasHangUpA(h));
}

TEST_F(Ras, ALineThatDropsReportsDisconnectedWithItsError) {
  HRASCONN h = line_->ConnectFromOutside("Provider", "10.64.0.7");
  ASSERT_TRUE(line_->DropLine(h, ERROR_REMOTE_DISCONNECTION));
  DWORD result = 1;
  RASCONNSTATUS s = Status(h, &result);
  EXPECT_EQ(0u, result);
  EXPECT_EQ(RASCS_Disconnected, s.rasconnstate);
  EXPECT_EQ(ERROR_REMOTE_DISCONNECTION, s.dwError);
  EXPECT_EQ(0u, ras_.RasHangUpA(h));
  EXPECT_FALSE(line_->DropLine(h, ERROR_REMOTE_DISCONNECTION));
}

TEST_F(Ras, ErrorStrings) {
  const std::pair<DWORD, const char*> cases[] = {
      {ERROR_BUFFER_TOO_SMALL, "Caller's buffer is too small."},
      {ERROR_OUT_OF_BUFFERS, "Out of buffers."},
      {ERROR_CANNOT_LOAD_PHONEBOOK, "Cannot load the phone book file."},
      {ERROR_CORRUPT_PHONEBOOK, "Invalid information found in the phone book file."},
      {ERROR_NO_CARRIER, "There is no carrier."},
      {ERROR_AUTHENTICATION_FAILURE, "Access denied because username and/or password is invalid on the domain."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {750, "Remote Access error 750."},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(text, ErrorText(code)) << code;

  char buffer[256] = "untouched";
  EXPECT_EQ(ERROR_INVALID_PARAMETER, ras_.RasGetErrorStringA(5000, buffer, sizeof buffer));
  EXPECT_EQ(ERROR_BUFFER_TOO_SMALL, ras_.RasGetErrorStringA(ERROR_NO_CARRIER, buffer, 8));
  EXPECT_STREQ("untouched", buffer);
  // Exactly the text and its NUL fit.
  EXPECT_EQ(0u, ras_.RasGetErrorStringA(ERROR_NO_CARRIER, buffer, sizeof "There is no carrier."));
}

TEST_F(Ras, HandlesAreThirtyTwoBitAndNeverSharedByTwoConnections) {
  static_assert(sizeof(HRASCONN) == 4);
  std::set<HRASCONN> seen;
  for (int i = 0; i < 50; ++i) {
    RASDIALPARAMS p = Params("Provider");
    HRASCONN h = 0;
    ASSERT_EQ(0u, ras_.RasDialA(nullptr, nullptr, &p, 0, nullptr, &h));
    EXPECT_NE(0u, h);
    EXPECT_TRUE(seen.insert(h).second) << "handle " << h << " given twice";
    if (i % 2 == 0) {  // freed handles are not handed out again
      EXPECT_EQ(0u, ras_.RasHangUpA(h));
    }
  }
  // A second line of the same process does not start again either.
  auto other = std::make_shared<RasSimulator>();
  EXPECT_TRUE(seen.insert(other->ConnectFromOutside("Provider", "10.0.0.1")).second);
}

TEST_F(Ras, ANotifierMayHangUpItsOwnConnection) {
  RasSimulator::DialScript script;
  script.step_delay = 1ms;
  line_->SetDialScript("Provider", script);
  static RasEntryPoints* entry_points;
  entry_points = &ras_;
  auto hang_up_on_port_opened = [](HRASCONN h, UINT m, RASCONNSTATE state, DWORD error, DWORD x) {
    Record(h, m, state, error, x);
    if (state == RASCS_PortOpened) entry_points->RasHangUpA(h);
  };
  RASDIALPARAMS p = Params("Provider");
  HRASCONN h = 0;
  ASSERT_EQ(0u, ras_.RasDialA(nullptr, nullptr, &p, 1,
                              reinterpret_cast<void*>(static_cast<RASDIALFUNC1>(hang_up_on_port_opened)), &h));
  ASSERT_TRUE(WaitFor([&] { return line_->LiveConnections() == 0; }));
  EXPECT_FALSE(WaitFor([] { return Events().size() > 2; }, 30ms));
  EXPECT_EQ(2u, Events().size());
}

TEST(RasScript, StatementsBuildThePhonebookAndScriptTheDialsInOrder) {
  RasSimulator line;
  std::string error;
  ASSERT_TRUE(trovane::platform::LoadRasSimulatorScript(
      "# the gateway's line\n"
      "entry ISP\n"
      "entry \"Head Office\" isdn \"ISDN Card\"\n"
      "dial ISP fail 691 delay=0\n"
      "dial ISP connect address=10.64.0.9\n"
      "dial \"Head Office\" immediate 625 handle\n"
      "outside Elsewhere 10.99.0.1\n"
      "hangup-delay 0\n",
      line, &error))
      << error;
  EXPECT_EQ((std::vector<std::string>{"ISP", "Head Office"}), line.Entries());
  auto dial = [&](const char* entry, HRASCONN& handle) {
    RASDIALPARAMS params{};
    params.dwSize = sizeof params;
    std::strcpy(params.szEntryName, entry);
    handle = 0;
    return line.Dial(nullptr, nullptr, &params, 0, nullptr, &handle);
  };
  HRASCONN handle = 0;
  EXPECT_EQ(ERROR_AUTHENTICATION_FAILURE, dial("ISP", handle));
  line.HangUp(handle);
  // The last dial statement goes on for every later dial.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(0u, dial("ISP", handle));
    RASPPPIP ip{};
    ip.dwSize = sizeof ip;
    DWORD bytes = sizeof ip;
    ASSERT_EQ(0u, line.GetProjectionInfo(handle, RASP_PppIp, &ip, &bytes));
    EXPECT_STREQ("10.64.0.9", ip.szIpAddress);
    line.HangUp(handle);
  }
  EXPECT_EQ(ERROR_CORRUPT_PHONEBOOK, dial("Head Office", handle));
  EXPECT_NE(0u, handle) << "a handle came with the failure";
}

TEST(RasScript, StatementItCannotReadIsNamedByItsLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"entry ISP\ndial ISP explode\n", "line 2: a dial is connect, fail ERROR, hang or immediate ERROR"},
      {"entry \"ISP\n", "line 1: a quote is not closed"},
      {"dial ISP connect colour=red\n", "line 1: unknown option 'colour=red'"},
      {"\n\nredial ISP\n", "line 3: cannot read 'redial' with 1 words"},
      {"dial ISP fail -3\n", "line 1: a dial is connect, fail ERROR, hang or immediate ERROR"},
  };
  for (const auto& c : cases) {
    RasSimulator line;
    std::string error;
    EXPECT_FALSE(trovane::platform::LoadRasSimulatorScript(c.text, line, &error)) << c.text;
    EXPECT_EQ(c.error, error);
  }
}

}  // namespace
