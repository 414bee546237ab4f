// The remote-control service's binding rule: local only while the built-in
// administrator has no password, with its system event posted once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "admin/remote/remote_control_service.h"
#include "admin/remote/remote_control_session.h"
#include "engine/framework_test_util.h"
#include "foundation/registry_helpers.h"
#include "policy/user.h"

namespace {

using namespace framework_testing;

class RemoteControlServiceTest : public FrameworkTest {
 protected:
  void SetAdministratorPassword(const std::string& password) {
    CTrovaneEngine& engine = GetEngine();
    CScopedLock lock(engine.UserDatabase);
    auto* admin = dynamic_cast<CUser*>(engine.FindUser("Administrator", FALSE));
    ASSERT_NE(nullptr, admin);
    admin->Password = password;
  }
};

TEST_F(RemoteControlServiceTest, IsTheBuiltInServiceOnPort808) {
  CRemoteControlService service;
  EXPECT_EQ("Remote Control Service", service.GetName());
  EXPECT_EQ(808, service.PortNumber);
  EXPECT_EQ(0, service.ServiceKind);
  EXPECT_TRUE(service.IsInternalService());
  std::shared_ptr<CTCPSession> session = service.CreateSession(INVALID_SOCKET);
  ASSERT_TRUE(session);
  EXPECT_EQ(1, session->SessionKind);
  EXPECT_EQ("Trovane Remote Control Login", session->GetRequest());
  EXPECT_EQ(2, session->GetLoginLevel());
}

TEST_F(RemoteControlServiceTest, BindingsFollowTheAdministratorPassword) {
  struct Case {
    const char* what;
    const char* password;
    int option;
    const char* specific;
    bool with_binding;
    int want_option;
    const char* want_specific;
    bool event;
    bool saved;
  };
  const Case cases[] = {
      {"every address, no password", "", 0, "", false, 1, "127.0.0.1", true, true},
      {"another address, no password", "", 1, "10.1.1.1", false, 1, "127.0.0.1", true, true},
      {"bindings, no password", "", 2, "", true, 1, "127.0.0.1", true, true},
      {"already local, no password", "", 1, "127.0.0.1", false, 1, "127.0.0.1", false, false},
      {"no bindings at all, password", "pw", 2, "", false, 1, "127.0.0.1", false, true},
      {"every address, password", "pw", 0, "", false, 0, "", false, false},
      {"local stays local, password", "pw", 1, "127.0.0.1", false, 1, "127.0.0.1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetAdministratorPassword(c.password);
    ClearPendingEvents();
    CRemoteControlService service;
    service.SetName("Remote " + std::to_string(&c - cases));
    service.BindingOption = c.option;
    service.SpecificBinding = c.specific;
    service.Enabled = FALSE;
    if (c.with_binding) {
      service.AddBinding(std::make_unique<CBinding>(CInterface::kLan, "127.0.0.1"));
    }
    const std::string section = ServiceSection(service.GetName());
    service.ValidateBindings();
    EXPECT_EQ(c.want_option, service.BindingOption);
    EXPECT_EQ(c.want_specific, service.SpecificBinding);
    if (c.want_option == 1) {
      EXPECT_EQ(0, service.Bindings.GetCount());
    }
    EXPECT_TRUE(service.Enabled);
    EXPECT_TRUE(service.ReuseAddr);
    Event event;
    const bool posted =
        WaitForEvent(0x801, &event, std::chrono::milliseconds(c.event ? 3000 : 200));
    EXPECT_EQ(c.event, posted);
    if (posted) {
      EXPECT_EQ(2, event.category);
      EXPECT_EQ("Remote Control Service", event.source);
      EXPECT_EQ(
          "There is no Administrator password, this service is being reconfigured for "
          "local access only",
          event.text);
      EXPECT_EQ("SYSTEM", event.user);
    }
    EXPECT_EQ(c.saved, GetRegString(section.c_str(), "SpecificBinding", "none") == "127.0.0.1");
  }
}

TEST_F(RemoteControlServiceTest, SecondValidationPostsNothing) {
  SetAdministratorPassword("");
  CRemoteControlService service;
  service.ValidateBindings();
  ASSERT_TRUE(WaitForEvent(0x801));
  ClearPendingEvents();
  service.ValidateBindings();
  EXPECT_FALSE(WaitForEvent(0x801, nullptr, std::chrono::milliseconds(300)));
}

TEST_F(RemoteControlServiceTest, KeepAliveQueuesAMessageOfType6) {
  CRemoteControlSession session;
  session.Queue.Init(0, CRemoteControlSession::kQueueMessage);
  EXPECT_TRUE(session.KeepAlive());
  std::unique_ptr<CMessage> queued(session.Queue.Fetch());
  auto* notification = dynamic_cast<CRemoteControlNotification*>(queued.get());
  ASSERT_NE(nullptr, notification);
  const CRemoteMessage& m = notification->Message;
  ASSERT_EQ(10, m.ReplyLength());
  const BYTE want[10] = {0, 0, 0, 10, 0, 0, 0, 0, 0, 6};
  EXPECT_EQ(0, std::memcmp(want, m.ReplyBuffer(), 10));
}

TEST_F(RemoteControlServiceTest, StartUpCreatesItLocalAndLoggingFromItsFirstStart) {
  SetAdministratorPassword("");
  CServiceManager& manager = GetEngine().ServiceManager;
  manager.CreateDefaultServices();
  auto* service = dynamic_cast<CRemoteControlService*>(manager.FindByKind(0));
  ASSERT_NE(nullptr, service);
  services_.push_back(service);
  EXPECT_EQ(1, service->BindingOption);
  EXPECT_EQ("127.0.0.1", service->SpecificBinding);
  EXPECT_EQ(808, service->PortNumber);
  EXPECT_TRUE(WaitForEvent(0x201));
  EXPECT_FALSE(WaitForEvent(0x801, nullptr, std::chrono::milliseconds(200)))
      << "created local, so not moved";
  ASSERT_TRUE(service->GetLogFile()) << "its failed logins must not go unlogged";
}

}  // namespace
