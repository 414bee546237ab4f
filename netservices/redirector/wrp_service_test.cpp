#include "netservices/redirector/wrp_service.h"

#include <gtest/gtest.h>

#include "foundation/registry_helpers.h"
#include "foundation/tk_data_object.h"
#include "netservices/redirector/wrp_session.h"
#include "policy/policy_session.h"

namespace {

const char kSection[] = "Services\\WRPUnitTest";

class WRPService : public testing::Test {
 protected:
  void SetUp() override { DeleteRegTree(kSection); }
  void TearDown() override { DeleteRegTree(kSection); }
};

TEST_F(WRPService, ConstructedAsTheBuiltInRedirectorOnPort2080) {
  CWRPService s;
  EXPECT_EQ(s.Name, "Winsock Redirector Service");
  EXPECT_EQ(s.Description, "Winsock Redirector Service");
  EXPECT_EQ(s.PortNumber, 2080);
  EXPECT_EQ(s.ServiceKind, 15);
  EXPECT_EQ(s.BindingOption, 1);
  EXPECT_TRUE(s.TimeOutSessions);
  EXPECT_EQ(s.SessionTimeout, 20);
  EXPECT_TRUE(s.IsInternalService());
  EXPECT_FALSE(s.TrustWindowsUserName);
  for (const char* name : {"CWRPService", "CWRPSession"}) {
    const CRuntimeClass* cls = FindRuntimeClass(name);
    ASSERT_NE(cls, nullptr) << name;
    EXPECT_TRUE(cls->IsCreatable()) << name;
  }
}

TEST_F(WRPService, TrustingTheWindowsUserNameIsARegistrySettingOffByDefault) {
  WriteRegString(kSection, "Name", "WRPUnitTest");
  CWRPService loaded;
  loaded.TrustWindowsUserName = TRUE;
  loaded.LoadSettings(kSection);
  EXPECT_FALSE(loaded.TrustWindowsUserName);
  loaded.TrustWindowsUserName = TRUE;
  loaded.SaveSettings(kSection);
  EXPECT_EQ(GetRegInt(kSection, "TrustWindowsUserName", 7), 1);
  EXPECT_EQ(GetRegString(kSection, "ServiceType", ""), "CWRPService");
  CWRPService back;
  back.LoadSettings(kSection);
  EXPECT_TRUE(back.TrustWindowsUserName);

  // Sessions take the service's setting.
  auto session = std::dynamic_pointer_cast<CWRPSession>(back.CreateSession(INVALID_SOCKET));
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->TrustWindowsUserName);
}

TEST(WRPSession, IsAControlSessionThatMayAlwaysLogInToLevelTwo) {
  CWRPSession session(INVALID_SOCKET);
  EXPECT_EQ(session.SessionKind, 3);
  EXPECT_EQ(session.GetRequest(), "WRP Control Session");
  EXPECT_EQ(session.GetLoginLevel(), 2);
  session.SetWindowsUserName("anna");
  session.SetApplicationName("browser.exe");
  CTKDataObject value;
  session.GetVariable(request_variable::kClientOSUserName, value);
  EXPECT_EQ(value.strData, "anna");
  session.GetVariable(request_variable::kClientApplication, value);
  EXPECT_EQ(value.strData, "browser.exe");
  // Without socket records the idle time-out applies as the service says.
  session.TimeOutSessions = TRUE;
  EXPECT_TRUE(session.IsTimeoutEnabled());
  session.TimeOutSessions = FALSE;
  EXPECT_FALSE(session.IsTimeoutEnabled());
}

}  // namespace
