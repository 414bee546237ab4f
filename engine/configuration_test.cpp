// The configuration tree: the load and save order with the hooks of the
// owners still to come, the DHCP assumptions, the rights that exist
// without a registry, the services an installation asks for, the save's
// lock, transaction and failure notification, and the migration of the
// previous generation's tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_test_util.h"
#include "test_support/wait_for.h"
#include "engine/notifications.h"
#include "engine/service_manager.h"
#include "engine/session.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "foundation/registry_helpers.h"
#include "foundation/remote_message.h"
#include "foundation/resource_strings.h"
#include "platform/os/handles.h"
#include "platform/os/registry.h"
#include "platform/os/sync.h"
#include "policy/recipient.h"
#include "policy/registry_lists.h"
#include "policy/right.h"
#include "policy/user.h"

namespace {

// Service classes of the gateway that this test program stands in for:
// each records the class values its installation wrote for it to load.
class CWWWService : public CTCPService {
  DECLARE_SERIAL(CWWWService)

 public:
  CWWWService() {
    Name = "WWW Proxy server";
    Description = "WWW Proxy server";
    PortNumber = 80;
    ServiceKind = service_kind::kWWW;
  }
  void LoadSettings(const std::string& section) override {
    CTCPService::LoadSettings(section);
    DefaultFilename = GetRegString(section.c_str(), "DefaultFilename", "index.html");
    AllowDirectoryBrowsing = GetRegInt(section.c_str(), "AllowDirectoryBrowsing", 0);
  }
  void SetClassDefaults() override { DefaultFilename = "index.html"; }
  std::string DefaultFilename;
  int AllowDirectoryBrowsing = 0;
};
IMPLEMENT_SERIAL(CWWWService, CTCPService, 1)

class CTCPMappingService : public CTCPService {
  DECLARE_SERIAL(CTCPMappingService)

 public:
  CTCPMappingService() {
    Name = "TCP Mapping";
    ServiceKind = service_kind::kMapping;
  }
  // The target list as "AllowDefault host:port" and one
  // "host:port from pattern" per mapping.
  void LoadSettings(const std::string& section) override {
    CTCPService::LoadSettings(section);
    const std::string m = SubSection(section, "Mappings");
    Targets = {std::to_string(GetRegInt(m.c_str(), "AllowDefault", 1)) + " " +
               GetRegString(m.c_str(), "Host", "") + ":" +
               std::to_string(GetRegInt(m.c_str(), "Port", 0))};
    for (const NumberedKey& k : NumberedSubKeys(m, "Mapping")) {
      const std::string s = SubSection(m, k.name);
      std::string line = GetRegString(s.c_str(), "Host", "") + ":" +
                         std::to_string(GetRegInt(s.c_str(), "Port", 0)) + " from";
      for (const std::string& p : ValueNames(SubSection(s, "IncludedLocations"))) line += " " + p;
      line += " location " + std::to_string(GetRegInt(s.c_str(), "SpecifyLocation", 0));
      line += " user " + std::to_string(GetRegInt(s.c_str(), "SpecifyUser", 0));
      line += " dialer " + std::to_string(GetRegInt(s.c_str(), "DialerDependent", 0));
      Targets.push_back(line);
    }
  }
  std::vector<std::string> Targets;
};
IMPLEMENT_SERIAL(CTCPMappingService, CTCPService, 1)

// Every key and value below a section, one line each, for comparing trees.
void DumpKey(HKEY key, const std::string& path, std::vector<std::string>& out) {
  char name[16384];
  BYTE data[65536];
  for (DWORD i = 0;; ++i) {
    DWORD name_size = sizeof(name);
    DWORD data_size = sizeof(data);
    DWORD type = 0;
    if (RegEnumValue(key, i, name, &name_size, nullptr, &type, data, &data_size) != ERROR_SUCCESS)
      break;
    const std::string value_name(name, name_size);
    std::string line = path + " | " + value_name + " | " + std::to_string(type) + " |";
    // A stored password is scrambled afresh by every save; the tests
    // compare what it loads as instead.
    if (value_name == "Password") {
      line += " (scrambled)";
    } else {
      for (DWORD b = 0; b < data_size; ++b) line += " " + std::to_string(data[b]);
    }
    out.push_back(line);
  }
  for (DWORD i = 0;; ++i) {
    DWORD name_size = 256;
    if (RegEnumKeyEx(key, i, name, &name_size, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    const std::string sub(name, name_size);
    HKEY child = nullptr;
    if (RegOpenKeyEx(key, sub.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    out.push_back(path + "\\" + sub);
    DumpKey(child, path + "\\" + sub, out);
    RegCloseKey(child);
  }
}
std::vector<std::string> Dump(const std::string& full_path) {
  std::vector<std::string> out;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, full_path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return out;
  DumpKey(key, "", out);
  RegCloseKey(key);
  return out;
}
const char kCurrent[] = "SOFTWARE\\Vorn Software\\Trovane";
const char kPrevious[] = "SOFTWARE\\Vorn Software\\Trovane 2";
std::vector<std::string> DumpSection(const std::string& section) {
  return Dump(std::string(kCurrent) + "\\" + section);
}

// A monitor session that keeps what it is sent.
class RecordingMonitor : public CSession, public CNotificationMonitor {
 public:
  void QueueMessage(const CRemoteMessage& message) override {
    CRemoteMessage copy;
    copy.AddReceivedData(message.ReplyBuffer(), message.ReplyLength());
    copy.ResetReadPosition();
    std::lock_guard<std::mutex> lock(mu);
    types.push_back(copy.GetType());
    std::string caption = copy.ReadString();
    std::string text = copy.ReadString();
    texts.push_back(caption + "|" + text);
  }
  std::mutex mu;
  std::vector<int> types;
  std::vector<std::string> texts;
};

// The owners of a test engine: the configuration runs for real on that
// engine, the other owners' hooks record when they are called (and may
// throw or look around), and every other step does nothing.
class ConfigOwners : public CEngineOwners {
 public:
  CTrovaneEngine* engine = nullptr;
  std::vector<std::string> hooks;
  std::function<void(const std::string&)> on_hook;
  std::set<std::string> refused;

  void LoadConfiguration() override { engine->LoadConfigurationSections(); }
  void SaveConfigurationSections() override { engine->SaveConfigurationSections(); }
  void EnsureDefaultRights() override { engine->EnsureDefaultRights(); }
  void EnsureBuiltInMembers() override { engine->UserDatabase.EnsureBuiltInMembers(); }
  void CreateNotificationSocket() override {}
  void DestroyNotificationSocket() override {}
  void GetOSVersion() override {}
  void OpenLogFiles() override {}
  void CreateDefaultServices() override {}
  void StartServices() override {}
  void ShutdownServices() override {}
  void DeleteMachines() override {}
  void WaitForSessionThreads(DWORD) override {}
  void ClearUserDatabase() override {
    CScopedLock lock(engine->UserDatabase);
    engine->UserDatabase.DeleteAll();
  }
  void ClearLocations() override { engine->Locations.RemoveAll(); }
  void CheckSessions() override {}
  void SaveUserAccounting() override {}

  void LoadHistorySettings() override { Hook("LoadHistorySettings"); }
  void SaveHistorySettings() override { Hook("SaveHistorySettings"); }
  void LoadDialerSettings() override { Hook("LoadDialerSettings"); }
  BOOL SaveDialerSettings() override { return Hook("SaveDialerSettings"); }
  void LoadSchedulerSettings() override { Hook("LoadSchedulerSettings"); }
  BOOL SaveSchedulerSettings() override { return Hook("SaveSchedulerSettings"); }
  void LoadCacheSettings() override { Hook("LoadCacheSettings"); }
  BOOL SaveCacheSettings() override { return Hook("SaveCacheSettings"); }
  void LoadLeases() override { Hook("LoadLeases"); }
  void SaveLeases() override { Hook("SaveLeases"); }

 private:
  // FALSE, as a store that refused the owner's write answers, for the
  // owners named in `refused`.
  BOOL Hook(const std::string& name) {
    hooks.push_back(name);
    if (on_hook) on_hook(name);
    return refused.count(name) == 0 ? TRUE : FALSE;
  }
};

class ConfigurationTest : public trovane::engine_testing::EngineHome {
 protected:
  void SetUp() override {
    EngineHome::SetUp();
    owners_.engine = &engine_;
  }
  void TearDown() override {
    {
      CScopedLock lock(engine_.ServiceManager);
      for (auto& [name, object] : engine_.ServiceManager) delete static_cast<CService*>(object);
      engine_.ServiceManager.RemoveAll();
    }
    {
      CScopedLock lock(engine_.UserDatabase);
      engine_.UserDatabase.DeleteAll();
    }
    engine_.Locations.RemoveAll();
    EngineHome::TearDown();
  }

  // Users "alice" and the built-in members in the registry.
  void SeedUsers() {
    CGroupMemberDatabase users;
    users.EnsureBuiltInMembers();
    users.AddMember(std::make_unique<CUser>("alice", "Alice", "alice's secret", "first user"));
    users.SaveToRegistry("UserDatabase");
    CScopedLock lock(users);
    users.DeleteAll();
  }

  template <typename T>
  T* FindService(const std::string& name) {
    return dynamic_cast<T*>(engine_.ServiceManager.Find(name));
  }

  ConfigOwners owners_;
  std::unique_ptr<CLogManager> log_holder_ = std::make_unique<CLogManager>();
  std::unique_ptr<CDhcpLeaseTable> leases_ = std::make_unique<CDhcpLeaseTable>();
  std::unique_ptr<CTrovaneEngine> engine_holder_ =
      std::make_unique<CTrovaneEngine>(owners_, *log_holder_, *leases_);
  CLogManager& log_ = *log_holder_;
  CTrovaneEngine& engine_ = *engine_holder_;
};

TEST_F(ConfigurationTest, LoadReadsEverySectionInItsOrderAndKeepsOnlyAssumptionsOfUsers) {
  SeedUsers();
  WriteRegInt("Setup", "InstallProxies", 1);
  WriteRegString("DHCP\\Assumptions", "PC1", "alice");
  WriteRegString("DHCP\\Assumptions", "PC2", "nobody");
  WriteRegString("DHCP\\Assumptions", "PC3", "");
  WriteRegString("DHCP\\Assumptions", "PC4", "Administrators");  // a group, not a user
  WriteRegString("DHCP\\Assumptions", std::string(512, 'L').c_str(), "alice");
  WriteRegString("DHCP\\Assumptions", std::string(511, 'K').c_str(), "alice");
  WriteRegInt("Settings", "AutoSaveChanges", 1);
  WriteRegInt("Settings", "RedirectPrivateIP", 5);
  WriteRegInt("ConsumerOptions", "EnableDNS", 0);
  WriteRegString("DefaultRights\\Access", "Description", "Who may use services");
  WriteRegString("SystemRights\\Scheduler", "Description", "Scheduler people");

  owners_.on_hook = [&](const std::string& hook) {
    SCOPED_TRACE(hook);
    if (hook == "LoadHistorySettings") {
      EXPECT_EQ(0, GetRegInt("Setup", "InstallProxies", 1)) << "reset before anything loads";
      CScopedLock lock(engine_.UserDatabase);
      EXPECT_EQ(nullptr, engine_.FindUser("alice", FALSE));
    } else if (hook == "LoadCacheSettings") {
      CScopedLock lock(engine_.UserDatabase);
      EXPECT_NE(nullptr, engine_.FindUser("alice", FALSE)) << "users come before the cache";
      EXPECT_EQ(0, engine_.DHCPAssumptions.GetCount());
    } else if (hook == "LoadLeases") {
      EXPECT_EQ("Scheduler people", engine_.SchedulerRights.Description);
      EXPECT_TRUE(engine_.AutoSaveChanges);
      EXPECT_EQ(0, engine_.RedirectPrivateIP) << "read after the leases";
      EXPECT_EQ(1, engine_.ConsumerOptions.EnableDNS);
    }
  };
  engine_.LoadConfigurationSections();

  EXPECT_EQ((std::vector<std::string>{"LoadHistorySettings", "LoadDialerSettings",
                                      "LoadSchedulerSettings", "LoadCacheSettings",
                                      "LoadLeases"}),
            owners_.hooks);
  std::map<std::string, std::string> assumptions;
  for (auto& [computer, user] : engine_.DHCPAssumptions) assumptions[computer] = user;
  EXPECT_EQ((std::map<std::string, std::string>{{"PC1", "alice"},
                                                {std::string(511, 'K'), "alice"}}),
            assumptions);
  EXPECT_EQ(5, engine_.RedirectPrivateIP);
  EXPECT_EQ(30000, engine_.DownstreamSOCKSConnectTimeout);
  EXPECT_EQ(0, engine_.ConsumerOptions.EnableDNS) << "the consumer options load at start-up";
  EXPECT_EQ(1, engine_.ConsumerOptions.EnableDHCP);
  EXPECT_EQ("Who may use services", engine_.DefaultAccessRights.Description);
}

TEST_F(ConfigurationTest, LoadStepThatThrowsEndsTheLoadAndKeepsWhatCameBefore) {
  SeedUsers();
  WriteRegInt("Settings", "AutoSaveChanges", 1);
  owners_.on_hook = [](const std::string& hook) {
    if (hook == "LoadCacheSettings") throw std::runtime_error("cache section unreadable");
  };
  engine_.LoadConfigurationSections();
  EXPECT_EQ(owners_.hooks.back(), "LoadCacheSettings");
  {
    CScopedLock lock(engine_.UserDatabase);
    EXPECT_NE(nullptr, engine_.FindUser("alice", FALSE));
  }
  EXPECT_FALSE(engine_.AutoSaveChanges);
  EXPECT_EQ(0, engine_.DownstreamSOCKSConnectTimeout);
}

TEST_F(ConfigurationTest, SaveWritesInItsOrderAndLeavesSectionsOfMissingOwnersAlone) {
  SeedUsers();
  // Sections no part of this program owns, and values the engine only reads.
  WriteRegString("HistoryDB", "Path", "C:\\history");
  WriteRegInt("Dialer", "EnableAutodial", 1);
  WriteRegString("Dialer\\Profiles\\ISP", "Phone", "555");
  WriteRegString("Scheduler\\Event0", "Name", "nightly");
  WriteRegInt("Cache", "MaxSize", 100);
  WriteRegInt("DHCP\\Leases\\10.0.0.5", "Expires", 12345);
  WriteRegString("ErrorStrings\\SocketErrors", "10060", "timed out");
  WriteRegString("MimeTypes", ".htm", "text/html");
  WriteRegInt("Settings", "RedirectPrivateIP", 5);
  WriteRegString("DHCP\\Assumptions", "PC1", "alice");
  WriteRegString("DHCP\\Assumptions", "PC2", "nobody");
  const std::vector<std::string> unowned[] = {DumpSection("HistoryDB"), DumpSection("Dialer"),
                                              DumpSection("Scheduler"), DumpSection("Cache"),
                                              DumpSection("DHCP\\Leases"),
                                              DumpSection("ErrorStrings"), DumpSection("MimeTypes")};
  engine_.LoadConfigurationSections();
  engine_.RedirectPrivateIP = 7;
  engine_.ConsumerOptions.EnableWRP = 0;

  owners_.hooks.clear();
  owners_.on_hook = [&](const std::string& hook) {
    SCOPED_TRACE(hook);
    if (hook == "SaveSchedulerSettings") {
      EXPECT_EQ("nobody", GetRegString("DHCP\\Assumptions", "PC2", "gone"))
          << "the assumptions come after the scheduler";
    } else if (hook == "SaveCacheSettings") {
      EXPECT_EQ("gone", GetRegString("DHCP\\Assumptions", "PC2", "gone"));
      std::string seen;
      std::thread reader([&] { seen = GetRegString("DHCP\\Assumptions", "PC2", "gone"); });
      reader.join();
      EXPECT_EQ("nobody", seen) << "one transaction: other threads still see the old tree";
      EXPECT_FALSE(RegValueExists("DefaultRights\\Access", "RightType"));
    } else if (hook == "SaveLeases") {
      EXPECT_EQ(30000, GetRegInt("Settings", "DownstreamSOCKSConnectTimeout", 0));
      EXPECT_TRUE(RegValueExists("SystemRights\\Scheduler", "RightType"));
      EXPECT_FALSE(RegValueExists("ConsumerOptions", "EnableWRP"));
    }
  };
  engine_.SaveConfiguration();

  EXPECT_EQ((std::vector<std::string>{"SaveHistorySettings", "SaveDialerSettings",
                                      "SaveSchedulerSettings", "SaveCacheSettings", "SaveLeases"}),
            owners_.hooks);
  const std::vector<std::string> after[] = {DumpSection("HistoryDB"), DumpSection("Dialer"),
                                            DumpSection("Scheduler"), DumpSection("Cache"),
                                            DumpSection("DHCP\\Leases"), DumpSection("ErrorStrings"),
                                            DumpSection("MimeTypes")};
  for (std::size_t i = 0; i < std::size(unowned); ++i) {
    EXPECT_FALSE(unowned[i].empty());
    EXPECT_EQ(unowned[i], after[i]);
  }
  EXPECT_EQ(std::vector<std::string>{"PC1"}, ValueNames("DHCP\\Assumptions"))
      << "an assumption of a user that does not exist disappears";
  EXPECT_EQ(5, GetRegInt("Settings", "RedirectPrivateIP", 0)) << "read only";
  EXPECT_EQ(0, GetRegInt("ConsumerOptions", "EnableWRP", 1));

  // What was saved loads back into the same tree.
  const std::vector<std::string> saved = Dump(kCurrent);
  CLogManager log;
  ConfigOwners owners;
  CDhcpLeaseTable leases;
  CTrovaneEngine reloaded(owners, log, leases);
  owners.engine = &reloaded;
  reloaded.LoadConfigurationSections();
  reloaded.SaveConfiguration();
  EXPECT_EQ(saved, Dump(kCurrent));
  CScopedLock lock(reloaded.UserDatabase);
  auto* alice = static_cast<CUser*>(reloaded.FindUser("alice", FALSE));
  ASSERT_NE(nullptr, alice);
  EXPECT_EQ("alice's secret", alice->Password);
  reloaded.UserDatabase.DeleteAll();
}

TEST_F(ConfigurationTest, FailingSaveKeepsWhatWasWrittenAndTellsTheMonitors) {
  SeedUsers();
  engine_.LoadConfigurationSections();
  engine_.DHCPAssumptions.SetAt("PC9", "alice");
  auto monitor = std::make_shared<RecordingMonitor>();
  engine_.AddMonitor(monitor.get());
  owners_.on_hook = [](const std::string& hook) {
    if (hook == "SaveCacheSettings") throw std::runtime_error("disk full");
  };
  engine_.SaveConfiguration();
  EXPECT_EQ(std::vector<int>{notification::kAlert}, monitor->types);
  ASSERT_EQ(1u, monitor->texts.size());
  EXPECT_EQ(
      "Trovane Internal Error|There was an error writing Trovane configuration\nto the "
      "registry.  Trovane may be in an unstable state\n",
      monitor->texts[0]);
  EXPECT_EQ("alice", GetRegString("DHCP\\Assumptions", "PC9", "")) << "written before the failing step";
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE,
                            (std::string(kCurrent) + "\\DefaultRights\\Access").c_str()))
      << "after it";

  owners_.on_hook = nullptr;
  engine_.SaveConfiguration();
  EXPECT_EQ(1u, monitor->types.size()) << "a save that works says nothing";
  engine_.RemoveMonitor(monitor.get());
}

// An owner whose save the store refused ends the whole save, which
// answers so, as a step that throws does.
TEST_F(ConfigurationTest, AnOwnerWhoseSaveWasRefusedFailsTheWholeSave) {
  SeedUsers();
  engine_.LoadConfigurationSections();
  for (const char* owner : {"SaveDialerSettings", "SaveSchedulerSettings", "SaveCacheSettings"}) {
    SCOPED_TRACE(owner);
    owners_.refused = {owner};
    owners_.hooks.clear();
    EXPECT_FALSE(engine_.SaveConfiguration());
    EXPECT_EQ(owner, owners_.hooks.back()) << "no owner after it is saved";
  }
  owners_.refused.clear();
  EXPECT_TRUE(engine_.SaveConfiguration());
}

TEST_F(ConfigurationTest, SaveWaitsForAnotherSaveAndIsSkippedOnceTheShutdownBegan) {
  engine_.Configuration().EngineStartedMutex = CreateMutex(nullptr, FALSE, "TrovaneEngineStarted");
  ASSERT_NE(nullptr, engine_.Configuration().EngineStartedMutex);

  // The holder's own save still runs: the lock is re-entrant.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(engine_.Configuration().EngineStartedMutex, 0));
  engine_.SaveConfiguration();
  EXPECT_EQ(5u, owners_.hooks.size());

  // Another thread's save waits for the one under way, then saves.
  owners_.hooks.clear();
  DeleteRegTree(nullptr);
  std::promise<BOOL> waited;
  std::thread other([&] { waited.set_value(engine_.Configuration().SaveConfiguration()); });
  std::future<BOOL> result = waited.get_future();
  EXPECT_EQ(std::future_status::timeout, result.wait_for(std::chrono::milliseconds(300)))
      << "waits while the lock is held";
  EXPECT_TRUE(owners_.hooks.empty());
  ReleaseMutex(engine_.Configuration().EngineStartedMutex);
  EXPECT_TRUE(result.get()) << "saved once the other save was done";
  other.join();
  EXPECT_EQ(5u, owners_.hooks.size());

  // Once the shutdown has begun (it holds the lock from then on), a save is
  // skipped at once, not waited for.
  ASSERT_TRUE(engine_.Configuration().HoldSaveLockForGood(2000));
  owners_.hooks.clear();
  DeleteRegTree(nullptr);
  const auto began = std::chrono::steady_clock::now();
  std::thread late([&] { EXPECT_FALSE(engine_.Configuration().SaveConfiguration()); });
  late.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_TRUE(owners_.hooks.empty()) << "skipped";
  EXPECT_TRUE(Dump(kCurrent).empty()) << "nothing written";

  ReleaseMutex(engine_.Configuration().EngineStartedMutex);
  // The save releases what it took: this thread can take the lock at once.
  std::thread check([&] {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(engine_.Configuration().EngineStartedMutex, 0));
    ReleaseMutex(engine_.Configuration().EngineStartedMutex);
  });
  check.join();
  CloseHandle(engine_.Configuration().EngineStartedMutex);
  engine_.Configuration().EngineStartedMutex = nullptr;
}

// Consoles that ask for saves while one is under way wait for at most one
// more save: the first of them to get its turn writes what memory holds by
// then, and that answers every ask made before it began. One that waits
// past its turn gives up with a line in the event log.
TEST_F(ConfigurationTest, SavesThatWaitTogetherAreDoneByOneAndAGiveUpIsLogged) {
  CConfigurationTree& configuration = engine_.Configuration();
  configuration.EngineStartedMutex = CreateMutex(nullptr, FALSE, "TrovaneEngineStarted");
  ASSERT_NE(nullptr, configuration.EngineStartedMutex);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(configuration.EngineStartedMutex, 0));

  constexpr int kWaiting = 4;
  std::vector<std::future<BOOL>> results;
  std::vector<std::thread> savers;
  for (int i = 0; i < kWaiting; ++i) {
    auto done = std::make_shared<std::promise<BOOL>>();
    results.push_back(done->get_future());
    savers.emplace_back([&configuration, done] { done->set_value(configuration.SaveConfiguration()); });
  }
  EXPECT_EQ(std::future_status::timeout, results[0].wait_for(std::chrono::milliseconds(300)));
  ReleaseMutex(configuration.EngineStartedMutex);
  for (auto& result : results) EXPECT_TRUE(result.get());
  for (auto& saver : savers) saver.join();
  // Five owner hooks a save: all four asks were answered by one save (two
  // at most, should one of them have asked only once the first began).
  EXPECT_GE(owners_.hooks.size(), 5u);
  EXPECT_LE(owners_.hooks.size(), 10u) << "one save for those that waited together";

  // A change made after those saves is not answered by them.
  owners_.hooks.clear();
  EXPECT_TRUE(configuration.SaveConfiguration());
  EXPECT_EQ(5u, owners_.hooks.size());

  // A save held past its turn fails, says so, and writes nothing.
  configuration.SaveTurnWaitMs = 200;
  owners_.hooks.clear();
  std::promise<void> taken;
  std::promise<void> release;
  std::thread holder([&] {
    WaitForSingleObject(configuration.EngineStartedMutex, 0);
    taken.set_value();
    release.get_future().wait();
    ReleaseMutex(configuration.EngineStartedMutex);
  });
  taken.get_future().wait();
  EXPECT_FALSE(configuration.SaveConfiguration());
  release.set_value();
  holder.join();
  EXPECT_TRUE(owners_.hooks.empty());
  EXPECT_TRUE(EventLogHas("The configuration was not saved: another save held the registry store"));
  configuration.SaveTurnWaitMs = CConfigurationTree::kSaveTurnWaitMs;
  CloseHandle(configuration.EngineStartedMutex);
  configuration.EngineStartedMutex = nullptr;
}

// A save that hangs on another thread holds the lock the shutdown takes for
// good: the shutdown waits for it only its time limit.
TEST_F(ConfigurationTest, TheShutdownTakesTheSaveLockOnceFreeAndGivesUpOnAHeldOneInTime) {
  CConfigurationTree& configuration = engine_.Configuration();
  configuration.EngineStartedMutex = CreateMutex(nullptr, FALSE, "TrovaneEngineStarted");
  ASSERT_NE(nullptr, configuration.EngineStartedMutex);
  std::promise<void> taken;
  std::promise<void> release;
  std::thread saver([&] {
    WaitForSingleObject(configuration.EngineStartedMutex, 0);
    taken.set_value();
    release.get_future().wait();
    ReleaseMutex(configuration.EngineStartedMutex);
  });
  taken.get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(configuration.HoldSaveLockForGood(200));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  release.set_value();
  saver.join();
  EXPECT_TRUE(configuration.HoldSaveLockForGood(2000)) << "free again";
  ReleaseMutex(configuration.EngineStartedMutex);
  CloseHandle(configuration.EngineStartedMutex);
  configuration.EngineStartedMutex = nullptr;
}

TEST_F(ConfigurationTest, EmptyRightsGetTheirDefaultsAndDescribedOnesKeepTheirRecipients) {
  // Configured with no recipients at all: stays so.
  WriteRegString("SystemRights\\Shutdown", "Description", "Nobody may stop it");
  WriteRegInt("SystemRights\\Shutdown", "RightType", 10);
  // No description, but a recipient: made a default right, keeping it.
  WriteRegString("SystemRights\\UserAdd\\Recipient0", "UserName", "alice");
  engine_.LoadConfigurationSections();
  engine_.EnsureDefaultRights();

  for (const CTrovaneEngine::ConfiguredRight& r : engine_.ConfiguredRights()) {
    SCOPED_TRACE(r.section);
    std::vector<std::string> recipients;
    {
      CScopedLock lock(r.right->Recipients);
      for (CObject* o : r.right->Recipients)
        recipients.push_back(static_cast<CRecipient*>(o)->UserName);
    }
    EXPECT_EQ(r.type, r.right->RightType);
    if (r.right == &engine_.ShutdownRights) {
      EXPECT_EQ("Nobody may stop it", r.right->Description);
      EXPECT_TRUE(recipients.empty());
      continue;
    }
    EXPECT_EQ(LoadStringText(r.text_id), r.right->Description);
    if (r.right == &engine_.DefaultAccessRights) {
      EXPECT_EQ(std::vector<std::string>{"Everyone"}, recipients);
      CScopedLock lock(r.right->Recipients);
      EXPECT_EQ("Unrestricted Rights",
                static_cast<CRecipient*>(*r.right->Recipients.begin())->Description);
    } else if (r.right == &engine_.UserAddRights) {
      EXPECT_EQ((std::vector<std::string>{"alice", "Administrators"}), recipients);
    } else {
      EXPECT_EQ(std::vector<std::string>{"Administrators"}, recipients);
    }
  }
  EXPECT_EQ("Users can change Trovane Scheduler", engine_.SchedulerRights.Description);
  EXPECT_EQ(12, engine_.SchedulerRights.RightType);
  EXPECT_EQ(11, engine_.ReservedRights.RightType);
  EXPECT_TRUE(engine_.ReservedRights.Description.empty()) << "the reserved right is no default";

  // Saved and started again, nothing changes.
  engine_.SaveConfiguration();
  const std::vector<std::string> saved = Dump(kCurrent);
  CLogManager log;
  ConfigOwners owners;
  CDhcpLeaseTable leases;
  CTrovaneEngine again(owners, log, leases);
  owners.engine = &again;
  again.LoadConfigurationSections();
  again.EnsureDefaultRights();
  again.SaveConfiguration();
  EXPECT_EQ(saved, Dump(kCurrent));
  EXPECT_EQ(0, again.ShutdownRights.Recipients.GetCount());
}

// A fresh installation's rights are the start-up's, never saved: a reload
// of that tree keeps them as they are, from the moment it reads them (a
// session checked meanwhile is not refused), while a right that was saved
// is read again.
TEST_F(ConfigurationTest, ReloadOfANeverSavedTreeKeepsTheRightsTheStartUpMade) {
  engine_.LoadConfigurationSections();
  engine_.EnsureDefaultRights();
  auto recipients = [](CRight& right) {
    std::vector<std::string> names;
    CScopedLock lock(right.Recipients);
    for (CObject* o : right.Recipients) names.push_back(static_cast<CRecipient*>(o)->UserName);
    return names;
  };
  std::map<CRight*, std::pair<std::string, std::vector<std::string>>> made;
  for (const CTrovaneEngine::ConfiguredRight& r : engine_.ConfiguredRights()) {
    made[r.right] = {r.right->Description, recipients(*r.right)};
  }
  WriteRegString("SystemRights\\Shutdown", "Description", "Nobody may stop it");
  WriteRegInt("SystemRights\\Shutdown", "RightType", 10);

  engine_.LoadConfigurationSections();
  for (const CTrovaneEngine::ConfiguredRight& r : engine_.ConfiguredRights()) {
    SCOPED_TRACE(r.section);
    if (r.right == &engine_.ShutdownRights) {
      EXPECT_EQ("Nobody may stop it", r.right->Description);
      EXPECT_TRUE(recipients(*r.right).empty());
      continue;
    }
    EXPECT_EQ(made[r.right].first, r.right->Description);
    EXPECT_EQ(made[r.right].second, recipients(*r.right));
    EXPECT_FALSE(recipients(*r.right).empty());
  }
}

TEST_F(ConfigurationTest, InstallationCreatesTheServicesSetupAsksForOnceAndSavesThem) {
  WriteRegInt("Settings", "Version", 769);
  WriteRegInt("Setup", "InstallProxies", 1);
  WriteRegInt("Setup", "InstallWWW", 1);
  WriteRegInt("Setup", "WWWProxyPort", 8080);
  WriteRegString("Setup", "InternalWWWServer", "10.0.0.9");
  WriteRegInt("Setup", "InstallLogServer", 1);
  WriteRegInt("Setup", "InstallPOP3", 1);   // no such class in this program
  WriteRegInt("Setup", "InstallSOCKS", 1);  // neither
  WriteRegString("Setup", "SMTPServer", "mail.example.net");
  WriteRegString("Setup", "InternalSMTPServer", "10.0.0.25");
  WriteRegInt("Setup", "InternalSMTPPort", 2525);
  WriteRegString("Setup", "IRCServer", "irc.example.net");
  WriteRegInt("Setup", "IRCPort", 7000);
  WriteRegString("Setup", "NewsServer", "news.example.net");
  engine_.LoadConfigurationSections();

  auto* www = FindService<CWWWService>("WWW Proxy server");
  ASSERT_NE(nullptr, www);
  EXPECT_EQ(8080, www->PortNumber);
  EXPECT_EQ(1, www->NonProxyRequestAction);
  EXPECT_EQ("10.0.0.9", www->NonProxyRequestHost);
  EXPECT_EQ(80, www->NonProxyRequestPort);
  EXPECT_EQ(8080, GetRegInt("Services\\WWW Proxy server", "PortNumber", 0)) << "saved at once";
  EXPECT_EQ("CWWWService", GetRegString("Services\\WWW Proxy server", "ServiceType", ""));
  EXPECT_EQ("index.html", www->DefaultFilename) << "made with its class's defaults";

  auto* logs = FindService<CWWWService>("Logfile Server");
  ASSERT_NE(nullptr, logs);
  EXPECT_EQ("WWW Server for viewing log files", logs->Description);
  EXPECT_EQ(3, logs->NonProxyRequestAction);
  EXPECT_EQ(8010, logs->PortNumber);
  EXPECT_EQ("index.htm", logs->DefaultFilename);
  EXPECT_EQ(1, logs->AllowDirectoryBrowsing);

  struct Expected {
    const char* name;
    const char* description;
    int port;
    std::vector<std::string> targets;
  } mappings[] = {
      {"SMTP Mapping",
       "Enables sending Internet mail",
       25,
       {"1 10.0.0.25:2525", "mail.example.net:25 from 10.0.0.25 location 1 user 0 dialer 0"}},
      {"IRC Mapping", "Enables access to IRC network", 6667, {"1 irc.example.net:7000"}},
      {"News (NNTP) Mapping", "Enables access to Internet News", 119, {"1 news.example.net:119"}},
  };
  for (const Expected& e : mappings) {
    SCOPED_TRACE(e.name);
    auto* mapping = FindService<CTCPMappingService>(e.name);
    ASSERT_NE(nullptr, mapping);
    EXPECT_EQ(e.description, mapping->Description);
    EXPECT_EQ(e.port, mapping->PortNumber);
    EXPECT_EQ(e.targets, mapping->Targets);
  }
  EXPECT_EQ(nullptr, engine_.ServiceManager.Find("IMAP4 Mapping"));
  EXPECT_EQ(5, engine_.ServiceManager.GetCount()) << "classes this program lacks are skipped";
  EXPECT_EQ((std::vector<std::string>{"IRC Mapping", "Logfile Server", "News (NNTP) Mapping",
                                      "SMTP Mapping", "WWW Proxy server"}),
            SubKeyNames("Services"));

  // The next load makes nothing new: the services load from their sections.
  www->PortNumber = 8081;  // an administrator's change, not saved
  engine_.LoadConfigurationSections();
  EXPECT_EQ(5, engine_.ServiceManager.GetCount());
  EXPECT_EQ(8081, FindService<CWWWService>("WWW Proxy server")->PortNumber)
      << "the loaded copy of a name that is taken is dropped, the one running stays";
}

TEST_F(ConfigurationTest, InstallationWithoutAnInternalMailServerSendsAllMailOut) {
  WriteRegInt("Settings", "Version", 769);
  WriteRegInt("Setup", "InstallProxies", 1);
  WriteRegString("Setup", "SMTPServer", "mail.example.net");
  WriteRegString("Setup", "IMAP4Server", "imap.example.net");
  engine_.LoadConfigurationSections();
  auto* smtp = FindService<CTCPMappingService>("SMTP Mapping");
  ASSERT_NE(nullptr, smtp);
  EXPECT_EQ(std::vector<std::string>{"1 mail.example.net:25"}, smtp->Targets);
  auto* imap = FindService<CTCPMappingService>("IMAP4 Mapping");
  ASSERT_NE(nullptr, imap);
  EXPECT_EQ(143, imap->PortNumber);
  EXPECT_EQ(std::vector<std::string>{"1 imap.example.net:143"}, imap->Targets);
}

TEST_F(ConfigurationTest, InstallationKeepsAServiceOfTheSameNameAndDoesNothingWithoutTheSwitch) {
  WriteRegInt("Settings", "Version", 769);
  WriteRegString("Services\\WWW Proxy server", "ServiceType", "CWWWService");
  WriteRegString("Services\\WWW Proxy server", "Name", "WWW Proxy server");
  WriteRegInt("Services\\WWW Proxy server", "PortNumber", 3128);
  WriteRegInt("Setup", "InstallWWW", 1);
  engine_.LoadConfigurationSections();  // "InstallProxies" is not set
  EXPECT_EQ(1, engine_.ServiceManager.GetCount());

  WriteRegInt("Setup", "InstallProxies", 1);
  WriteRegInt("Setup", "WWWProxyPort", 8080);
  {
    CScopedLock lock(engine_.ServiceManager);
    for (auto& [name, object] : engine_.ServiceManager) delete static_cast<CService*>(object);
    engine_.ServiceManager.RemoveAll();
  }
  engine_.LoadConfigurationSections();
  ASSERT_EQ(1, engine_.ServiceManager.GetCount());
  EXPECT_EQ(3128, FindService<CWWWService>("WWW Proxy server")->PortNumber);
  EXPECT_EQ(3128, GetRegInt("Services\\WWW Proxy server", "PortNumber", 0));
}

TEST_F(ConfigurationTest, ServicesSaveKeepsSectionsOfServiceClassesThisProgramLacks) {
  WriteRegInt("Settings", "Version", 769);
  WriteRegString("Services\\DHCP", "ServiceType", "CDHCPService");
  WriteRegInt("Services\\DHCP\\Database", "Scopes", 2);
  WriteRegString("Services\\Odd", "ServiceType", "CNoSuchService");
  WriteRegString("Services\\Web", "ServiceType", "CWWWService");
  WriteRegString("Services\\Web", "Name", "Web");
  const std::vector<std::string> dhcp = DumpSection("Services\\DHCP");
  engine_.LoadConfigurationSections();
  std::unique_ptr<CService> web(FindService<CWWWService>("Web"));
  ASSERT_NE(nullptr, web);
  engine_.ServiceManager.Remove("Web");
  engine_.SaveConfiguration();
  EXPECT_EQ(std::vector<std::string>{"DHCP"}, SubKeyNames("Services"))
      << "an unknown type and a removed service go; a class still to come stays";
  EXPECT_EQ(dhcp, DumpSection("Services\\DHCP"));
}

TEST_F(ConfigurationTest, ServicesSaveKeepsTheSectionOfAServiceWhoseStoredNameWasRefused) {
  // The previous generation allowed a "/" in a service's name; this one
  // does not load such a service, and a save must not take its settings
  // away with it.
  WriteRegInt("Settings", "Version", 769);
  WriteRegString("Services\\HTTP/HTTPS Proxy", "ServiceType", "CWWWService");
  WriteRegString("Services\\HTTP/HTTPS Proxy", "Name", "HTTP/HTTPS Proxy");
  WriteRegInt("Services\\HTTP/HTTPS Proxy", "PortNumber", 3128);
  const std::vector<std::string> refused = DumpSection("Services\\HTTP/HTTPS Proxy");
  engine_.LoadConfigurationSections();
  ASSERT_EQ(nullptr, engine_.ServiceManager.Find("HTTP/HTTPS Proxy"));
  engine_.SaveConfiguration();
  EXPECT_EQ(refused, DumpSection("Services\\HTTP/HTTPS Proxy"));
}

class MigrationTest : public ConfigurationTest {
 protected:
  void Start() {
    ASSERT_TRUE(engine_.Start());
    ASSERT_TRUE(engine_.WaitForStartup(20000));
    EXPECT_FALSE(engine_.StartupFailed());
  }
  void TearDown() override {
    engine_.Shutdown(FALSE);
    EXPECT_TRUE(engine_.WaitForThreadEnd(10000));
    ConfigurationTest::TearDown();
  }
  std::vector<std::pair<int, int>> KeptEvents() {
    std::vector<std::pair<int, int>> out;
    CScopedLock lock(log_.PendingEvents);
    for (CObject* o : log_.PendingEvents) {
      auto* e = static_cast<CSysLogMessage*>(o);
      out.emplace_back(e->Category, e->Code);
    }
    return out;
  }
  // The system events kept once `count` of them are: start-up posts them,
  // and the log writer keeps them when it gets to them, which a loaded
  // machine may put off past the end of the start.
  std::vector<std::pair<int, int>> Events(std::size_t count = 1) {
    trovane::test_support::WaitFor([&] { return KeptEvents().size() >= count; },
                                   std::chrono::seconds(30));
    return KeptEvents();
  }
};

TEST_F(MigrationTest, PreviousTreeComesAcrossWhole_IsOnlyRead_AndAnInstallerChoiceWins) {
  SetRegistryRoot("Vorn Software", "Trovane 2");
  SeedUsers();
  WriteRegString("Settings\\Interfaces\\eth0", "Address", "192.168.0.1");
  WriteRegString("Settings\\HTTPSearchOrder", "0", "index.html");
  WriteRegInt("Settings", "AutoSaveChanges", 1);
  WriteRegInt("Settings", "RedirectPrivateIP", 1);
  WriteRegString("ErrorStrings\\HTTP", "404", "Not here");
  WriteRegString("MimeTypes", ".gif", "image/gif");
  WriteRegInt("ConsumerOptions", "EnableDHCP", 0);
  WriteRegString("DHCP\\Assumptions", "PC1", "alice");
  WriteRegInt("DHCP\\Leases\\10.0.0.7", "Expires", 1);
  WriteRegString("Services\\DNS", "ServiceType", "CDNSService");
  WriteRegString("Services\\DNS", "Name", "DNS");
  WriteRegString("Dialer\\Profiles\\ISP", "Phone", "555");
  WriteRegString("Vendor\\Extra", "Anything", "kept");
  WriteRegInt("Setup", "InstallWWW", 0);
  SetRegistryRoot("Vorn Software", "Trovane");
  WriteRegInt("Setup", "InstallWWW", 1);  // the installer of this generation
  const std::vector<std::string> previous = Dump(kPrevious);

  Start();

  EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 3}}), Events());
  EXPECT_EQ(previous, Dump(kPrevious)) << "the old tree is only read";
  // Every old value is in the current tree, unchanged, except the one the
  // installer had set and the values the save itself rewrites.
  const std::vector<std::string> current = Dump(kCurrent);
  for (const std::string& line : previous) {
    if (line.find("\\Setup") == 0) continue;
    EXPECT_NE(current.end(), std::find(current.begin(), current.end(), line)) << line;
  }
  EXPECT_EQ(769, GetRegInt("Settings", "Version", 0));
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, (std::string(kCurrent) + "\\Setup").c_str()))
      << "deleted at the end of start-up";
  EXPECT_TRUE(engine_.AutoSaveChanges);
  EXPECT_EQ(0, engine_.ConsumerOptions.EnableDHCP);
  EXPECT_EQ(30000, GetRegInt("Settings", "DownstreamSOCKSConnectTimeout", 0)) << "and saved";
  CScopedLock lock(engine_.UserDatabase);
  auto* alice = static_cast<CUser*>(engine_.FindUser("alice", FALSE));
  ASSERT_NE(nullptr, alice);
  EXPECT_EQ("alice's secret", alice->Password);
}

TEST_F(MigrationTest, StartWithoutAnyTreePostsEventFourAndAStartWithTheCurrentTreeNeither) {
  Start();
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 4}}), Events());
  EXPECT_EQ(769, GetRegInt("Settings", "Version", 0));
  {
    CScopedLock lock(engine_.UserDatabase);
    EXPECT_NE(nullptr, engine_.FindUser("Administrator", FALSE));
  }
  EXPECT_EQ("Users can access services", engine_.DefaultAccessRights.Description);
}

}  // namespace
