#include "engine/engine_service.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "engine/engine_test_util.h"
#include "engine/product.h"
#include "platform/os/errors.h"
#include "platform/os/handles.h"
#include "platform/os/registry.h"
#include "platform/os/sync.h"
#include "platform/os/threads.h"
#include "test_support/wait_for.h"

namespace {

using trovane::engine_testing::EngineHome;
using trovane::engine_testing::RecordingOwners;
using trovane::platform::IsNamedObjectOpen;

class EngineServiceTest : public EngineHome {
 protected:
  void TearDown() override {
    if (!engine_.WaitForThreadEnd(0)) {
      engine_.Quitting = TRUE;
      PostThreadMessage(engine_.m_nThreadID, WM_QUIT, 0, 0);
      engine_.WaitForThreadEnd(10000);
    }
    log_.Quit();
    if (log_.m_hThread != nullptr) WaitForSingleObject(log_.m_hThread, 10000);
    EngineHome::TearDown();
  }

  // Waits until the service's run has taken the engine through start-up.
  void WaitForEngineStarted() {
    trovane::test_support::WaitFor([&] { return owners_.Count("DestroyNotificationSocket") != 0; },
                                   std::chrono::seconds(20));
    ASSERT_EQ(owners_.Count("DestroyNotificationSocket"), 1);
  }

  // The event-log texts of the service's entries, in order.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const std::string& line : EventLogLines()) out.push_back(line.substr(line.rfind('\t') + 1));
    return out;
  }

  // The texts after the start-up's line on the clients' descriptors, which
  // every run that loads its configuration writes first.
  std::vector<std::string> TextsAfterShares() {
    std::vector<std::string> texts = Texts();
    EXPECT_FALSE(texts.empty());
    if (texts.empty()) return texts;
    EXPECT_EQ(texts[0].rfind("Descriptors for clients: ", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find("(ClientDescriptorShare 25%)"), std::string::npos) << texts[0];
    texts.erase(texts.begin());
    return texts;
  }

  RecordingOwners owners_;
  std::unique_ptr<CLogManager> log_holder_ = std::make_unique<CLogManager>();
  std::unique_ptr<CDhcpLeaseTable> leases_ = std::make_unique<CDhcpLeaseTable>();
  std::unique_ptr<CTrovaneEngine> engine_holder_ =
      std::make_unique<CTrovaneEngine>(owners_, *log_holder_, *leases_);
  CLogManager& log_ = *log_holder_;
  CTrovaneEngine& engine_ = *engine_holder_;
};

TEST_F(EngineServiceTest, StopControlShutsTheEngineDownAndEndsTheRun) {
  CEngineService service(kEngineServiceName, kEngineDisplayName, engine_);
  service.IsRunning = 1;
  std::thread run([&] { service.Run(); });
  WaitForEngineStarted();
  EXPECT_TRUE(IsNamedObjectOpen("TrovaneEngineApp"));

  CNTService::Handler(SERVICE_CONTROL_STOP);
  EXPECT_EQ(service.IsRunning, 0);
  EXPECT_EQ(service.Status.dwCurrentState, SERVICE_STOP_PENDING);
  run.join();
  EXPECT_TRUE(engine_.WaitForThreadEnd(0));
  EXPECT_EQ(owners_.Count("ShutdownServices"), 1);
  EXPECT_EQ(service.Status.dwWin32ExitCode, 0u);
  EXPECT_FALSE(IsNamedObjectOpen("TrovaneEngineApp"));
  EXPECT_EQ(TextsAfterShares(), (std::vector<std::string>{
                         "Stop command received from Service Control Manager - stopping Engine.",
                         "The service has been stopped.", "Engine stopped."}));

  CNTService::Handler(200);  // a user control the engine does not take
  EXPECT_EQ(Texts().back(), "Bad request sent to service.");
}

TEST_F(EngineServiceTest, FailedStartUpStopsTheServiceWithAFailureStatus) {
  owners_.on_call = [](const std::string& call) {
    if (call == "EnsureBuiltInMembers") throw std::runtime_error("user database unreadable");
  };
  CEngineService service(kEngineServiceName, kEngineDisplayName, engine_);
  service.IsRunning = 1;
  service.Run();
  EXPECT_EQ(service.Status.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(service.Status.dwServiceSpecificExitCode, 1u);
  EXPECT_TRUE(engine_.WaitForThreadEnd(0));
  EXPECT_EQ(owners_.Count("ShutdownServices"), 1) << "what did start is shut down";
  auto texts = TextsAfterShares();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0],
            "Caught exception in CTrovaneEngine::InitInstance() user database unreadable - "
            "terminating.");
  EXPECT_EQ(texts[1], "Engine stopped.");
}

TEST_F(EngineServiceTest, AdministratorsShutdownEndsTheServiceNotThePlainProcess) {
  CEngineService service(kEngineServiceName, kEngineDisplayName, engine_);
  service.IsRunning = 1;
  std::thread run([&] { service.Run(); });
  WaitForEngineStarted();
  engine_.Shutdown(TRUE);  // as the remote-control command does
  run.join();
  EXPECT_EQ(service.Status.dwWin32ExitCode, 0u);
  EXPECT_EQ(Texts().back(), "Engine stopped.");
}

TEST_F(EngineServiceTest, SecondInstanceIsRefusedWithoutStartingAnEngine) {
  HANDLE first = CreateMutex(nullptr, TRUE, "TrovaneEngineApp");
  ASSERT_NE(first, nullptr);
  CEngineService service(kEngineServiceName, kEngineDisplayName, engine_);
  service.IsRunning = 1;
  service.Run();
  EXPECT_TRUE(owners_.Calls().empty());
  EXPECT_EQ(service.Status.dwWin32ExitCode, ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"TrovaneEngine already running - terminating.",
                                               "Engine stopped."}));
  EXPECT_TRUE(IsNamedObjectOpen("TrovaneEngineApp"));  // the first one keeps it
  ReleaseMutex(first);
  CloseHandle(first);
}

TEST_F(EngineServiceTest, FailedMutexCreationIsReportedAsItselfNotAsASecondInstance) {
  // A file where the lock files' folder belongs: nothing else runs, but no
  // named mutex can be made.
  { std::ofstream(home_ + "/run") << "not a folder"; }
  CEngineService service(kEngineServiceName, kEngineDisplayName, engine_);
  service.IsRunning = 1;
  service.Run();
  EXPECT_TRUE(owners_.Calls().empty());
  EXPECT_EQ(service.Status.dwWin32ExitCode, ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Texts(), (std::vector<std::string>{
                         "Could not create the mutex TrovaneEngineApp (error 3) - terminating.",
                         "Engine stopped."}));
}

// A service whose event source cannot be written.
class NoEventSourceService : public CEngineService {
 public:
  using CEngineService::CEngineService;

 protected:
  LONG WriteEventSourceKey(const std::string&) override { return ERROR_ACCESS_DENIED; }
};

TEST_F(EngineServiceTest, InstallSaysWhatIsReallyInstalled) {
  {
    NoEventSourceService broken(kEngineServiceName, kEngineDisplayName, engine_);
    SetLastError(0);
    EXPECT_FALSE(broken.Install());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(broken.IsInstalled()) << "a failed install leaves no service behind";
  }
  CEngineService service(kEngineServiceName, kEngineDisplayName, engine_);
  ASSERT_TRUE(service.Install());
  EXPECT_TRUE(service.IsInstalled());
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                         "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TrovaneEngine",
                         0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD types = 0, size = sizeof(types), type = 0;
  EXPECT_EQ(RegQueryValueEx(key, "TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types),
                            &size),
            ERROR_SUCCESS);
  EXPECT_EQ(types, 7u);
  RegCloseKey(key);
  EXPECT_EQ(Texts().back(), "The TrovaneEngine service was installed successfully.");
  EXPECT_TRUE(service.Uninstall());
  EXPECT_FALSE(service.IsInstalled());
}

}  // namespace
