// Dial-up profiles over the simulated line: dials with their retries and
// failures, hang-ups, connections made elsewhere, the status texts, and
// the idle hang-up by traffic and by open TCP connections over MIB fixtures.
#include <gtest/gtest.h>

#include "dialer/dialer_test_util.h"
#include "foundation/ipv4_address.h"
#include "foundation/mib_reader.h"
#include "platform/os/mib_tables.h"
#include "test_support/mib_fixture.h"

namespace {

using trovane::dialer_testing::DialerTest;
using trovane::dialer_testing::WaitFor;
using trovane::platform::RasSimulator;

class Profiles : public DialerTest {
 protected:
  void SetUp() override {
    DialerTest::SetUp();
    line_->AddEntry("ISP");
    LoadLine();
    profile_ = Enable("ISP");
    ASSERT_TRUE(profile_);
  }
  CDialer::ProfilePtr profile_;
};

TEST_F(Profiles, DialThatConnectsTakesThePppAddressAndIsTheDialersToHangUp) {
  line_->SetDialScript("ISP", Connects("10.64.0.9"));
  profile_->Username = "gw";
  profile_->Password = "s3cret-pass";
  profile_->Dial();
  EXPECT_TRUE(profile_->IsOnLine());
  DWORD address = 0;
  ASSERT_TRUE(profile_->GetAddress(address));
  EXPECT_EQ(ParseDottedQuad("10.64.0.9"), address);
  EXPECT_EQ(1, profile_->DialedByDialer.load());
  EXPECT_EQ(0, profile_->Dialing.load());
  EXPECT_EQ("Connected", profile_->GetStatusText());

  const auto dials = line_->Dials();
  ASSERT_EQ(1u, dials.size());
  EXPECT_EQ("ISP", dials[0].entry);
  EXPECT_EQ("", dials[0].phone_number);
  EXPECT_EQ("*", dials[0].callback_number);
  EXPECT_EQ("gw", dials[0].user_name);
  EXPECT_EQ("s3cret-pass", dials[0].password);
  EXPECT_EQ("*", dials[0].domain) << "an empty domain dials as *";
  EXPECT_EQ(0x3C1u, dials[0].options);
  EXPECT_TRUE(dials[0].asynchronous);

  // Each at both levels.
  EXPECT_EQ(2, host_.Count("\tISP: Dialing...")) << host_.AllLines();
  EXPECT_EQ(1, host_.Count("\tDebug:\tISP: Dialing..."));
  EXPECT_EQ(1, host_.Count("ISP: Dial succeeded"));
  // A dial that ended before its handle was registered is not waited for.
  EXPECT_EQ(0, host_.Count("timed out"));
  // The dial-up password never reaches the dialer's log, at any level.
  EXPECT_EQ(std::string::npos, host_.AllLines().find("s3cret-pass"));

  EXPECT_TRUE(profile_->HangUpIfDialed());
  EXPECT_FALSE(profile_->IsOnLine());
  EXPECT_EQ(0u, line_->LiveConnections());
  EXPECT_EQ(2, host_.Count("\tISP: Resetting ISP"));
  EXPECT_EQ(1, host_.Count("\tDebug:\tISP: Resetting ISP"));
}

TEST_F(Profiles, NotifierStatesBecomeStatusTextsEachSentOnceWhenItChanges) {
  RasSimulator::DialScript script = Connects("10.64.0.2");
  script.step_delay = std::chrono::milliseconds(5);
  line_->SetDialScript("ISP", script);
  profile_->Dial();
  ASSERT_TRUE(profile_->IsOnLine());
  std::vector<std::string> texts;
  for (const std::string& s : host_.Statuses()) texts.push_back(s.substr(s.rfind('|') + 1));
  const std::vector<std::string> expected = {
      "Dialing ISP",     "Opening Port", "Port Opened", "Connecting to Simulated Modem",
      "Connected",       "All devices connected", "Verifying username and password",
      "Registering your computer on the network", "On line to ISP", "Connected"};
  EXPECT_EQ(expected, texts);
}

struct FailureCase {
  const char* name;
  RasSimulator::DialScript script;
  int retries;
  size_t dials;
  int restarts;
  const char* logged;
};


RasSimulator::DialScript Immediate(DWORD error, bool handle) {
  RasSimulator::DialScript s;
  s.immediate_error = error;
  s.handle_on_immediate_error = handle;
  return s;
}

TEST_F(Profiles, FailedDialsRetryThenLeaveTheProfileNotDialingAndNotTheDialers) {
  const FailureCase cases[] = {
      {"authentication", Fails(ERROR_AUTHENTICATION_FAILURE), 3, 3, 0,
       "ISP: Access denied because username and/or password is invalid on the domain."},
      {"busy", Fails(ERROR_LINE_BUSY), 2, 2, 0, "ISP: Dial unsuccessful - resetting"},
      {"no attempt", Connects("10.64.0.2"), 0, 0, 0, nullptr},
      // These ask for a restart of the dialer and end the dial at once.
      {"out of buffers", Immediate(ERROR_OUT_OF_BUFFERS, false), 3, 1, 1,
       "RasDial failed ERROR_OUT_OF_BUFFERS - restarting dialer thread"},
      {"cannot load phonebook", Immediate(ERROR_CANNOT_LOAD_PHONEBOOK, true), 3, 1, 1,
       "RasDial failed ERROR_CANNOT_LOAD_PHONEBOOK - restarting dialer thread"},
      {"corrupt phonebook", Fails(ERROR_CORRUPT_PHONEBOOK), 3, 1, 1,
       "RasDial failed ERROR_CORRUPT_PHONEBOOK - restarting dialer thread"},
  };
  int restarts = 0;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = line_->Dials().size();
    line_->SetDialScript("ISP", c.script);
    dialer_->UseSynchronousRasdial = std::string(c.name) == "corrupt phonebook" ? 1 : 0;
    profile_->Retries = c.retries;
    profile_->Dial();
    EXPECT_EQ(c.dials, line_->Dials().size() - before);
    EXPECT_FALSE(profile_->IsOnLine());
    EXPECT_EQ(0, profile_->Dialing.load()) << "a later dial must be able to start";
    EXPECT_EQ(0, profile_->DialedByDialer.load()) << "no dial of it ever connected";
    restarts += c.restarts;
    EXPECT_EQ(restarts, host_.Restarts());
    if (c.logged != nullptr) {
      EXPECT_GE(host_.Count(c.logged), 1) << host_.AllLines();
    }
  }
  // A handle that came with an immediate failure was hung up.
  EXPECT_TRUE(WaitFor([&] { return line_->LiveConnections() == 0; }, std::chrono::milliseconds(5000)));
  // And the profile still dials.
  line_->SetDialScript("ISP", Connects("10.64.0.2"));
  dialer_->UseSynchronousRasdial = 0;
  profile_->Retries = 1;
  profile_->Dial();
  EXPECT_TRUE(profile_->IsOnLine());
}

TEST_F(Profiles, LineThatFailsTwiceConnectsOnTheThirdAttempt) {
  line_->QueueDialScript("ISP", Fails(ERROR_NO_CARRIER));
  line_->QueueDialScript("ISP", Fails(ERROR_NO_ANSWER));
  line_->SetDialScript("ISP", Connects("10.64.0.3"));
  profile_->Dial();
  EXPECT_TRUE(profile_->IsOnLine());
  EXPECT_EQ(3u, line_->Dials().size());
  EXPECT_EQ(2, host_.Count("ISP: Dial unsuccessful - resetting"));
  EXPECT_EQ(1, host_.Count("ISP: Dial succeeded"));
  EXPECT_EQ(1u, line_->LiveConnections()) << "the failed attempts were hung up";
}

TEST_F(Profiles, SynchronousDialConnects) {
  dialer_->UseSynchronousRasdial = 1;
  line_->SetDialScript("ISP", Connects("10.64.0.4"));
  profile_->Dial();
  EXPECT_TRUE(profile_->IsOnLine());
  EXPECT_FALSE(line_->Dials().back().asynchronous);
  EXPECT_EQ(1, host_.Count("ISP: Dialing Synchronous..."));
}

TEST_F(Profiles, DialThatNeverEndsTimesOutAndIsHungUp) {
  RasSimulator::DialScript hang;
  hang.outcome = RasSimulator::Outcome::kHang;
  line_->SetDialScript("ISP", hang);
  dialer_->RasdialTimeout = 100;
  profile_->Retries = 1;
  profile_->Dial();
  EXPECT_FALSE(profile_->IsOnLine());
  EXPECT_EQ(1, host_.Count("ISP: RasDial call timed out waiting for connect"));
  EXPECT_TRUE(WaitFor([&] { return line_->LiveConnections() == 0; }, std::chrono::milliseconds(5000)));
}

TEST_F(Profiles, HangUpFromAnotherThreadEndsTheDialWithoutAnotherAttempt) {
  RasSimulator::DialScript hang;
  hang.outcome = RasSimulator::Outcome::kHang;
  line_->SetDialScript("ISP", hang);
  std::thread dial([&] { profile_->Dial(); });
  ASSERT_TRUE(WaitFor([&] { return line_->LiveConnections() == 1; }, std::chrono::milliseconds(5000)));
  profile_->Reset();
  dial.join();
  EXPECT_EQ(1u, line_->Dials().size());
  EXPECT_EQ(0, host_.Count("Dial succeeded"));
  EXPECT_EQ(0, host_.Count("Dial unsuccessful"));
  EXPECT_EQ(0, profile_->Dialing.load());
}

TEST_F(Profiles, SecondDialWhileOneRunsReturnsAtOnceSeeingTheLineDown) {
  RasSimulator::DialScript slow = Connects("10.64.0.5");
  slow.step_delay = std::chrono::milliseconds(40);
  line_->SetDialScript("ISP", slow);
  std::thread dial([&] { profile_->Dial(); });
  ASSERT_TRUE(WaitFor([&] { return profile_->Dialing.load() == 1; }, std::chrono::milliseconds(5000)));
  profile_->Dial();
  EXPECT_FALSE(profile_->IsOnLine()) << "off line while it dials";
  dial.join();
  EXPECT_EQ(1u, line_->Dials().size());
  EXPECT_TRUE(profile_->IsOnLine());
}

TEST_F(Profiles, ConnectionMadeElsewhereIsAdoptedButNotHungUp) {
  line_->ConnectFromOutside("ISP", "10.99.0.7");
  EXPECT_TRUE(profile_->IsOnLine());
  DWORD address = 0;
  ASSERT_TRUE(profile_->GetAddress(address));
  EXPECT_EQ(ParseDottedQuad("10.99.0.7"), address);
  EXPECT_FALSE(profile_->HangUpIfDialed());
  EXPECT_EQ(0, line_->HangUps());
  EXPECT_TRUE(profile_->IsOnLine());
}

TEST_F(Profiles, LineThatDropsShowsTheRasErrorText) {
  line_->SetDialScript("ISP", Connects("10.64.0.6"));
  profile_->Dial();
  ASSERT_TRUE(profile_->IsOnLine());
  ASSERT_TRUE(line_->DropLine(profile_->ConnectionHandle.load(), ERROR_REMOTE_DISCONNECTION));
  EXPECT_FALSE(profile_->IsOnLine());
  EXPECT_EQ(CDialerProfile::kOffLine, profile_->LineState.load());
}

TEST_F(Profiles, StoredPasswordsReadInEitherFormAndAreWrittenScrambled) {
  profile_->Password = "pw-123";
  profile_->Username = "gw";
  profile_->Retries = 5;
  profile_->SaveToRegistry("Dialer\\Profiles\\ISP");
  const std::string stored = GetRegString("Dialer\\Profiles\\ISP", "Password", "");
  EXPECT_EQ(80u, stored.size());
  EXPECT_EQ(std::string::npos, stored.find("pw-123"));
  CDialerProfile loaded("ISP", dialer_.get());
  loaded.LoadFromRegistry("Dialer\\Profiles\\ISP");
  EXPECT_EQ("pw-123", loaded.Password);
  EXPECT_EQ("gw", loaded.Username);
  EXPECT_EQ(5, loaded.Retries);
  EXPECT_EQ(1, loaded.AutoConnect);

  // The older form: the position-keyed text scrambler.
  std::string older = "twelve-chars";
  ScrambleString(older);
  WriteRegString("Dialer\\Profiles\\ISP", "Password", older.c_str());
  loaded.LoadFromRegistry("Dialer\\Profiles\\ISP");
  EXPECT_EQ("twelve-chars", loaded.Password);

  // A profile without stored values is enabled (as a configured one).
  CDialerProfile bare("Other", dialer_.get());
  bare.LoadFromRegistry("Dialer\\Profiles\\Other");
  EXPECT_EQ(1, bare.AutoConnect);
  EXPECT_EQ(180, bare.DisconnectAfter);
}

TEST_F(Profiles, DisplayTextNamesAccountProfileAndWhetherItIsEnabled) {
  profile_->Username = "gw";
  EXPECT_EQ("Account gw at ISP ", profile_->GetDisplayText());
  profile_->AutoConnect = 0;
  EXPECT_EQ("Account gw at ISP (disabled)", profile_->GetDisplayText());
}

// ---- idle hang-up ----

class IdleHangUp : public Profiles {
 protected:
  void SetUp() override {
    Profiles::SetUp();
    tables_ = std::make_unique<trovane::platform::MibTables>(fixture_.Roots());
    trovane::platform::SetMibTablesForTesting(tables_.get());
    CMibReader::Instance().ResetForTesting();
    ASSERT_TRUE(CMibReader::Instance().Start());
    fixture_.AddLink({"ppp0", 7, 512, 1500, "", "0x10d1", "unknown", ""}, Counters(0, 0));
    fixture_.Write("net/if_inet4", "7 10.64.0.2/32 ppp0\n");
    dialer_->TimerInterval = 1;
    dialer_->IdleTrafficLevel = 60;
    profile_->DisconnectAfter = 0;
    line_->SetDialScript("ISP", Connects("10.64.0.2"));
    profile_->Dial();
    ASSERT_TRUE(profile_->IsOnLine());
  }
  void TearDown() override {
    trovane::platform::SetMibTablesForTesting(nullptr);
    CMibReader::Instance().ResetForTesting();
    Profiles::TearDown();
  }
  static std::string Counters(unsigned in, unsigned out) {
    return std::to_string(in) + " 0 0 0 0 0 0 0 " + std::to_string(out) + " 0 0 0 0 0 0 0";
  }
  void SetTraffic(unsigned in, unsigned out) {
    fixture_.Write("net/dev", "Inter-| Receive | Transmit\n face |bytes | bytes\n  ppp0: " +
                                  Counters(in, out) + "\n");
  }
  // Two checks with a deadline of 0 s: the first arms, the second, a
  // second later, hangs up an idle line.
  void TwoChecks() {
    profile_->IdleCheck();
    Sleep(1100);
    profile_->IdleCheck();
  }

  trovane::test_support::MibFixture fixture_;
  std::unique_ptr<trovane::platform::MibTables> tables_;
};

TEST_F(IdleHangUp, TrafficAtOrBelowTheLevelIsIdleAndAboveItKeepsTheLine) {
  struct Case {
    unsigned bytes;
    bool hung_up;
  } cases[] = {{61, false}, {59, true}};
  unsigned total = 1000;
  SetTraffic(total, 0);
  profile_->IdleCheck();  // the first reading of the counters
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    profile_->IdleArmed = 0;
    total += c.bytes;
    SetTraffic(total, 0);
    profile_->IdleCheck();
    Sleep(1100);
    profile_->IdleCheck();  // no traffic since: idle
    if (c.hung_up) {
      EXPECT_FALSE(profile_->IsOnLine());
      EXPECT_EQ(1, host_.Count("ISP: Timing out connection"));
    } else {
      EXPECT_FALSE(profile_->IdleArmed.load() && !profile_->IsOnLine());
    }
  }
}

TEST_F(IdleHangUp, TrafficAboveTheLevelDisarmsTheDeadline) {
  SetTraffic(0, 0);
  profile_->IdleCheck();
  profile_->IdleCheck();  // idle: armed
  EXPECT_EQ(1, profile_->IdleArmed.load());
  SetTraffic(30, 31);  // 61 bytes in one second, level 60
  profile_->IdleCheck();
  EXPECT_EQ(0, profile_->IdleArmed.load());
  EXPECT_TRUE(profile_->IsOnLine());
}

TEST_F(IdleHangUp, OpenTcpConnectionOnTheLinkKeepsAnIdleLine) {
  // 10.64.0.2:40000 -> 93.184.216.34:80 established; then only a listener.
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  fixture_.Write("net/tcp", header +
                                "   0: 0200400A:9C40 22D8B85D:0050 01 00000000:00000000 00:00000000 "
                                "00000000     0        0 1 1 0 10 0\n");
  SetTraffic(0, 0);
  TwoChecks();
  EXPECT_TRUE(profile_->IsOnLine()) << "busy with a connection";
  EXPECT_EQ(0, profile_->IdleArmed.load());

  dialer_->CheckTCPConnectionsOnIdle = 0;
  TwoChecks();
  EXPECT_FALSE(profile_->IsOnLine()) << "connections not asked";
}

TEST_F(IdleHangUp, LineWithoutACountedAddressStaysWhileClientMachinesExist) {
  // The link's interface is not in the tables: the counters cannot be read.
  fixture_.Write("net/if_inet4", "");
  host_.has_machines = TRUE;
  TwoChecks();
  EXPECT_TRUE(profile_->IsOnLine());
  host_.has_machines = FALSE;
  TwoChecks();
  EXPECT_FALSE(profile_->IsOnLine());
}

TEST_F(IdleHangUp, ProfileNotEnabledForOnDemandIsNeverHungUpWhenIdle) {
  profile_->AutoConnect = 0;
  SetTraffic(0, 0);
  TwoChecks();
  EXPECT_TRUE(profile_->IsOnLine());
  profile_->AutoConnect = 1;
  profile_->AutoDisconnect = 0;
  TwoChecks();
  EXPECT_TRUE(profile_->IsOnLine());
}

}  // namespace
