#include "engine/trovane_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "engine/engine_test_util.h"
#include "foundation/registry_helpers.h"
#include "platform/os/exception.h"
#include "platform/os/handles.h"
#include "platform/os/sync.h"
#include "platform/os/threads.h"
#include "test_support/wait_for.h"

namespace {

using trovane::engine_testing::EngineHome;
using trovane::engine_testing::RecordingOwners;
using trovane::platform::IsNamedObjectOpen;
using Calls = std::vector<std::string>;

const Calls kStartUp = {
    "CreateNotificationSocket", "LoadConfiguration",   "StartMibReader",
    "GetOSVersion",             "LoadIcmp",            "EnsureBuiltInMembers",
    "IsWindowsNT3",             "OpenHistoryDatabase", "StartScheduler",
    "LoadCacheIndex",           "StartDialer",         "DiscoverInterfaces",
    "OpenLogFiles",             "EnsureDefaultRights", "CreateDefaultServices",
    "StartServices",            "IsRemoteAccessPresent", "StartDialerMonitor",
    "DestroyNotificationSocket",
};

const Calls kShutdown = {
    "ShutdownServices", "ShutdownDialerMonitor", "DeleteMachines",    "WaitForSessionThreads",
    "StopScheduler",    "CloseCacheIndex",       "StopDialer",        "ClearUserDatabase",
    "ClearLocations",
};

// An object that counts its deletions, standing in for the leases and
// administration sessions the engine's tables hold.
struct Counted : CObject {
  static inline std::atomic<int> deleted{0};
  ~Counted() noexcept(false) override { ++deleted; }
};

class EngineLifecycle : public EngineHome {
 protected:
  void SetUp() override {
    EngineHome::SetUp();
    NewEngine();
  }
  void TearDown() override {
    EndEngine();
    EngineHome::TearDown();
  }

  void NewEngine() {
    EndEngine();
    owners_ = std::make_unique<RecordingOwners>();
    log_ = std::make_unique<CLogManager>();
    leases_ = std::make_unique<CDhcpLeaseTable>();
    engine_ = std::make_unique<CTrovaneEngine>(*owners_, *log_, *leases_);
  }

  // Ends whatever a test left running, so the objects can go.
  void EndEngine() {
    if (!engine_) return;
    owners_->on_call = nullptr;
    if (!engine_->WaitForThreadEnd(0)) {
      engine_->Quitting = TRUE;
      PostThreadMessage(engine_->m_nThreadID, WM_QUIT, 0, 0);
      EXPECT_TRUE(engine_->WaitForThreadEnd(10000));
    }
    log_->Quit();
    if (log_->m_hThread != nullptr) WaitForSingleObject(log_->m_hThread, 10000);
    engine_.reset();
    leases_.reset();
    log_.reset();
    owners_.reset();
  }

  void StartEngine() {
    ASSERT_TRUE(engine_->Start());
    ASSERT_TRUE(engine_->WaitForStartup(20000));
  }

  // The system events the log writer keeps: (category, code, text).
  std::vector<std::tuple<int, int, std::string>> SystemEvents() {
    std::vector<std::tuple<int, int, std::string>> out;
    CScopedLock lock(log_->PendingEvents);
    for (CObject* o : log_->PendingEvents) {
      auto* e = static_cast<CSysLogMessage*>(o);
      out.emplace_back(e->Category, e->Code, e->Text);
    }
    return out;
  }

  // The calls since the last Clear, without the engine thread's last one
  // (FreeIcmp), which may come at any time once the shutdown posted its quit.
  Calls ShutdownCalls() {
    Calls calls = owners_->Calls();
    if (!calls.empty() && calls.back() == "FreeIcmp") calls.pop_back();
    return calls;
  }

  std::unique_ptr<RecordingOwners> owners_;
  std::unique_ptr<CLogManager> log_;
  std::unique_ptr<CDhcpLeaseTable> leases_;
  std::unique_ptr<CTrovaneEngine> engine_;
};

TEST_F(EngineLifecycle, StartUpRunsEveryStepInItsOrderOnTheEngineThread) {
  WriteRegInt("Setup", "InstallProxies", 1);
  HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, "TrovaneEngineReady");
  DWORD socket_thread = 0;
  owners_->on_call = [&](const std::string& call) {
    if (call == "CreateNotificationSocket") {
      socket_thread = GetCurrentThreadId();
      EXPECT_EQ(log_->m_hThread, nullptr) << "the log writer starts after the first socket";
    } else if (call == "LoadConfiguration") {
      EXPECT_NE(log_->m_hThread, nullptr);
      EXPECT_EQ(GetRegInt("Settings", "Version", 0), 769);
    } else if (call == "CreateDefaultServices") {
      EXPECT_TRUE(RegValueExists("Setup", "InstallProxies"));
    } else if (call == "StartServices") {
      EXPECT_FALSE(RegValueExists("Setup", "InstallProxies"));
    } else if (call == "StartDialerMonitor") {
      EXPECT_FALSE(IsNamedObjectOpen("TrovaneEngineStarted"));
      EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_TIMEOUT);
      EXPECT_EQ(engine_->TimerId, 0u);
    }
  };
  StartEngine();
  EXPECT_EQ(owners_->Calls(), kStartUp);
  EXPECT_EQ(socket_thread, engine_->m_nThreadID);
  EXPECT_FALSE(engine_->StartupFailed());
  EXPECT_TRUE(IsNamedObjectOpen("TrovaneEngineStarted"));
  EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_OBJECT_0);
  EXPECT_NE(engine_->TimerId, 0u);
  EXPECT_NE(engine_->LanguageDLL, nullptr);
  CloseHandle(ready);
}

TEST_F(EngineLifecycle, PreviousGenerationTreeIsMigratedOnlyIntoAFreshTree) {
  struct Case {
    const char* what;
    bool previous_tree;
    bool current_tree;
    Calls loads_and_saves;
    std::vector<std::string> markers;  // the tree each load read
    std::vector<std::pair<int, int>> events;
  } cases[] = {
      {"fresh machine", false, false, {"LoadConfiguration"}, {""}, {{1, 4}}},
      {"previous tree only",
       true,
       false,
       {"LoadConfiguration", "SaveConfigurationSections"},
       {"previous"},
       {{2, 3}}},
      {"current tree", true, true, {"LoadConfiguration"}, {"current"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteRegTree(nullptr);
    SetRegistryRoot("Vorn Software", "Trovane 2");
    DeleteRegTree(nullptr);
    if (c.previous_tree) WriteRegString("Settings", "Marker", "previous");
    SetRegistryRoot("Vorn Software", "Trovane");
    if (c.current_tree) WriteRegString("Settings", "Marker", "current");

    NewEngine();
    std::vector<std::string> markers;
    owners_->on_call = [&](const std::string& call) {
      if (call == "LoadConfiguration") markers.push_back(GetRegString("Settings", "Marker", ""));
      if (call == "SaveConfigurationSections") WriteRegString("Settings", "Saved", "yes");
    };
    StartEngine();
    engine_->Shutdown(FALSE);
    ASSERT_TRUE(engine_->WaitForThreadEnd(10000));

    Calls config;
    for (const std::string& call : owners_->Calls())
      if (call == "LoadConfiguration" || call == "SaveConfigurationSections") config.push_back(call);
    EXPECT_EQ(config, c.loads_and_saves);
    EXPECT_EQ(markers, c.markers);
    EXPECT_EQ(GetRegInt("Settings", "Version", 0), 769);
    EXPECT_EQ(GetRegString("Settings", "Saved", "") == "yes", c.previous_tree && !c.current_tree)
        << "a migration saves into the current tree";
    std::vector<std::pair<int, int>> events;
    for (const auto& [category, code, text] : SystemEvents()) events.emplace_back(category, code);
    EXPECT_EQ(events, c.events);
  }
  auto events = SystemEvents();
  ASSERT_TRUE(events.empty());
}

TEST_F(EngineLifecycle, StartUpGoesOnWithoutMibReaderHistoryTableOrRemoteAccess) {
  owners_->mib_starts = FALSE;
  owners_->nt3 = TRUE;
  owners_->remote_access = FALSE;
  StartEngine();
  Calls calls = owners_->Calls();
  EXPECT_EQ(owners_->Count("OpenHistoryDatabase"), 0);
  EXPECT_EQ(owners_->Count("StartDialerMonitor"), 0);
  EXPECT_EQ(owners_->Count("StartServices"), 1);
  EXPECT_FALSE(engine_->StartupFailed());
  engine_->Shutdown(FALSE);
  ASSERT_TRUE(engine_->WaitForThreadEnd(10000));
  bool snmp_event = false;
  for (const auto& [category, code, text] : SystemEvents()) {
    if (code == 5) {
      snmp_event = true;
      EXPECT_EQ(category, 0);
      EXPECT_EQ(text, "SNMP initialisation failed - some functionality may not be available");
    }
  }
  EXPECT_TRUE(snmp_event);
}

TEST_F(EngineLifecycle, ExceptionInStartUpIsReportedAndTheEngineCanStillBeStopped) {
  struct Case {
    const char* what;
    std::function<void()> thrower;
    const char* logged;
  } cases[] = {
      {"standard exception", [] { throw std::runtime_error("registry unreadable"); },
       "Caught exception in CTrovaneEngine::InitInstance() registry unreadable - terminating"},
      {"library exception", [] { throw CException("file locked"); },
       "Caught exception in CTrovaneEngine::InitInstance() file locked - terminating"},
      {"anything else", [] { throw 42; },
       "Caught unknown exception in CTrovaneEngine::InitInstance() - terminating"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewEngine();
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, "TrovaneEngineReady");
    owners_->on_call = [&](const std::string& call) {
      if (call == "LoadConfiguration") c.thrower();
    };
    StartEngine();
    EXPECT_TRUE(engine_->StartupFailed());
    EXPECT_EQ(owners_->Calls(),
              (Calls{"CreateNotificationSocket", "LoadConfiguration", "DestroyNotificationSocket"}));
    EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_TIMEOUT);
    EXPECT_EQ(engine_->TimerId, 0u);
    EXPECT_TRUE(EventLogHas(std::string("\tError\t8\t") + c.logged));

    engine_->Shutdown(FALSE);
    EXPECT_TRUE(engine_->WaitForThreadEnd(10000)) << "the message loop still answers a shutdown";
    bool reported = false;
    for (const auto& [category, code, text] : SystemEvents())
      reported |= code == 8 && category == 0 && text == c.logged;
    EXPECT_TRUE(reported);
    CloseHandle(ready);
  }
}

TEST_F(EngineLifecycle, ShutdownRunsInOrderAndFreesNothingAThreadStillUses) {
  StartEngine();
  Counted::deleted = 0;
  auto* lease1 = new Counted;
  auto* lease2 = new Counted;
  engine_->Leases().LeasesByAddress.SetAt(0x0A000001, lease1);
  engine_->Leases().LeasesByAddress.SetAt(0x0A000002, lease2);
  engine_->Leases().LeasesByName.SetAt("PC1", lease1);
  engine_->Leases().LeasesByHardwareId.SetAt("00-11-22-33-44-55", lease2);
  Counted monitor;
  engine_->Monitors().AddTail(&monitor);
  owners_->Clear();
  owners_->on_call = [&](const std::string& call) {
    if (call == "ClearLocations") {
      EXPECT_EQ(WaitForSingleObject(log_->m_hThread, 0), WAIT_TIMEOUT)
          << "the log writer outlives the tables it may still use";
      EXPECT_EQ(Counted::deleted, 0);
    }
  };

  engine_->Shutdown(FALSE);
  EXPECT_EQ(ShutdownCalls(), kShutdown);
  EXPECT_EQ(WaitForSingleObject(log_->m_hThread, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Counted::deleted, 2);
  EXPECT_TRUE(engine_->Leases().LeasesByAddress.IsEmpty());
  EXPECT_TRUE(engine_->Leases().LeasesByName.IsEmpty());
  EXPECT_TRUE(engine_->Leases().LeasesByHardwareId.IsEmpty());
  EXPECT_TRUE(engine_->Monitors().IsEmpty());
  EXPECT_EQ(engine_->LanguageDLL, nullptr);
  EXPECT_EQ(engine_->TimerId, 0u);
  EXPECT_TRUE(engine_->Quitting);
  ASSERT_TRUE(engine_->WaitForThreadEnd(10000));
  EXPECT_EQ(owners_->Calls().back(), "FreeIcmp");
  EXPECT_EQ(Counted::deleted, 2);  // the monitor is not the engine's to delete

  // The save lock stays with the shutdown: saves of other threads are
  // skipped, one of the shutting-down thread itself is not.
  std::thread([&] { engine_->SaveConfiguration(); }).join();
  EXPECT_EQ(owners_->Count("SaveConfigurationSections"), 0);
  engine_->SaveConfiguration();
  EXPECT_EQ(owners_->Count("SaveConfigurationSections"), 1);
  EXPECT_FALSE(engine_->Start()) << "a stopped engine does not start again";
}

TEST_F(EngineLifecycle, FailingShutdownStepSkipsTheRestButTheProcessStillEnds) {
  StartEngine();
  owners_->Clear();
  owners_->on_call = [](const std::string& call) {
    if (call == "DeleteMachines") throw std::runtime_error("machine table broken");
  };
  bool ended = false;
  engine_->SetExitProcessHandler([&] { ended = true; });
  engine_->Shutdown(TRUE);
  EXPECT_EQ(owners_->Calls(), (Calls{"ShutdownServices", "ShutdownDialerMonitor", "DeleteMachines"}));
  EXPECT_TRUE(ended);
  EXPECT_NE(engine_->LanguageDLL, nullptr);
  EXPECT_FALSE(engine_->Quitting);
}

TEST_F(EngineLifecycle, SecondShutdownWaitsForTheFirstAndRepeatsNothing) {
  StartEngine();
  owners_->Clear();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> nested_returned{false};
  owners_->on_call = [&](const std::string& call) {
    if (call == "ShutdownServices") released.wait();
    // The shutting-down thread itself never waits for its own shutdown.
    if (call == "ClearLocations") {
      engine_->Shutdown(FALSE);
      nested_returned = true;
    }
  };
  std::thread first([&] { engine_->Shutdown(FALSE); });
  ASSERT_TRUE(trovane::test_support::WaitFor([&] { return owners_->Count("ShutdownServices") != 0; }));
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    engine_->Shutdown(FALSE);
    second_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_done);
  release.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(nested_returned);
  EXPECT_EQ(ShutdownCalls(), kShutdown);
}

TEST_F(EngineLifecycle, StopDuringStartUpWaitsForStartUpToEnd) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  owners_->on_call = [&](const std::string& call) {
    if (call == "StartServices") released.wait();
  };
  ASSERT_TRUE(engine_->Start());
  ASSERT_TRUE(trovane::test_support::WaitFor([&] { return owners_->Count("StartServices") != 0; }));
  std::thread stopper([&] { engine_->Shutdown(FALSE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(owners_->Count("ShutdownServices"), 0);
  release.set_value();
  stopper.join();
  Calls expected = kStartUp;
  expected.insert(expected.end(), kShutdown.begin(), kShutdown.end());
  Calls calls = owners_->Calls();
  calls.resize(expected.size());
  EXPECT_EQ(calls, expected);
}

TEST(EngineExit, ShutdownWithExitEndsTheProcessWithCodeZeroEvenAfterAFailingStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RecordingOwners owners;
        owners.on_call = [](const std::string& call) {
          if (call == "ShutdownServices") throw std::runtime_error("service map broken");
        };
        CLogManager log;
        CDhcpLeaseTable leases;
        CTrovaneEngine engine(owners, log, leases);
        engine.Shutdown(TRUE);
        std::_Exit(3);  // not reached when the shutdown ends the process
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
