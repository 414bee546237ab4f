// The service base: its settings in the registry and the archive, valid
// names, the three binding options with their log lines and failures, the
// repair of bindings, and the choice of a session's outgoing interface.
#include "engine/service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "engine/framework_test_util.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_form_test_support.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/text.h"
#include "policy/registry_lists.h"

namespace {

using namespace framework_testing;

class ServiceTest : public FrameworkTest {
 protected:
  // A service that is not started by the fixture, logging into its file.
  // The fixture frees it on the window's thread, where its accept callbacks
  // may still run.
  CTestTCPService* NewService(const std::string& name = "Test Service") {
    auto* s = new CTestTCPService;
    s->Name = name;
    s->LogOptions = 0xFFFF;
    s->OpenLogFile();
    services_.push_back(s);
    return s;
  }

  // A port that 127.0.0.1 to 127.0.0.3 can all bind now. It is taken below
  // the kernel's ephemeral range (and the end-to-end tests' ports): a port
  // the system hands out could meanwhile become another program's local
  // end of a connection from one of these addresses.
  static UINT FreePort() {
    static std::atomic<unsigned> next{10000 + static_cast<unsigned>(getpid()) % 10000};
    for (int tries = 0; tries < 10000; ++tries) {
      const auto port = static_cast<unsigned short>(10000 + next.fetch_add(1) % 10000);
      bool free = true;
      for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        SOCKET t = winsock::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = trovane::test_support::Loopback(port);
        a.sin_addr.s_addr = winsock::inet_addr(address);
        free = free && winsock::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        winsock::closesocket(t);
      }
      if (free) return port;
    }
    return 0;
  }

  static bool CanConnect(const char* address, UINT port) {
    SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = winsock::inet_addr(address);
    bool ok = winsock::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    winsock::closesocket(c);
    return ok;
  }

  std::vector<std::string> LinesWith(const std::string& text, const std::string& service = "Test Service") {
    std::vector<std::string> out;
    for (const std::string& l : FileLines(LogPath(service)))
      if (l.find(text) != std::string::npos) out.push_back(l.substr(l.find('\t') + 1));
    return out;
  }

  void AddInterfaces() {
    CSysInfo& sys = GetEngine().SysInfo;
    auto lan = std::make_unique<CInterface>(CInterface::kLan, "127.0.0.2");
    lan->IsAdapter = TRUE;
    sys.AddInterface(lan.release());
    sys.AddInterface(new CInterface(CInterface::kLan, "10.9.9.9"));  // private, no adapter
    sys.AddInterface(new CInterface(CInterface::kLan, "198.51.100.7"));  // public, no adapter
    auto external = std::make_unique<CInterface>(CInterface::kLan, "198.51.100.8");
    external->IsAdapter = TRUE;
    external->IsExternal = TRUE;
    sys.AddInterface(external.release());
    sys.AddInterface(new CInterface(CInterface::kDialUp, "MyISP"));
  }
};

// ---- settings ----

TEST_F(ServiceTest, NewServiceAndLoadedSectionHaveTheirOwnDefaults) {
  CTestTCPService fresh;
  EXPECT_EQ(60, fresh.SessionTimeout);
  EXPECT_EQ(5, fresh.SessionLimit);
  EXPECT_EQ(219, fresh.LogOptions);
  EXPECT_TRUE(fresh.Enabled);
  EXPECT_TRUE(fresh.TimeOutSessions);
  EXPECT_EQ("0.0.0.0", fresh.FixedInterface.InterfaceName);
  EXPECT_EQ("Users can access this service", fresh.AccessRights->Description);
  EXPECT_EQ(CRight::kStartStop, fresh.StartStopRights->RightType);
  EXPECT_EQ("Users can modify this service", fresh.EditRights->Description);

  WriteRegInt("Settings", "Version", 769);
  WriteRegString("Services\\Empty", "Name", "Empty");
  CTestTCPService loaded;
  loaded.LoadSettings("Services\\Empty");
  EXPECT_EQ(180, loaded.SessionTimeout);
  EXPECT_EQ(0, loaded.SessionLimit);
  EXPECT_EQ(219, loaded.LogOptions);
  EXPECT_EQ("Users can start/stop this service", loaded.StartStopRights->Description)
      << "descriptions are set again after a load";
}

TEST_F(ServiceTest, SettingsSurviveASaveAndALoad) {
  WriteRegInt("Settings", "Version", 769);
  auto s = NewService("Saved");
  s->PortNumber = 3128;
  s->Description = "a proxy";
  s->SessionTimeout = 42;
  s->NonProxyRequestHost = "inner";
  s->NonProxyRequestPort = 8081;
  s->BindingOption = 2;
  s->ReuseAddr = TRUE;
  s->InterfaceMethod = 1;
  s->FixedInterface.InterfaceName = "127.0.0.2";
  s->FixedInterface.Address = 0x7F000002;
  s->AddBinding(std::make_unique<CBinding>(CInterface::kLoopback, "127.0.0.1"));
  s->AddBinding(std::make_unique<CBinding>(CInterface::kLan, "127.0.0.2"));
  s->AddInterface(std::make_unique<CInterface>(CInterface::kLan, "127.0.0.3"));
  s->ConnectMethod = connect_method::kConnectTunnel;
  s->ProxyServer = "upstream";
  s->ProxyPort = 8080;
  s->SOCKS4Password = "me";
  s->BypassProxyOnLocal = TRUE;
  s->SaveSettings("Services\\Saved");
  EXPECT_EQ("CTestTCPService", GetRegString("Services\\Saved", "ServiceType", ""));

  CTestTCPService back;
  back.LoadSettings("Services\\Saved");
  EXPECT_EQ("Saved", back.Name);
  EXPECT_EQ("a proxy", back.Description);
  EXPECT_EQ(3128, back.PortNumber);
  EXPECT_EQ(42, back.SessionTimeout);
  EXPECT_EQ("inner", back.NonProxyRequestHost);
  EXPECT_EQ(8081, back.NonProxyRequestPort);
  EXPECT_EQ(2, back.BindingOption);
  EXPECT_TRUE(back.ReuseAddr);
  EXPECT_EQ(1, back.InterfaceMethod);
  EXPECT_EQ("127.0.0.2", back.FixedInterface.InterfaceName);
  EXPECT_EQ(0x7F000002u, back.FixedInterface.Address);
  EXPECT_EQ(2, back.Bindings.GetCount());
  CObject* b = nullptr;
  ASSERT_TRUE(back.Bindings.Lookup("127.0.0.1", b));
  EXPECT_EQ(CInterface::kLoopback, static_cast<CBinding*>(b)->Interface.InterfaceType);
  EXPECT_EQ(1, back.Interfaces.GetCount());
  EXPECT_EQ(connect_method::kConnectTunnel, back.ConnectMethod);
  EXPECT_EQ("upstream", back.ProxyServer);
  EXPECT_EQ(8080, back.ProxyPort);
  EXPECT_EQ("me", back.SOCKS4Password);
  EXPECT_TRUE(back.BypassProxyOnLocal);

  // Without its own value the non-proxy port is the service's port.
  DeleteRegValue("Services\\Saved", "NonProxyRequestPort");
  CTestTCPService defaulted;
  defaulted.LoadSettings("Services\\Saved");
  EXPECT_EQ(3128, defaulted.NonProxyRequestPort);

  // A binding that is gone is gone from the registry after the next save.
  s->RemoveBinding("127.0.0.2");
  s->SaveSettings("Services\\Saved");
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, SubKeyNames("Services\\Saved\\Bindings"));
}

// The stored form value by value: names, types, encodings, sub-keys and
// the order the values are first written in.
TEST_F(ServiceTest, StoredFormKeepsEveryValueNameTypeAndOrder) {
  WriteRegInt("Settings", "Version", 769);
  auto s = NewService("Pinned");
  s->Description = "pinned";
  s->PortNumber = 3129;
  s->Enabled = FALSE;
  s->TimeOutSessions = FALSE;
  s->SessionTimeout = 43;
  s->NonProxyRequestAction = 2;
  s->NonProxyRequestHost = "inner";
  s->NonProxyRequestPort = 8082;
  s->LoggingEnabled = FALSE;
  s->LogOptions = 0x55;
  s->LimitSessions = TRUE;
  s->SessionLimit = 9;
  s->BindingOption = 1;
  s->SpecificBinding = "127.0.0.9";
  s->ReuseAddr = TRUE;
  s->InterfaceMethod = 1;
  s->FixedInterface.InterfaceName = "127.0.0.2";
  s->FixedInterface.Address = 0x7F000002;
  s->AddBinding(std::make_unique<CBinding>(CInterface::kLoopback, "127.0.0.1"));
  s->AddInterface(std::make_unique<CInterface>(CInterface::kLan, "127.0.0.3"));
  s->SaveSettings("Services\\Pinned");
  const std::vector<std::string> expected = {
      ". | ServiceType | 1 | 43546573745443505365727669636500",
      ". | Name | 1 | 50696E6E656400",
      ". | Description | 1 | 70696E6E656400",
      ". | PortNumber | 4 | 390C0000",
      ". | Enabled | 4 | 00000000",
      ". | TimeOutSessions | 4 | 00000000",
      ". | SessionTimeout | 4 | 2B000000",
      ". | NonProxyRequestAction | 4 | 02000000",
      ". | NonProxyRequestHost | 1 | 696E6E657200",
      ". | NonProxyRequestPort | 4 | 921F0000",
      ". | LoggingEnabled | 4 | 00000000",
      ". | LogOptions | 4 | 55000000",
      ". | LimitSessions | 4 | 01000000",
      ". | SessionLimit | 4 | 09000000",
      ". | BindingOption | 4 | 01000000",
      ". | SpecificBinding | 1 | 3132372E302E302E3900",
      ". | ReuseAddr | 4 | 01000000",
      ". | InterfaceMethod | 4 | 01000000",
      ". | InterfaceType | 4 | 01000000",
      ". | InterfaceName | 1 | 3132372E302E302E3200",
      ". | InterfaceIP | 1 | 3132372E302E302E3200",
      ". | ConnectMethod | 4 | 00000000",
      ". | ProxyServer | 1 | 00",
      ". | ProxyPort | 4 | 00000000",
      ". | SOCKS4Password | 1 | 00",
      ". | BypassProxyOnLocal | 4 | 00000000",
      "AccessRights | RightType | 4 | 00000000",
      "AccessRights | Description | 1 | 55736572732063616E206163636573732074686973207365727669636500",
      "AccessRights | IncludeDefaultRights | 4 | 01000000",
      "Bindings\\127.0.0.1 | InterfaceType | 4 | 04000000",
      "Bindings\\127.0.0.1 | InterfaceName | 1 | 3132372E302E302E3100",
      "Bindings\\127.0.0.1 | InterfaceIP | 1 | 302E302E302E3000",
      "EditRights | RightType | 4 | 02000000",
      "EditRights | Description | 1 | 55736572732063616E206D6F646966792074686973207365727669636500",
      "EditRights | IncludeDefaultRights | 4 | 01000000",
      "Interfaces\\127.0.0.3 | InterfaceType | 4 | 01000000",
      "Interfaces\\127.0.0.3 | InterfaceName | 1 | 3132372E302E302E3300",
      "Interfaces\\127.0.0.3 | InterfaceIP | 1 | 302E302E302E3000",
      "StartStopRights | RightType | 4 | 01000000",
      "StartStopRights | Description | 1 | 55736572732063616E2073746172742F73746F702074686973207365727669636500",
      "StartStopRights | IncludeDefaultRights | 4 | 01000000",
  };
  const std::vector<std::string> form = registry_form::SectionForm("Services\\Pinned");
  EXPECT_EQ(form, expected) << registry_form::Joined(form);

  // What a load takes in is stored again unchanged.
  CTestTCPService back;
  back.LoadSettings("Services\\Pinned");
  back.SaveSettings("Services\\Again");
  EXPECT_EQ(registry_form::SectionForm("Services\\Again"), expected);
}

TEST_F(ServiceTest, PreviousGenerationValuesAreConvertedWhenTheTreeHasNoVersion) {
  struct Case {
    const char* address;
    int specified;
    int option;
    const char* binding;
  } cases[] = {
      {"192.168.0.1", 1, 1, "192.168.0.1"},
      {"192.168.0.1", 0, 0, ""},
      {"0.0.0.0", 1, 0, ""},
  };
  for (const Case& c : cases) {
    DeleteRegTree("Services\\Old");
    WriteRegString("Services\\Old", "Name", "Old");
    WriteRegString("Services\\Old", "InterfaceAddress", c.address);
    WriteRegInt("Services\\Old", "SpecifiedInterfaceAddress", c.specified);
    WriteRegInt("Services\\Old", "CriticalService", 1);
    CTestTCPService s;
    s.LoadSettings("Services\\Old");
    EXPECT_EQ(c.option, s.BindingOption) << c.address << " " << c.specified;
    EXPECT_EQ(c.binding, s.SpecificBinding);
    EXPECT_TRUE(s.ReuseAddr);
    EXPECT_FALSE(RegValueExists("Services\\Old", "InterfaceAddress"));
    EXPECT_FALSE(RegValueExists("Services\\Old", "SpecifiedInterfaceAddress"));
    EXPECT_FALSE(RegValueExists("Services\\Old", "CriticalService"));
  }
  // With a version, nothing is converted.
  WriteRegInt("Settings", "Version", 769);
  WriteRegString("Services\\New", "InterfaceAddress", "192.168.0.1");
  CTestTCPService s;
  s.LoadSettings("Services\\New");
  EXPECT_TRUE(RegValueExists("Services\\New", "InterfaceAddress"));
}

TEST_F(ServiceTest, ArchiveImageTravelsWholeButNeverSetsTheStatusOrTheRightsTexts) {
  auto s = NewService("Imaged");
  s->Status = CService::kPartlyRunning;
  s->ConnectMethod = 2;
  s->ProxyServer = "socks";
  s->AddBinding(std::make_unique<CBinding>(CInterface::kLoopback, "127.0.0.1"));
  CMemFile file;
  {
    CArchive ar(&file, CArchive::store);
    s->Serialize(ar);
    ar.Close();
  }
  std::vector<BYTE> bytes = file.Detach();
  CTestTCPService back;
  back.Status = CService::kRunning;
  CMemFile in(bytes.data(), bytes.size());
  CArchive ar(&in, CArchive::load);
  back.Serialize(ar);
  EXPECT_EQ(CService::kRunning, back.Status);
  EXPECT_EQ("Imaged", back.Name);
  EXPECT_EQ(2, back.ConnectMethod);
  EXPECT_EQ("socks", back.ProxyServer);
  EXPECT_EQ(1, back.Bindings.GetCount());
  // A right's image carries its type, whose general text a plain right
  // takes; a service's rights keep the service's own texts.
  EXPECT_EQ("Users can access this service", back.AccessRights->Description);
  EXPECT_EQ("Users can start/stop this service", back.StartStopRights->Description);
  EXPECT_EQ("Users can modify this service", back.EditRights->Description);
}

// The log roll (the scheduler's, a console's) reopens a service's file
// while sessions, the accept path and the log writer take it: each of them
// writes whole lines into the file it took, old or new, and nothing is used
// after it is freed (the sanitizer builds see to that).
TEST_F(ServiceTest, ALogFileReopenedWhileOthersWriteToItStaysWhole) {
  auto s = NewService("Rolled");
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        std::shared_ptr<trovane::platform::AppendFile> file = s->GetLogFile();
        if (file) GetLogManager().LogWrite(file, "writer %d line %d\r\n", w, i);
        s->Log(1, "service line %d", i);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) s->OpenLogFile();
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_TRUE(s->GetLogFile() != nullptr);
  EXPECT_TRUE(s->LoggingEnabled);
}

TEST_F(ServiceTest, NamesThatCannotNameASectionOrAFileAreRefusedEverywhere) {
  WriteRegInt("Settings", "Version", 769);
  for (const char* bad : {"", "a\\b", "a/b", "..", "x..y", "tab\there", "line\nfeed", "\x7f"}) {
    CTestTCPService s;
    std::string error;
    EXPECT_FALSE(s.SetName(bad, &error)) << bad;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ("Test Service", s.Name);

    WriteRegString("Services\\Bad", "Name", bad);
    s.LoadSettings("Services\\Bad");
    EXPECT_EQ("Test Service", s.Name) << bad;
    EXPECT_FALSE(s.LoadError.empty());

    CTestTCPService source;
    source.Name = bad;  // as a peer would send it
    CMemFile file;
    {
      CArchive ar(&file, CArchive::store);
      source.Serialize(ar);
      ar.Close();
    }
    std::vector<BYTE> bytes = file.Detach();
    CMemFile in(bytes.data(), bytes.size());
    CArchive ar(&in, CArchive::load);
    EXPECT_THROW(s.Serialize(ar), CArchiveException) << bad;
    EXPECT_EQ("Test Service", s.Name);
  }
  CTestTCPService ok;
  EXPECT_TRUE(ok.SetName("WWW Proxy 2.0"));
  EXPECT_EQ("WWW Proxy 2.0", ok.Name);
}

// ---- listening ----

TEST_F(ServiceTest, OptionZeroListensOnEveryAddressAtThePortTheSystemChose) {
  auto s = NewService();
  s->BindingOption = 0;
  s->Start();
  ASSERT_EQ(CService::kRunning, s->Status);
  ASSERT_NE(0, s->PortNumber) << "the port obtained is stored back";
  const UINT port = static_cast<UINT>(s->PortNumber);
  EXPECT_EQ(0u, s->ListenSocket->GetLocalAddress());
  EXPECT_TRUE(CanConnect("127.0.0.1", port));
  EXPECT_TRUE(s->IsListeningOn(0x7F000001, port));
  EXPECT_FALSE(s->IsListeningOn(0x7F000001, port + 1));
  s->Stop();
  EXPECT_FALSE(s->IsListeningOn(0x7F000001, port));
  ASSERT_TRUE(WaitForLine(LogPath(), "Service stopped"));
  EXPECT_EQ((std::vector<std::string>{
                cstr::Format("Service started on interface 0.0.0.0:%u", port),
                "Service started successfully", "Service stopped"}),
            LinesWith("Service"));
}

TEST_F(ServiceTest, OptionOneListensOnItsAddressOnly) {
  auto s = NewService();
  s->BindingOption = 1;
  s->SpecificBinding = "127.0.0.2";
  s->Start();
  ASSERT_EQ(CService::kRunning, s->Status);
  const UINT port = static_cast<UINT>(s->PortNumber);
  EXPECT_TRUE(CanConnect("127.0.0.2", port));
  EXPECT_FALSE(CanConnect("127.0.0.1", port));
  EXPECT_TRUE(s->IsListeningOn(0x7F000002, port));
  EXPECT_FALSE(s->IsListeningOn(0x7F000001, port));
  EXPECT_EQ(s->ListenSocket.get(), s->FindBindingBySocket(s->ListenSocket->Socket));
  EXPECT_EQ(nullptr, s->FindBindingBySocket(12345));
}

TEST_F(ServiceTest, OptionTwoListensOnEachBindingAndRetriesOnlyTheFailedOnes) {
  const UINT port = FreePort();
  // Someone else holds the port on 127.0.0.3.
  SOCKET blocker = winsock::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in b = trovane::test_support::Loopback(static_cast<unsigned short>(port));
  b.sin_addr.s_addr = winsock::inet_addr("127.0.0.3");
  ASSERT_EQ(0, winsock::bind(blocker, reinterpret_cast<sockaddr*>(&b), sizeof b));
  ASSERT_EQ(0, winsock::listen(blocker, 1));

  auto s = NewService();
  s->PortNumber = static_cast<int>(port);
  s->BindingOption = 2;
  s->AddBinding(std::make_unique<CBinding>(CInterface::kLoopback, "127.0.0.1"));
  s->AddBinding(std::make_unique<CBinding>(CInterface::kLan, "127.0.0.2"));
  s->AddBinding(std::make_unique<CBinding>(CInterface::kLan, "127.0.0.3"));
  s->AddBinding(std::make_unique<CBinding>(CInterface::kDialUp, "MyISP"));  // line down
  s->Start();
  EXPECT_EQ(CService::kPartlyRunning, s->Status);
  auto state = [&](const char* name) {
    CObject* o = nullptr;
    s->Bindings.Lookup(name, o);
    return static_cast<CBinding*>(o)->State;
  };
  EXPECT_EQ(CBinding::kListening, state("127.0.0.1"));
  EXPECT_EQ(CBinding::kListening, state("127.0.0.2"));
  EXPECT_EQ(CBinding::kFailed, state("127.0.0.3"));
  EXPECT_EQ(CBinding::kToBeStarted, state("MyISP"));
  EXPECT_TRUE(CanConnect("127.0.0.2", port));
  EXPECT_TRUE(s->IsListeningOn(0x7F000002, port));
  EXPECT_FALSE(s->IsListeningOn(0x7F000003, port));
  Event event;
  ASSERT_TRUE(WaitForEvent(0x506, &event));
  EXPECT_EQ(1, event.category);
  EXPECT_EQ("Test Service", event.source);
  EXPECT_EQ("Service startup complete or partial failure - Check your bindings", event.text);
  EXPECT_EQ("SYSTEM", event.user);

  winsock::closesocket(blocker);
  s->Start();
  EXPECT_EQ(CService::kRunning, s->Status);
  EXPECT_EQ(CBinding::kListening, state("127.0.0.3"));
  ASSERT_TRUE(WaitFor([&] { return LinesWith("Service").size() >= 6; }));
  const std::string p = std::to_string(port);
  EXPECT_EQ((std::vector<std::string>{
                "Service started on interface 127.0.0.1:" + p,
                "Service started on interface 127.0.0.2:" + p,
                "Error:\tService failed startup on interface 127.0.0.3:" + p + " error 10048",
                "Error:\tService startup complete or partial failure",
                "Service started on interface 127.0.0.3:" + p,
                "Service started successfully",
            }),
            LinesWith("Service"));
  s->Stop();
  EXPECT_EQ(CBinding::kToBeStarted, state("127.0.0.1"));
  EXPECT_FALSE(CanConnect("127.0.0.1", port));
}

TEST_F(ServiceTest, StartsThatListenNowhereStillReportWhatTheyShould) {
  auto none = NewService();
  none->BindingOption = 2;
  none->Start();
  EXPECT_EQ(CService::kRunning, none->Status) << "an empty bindings map is a success";

  auto other = NewService("Other");
  other->BindingOption = 7;
  other->Start();
  EXPECT_EQ(CService::kRunning, other->Status);
  EXPECT_FALSE(other->IsListeningOn(0, static_cast<UINT>(other->PortNumber)));
  EXPECT_EQ(INVALID_SOCKET, other->ListenSocket->Socket);

  auto disabled = NewService("Disabled");
  disabled->Enabled = FALSE;
  disabled->BindingOption = 1;
  disabled->SpecificBinding = "127.0.0.1";
  disabled->Status = CService::kPartlyRunning;
  disabled->Startup();
  disabled->Start();
  EXPECT_EQ(CService::kPartlyRunning, disabled->Status) << "Start changes nothing";
  EXPECT_EQ(INVALID_SOCKET, disabled->ListenSocket->Socket);
  disabled->Stop();
  EXPECT_EQ(CService::kStopped, disabled->Status);
  ASSERT_TRUE(WaitForLine(LogPath("Disabled"), "Service stopped"));
  EXPECT_EQ(std::vector<std::string>{"Service stopped"}, LinesWith("Service", "Disabled"));
}

TEST_F(ServiceTest, RestartStopsStartsAndClearsThePendingRestart) {
  auto s = NewService();
  s->BindingOption = 1;
  s->SpecificBinding = "127.0.0.1";
  s->Start();
  const UINT port = static_cast<UINT>(s->PortNumber);
  s->RestartPending = TRUE;
  s->Restart();
  EXPECT_FALSE(s->RestartPending);
  EXPECT_TRUE(CanConnect("127.0.0.1", port));
  ASSERT_TRUE(WaitForLine(LogPath(), "Service restarted"));
  const std::string started = cstr::Format("Service started on interface 127.0.0.1:%u", port);
  EXPECT_EQ((std::vector<std::string>{started, "Service started successfully", "Service stopped",
                                      started, "Service started successfully",
                                      "Service restarted"}),
            LinesWith("Service"));
}

TEST_F(ServiceTest, ListenerReleasedAMomentAfterItsCloseIsBoundAgain) {
  const UINT port = FreePort();
  SOCKET previous = winsock::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = trovane::test_support::Loopback(static_cast<unsigned short>(port));
  ASSERT_EQ(0, winsock::bind(previous, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, winsock::listen(previous, 1));
  // Still held for a moment, as when an event of it is being delivered.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    winsock::closesocket(previous);
  });
  auto s = NewService();
  s->PortNumber = static_cast<int>(port);
  s->BindingOption = 1;
  s->SpecificBinding = "127.0.0.1";
  s->Start();
  release.join();
  EXPECT_EQ(CService::kRunning, s->Status);
  EXPECT_TRUE(CanConnect("127.0.0.1", port));
}

TEST_F(ServiceTest, ReplacedBindingIsClosedAndFreed) {
  auto s = NewService();
  s->BindingOption = 2;
  s->AddBinding(std::make_unique<CBinding>(CInterface::kLan, "127.0.0.2"));
  s->Start();
  const UINT port = static_cast<UINT>(s->PortNumber);
  ASSERT_TRUE(CanConnect("127.0.0.2", port));
  s->AddBinding(std::make_unique<CBinding>(CInterface::kLan, "127.0.0.2"));
  // An accept of the connection above may still hold the old listener for
  // a moment; then it is gone.
  EXPECT_TRUE(WaitFor([&] { return !CanConnect("127.0.0.2", port); }, std::chrono::seconds(2)))
      << "the old listening socket went with it";
  EXPECT_EQ(1, s->Bindings.GetCount());
  s->Start();
  EXPECT_TRUE(CanConnect("127.0.0.2", port));
}

// ---- repairs ----

TEST_F(ServiceTest, BindingsForAllInterfacesTakeTheSuitableOnes) {
  AddInterfaces();
  auto s = NewService();
  s->CreateBindingsForAllInterfaces();
  EXPECT_EQ(2, s->BindingOption);
  std::vector<std::string> names;
  for (auto& [name, o] : s->Bindings) names.push_back(name);
  EXPECT_EQ((std::vector<std::string>{"10.9.9.9", "127.0.0.1", "127.0.0.2"}), names);
  ASSERT_TRUE(WaitForLine(LogPath(), "Binding added - 127.0.0.2"));
  EXPECT_TRUE(WaitForLine(LogPath(), "\tConfiguration changed\tBinding added - 10.9.9.9"));
  EXPECT_FALSE(WaitForEvent(0x501, nullptr, std::chrono::milliseconds(100)));

  GetEngine().SysInfo.ClearInterfaces();
  s->CreateBindingsForAllInterfaces();
  EXPECT_EQ(0, s->Bindings.GetCount());
  Event event;
  ASSERT_TRUE(WaitForEvent(0x501, &event));
  EXPECT_EQ(1, event.category);
  EXPECT_EQ("Test Service", event.source);
  EXPECT_EQ("No valid interfaces are available for this service.  This service will not operate",
            event.text);
  EXPECT_TRUE(WaitForLine(LogPath(),
                          "No valid interfaces are available for this service.  This service will "
                          "not operate"));
}

// Refuses listening on every address.
class NoWildcardService : public CTestTCPService {
 public:
  BOOL IsBindingOptionSupported(int option) override { return option != 0; }
};

TEST_F(ServiceTest, ValidationRepairsWhatCannotWorkAndSaysSo) {
  AddInterfaces();
  struct Case {
    int option;
    const char* specific;
    int code;
    int category;
  } cases[] = {{0, "", 0x502, 2}, {1, "", 0x503, 2}};
  for (const Case& c : cases) {
    ClearPendingEvents();
    NoWildcardService s;
    s.Name = "Repaired";
    s.LogOptions = 0xFFFF;
    s.OpenLogFile();
    s.BindingOption = c.option;
    s.SpecificBinding = c.specific;
    s.ValidateBindings();
    EXPECT_EQ(2, s.BindingOption);
    EXPECT_EQ(3, s.Bindings.GetCount()) << "the automatic bindings";
    Event event;
    ASSERT_TRUE(WaitForEvent(c.code, &event)) << c.code;
    EXPECT_EQ(c.category, event.category);
    EXPECT_EQ("Performing auto binding [Binding option not valid for this service].", event.text);
    EXPECT_EQ(2, GetRegInt("Services\\Repaired", "BindingOption", 0)) << "saved";
  }

  ClearPendingEvents();
  auto s = NewService();
  s->BindingOption = 2;
  s->AddBinding(std::make_unique<CBinding>(CInterface::kLan, "10.7.7.7"));   // no such interface
  s->AddBinding(std::make_unique<CBinding>(CInterface::kLan, "MyISP"));      // dial-up
  s->AddBinding(std::make_unique<CBinding>(CInterface::kLan, "127.0.0.1"));  // type from the map
  s->ValidateBindings();
  std::vector<std::string> names;
  for (auto& [name, o] : s->Bindings) names.push_back(name);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, names);
  CObject* kept = nullptr;
  s->Bindings.Lookup("127.0.0.1", kept);
  EXPECT_EQ(CInterface::kLoopback, static_cast<CBinding*>(kept)->Interface.InterfaceType);
  Event gone, unfit;
  ASSERT_TRUE(WaitForEvent(0x504, &gone));
  EXPECT_EQ(
      "Invalid binding [10.7.7.7] removed.  This interface is no longer available on your system "
      "(IP address changed?). Check service bindings",
      gone.text);
  ASSERT_TRUE(WaitForEvent(0x505, &unfit));
  EXPECT_EQ(
      "Invalid binding [MyISP] removed.  This interface is not valid for this type of service. "
      "Check service bindings",
      unfit.text);
  EXPECT_TRUE(WaitForLine(LogPath(), "Configuration changed\tInvalid binding 10.7.7.7 removed on validate"));
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, SubKeyNames("Services\\Test Service\\Bindings"));
}

// 198.51.100.8 counts as external (AddInterfaces), 127.0.0.2 as internal.
TEST_F(ServiceTest, OnAnExternalInterfaceOnlyTheBindingsAnAdministratorNamedStay) {
  AddInterfaces();
  struct Case {
    const char* what;
    const char* name;
    bool chosen;
    bool kept;
  } cases[] = {
      {"the gateway's choice on an external interface goes", "198.51.100.8", true, false},
      {"an administrator's on an external interface stays", "198.51.100.8", false, true},
      {"the gateway's choice on an internal interface stays", "127.0.0.2", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearPendingEvents();
    auto s = NewService(std::string("Sided ") + (c.chosen ? "chosen " : "named ") + c.name);
    s->BindingOption = 2;
    auto binding = std::make_unique<CBinding>(CInterface::kLan, c.name);
    binding->Chosen = c.chosen ? TRUE : FALSE;
    s->AddBinding(std::move(binding));
    s->SaveSettings(ServiceSection(s->Name));
    s->ValidateBindings();
    EXPECT_EQ(c.kept ? 1 : 0, s->Bindings.GetCount());
    const std::string stored = ServiceSection(s->Name) + "\\Bindings";
    EXPECT_EQ(c.kept ? std::vector<std::string>{c.name} : std::vector<std::string>{},
              SubKeyNames(stored));
    if (c.kept) {
      EXPECT_EQ(c.chosen ? 1 : 0, GetRegInt((stored + "\\" + c.name).c_str(), "Chosen", 0))
          << "the mark is stored";
      continue;
    }
    Event event;
    ASSERT_TRUE(WaitForEvent(0x505, &event));
    EXPECT_EQ(s->Name, event.source);
    EXPECT_EQ(std::string("Binding ") + c.name + " of service " + s->Name +
                  " removed - the interface is external",
              event.text);
  }

  // Loaded from the store the mark is the stored one; an image read into
  // the service keeps each binding's mark by name and adds unmarked ones.
  auto s = NewService("Marked");
  s->BindingOption = 2;
  auto chosen = std::make_unique<CBinding>(CInterface::kLan, "127.0.0.2");
  chosen->Chosen = TRUE;
  s->AddBinding(std::move(chosen));
  s->SaveSettings(ServiceSection("Marked"));
  CTestTCPService loaded;
  loaded.LoadSettings(ServiceSection("Marked"));
  auto mark = [](CService& service, const char* name) {
    CObject* object = nullptr;
    if (!service.Bindings.Lookup(name, object)) return -1;
    return static_cast<CBinding*>(object)->Chosen ? 1 : 0;
  };
  EXPECT_EQ(1, mark(loaded, "127.0.0.2"));
  CTestTCPService console;
  console.Name = "Marked";
  console.AddBinding(std::make_unique<CBinding>(CInterface::kLan, "127.0.0.2"));
  console.AddBinding(std::make_unique<CBinding>(CInterface::kLan, "198.51.100.8"));
  CMemFile file;
  {
    CArchive ar(&file, CArchive::store);
    console.Serialize(ar);
    ar.Close();
  }
  std::vector<BYTE> bytes = file.Detach();
  CMemFile in(bytes.data(), bytes.size());
  CArchive ar(&in, CArchive::load);
  s->Serialize(ar);
  EXPECT_EQ(1, mark(*s, "127.0.0.2")) << "kept by name";
  EXPECT_EQ(0, mark(*s, "198.51.100.8")) << "added by the administrator";
}

// Never serves an external interface, whoever named it (as DHCP and DNS).
class InternalOnlyService : public CTestTCPService {
 public:
  BOOL IsBindableInterface(CInterface& interface) override {
    return CTestTCPService::IsBindableInterface(interface) && !interface.IsExternal;
  }
};

// The interfaces change while three services run: one whose bindings the
// gateway chose, one whose bindings an administrator named, and one that
// never serves the Internet side with the address an administrator gave
// it. Each step changes the engine's map, then every service follows.
TEST_F(ServiceTest, RunningServicesFollowTheInterfacesAndKeepWhatAnAdministratorNamed) {
  CSysInfo& sys = GetEngine().SysInfo;
  auto set_interface = [&](const char* name, bool present, bool external) {
    CScopedLock lock(sys.Interfaces);
    CObject* old = nullptr;
    if (sys.Interfaces.Lookup(name, old)) {
      sys.Interfaces.RemoveKey(name);
      DeleteElement(old);
    }
    if (!present) return;
    auto* interface = new CInterface(CInterface::kLan, name);
    interface->IsAdapter = TRUE;
    interface->IsExternal = external ? TRUE : FALSE;
    sys.Interfaces.SetAt(name, interface);
  };
  sys.AddInterface(new CInterface(CInterface::kLoopback, "127.0.0.1"));
  set_interface("127.0.0.2", true, false);
  set_interface("127.0.0.3", true, false);

  CTestTCPService* chosen = NewService("Chosen");
  chosen->CreateBindingsForAllInterfaces();
  CTestTCPService* named = NewService("Named");
  named->BindingOption = 2;
  named->AddBinding(std::make_unique<CBinding>(CInterface::kLan, "127.0.0.2"));
  named->AddBinding(std::make_unique<CBinding>(CInterface::kLan, "127.0.0.3"));
  named->SaveSettings(ServiceSection("Named"));
  auto* inside = new InternalOnlyService;
  inside->Name = "Inside";
  inside->LogOptions = 0xFFFF;
  inside->OpenLogFile();
  services_.push_back(inside);
  inside->BindingOption = 1;
  inside->SpecificBinding = "127.0.0.2";
  for (CService* service : std::initializer_list<CService*>{chosen, named, inside}) {
    service->PortNumber = static_cast<int>(FreePort());
    service->Start();
    ASSERT_EQ(CService::kRunning, service->Status) << service->Name;
  }
  auto port = [](CService* service) { return static_cast<UINT>(service->PortNumber); };
  auto listens = [&](CService* service, const char* address, bool want) {
    return WaitFor([&] { return CanConnect(address, port(service)) == want; },
                   std::chrono::seconds(2));
  };

  struct Expect {
    CService* service;
    const char* address;
    bool listening;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> now_internal;
    std::vector<Expect> expect;
    std::vector<std::string> event_lines;
  };
  const Step steps[] = {
      {"127.0.0.2 turns external and 127.0.0.3 leaves the map",
       [&] {
         set_interface("127.0.0.2", true, true);
         set_interface("127.0.0.3", false, false);
       },
       {},
       {{chosen, "127.0.0.1", true},
        {chosen, "127.0.0.2", false},
        {chosen, "127.0.0.3", false},
        {named, "127.0.0.2", true},
        {named, "127.0.0.3", true},
        {inside, "127.0.0.2", false},
        {inside, "127.0.0.1", true}},
       {"Binding 127.0.0.2 of service Chosen removed - the interface is external",
        "Service Named keeps its binding on external interface 127.0.0.2 - an administrator "
        "named it",
        "Binding 127.0.0.2 of service Inside removed - the interface is external"}},
      {"127.0.0.3 comes back",
       [&] { set_interface("127.0.0.3", true, false); },
       {"127.0.0.3"},
       {{chosen, "127.0.0.3", true}, {named, "127.0.0.3", true}, {inside, "127.0.0.3", true}},
       {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (CService* service : std::initializer_list<CService*>{chosen, named, inside})
      service->FollowInterfaces(step.now_internal);
    for (const Expect& e : step.expect)
      EXPECT_TRUE(listens(e.service, e.address, e.listening))
          << e.service->Name << " on " << e.address << " should listen: " << e.listening;
    for (const std::string& line : step.event_lines) EXPECT_TRUE(EventLogHas(line)) << line;
  }
  // The store follows: the gateway's choices as they are now, the
  // administrator's as named, and the repaired service on its own choices.
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.3"}),
            SubKeyNames("Services\\Chosen\\Bindings"));
  EXPECT_EQ((std::vector<std::string>{"127.0.0.2", "127.0.0.3"}), SubKeyNames("Services\\Named\\Bindings"));
  EXPECT_EQ(2, GetRegInt("Services\\Inside", "BindingOption", 0));
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.3"}),
            SubKeyNames("Services\\Inside\\Bindings"));
  EXPECT_TRUE(WaitForLine(LogPath("Chosen"), "Binding added - 127.0.0.3"));
}

TEST_F(ServiceTest, OutgoingInterfaceFollowsTheInterfaceMethod) {
  CTestTCPService s;
  s.FixedInterface.InterfaceName = "127.0.0.5";
  s.FixedInterface.Address = 0x7F000005;
  s.FixedInterface.IsAdapter = TRUE;
  CInterface out(CInterface::kDialUp, "unchanged");
  s.InterfaceMethod = 2;  // an empty list leaves it alone
  s.SelectOutgoingInterface(out);
  EXPECT_EQ("unchanged", out.InterfaceName);
  s.InterfaceMethod = 5;
  s.SelectOutgoingInterface(out);
  EXPECT_EQ("unchanged", out.InterfaceName);
  s.InterfaceMethod = 0;
  s.SelectOutgoingInterface(out);
  EXPECT_EQ("0.0.0.0", out.InterfaceName);
  EXPECT_EQ(CInterface::kLan, out.InterfaceType);
  s.InterfaceMethod = 1;
  s.SelectOutgoingInterface(out);
  EXPECT_EQ("127.0.0.5", out.InterfaceName);
  EXPECT_EQ(0x7F000005u, out.Address);
  EXPECT_TRUE(out.IsAdapter);
  s.InterfaceMethod = 2;
  s.AddInterface(std::make_unique<CInterface>(CInterface::kLan, "127.0.0.6"));
  s.AddInterface(std::make_unique<CInterface>(CInterface::kLoopback, "127.0.0.1"));
  std::vector<std::string> picked;
  for (int i = 0; i < 3; ++i) {
    s.SelectOutgoingInterface(out);
    picked.push_back(out.InterfaceName);
  }
  EXPECT_EQ((std::vector<std::string>{"127.0.0.6", "127.0.0.1", "127.0.0.6"}), picked);
  EXPECT_FALSE(out.IsAdapter);
  EXPECT_EQ(0u, out.Address);
}

}  // namespace
