#include "engine/engine_service.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine/dhcp_lease_table.h"
#include "engine/dialer_link.h"
#include "engine/engine_owners.h"
#include "engine/interface.h"
#include "engine/interface_discovery.h"
#include "engine/log_manager.h"
#include "engine/nat_link.h"
#include "engine/scheduler_link.h"
#include "engine/product.h"
#include "foundation/system_event_sink.h"
#include "foundation/x1_socket.h"
#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/os/errors.h"
#include "platform/os/handles.h"
#include "platform/os/registry.h"
#include "platform/os/sync.h"
#include "platform/classlib/text.h"

namespace {
// The service-specific exit code of a start-up that failed.
constexpr DWORD kStartupFailedCode = 1;

// Ends the process if it still runs kStopDeadlineMs after a stop began
// (see engine_service.h). Started once, by the first stop.
void StartStopDeadline() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(CEngineService::kStopDeadlineMs));
      OutputDebugStringA(cstr::Format("The stop did not end within %u ms - ending the process\n",
                                      static_cast<unsigned>(CEngineService::kStopDeadlineMs))
                             .c_str());
      std::_Exit(0);
    }).detach();
  });
}
}  // namespace

CEngineService::CEngineService(const char* service_name, const char* display_name,
                               CTrovaneEngine& engine)
    : CNTService(service_name, display_name), engine_(engine) {}

void CEngineService::ClearInteractiveFlag() {
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) return;
  SC_HANDLE service = OpenService(scm, kEngineServiceName, SERVICE_ALL_ACCESS);
  if (service != nullptr) {
    alignas(QUERY_SERVICE_CONFIG) BYTE buffer[2048];
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buffer);
    DWORD needed = 0;
    if (QueryServiceConfig(service, config, sizeof(buffer), &needed) &&
        (config->dwServiceType & SERVICE_INTERACTIVE_PROCESS) != 0) {
      ChangeServiceConfig(service, SERVICE_WIN32_OWN_PROCESS, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      LogEvent(EVENTLOG_ERROR_TYPE, kMsgText,
               "Service was set to interact with desktop - disabled - will take effect on next "
               "start");
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(scm);
}

BOOL CEngineService::OnInit() {
  // A store that cannot be used must not be taken for a fresh installation:
  // the engine would run without its configuration, and its first save
  // would replace what the store still holds.
  const LONG error = trovane::platform::CheckRegistryStore();
  if (error == ERROR_SUCCESS) return TRUE;
  std::string text = RegistryStoreProblem(error) + " - terminating";
  if (error == ERROR_REGISTRY_CORRUPT) {
    text +=
        " without touching it: restore it from a backup, or move it away to start with a new "
        "configuration";
  }
  LogEvent(EVENTLOG_ERROR_TYPE, kMsgText, text.c_str());
  SetLastError(static_cast<DWORD>(error));
  return FALSE;
}

void CEngineService::Run() {
  try {
    HANDLE app = CreateMutex(nullptr, TRUE, "TrovaneEngineApp");
    DWORD error = GetLastError();
    // Access denied means another instance holds the mutex only when the
    // mutex is really open somewhere; a run folder that cannot be used
    // fails the same way and must not pass for a running engine.
    const bool running =
        error == ERROR_ALREADY_EXISTS ||
        (error == ERROR_ACCESS_DENIED && trovane::platform::IsNamedObjectOpen("TrovaneEngineApp"));
    if (app == nullptr && !running) {
      const std::string text = "Could not create the mutex TrovaneEngineApp (error " +
                               std::to_string(error) + ") - terminating";
      LogEvent(EVENTLOG_ERROR_TYPE, kMsgText, text.c_str());
      Status.dwWin32ExitCode = error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
    } else if (running) {
      LogEvent(EVENTLOG_ERROR_TYPE, kMsgText, "TrovaneEngine already running - terminating");
      std::lock_guard<std::recursive_mutex> lock(StatusMutex);
      Status.dwWin32ExitCode = ERROR_SERVICE_ALREADY_RUNNING;
    } else {
      ClearInteractiveFlag();
      // The administrators' shutdown ends the process through the service,
      // so that it reports itself stopped before the process goes.
      engine_.SetExitProcessHandler([this] { IsRunning = 0; });
      if (IsRunning && engine_.Start()) {
        while (IsRunning && !engine_.StartupFailed()) Sleep(1000);
        if (engine_.StartupFailed()) {
          {
            std::lock_guard<std::recursive_mutex> lock(StatusMutex);
            Status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
            Status.dwServiceSpecificExitCode = kStartupFailedCode;
          }
          engine_.Shutdown(FALSE);  // what did start is stopped in order
        }
        engine_.WaitForThreadEnd(kEngineEndWaitMs);
        engine_.CheckpointConfiguration();
      } else if (IsRunning) {
        std::lock_guard<std::recursive_mutex> lock(StatusMutex);
        Status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        Status.dwServiceSpecificExitCode = kStartupFailedCode;
      }
      engine_.SetExitProcessHandler(nullptr);
    }
    if (app != nullptr) {
      ReleaseMutex(app);
      CloseHandle(app);
    }
    LogEvent(EVENTLOG_INFORMATION_TYPE, kMsgText, "Engine stopped");
  } catch (...) {
    LogEvent(EVENTLOG_INFORMATION_TYPE, kMsgText, "Caught unknown exception in Run");
  }
}

void CEngineService::OnStop() {
  // The deadline first: nothing the stop waits for, the event log's
  // line included, may hold the process past it.
  StartStopDeadline();
  try {
    LogEvent(EVENTLOG_INFORMATION_TYPE, kMsgText,
             "Stop command received from Service Control Manager - stopping Engine");
    engine_.Shutdown(FALSE);
  } catch (...) {
  }
}

void CEngineService::OnShutdown() {
  // The deadline first: nothing the stop waits for, the event log's
  // line included, may hold the process past it.
  StartStopDeadline();
  try {
    LogEvent(EVENTLOG_INFORMATION_TYPE, kMsgText, "System shutting down - stopping Engine");
    engine_.Shutdown(FALSE);
  } catch (...) {
  }
}

// ---- the composition root ----
// The process's long-lived objects are made here, each once, and wired to
// each other: the log writer, the owners of the engine's steps, the DHCP
// lease table and the engine, which the policy, the sockets' name look-up
// and the log writer's notices to the administrators then use. Each lives
// as long as the process, so that no thread still ending can reach a
// destroyed one. The dialer is made by its class name when it is part of
// the program and installed as the engine's dialer link, its discovery
// answers, the dial-up interfaces' address source and the engine's dial
// on demand; the MIB-II reader is the process's one CMibReader, which the
// owners start. The scheduler and the NAT controller are made by their
// class names too and installed as the engine's scheduler and NAT links;
// until they are part of the program the links answer without them.

CLogManager& GetLogManager() {
  // Lives as long as the process. An event posted before the first call
  // was never kept (the queue refuses it until it is set up), so installing
  // the sink here loses nothing.
  static CLogManager* manager = [] {
    auto* m = new CLogManager;
    SetSystemEventSink(m);
    return m;
  }();
  return *manager;
}

CEngineOwners& DefaultEngineOwners() {
  static CEngineOwners* owners = new CEngineOwners;
  return *owners;
}

CDhcpLeaseTable& DefaultDhcpLeaseTable() {
  static CDhcpLeaseTable* leases = new CDhcpLeaseTable;
  return *leases;
}

namespace {

// The dialer, when its class is linked into the program. It lives as long
// as the process, like the engine: session threads still ending may ask it.
void InstallDialer(CTrovaneEngine& engine) {
  const CRuntimeClass* dialer_class = FindRuntimeClass("CDialer");
  if (dialer_class == nullptr || !dialer_class->IsCreatable()) return;
  CObject* object = dialer_class->CreateObject().release();
  auto* link = dynamic_cast<CDialerLink*>(object);
  if (link == nullptr) {
    delete object;
    return;
  }
  SetDialerLink(link);
  if (auto* lines = dynamic_cast<CDialUpLines*>(object)) SetDialUpLinesForDiscovery(lines);
  SetDialUpAddressSource([](const std::string& entry, DWORD& address) {
    return DialerLink().GetInterfaceAddress(entry, address);
  });
  engine.SetDialOnDemand([](CSession& session) { DialerLink().CheckDialFirst(session); });
}

// The scheduler, when its class is linked into the program; it lives as
// long as the process.
void InstallScheduler() {
  const CRuntimeClass* scheduler_class = FindRuntimeClass("CScheduler");
  if (scheduler_class == nullptr || !scheduler_class->IsCreatable()) return;
  CObject* object = scheduler_class->CreateObject().release();
  auto* link = dynamic_cast<CSchedulerLink*>(object);
  if (link == nullptr) {
    delete object;
    return;
  }
  SetSchedulerLink(link);
}

// The NAT controller, when its class is linked into the program: the one
// object of service kind 17, outside the service map; it lives as long as
// the process.
void InstallNatController() {
  const CRuntimeClass* controller_class = FindRuntimeClass("CTKNatController");
  if (controller_class == nullptr || !controller_class->IsCreatable()) return;
  CObject* object = controller_class->CreateObject().release();
  auto* link = dynamic_cast<CNatLink*>(object);
  if (link == nullptr) {
    delete object;
    return;
  }
  SetNatLink(link);
}

}  // namespace

CTrovaneEngine& GetEngine() {
  static CTrovaneEngine* engine = [] {
    auto* e = new CTrovaneEngine(DefaultEngineOwners(), GetLogManager(), DefaultDhcpLeaseTable());
    SetPolicyEngine(e);
    // Every socket that connects by name asks the engine's name cache first.
    SetX1HostResolver([](const char* host) { return GetEngine().ResolveHostOrThrow(host); });
    e->LogManager().SetAdministratorNotifier(
        [e](CRemoteMessage& message) { return e->NotifyAdministrators(message); });
    InstallDialer(*e);
    InstallScheduler();
    InstallNatController();
    return e;
  }();
  return *engine;
}
