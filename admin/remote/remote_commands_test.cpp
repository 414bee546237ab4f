// The console's commands as the administration session checks, describes
// and follows them up, on requests put straight into its message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/remote/remote_control_commands.h"
#include "admin/remote/remote_control_session.h"
#include "engine/framework_test_util.h"
#include "foundation/ipv4_address.h"
#include "policy/recipient.h"
#include "policy/right.h"
#include "policy/user.h"

namespace {

using namespace framework_testing;

std::vector<BYTE> Str(const std::string& text) {
  std::vector<BYTE> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

std::vector<BYTE> Long(DWORD value) {
  return {static_cast<BYTE>(value >> 24), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 8), static_cast<BYTE>(value)};
}

std::vector<BYTE> Cat(std::initializer_list<std::vector<BYTE>> parts) {
  std::vector<BYTE> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class RemoteCommandsTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    CTrovaneEngine& engine = GetEngine();
    // The system rights as a fresh installation has them: "Administrators".
    engine.EnsureDefaultRights();
    CScopedLock lock(engine.UserDatabase);
    auto* admin = dynamic_cast<CUser*>(engine.FindUser("Administrator", FALSE));
    ASSERT_NE(nullptr, admin);
    admin->Password = "pw";
    admin->UserMustChangePassword = FALSE;
  }

  // Puts a whole request of `type` with `payload` into the session.
  static void Receive(CRemoteControlSession& session, WORD type,
                      const std::vector<BYTE>& payload) {
    session.Message.Reset();
    const DWORD length = static_cast<DWORD>(10 + payload.size());
    std::vector<BYTE> bytes = Long(length);
    bytes.insert(bytes.end(), {0, 0, 0x12, 0x34, static_cast<BYTE>(type >> 8),
                               static_cast<BYTE>(type)});
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    ASSERT_TRUE(session.Message.AddReceivedData(bytes.data(),
                                                static_cast<std::int32_t>(bytes.size())));
  }

  static std::shared_ptr<CRemoteControlSession> AdministratorSession(DWORD address) {
    auto session = std::make_shared<CRemoteControlSession>();
    session->SetUserName("Administrator");
    session->ClientAddress = address;
    session->LoggedIn = 1;
    return session;
  }
};

TEST_F(RemoteCommandsTest, DescriptionsAreFormedFromTheRequestAndLeaveItsReadPosition) {
  struct Case {
    WORD type;
    std::vector<BYTE> payload;
    const char* want;
  };
  const DWORD address = ParseDottedQuad("10.1.2.3");
  const Case cases[] = {
      {23, Str("bob"), "Delete user bob"},
      {22, Str("ignored"), "Add user "},
      {32, {}, "Add service "},
      {73, Long(address), "Terminate all activity on 10.1.2.3"},
      {76, Cat({Long(address), Long(7)}), "Terminate session 7 on 10.1.2.3"},
      {35, Cat({Str("Web"), Long(0)}), "Stop service Web"},
      {35, Cat({Str("Web"), Long(1)}), "Start service Web"},
      {91, Cat({Long(address), Str("hi")}), "Send message to 10.1.2.3"},
      {63, Cat({Str("isp"), Long(1)}), "Dial isp"},
      {63, Cat({Str("isp"), Long(0)}), "Hang up isp"},
      {133, Str("http://x/"), "Remove cache entry http://x/"},
      {152, Long(42), "Run schedule event id 0000000042"},
      // A name is text, never a format.
      {26, Str("%s%n%d"), "Delete group %s%n%d"},
      {90, {}, ""},
      {999, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto session = AdministratorSession(address);
    Receive(*session, c.type, c.payload);
    session->Message.ReadLong();
    const std::int32_t position = session->Message.ReadPosition();
    EXPECT_EQ(c.want, session->DescribeCommand());
    EXPECT_EQ(position, session->Message.ReadPosition());
  }
}

TEST_F(RemoteCommandsTest, RightsFollowTheTableThePasswordRuleAndTheGatewayRule) {
  const DWORD local = ParseDottedQuad("127.0.0.1");
  const DWORD remote = ParseDottedQuad("192.0.2.9");
  struct Case {
    const char* what;
    DWORD address;
    int logged_in;
    WORD type;
    std::vector<BYTE> payload;
    BOOL want;
  };
  const Case cases[] = {
      {"history settings from the gateway", local, 1, 160, {}, TRUE},
      {"history settings from elsewhere", remote, 1, 160, {}, FALSE},
      {"history update from elsewhere", remote, 1, 161, {}, FALSE},
      {"user table", remote, 1, 20, {}, TRUE},
      {"set system info", local, 1, 11, {}, FALSE},
      {"dialer", local, 1, 60, {}, TRUE},
      {"scheduler", local, 1, 150, {}, TRUE},
      {"unknown", local, 1, 4242, {}, FALSE},
      {"before the password change", local, 0, 20, {}, FALSE},
      {"own password, right old one", local, 0, 120,
       Cat({Str("Administrator"), Str("pw"), Str("new")}), TRUE},
      {"own password, wrong old one", local, 1, 120,
       Cat({Str("Administrator"), Str("wrong"), Str("new")}), FALSE},
      {"another user's password", local, 1, 120, Cat({Str("Guest"), Str(""), Str("new")}),
       FALSE},
      {"the built-in administrator cannot be deleted", local, 1, 23, Str("Administrator"),
       FALSE},
      {"nor the group of users", local, 1, 26, Str("Users"), FALSE},
      {"an unknown service cannot be stopped", local, 1, 35, Cat({Str("nothing"), Long(0)}),
       FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = AdministratorSession(c.address);
    session->LoggedIn = c.logged_in;
    Receive(*session, c.type, c.payload);
    EXPECT_EQ(c.want, session->CheckRights());
    EXPECT_EQ(CRemoteMessage::kHeaderSize, session->Message.ReadPosition());
  }
}

TEST_F(RemoteCommandsTest, ConsumerOptionsNeedTheStartStopRightOfTheServicesTheyControl) {
  auto session = AdministratorSession(ParseDottedQuad("127.0.0.1"));
  Receive(*session, 171, {});
  EXPECT_TRUE(session->CheckRights()) << "no DHCP or DNS service: nothing more to hold";
  CTestTCPService* dhcp = StartService("DHCP", [](CTestTCPService& s) {
    s.ServiceKind = service_kind::kDHCP;
    s.StartStopRights->IncludeDefaultRights = 0;
  });
  ASSERT_NE(nullptr, dhcp);
  Receive(*session, 171, {});
  EXPECT_FALSE(session->CheckRights()) << "a right that admits nobody";
  dhcp->StartStopRights->AddRecipient(std::make_unique<CRecipient>());
  Receive(*session, 171, {});
  EXPECT_TRUE(session->CheckRights());
  // Reading the options needs nothing.
  Receive(*session, 170, {});
  EXPECT_TRUE(session->CheckRights());
}

TEST_F(RemoteCommandsTest, StartAndStopAreDescribedByTheStatusTheyLeft) {
  // In the map but never started: no thread of its own reads its status.
  auto* service = new CTestTCPService;
  service->Name = "Web";
  GetEngine().ServiceManager.Add(service);
  services_.push_back(service);
  struct Case {
    DWORD action;
    int status;
    const char* want;
  };
  const Case cases[] = {
      {0, CService::kStopped, "Trovane Login: Stop service Web"},
      {0, CService::kRunning, "Trovane Login: Stop service Web - Failed"},
      {0, CService::kPartlyRunning, "Trovane Login: Stop service Web - Failed"},
      {1, CService::kRunning, "Trovane Login: Start service Web"},
      {1, CService::kStopped, "Trovane Login: Start service Web - Failed"},
      {1, CService::kPartlyRunning, "Trovane Login: Start service Web - Failed"},
      // Another action leaves the description as it was.
      {5, CService::kRunning, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto session = AdministratorSession(ParseDottedQuad("127.0.0.1"));
    session->SetRequest("unchanged");
    Receive(*session, 35, Cat({Str("Web"), Long(c.action)}));
    service->Status = c.status;
    session->AfterCommand();
    EXPECT_EQ(c.want, session->GetRequest());
  }
  service->Status = CService::kStopped;
}

}  // namespace
