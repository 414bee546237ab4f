#include "engine/trovane_engine.h"

#include <cstdlib>
#include <exception>
#include <thread>

#include "engine/dialer_link.h"
#include "engine/history_database.h"
#include "engine/product.h"
#include "foundation/registry_helpers.h"
#include "foundation/resource_strings.h"
#include "platform/classlib/text.h"
#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/os/descriptor_budget.h"
#include "platform/os/descriptor_limit.h"
#include "platform/os/event_log.h"
#include "platform/os/exception.h"
#include "platform/os/handles.h"
#include "platform/os/registry.h"
#include "platform/os/sync.h"
#include "platform/os/threads.h"
#include "platform/os/timers.h"

IMPLEMENT_SERIAL(CTrovaneEngine, CWinThread, 1)

namespace {

// String-table texts of the engine's system events.
constexpr UINT kSourceEngine = 32200;
constexpr UINT kTextMigrating = 32241;
constexpr UINT kTextNoPreviousSettings = 32242;
constexpr UINT kTextSnmpFailed = 32243;

// System event codes of the engine's start-up (component 0x0).
constexpr int kEventMigrating = 3;
constexpr int kEventNoPreviousSettings = 4;
constexpr int kEventSnmpFailed = 5;
constexpr int kEventStartupFailed = 8;

constexpr int kTreeVersion = 769;

}  // namespace

CTrovaneEngine::CTrovaneEngine()
    : CTrovaneEngine(DefaultEngineOwners(), GetLogManager(), DefaultDhcpLeaseTable()) {}

CTrovaneEngine::CTrovaneEngine(CEngineOwners& owners, CLogManager& log, CDhcpLeaseTable& leases)
    : owners_(owners),
      log_(log),
      startup_done_(CreateEvent(nullptr, TRUE, TRUE, nullptr)),
      shutdown_done_(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      leases_(leases),
      network_(SysInfo, log),
      interfaces_(SysInfo, network_),
      machines_(UserDatabase, Locations, DHCPAssumptions, SysInfo, network_, notifier_, leases_),
      configuration_(*this, owners) {
  // The engine is never deleted by its own thread: a loop that ends by an
  // exception must not take the object with it.
  m_bAutoDelete = FALSE;
  DefaultAccessRights.RightType = CRight::kAccess;
  DefaultStartStopRights.RightType = CRight::kStartStop;
  DefaultEditRights.RightType = CRight::kEdit;
  for (const ConfiguredRight& r : ConfiguredRights()) r.right->RightType = r.type;
  ReservedRights.RightType = 11;
  leases_.SetGatewayNames(&SysInfo);
}

CHistoryDatabase& CTrovaneEngine::HistoryDatabase() { return GetHistoryDatabase(); }

CTrovaneEngine::~CTrovaneEngine() {
  leases_.ForgetGatewayNames(&SysInfo);
  if (GetPolicyEngine() == this) SetPolicyEngine(nullptr);
  CloseHandle(startup_done_);
  CloseHandle(shutdown_done_);
}

BOOL CTrovaneEngine::Start() {
  std::lock_guard<std::mutex> lock(start_mu_);
  if (shutdown_thread_ != 0) return FALSE;  // stopped before it started
  LanguageDLL = std::make_unique<CLanguageDLL>();
  ResetEvent(startup_done_);
  if (!CreateThread()) {
    SetEvent(startup_done_);
    return FALSE;
  }
  return TRUE;
}

BOOL CTrovaneEngine::WaitForStartup(DWORD timeout_ms) {
  return WaitForSingleObject(startup_done_, timeout_ms) == WAIT_OBJECT_0;
}

BOOL CTrovaneEngine::WaitForThreadEnd(DWORD timeout_ms) {
  if (m_hThread == nullptr) return TRUE;
  return WaitForSingleObject(m_hThread, timeout_ms) == WAIT_OBJECT_0;
}

void CTrovaneEngine::SetExitProcessHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(exit_mu_);
  exit_handler_ = std::move(handler);
}

void LogEngineEvent(WORD type, const std::string& text) {
  HANDLE source = RegisterEventSource(nullptr, kEngineServiceName);
  if (source == nullptr) return;
  const char* strings[] = {text.c_str()};
  ReportEvent(source, type, 0, 8, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

void CTrovaneEngine::ReportStartupFailure(const std::string& text) {
  startup_failed_ = TRUE;
  LogEngineEvent(EVENTLOG_ERROR_TYPE, text);
  try {
    log_.PostSystemEvent(0, kEventStartupFailed, LoadStringText(kSourceEngine).c_str(),
                         text.c_str(), "SYSTEM");
  } catch (...) {
    // The event log line stands for it.
  }
}

namespace {

// One client address may hold this part (percent) of the descriptors the
// clients may have: a few such clients may load the gateway fully, no one
// of them can keep the others out.
constexpr int kDefaultClientDescriptorShare = 25;

}  // namespace

void CTrovaneEngine::ApplyDescriptorShares() {
  namespace os = trovane::platform;
  const int percent = GetRegInt("Settings", "ClientDescriptorShare", kDefaultClientDescriptorShare);
  const os::DescriptorShares shares =
      os::DeriveDescriptorShares(os::CurrentDescriptorLimit(), percent);
  os::SetDescriptorShares(shares);
  LogEngineEvent(
      EVENTLOG_INFORMATION_TYPE,
      cstr::Format("Descriptors for clients: %llu of the open files limit of %llu (%llu kept for "
                   "the services); one client address at most %llu (ClientDescriptorShare %d%%)",
                   static_cast<unsigned long long>(shares.clients),
                   static_cast<unsigned long long>(shares.limit),
                   static_cast<unsigned long long>(shares.reserve),
                   static_cast<unsigned long long>(shares.per_client), shares.client_percent));
  if (shares.limit != 0 && shares.limit < os::kDescriptorLimitWarned) {
    // The reserve takes at most half the limit, which is then less than
    // the gateway's own descriptors and its consoles may need.
    LogEngineEvent(
        EVENTLOG_WARNING_TYPE,
        cstr::Format("The open files limit of %llu is below %llu: the %llu descriptors kept for "
                     "the services may not be enough for them and a console",
                     static_cast<unsigned long long>(shares.limit),
                     static_cast<unsigned long long>(os::kDescriptorLimitWarned),
                     static_cast<unsigned long long>(shares.reserve)));
  }
}

void CTrovaneEngine::RunStartup() {
  // Whatever ends the start-up, the temporary socket goes with it.
  struct SocketScope {
    CEngineOwners& owners;
    bool created = false;
    ~SocketScope() {
      if (!created) return;
      try {
        owners.DestroyNotificationSocket();
      } catch (...) {
      }
    }
  } socket{owners_};

  try {
    owners_.CreateNotificationSocket();
    socket.created = true;

    log_.Start();
    Sleep(1000);

    bool loaded = false;
    if (!RegKeyExists(HKEY_LOCAL_MACHINE, "Software\\Vorn Software\\Trovane\\Settings")) {
      if (RegKeyExists(HKEY_LOCAL_MACHINE, "Software\\Vorn Software\\Trovane 2")) {
        log_.PostSystemEventRes(2, kEventMigrating, kSourceEngine, kTextMigrating, "SYSTEM");
        configuration_.MigratePreviousGeneration();
        loaded = true;
      } else {
        log_.PostSystemEventRes(1, kEventNoPreviousSettings, kSourceEngine,
                                kTextNoPreviousSettings, "SYSTEM");
      }
    }

    SetRegistryRoot("Vorn Software", "Trovane");
    WriteRegInt("Settings", "Version", kTreeVersion);
    if (!loaded) LoadConfiguration();
    ApplyDescriptorShares();

    if (!owners_.StartMibReader())
      log_.PostSystemEventRes(0, kEventSnmpFailed, kSourceEngine, kTextSnmpFailed, "SYSTEM");
    owners_.GetOSVersion();
    owners_.LoadIcmp();
    owners_.EnsureBuiltInMembers();
    if (!owners_.IsWindowsNT3()) owners_.OpenHistoryDatabase();
    owners_.StartScheduler();
    owners_.LoadCacheIndex();
    owners_.StartDialer();
    owners_.DiscoverInterfaces();
    owners_.OpenLogFiles();
    owners_.EnsureDefaultRights();
    owners_.CreateDefaultServices();
    DeleteRegTree("Setup");  // its choices act once
    owners_.StartServices();
    if (owners_.IsRemoteAccessPresent()) owners_.StartDialerMonitor();

    configuration_.CreateSaveLock();
    HANDLE ready = CreateEvent(nullptr, FALSE, FALSE, "TrovaneEngineReady");
    if (ready != nullptr) {
      SetEvent(ready);
      CloseHandle(ready);
    }
    TimerId = SetTimer(nullptr, 0, kTimerMs, nullptr);
  } catch (const CException& e) {
    ReportStartupFailure("Caught exception in CTrovaneEngine::InitInstance() " +
                         e.GetErrorMessage() + " - terminating");
  } catch (const std::exception& e) {
    ReportStartupFailure(std::string("Caught exception in CTrovaneEngine::InitInstance() ") +
                         e.what() + " - terminating");
  } catch (...) {
    ReportStartupFailure("Caught unknown exception in CTrovaneEngine::InitInstance() - terminating");
  }
}

BOOL CTrovaneEngine::InitInstance() {
  RunStartup();
  // Only now, with the temporary socket gone too: a waiting stop may begin.
  SetEvent(startup_done_);
  return TRUE;
}

void CTrovaneEngine::Shutdown(BOOL exitProcess) {
  DWORD me = GetCurrentThreadId();
  DWORD first;
  {
    std::lock_guard<std::mutex> lock(start_mu_);
    first = shutdown_thread_;
    if (first == 0) shutdown_thread_ = me;
  }
  if (first != 0) {
    // Everything has been done once; a second stop only waits for that,
    // and no longer than every step of the first may take together.
    if (first != me && WaitForSingleObject(shutdown_done_, kSecondStopWaitMs) != WAIT_OBJECT_0) {
      OutputDebugStringA("The shutdown under way did not end in time - not waiting any longer\n");
    }
    if (exitProcess) EndProcess();
    return;
  }
  // A stop that comes while start-up still runs waits for it, so that the
  // shutdown never tears down what start-up is still building.
  WaitForSingleObject(startup_done_, kStartupWaitMs);

  // Taken for good: every save after this point finds it held and is
  // skipped, so nothing writes the configuration from half-freed tables.
  if (!configuration_.HoldSaveLockForGood()) {
    OutputDebugStringA(
        "The configuration save under way did not end in time - not waiting any longer\n");
  }

  try {
    if (TimerId != 0) {
      KillTimer(nullptr, TimerId);
      TimerId = 0;
    }
    owners_.ShutdownServices();
    owners_.ShutdownDialerMonitor();
    owners_.DeleteMachines();
    // The sessions, the scheduler and the dialer use the tables freed
    // below, so each is given time to end first.
    owners_.WaitForSessionThreads(kShutdownWaitMs);
    owners_.StopScheduler(kShutdownWaitMs);
    owners_.CloseCacheIndex();
    owners_.StopDialer(kShutdownWaitMs);
    owners_.ClearUserDatabase();
    owners_.ClearLocations();
    {
      CScopedLock lock(notifier_.Monitors);
      notifier_.Monitors.RemoveAll();  // the sessions are not ours to delete
    }
    log_.Quit();
    if (log_.m_hThread != nullptr) WaitForSingleObject(log_.m_hThread, kShutdownWaitMs);
    leases_.DeleteAll();
    LanguageDLL.reset();
    Quitting = TRUE;
    ::PostThreadMessage(m_nThreadID, WM_QUIT, 0, 0);
  } catch (...) {
    // A failing step skips the rest; the process still ends when asked.
  }
  SetEvent(shutdown_done_);
  if (exitProcess) EndProcess();
}

void CTrovaneEngine::ShutdownFromOwnThread() {
  std::thread([this] { Shutdown(TRUE); }).detach();
}

void CTrovaneEngine::EndProcess() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(exit_mu_);
    handler = exit_handler_;
  }
  if (handler) {
    handler();
    return;
  }
  std::exit(0);
}

int CTrovaneEngine::ExitInstance() {
  m_bAutoDelete = FALSE;
  try {
    owners_.FreeIcmp();
  } catch (...) {
  }
  return 0;
}

CRight* CTrovaneEngine::GetDefaultRight(int right_type) {
  switch (right_type) {
    case CRight::kAccess: return &DefaultAccessRights;
    case CRight::kStartStop: return &DefaultStartStopRights;
    case CRight::kEdit: return &DefaultEditRights;
    default: return nullptr;
  }
}

BOOL CTrovaneEngine::IsProfileOnLine(const std::string& profile) {
  return DialerLink().IsProfileOnLine(profile);
}
