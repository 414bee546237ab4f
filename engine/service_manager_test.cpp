// The service manager: look-ups by name, kind, listener and discovery
// request, the load and save of "Services", and the start-up's built-in
// services and binding checks.
#include "engine/service_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/framework_test_util.h"
#include "foundation/registry_helpers.h"
#include "policy/registry_lists.h"
#include "test_support/netns.h"

namespace framework_testing {

// An internal service of the tests: one of each kind survives a load.
class CTestInternalService : public CTestTCPService {
  DECLARE_SERIAL(CTestInternalService)

 public:
  CTestInternalService() { ServiceKind = 9; }
  BOOL IsInternalService() override { return TRUE; }
};

IMPLEMENT_SERIAL(CTestInternalService, CTestTCPService, 1)

}  // namespace framework_testing

namespace {

using namespace framework_testing;

class ServiceManagerTest : public FrameworkTest {
 protected:
  CServiceManager& Manager() { return GetEngine().ServiceManager; }

  // A service in the map, not started; the fixture frees it.
  CTestTCPService* Added(const std::string& name, int kind, int port = 0) {
    auto* s = new CTestTCPService;
    s->Name = name;
    s->ServiceKind = kind;
    s->PortNumber = port;
    Manager().Add(s);
    services_.push_back(s);
    return s;
  }

  void Section(const std::string& sub_key, const char* type, const char* name) {
    const std::string key = "Services\\" + sub_key;
    WriteRegString(key.c_str(), "ServiceType", type);
    WriteRegString(key.c_str(), "Name", name);
  }

  // Takes what a load put into the map under the fixture's care.
  void AdoptLoaded() {
    CScopedLock lock(Manager());
    for (auto& [name, object] : Manager()) services_.push_back(static_cast<CService*>(object));
  }
};

TEST_F(ServiceManagerTest, FindsServicesByNameKindAndListener) {
  CTestTCPService* www = Added("WWW", 2);
  CTestTCPService* mapping = Added("Mapping", 1);
  Added("Second WWW", 2);
  EXPECT_EQ(www, Manager().Find("WWW"));
  EXPECT_EQ(nullptr, Manager().Find("www")) << "names compare exactly";
  // The first in map order, which is by name.
  EXPECT_EQ(Manager().Find("Second WWW"), Manager().FindByKind(2));
  EXPECT_EQ(mapping, Manager().FindByKind(1));
  EXPECT_EQ(nullptr, Manager().FindByKind(5));
  EXPECT_EQ(nullptr, Manager().FindByKind(service_kind::kNATController));

  mapping->BindingOption = 1;
  mapping->SpecificBinding = "127.0.0.1";
  mapping->Start();
  const UINT port = static_cast<UINT>(mapping->PortNumber);
  EXPECT_EQ(mapping, Manager().FindListener(0x7F000001, port));
  EXPECT_EQ(nullptr, Manager().FindListener(0x7F000002, port));
  EXPECT_EQ(nullptr, Manager().FindListener(0x7F000001, port + 1));
  mapping->Stop();
  EXPECT_EQ(nullptr, Manager().FindListener(0x7F000001, port));

  Manager().Remove("WWW");
  EXPECT_EQ(nullptr, Manager().Find("WWW"));
  EXPECT_EQ(www->Name, "WWW") << "removed, not deleted";
}

TEST_F(ServiceManagerTest, LoadSkipsWhatCannotBeAServiceAndTheNextSaveDropsAllButRefusedNames) {
  WriteRegInt("Settings", "Version", 769);
  Section("DNS", "CTestInternalService", "DNS");
  Section("DNS copy", "CTestInternalService", "DNS copy");
  Section("Gone", "CNoSuchService", "Gone");
  Section("Not a service", "CUser", "Not a service");
  Section("Evil", "CTestTCPService", "..\\..\\etc");
  Section("Same 1", "CTestTCPService", "Same");
  Section("Same 2", "CTestTCPService", "Same");
  Section("Web", "CTestTCPService", "Web Proxy");
  Manager().LoadFromRegistry("Services");
  AdoptLoaded();
  std::vector<std::string> names;
  {
    CScopedLock lock(Manager());
    for (auto& [name, object] : Manager()) names.push_back(name);
  }
  EXPECT_EQ((std::vector<std::string>{"DNS", "Same", "Web Proxy"}), names)
      << "keyed by the names they loaded";
  Event refused;
  ASSERT_TRUE(WaitForEvent(0x202, &refused));
  EXPECT_EQ(2, refused.category);
  EXPECT_NE(std::string::npos, refused.text.find("Services\\Evil"));

  // Unknown classes, non-services and second copies go; a section whose
  // stored name was refused stays as it was (an older version may have
  // allowed the name), never loaded.
  Manager().SaveToRegistry("Services");
  EXPECT_EQ((std::vector<std::string>{"DNS", "Evil", "Same", "Web Proxy"}), SubKeyNames("Services"));
  EXPECT_EQ("..\\..\\etc", GetRegString("Services\\Evil", "Name", ""));
  EXPECT_EQ("CTestTCPService", GetRegString("Services\\Web Proxy", "ServiceType", ""));
}

TEST_F(ServiceManagerTest, StartUpEnablesTheRemoteControlServiceAndChecksEveryBinding) {
  CTestTCPService* remote = Added("Remote", service_kind::kRemoteControl);
  remote->Enabled = FALSE;
  CTestTCPService* web = Added("Web", 2);
  web->BindingOption = 2;
  web->AddBinding(std::make_unique<CBinding>(CInterface::kLan, "10.7.7.7"));  // gone
  web->AddBinding(std::make_unique<CBinding>(CInterface::kLan, "127.0.0.1"));
  Manager().CreateDefaultServices();
  EXPECT_TRUE(remote->Enabled);
  EXPECT_EQ(1, web->Bindings.GetCount());
  EXPECT_TRUE(WaitForEvent(0x504));
  EXPECT_FALSE(WaitForEvent(0x201, nullptr, std::chrono::milliseconds(100))) << "a remote-control service exists";
  EXPECT_EQ(2, Manager().GetCount()) << "built-in classes this program lacks are not made";

  // A secure install first makes every service's bindings its own.
  WriteRegInt("Setup", "SecureInstall", 1);
  web->BindingOption = 0;
  Manager().CreateDefaultServices();
  EXPECT_EQ(2, web->BindingOption);
  EXPECT_EQ(2, GetRegInt("Services\\Web", "BindingOption", 0)) << "and saved";
}

TEST_F(ServiceManagerTest, DiscoveryRequestsPointAtTheServiceTheyAskFor) {
  Added("SMTP", service_kind::kMapping, 25);
  Added("News", service_kind::kMapping, 119);
  Added("Other mapping", service_kind::kMapping, 8025);
  Added("SOCKS", service_kind::kSOCKS, 1080);
  CTestTCPService* off = Added("Off", service_kind::kFTP, 21);
  off->Enabled = FALSE;
  CTestTCPService* bound = Added("Bound WWW", service_kind::kWWW, 80);
  bound->BindingOption = 1;
  bound->SpecificBinding = "127.0.0.1";

  struct Case {
    int request;
    DWORD value;
    const char* service;  // nullptr: none
  } cases[] = {
      {516, 0, "SMTP"},       {517, 0, "News"},       {2, 1024, "SOCKS"}, {2, 1280, "SOCKS"},
      {2, 7, nullptr},        {261, 1, nullptr},      {260, 0, nullptr},  {513, 0, nullptr},
      {257, 256, "Bound WWW"},  // same classful network as the client
      {258, 1, nullptr},
  };
  for (const Case& c : cases) {
    CService* found = Manager().FindServiceForRequest(0x7F000009, c.request, &c.value);
    if (c.service == nullptr) {
      EXPECT_EQ(nullptr, found) << c.request << " " << c.value;
    } else {
      ASSERT_NE(nullptr, found) << c.request;
      EXPECT_EQ(c.service, found->Name) << c.request;
    }
  }
  // A route from a private address to a public client fails without a probe.
  EXPECT_EQ(nullptr, Manager().FindServiceForRequest(0xC6336407, 257, &cases[8].value));
}

TEST_F(ServiceManagerTest, DiscoveryRouteProbesDoNotHoldUpTheOtherLookUps) {
  Added("Other", service_kind::kFTP, 21);
  CTestTCPService* bound = Added("Bound WWW", service_kind::kWWW, 80);
  bound->BindingOption = 1;
  bound->SpecificBinding = "10.99.0.1";
  // In a namespace of the test's own this computer holds 10.99.0.1, and
  // 172.16.0.0/16 lies behind a neighbour that never answers: a probe from
  // 10.99.0.1 waits its whole second, then counts the time-out as a path.
  std::atomic<bool> done{false};
  CService* found = nullptr;
  Clock::duration probing{};
  std::thread lookups;
  std::vector<Clock::duration> waits;
  std::string why;
  const bool ran = trovane::test_support::NetnsThread::Run(
      [&] {
        using trovane::test_support::NetnsThread;
        for (const char* c : {"ip link add tvq type veth peer name tvr", "ip link set tvq up",
                              "ip link set tvr up", "ip addr add 10.99.0.1/24 dev tvq",
                              "ip route add 172.16.0.0/16 via 10.99.0.2"}) {
          ASSERT_EQ(0, NetnsThread::Shell(c)) << c;
        }
        lookups = std::thread([&] {
          while (!done) {
            const auto start = Clock::now();
            EXPECT_NE(nullptr, Manager().Find("Other"));
            waits.push_back(Clock::now() - start);
          }
        });
        const DWORD www = 256;
        const auto start = Clock::now();
        found = Manager().FindServiceForRequest(0xAC100505, 257, &www);  // 172.16.5.5
        probing = Clock::now() - start;
        done = true;
        lookups.join();
      },
      &why);
  if (!ran) GTEST_SKIP() << why;
  EXPECT_EQ(bound, found) << "the probe's time-out proves the path";
  ASSERT_GE(probing, std::chrono::milliseconds(900)) << "the probe took its whole second";
  ASSERT_FALSE(waits.empty());
  EXPECT_LT(*std::max_element(waits.begin(), waits.end()), std::chrono::milliseconds(300))
      << "a look-up while the probe ran did not wait for it";
}

}  // namespace
