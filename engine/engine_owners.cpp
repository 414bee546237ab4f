// The program's owners of the engine's steps that exist so far.
#include "engine/engine_owners.h"

#include <mutex>

#include <atomic>
#include <memory>

#include "engine/dialer_link.h"
#include "engine/history_database.h"
#include "engine/nat_link.h"
#include "engine/scheduler_link.h"
#include "engine/service.h"
#include "engine/tcp_session.h"
#include "engine/trovane_engine.h"
#include "foundation/dns_cache.h"
#include "foundation/mib_reader.h"
#include "foundation/resource_strings.h"
#include "foundation/x1_socket.h"
#include "platform/classlib/text.h"
#include "platform/os/debug_output.h"
#include "platform/os/event_log.h"
#include "policy/user.h"

namespace {

// The temporary socket of the start-up: creating the process's first
// socket makes the notification window on the calling (engine) thread.
std::unique_ptr<X1Socket>& NotificationSocket() {
  static auto* socket = new std::unique_ptr<X1Socket>;
  return *socket;
}

}  // namespace

void CEngineOwners::CreateNotificationSocket() {
  auto socket = std::make_unique<X1Socket>();
  socket->Create(SOCK_STREAM);
  socket->Close();
  NotificationSocket() = std::move(socket);
}

void CEngineOwners::DestroyNotificationSocket() { NotificationSocket().reset(); }

void CEngineOwners::EnsureBuiltInMembers() { GetEngine().UserDatabase.EnsureBuiltInMembers(); }

void CEngineOwners::OpenHistoryDatabase() {
  // The engine's component: start-up events are 1 to 8.
  constexpr int kEventHistoryUnavailable = 9;
  constexpr UINT kSourceEngine = 32200;
  CTrovaneEngine& engine = GetEngine();
  CHistoryDatabase& history = engine.HistoryDatabase();
  engine.LogManager().SetHistorySink(&history.Sink());
  if (history.Open()) {
    // A damaged table that the open set right is said so, with its name.
    const std::string repair = history.GetOpenRepair();
    if (!repair.empty()) LogEngineEvent(EVENTLOG_WARNING_TYPE, repair);
    return;
  }
  std::string error = history.GetOpenError();
  if (!error.empty()) {
    LogEngineEvent(EVENTLOG_ERROR_TYPE, error);
    engine.LogManager().PostSystemEvent(2, kEventHistoryUnavailable,
                                        LoadStringText(kSourceEngine).c_str(), error.c_str(),
                                        "SYSTEM");
  }
}

void CEngineOwners::OpenLogFiles() {
  CTrovaneEngine& engine = GetEngine();
  {
    CScopedLock lock(engine.ServiceManager);
    for (auto& [name, object] : engine.ServiceManager) {
      if (auto* service = dynamic_cast<CService*>(object)) service->OpenLogFile();
    }
  }
  CScopedLock lock(engine.UserDatabase);
  for (auto& [name, object] : engine.UserDatabase) {
    if (auto* user = dynamic_cast<CUser*>(object)) user->OpenAuditFile();
  }
}

namespace {

std::atomic<void (*)()> cache_index_load{nullptr};
std::atomic<void (*)()> cache_index_close{nullptr};
std::atomic<void (*)()> cache_settings_load{nullptr};
std::atomic<BOOL (*)()> cache_settings_save{nullptr};

}  // namespace

void CEngineOwners::LoadHistorySettings() {
  GetEngine().HistoryDatabase().LoadFromRegistry("HistoryDB");
}

void CEngineOwners::SaveHistorySettings() {
  GetEngine().HistoryDatabase().SaveToRegistry("HistoryDB");
}

void SetCacheIndexSteps(void (*load)(), void (*close)()) {
  cache_index_load.store(load);
  cache_index_close.store(close);
}

namespace {
std::mutex cache_administration_mu;
CacheAdministration cache_administration;
}  // namespace

void SetCacheAdministration(const CacheAdministration& steps) {
  std::lock_guard<std::mutex> guard(cache_administration_mu);
  cache_administration = steps;
}

CacheAdministration GetCacheAdministration() {
  std::lock_guard<std::mutex> guard(cache_administration_mu);
  return cache_administration;
}

void SetCacheSettingsSteps(void (*load)(), BOOL (*save)()) {
  cache_settings_load.store(load);
  cache_settings_save.store(save);
}

void CEngineOwners::LoadCacheSettings() {
  if (auto load = cache_settings_load.load()) load();
}

BOOL CEngineOwners::SaveCacheSettings() {
  auto save = cache_settings_save.load();
  return save == nullptr || save();
}

void CEngineOwners::LoadCacheIndex() {
  if (auto load = cache_index_load.load()) load();
}

void CEngineOwners::CloseCacheIndex() {
  if (auto close = cache_index_close.load()) close();
}

void CEngineOwners::CreateDefaultServices() { GetEngine().ServiceManager.CreateDefaultServices(); }

void CEngineOwners::StartServices() {
  // Without the map's lock: a UDP service's thread may take it (a
  // discovery request) while its Startup waits for it.
  GetEngine().ServiceManager.ForEachService([](CService& service) {
    try {
      service.Startup();
    } catch (...) {
      // One service that cannot start leaves the others to start.
    }
  });
  // The NAT controller is no service of the map; it starts after them, so
  // that what it makes the DHCP server and gateway discovery say holds from
  // then on.
  try {
    NatLink().StartNatController();
  } catch (...) {
  }
}

void CEngineOwners::ShutdownServices() {
  try {
    NatLink().ShutdownNatController();
  } catch (...) {
  }
  GetEngine().ServiceManager.ShutdownAll();
}

void CEngineOwners::LoadLeases() { GetEngine().Leases().Load(); }
void CEngineOwners::SaveLeases() { GetEngine().Leases().Save(); }
void CEngineOwners::ExpireLeases() { GetEngine().Leases().ExpireLeases(); }

void CEngineOwners::DeleteMachines() { GetEngine().DeleteAllMachines(); }

void CEngineOwners::WaitForSessionThreads(DWORD timeout_ms) {
  if (!CTCPSession::WaitForAllThreads(timeout_ms)) {
    OutputDebugStringA(cstr::Format("Session threads did not end within %u ms - not waiting any "
                                    "longer\n",
                                    static_cast<unsigned>(timeout_ms))
                           .c_str());
  }
}

void CEngineOwners::ClearUserDatabase() {
  CGroupMemberDatabase& users = GetEngine().UserDatabase;
  CScopedLock lock(users);
  users.DeleteAll();
}

void CEngineOwners::ClearLocations() { GetEngine().Locations.RemoveAll(); }

void CEngineOwners::CheckSessions() { GetEngine().CheckMachineSessions(); }

void CEngineOwners::FollowInterfaceChanges() {
  CTrovaneEngine& engine = GetEngine();
  if (!engine.InterfaceMap().QueueRediscovery()) return;
  // Off the engine thread, which delivers every socket notification: a
  // rediscovery may probe routes, and the services change under ChangeLock
  // as every other change to what runs does.
  engine.ServiceManager.PostChange([&engine] {
    const CInterfaceMap::Rediscovery found = engine.InterfaceMap().RediscoverInterfaces();
    if (found.changed) engine.ServiceManager.FollowInterfaces(found.now_internal);
  });
}

void CEngineOwners::SaveUserAccounting() {
  GetEngine().UserDatabase.SaveAccounting("UserDatabase");
}

void CEngineOwners::LoadIcmp() { GetEngine().LoadIcmp(); }

void CEngineOwners::DiscoverInterfaces() { GetEngine().DiscoverInterfaces(); }

void CEngineOwners::FreeIcmp() { GetEngine().FreeIcmp(); }

void CEngineOwners::StartNameCachePurge() { CDNSCache::StartPurge(); }

BOOL CEngineOwners::StartMibReader() { return CMibReader::Instance().Start(); }

void CEngineOwners::StartDialer() { DialerLink().StartDialer(); }

void CEngineOwners::StopDialer(DWORD timeout_ms) { DialerLink().StopDialer(timeout_ms); }

BOOL CEngineOwners::IsRemoteAccessPresent() { return DialerLink().IsRemoteAccessPresent(); }

void CEngineOwners::StartDialerMonitor() { DialerLink().StartMonitor(); }

void CEngineOwners::ShutdownDialerMonitor() { DialerLink().ShutdownMonitor(); }

void CEngineOwners::LoadDialerSettings() { DialerLink().LoadFromRegistry("Dialer"); }

BOOL CEngineOwners::SaveDialerSettings() { return DialerLink().SaveToRegistry("Dialer"); }

void CEngineOwners::DialerLog(int level, const std::string& text) { DialerLink().Log(level, text); }

void CEngineOwners::StartScheduler() { SchedulerLink().StartScheduler(); }

void CEngineOwners::StopScheduler(DWORD timeout_ms) { SchedulerLink().StopScheduler(timeout_ms); }

void CEngineOwners::LoadSchedulerSettings() { SchedulerLink().LoadFromRegistry("Scheduler"); }

BOOL CEngineOwners::SaveSchedulerSettings() {
  return SchedulerLink().SaveToRegistry("Scheduler");
}
