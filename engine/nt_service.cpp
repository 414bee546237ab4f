#include "engine/nt_service.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/os/errors.h"
#include "platform/os/module.h"
#include "platform/os/registry_key.h"
#include "platform/classlib/text.h"
#include "platform/os/threads.h"

namespace {

const trovane::platform::EventMessage kMessageTable[] = {
    {kMsgInstalled, "The %1 service was installed successfully.\r\n"},
    {kMsgRemoved, "The %1 service was removed successfully.\r\n"},
    {kMsgNotRemoved, "The %1 service was not removed successfully.\r\n"},
    {kMsgHandlerNotInstalled, "The control handler was not installed.  The service will terminate.\r\n"},
    {kMsgInitFailed, "The service could not initialise.  The service will terminate.\r\n"},
    {kMsgStarted, "The service has been started.\r\n"},
    {kMsgStopped, "The service has been stopped.\r\n"},
    {kMsgBadRequest, "Bad request sent to service.\r\n"},
    {kMsgText, "%1.\r\n"},
};

constexpr const char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr DWORD kTypesSupported = 7;

unsigned long HandleNumber(SERVICE_STATUS_HANDLE h) {
  return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(h));
}

}  // namespace

std::atomic<CNTService*> CNTService::instance_{nullptr};

std::string ProgramPath() {
  // Linux paths may be far longer than the 260 characters of the
  // original platform; a cut path would install a service that cannot run.
  char path[PATH_MAX];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
  return n > 0 && n < sizeof(path) ? std::string(path, n) : std::string();
}

std::string RegistryStoreProblem(LONG error) {
  const std::string path = trovane::platform::RegistryStorePath();
  return cstr::Format(error == ERROR_REGISTRY_CORRUPT
                          ? "The registry store %s is damaged (error %ld)"
                          : "The registry store %s cannot be opened (error %ld)",
                      path.c_str(), static_cast<long>(error));
}

CNTService::CNTService(const char* service_name, const char* display_name)
    : ServiceName(service_name), DisplayName(display_name) {
  trovane::platform::RegisterEventMessageTable(service_name, kMessageTable,
                                               std::size(kMessageTable));
  instance_ = this;
}

CNTService::~CNTService() {
  Trace("CNTService::~CNTService()");
  if (EventSource != nullptr) DeregisterEventSource(EventSource);
  CNTService* self = this;
  instance_.compare_exchange_strong(self, nullptr);
}

void CNTService::Trace(const char* format, ...) {
  char line[1024];
  int prefix = std::snprintf(line, sizeof(line), "[%s](%lu): ", ServiceName.c_str(),
                             static_cast<unsigned long>(GetCurrentThreadId()));
  if (prefix < 0) return;
  std::size_t used = static_cast<std::size_t>(prefix) < sizeof(line) ? static_cast<std::size_t>(prefix)
                                                                      : sizeof(line) - 1;
  va_list args;
  va_start(args, format);
  int body = std::vsnprintf(line + used, sizeof(line) - used, format, args);
  va_end(args);
  if (body > 0) used = std::min(used + static_cast<std::size_t>(body), sizeof(line) - 2);
  line[used] = '\n';
  line[used + 1] = '\0';
  OutputDebugStringA(line);
}

void CNTService::LogEvent(WORD type, DWORD event_id, const char* text1, const char* text2,
                          const char* text3) {
  const char* strings[3];
  WORD count = 0;
  for (const char* text : {text1, text2, text3})
    if (text != nullptr) strings[count++] = text;
  HANDLE source;
  {
    std::lock_guard<std::mutex> lock(event_source_mu_);
    if (EventSource == nullptr) EventSource = RegisterEventSource(nullptr, ServiceName.c_str());
    source = EventSource;
  }
  if (source != nullptr)
    ReportEvent(source, type, 0, event_id, nullptr, count, 0, count > 0 ? strings : nullptr, nullptr);
}

BOOL CNTService::IsInstalled() {
  BOOL installed = FALSE;
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, GENERIC_READ);
  if (scm != nullptr) {
    SC_HANDLE service = OpenService(scm, ServiceName.c_str(), SERVICE_QUERY_CONFIG);
    if (service != nullptr) {
      installed = TRUE;
      CloseServiceHandle(service);
    }
    CloseServiceHandle(scm);
  }
  return installed;
}

LONG CNTService::WriteEventSourceKey(const std::string& program_path) {
  std::string sub_key = kEventLogKey + ServiceName;
  trovane::platform::RegistryKey key =
      trovane::platform::RegistryKey::Create(HKEY_LOCAL_MACHINE, sub_key.c_str(), KEY_SET_VALUE);
  if (!key) return key.error();
  LONG rc = RegSetValueEx(key.get(), "EventMessageFile", 0, REG_EXPAND_SZ,
                     reinterpret_cast<const BYTE*>(program_path.c_str()),
                     static_cast<DWORD>(program_path.size() + 1));
  if (rc == ERROR_SUCCESS) {
    DWORD types = kTypesSupported;
    rc = RegSetValueEx(key.get(), "TypesSupported", 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&types), sizeof(types));
  }
  return rc;
}

BOOL CNTService::Install() {
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) return FALSE;
  std::string path = ProgramPath();
  SC_HANDLE service = CreateService(scm, ServiceName.c_str(), DisplayName.c_str(),
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(),
                                    nullptr, nullptr, nullptr, nullptr, nullptr);
  if (service == nullptr) {
    DWORD error = GetLastError();
    CloseServiceHandle(scm);
    SetLastError(error);
    return FALSE;
  }
  BOOL installed = TRUE;
  LONG rc = WriteEventSourceKey(path);
  if (rc == ERROR_SUCCESS) {
    LogEvent(EVENTLOG_INFORMATION_TYPE, kMsgInstalled, ServiceName.c_str());
  } else if (DeleteService(service)) {
    installed = FALSE;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
  if (!installed) SetLastError(static_cast<DWORD>(rc));
  return installed;
}

BOOL CNTService::Uninstall() {
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) return FALSE;
  BOOL removed = FALSE;
  SC_HANDLE service = OpenService(scm, ServiceName.c_str(), DELETE);
  if (service != nullptr) {
    removed = DeleteService(service);
    DWORD error = GetLastError();
    if (removed)
      LogEvent(EVENTLOG_INFORMATION_TYPE, kMsgRemoved, ServiceName.c_str());
    else
      LogEvent(EVENTLOG_ERROR_TYPE, kMsgNotRemoved, ServiceName.c_str());
    CloseServiceHandle(service);
    SetLastError(error);
  }
  DWORD error = GetLastError();
  CloseServiceHandle(scm);
  SetLastError(error);
  return removed;
}

BOOL CNTService::StartDispatcher() {
  SERVICE_TABLE_ENTRY table[] = {{ServiceName.c_str(), &CNTService::ServiceMain},
                                 {nullptr, nullptr}};
  Trace("Calling StartServiceCtrlDispatcher()");
  BOOL ok = StartServiceCtrlDispatcher(table);
  DWORD error = GetLastError();
  Trace("Returned from StartServiceCtrlDispatcher()");
  SetLastError(error);
  return ok;
}

void CNTService::ServiceMain(DWORD /*argc*/, char** /*argv*/) {
  CNTService* self = instance_;
  if (self == nullptr) return;
  self->Trace("Entering CNTService::ServiceMain()");
  {
    std::lock_guard<std::recursive_mutex> lock(self->StatusMutex);
    self->Status.dwCurrentState = SERVICE_START_PENDING;
  }
  self->StatusHandle = RegisterServiceCtrlHandler(self->ServiceName.c_str(), &CNTService::Handler);
  if (self->StatusHandle == nullptr) {
    self->LogEvent(EVENTLOG_ERROR_TYPE, kMsgHandlerNotInstalled);
    return;
  }
  // Set before RUNNING is reported: a stop that arrives the moment the
  // service runs must not be undone by a late "running" flag.
  self->IsRunning = 1;
  if (self->Initialize()) {
    {
      std::lock_guard<std::recursive_mutex> lock(self->StatusMutex);
      self->Status.dwWin32ExitCode = 0;
      self->Status.dwCheckPoint = 0;
      self->Status.dwWaitHint = 0;
    }
    self->Run();
  } else {
    self->IsRunning = 0;
  }
  self->SetStatus(SERVICE_STOPPED);
  self->Trace("Leaving CNTService::ServiceMain()");
}

BOOL CNTService::Initialize() {
  Trace("Entering CNTService::Initialize()");
  SetStatus(SERVICE_START_PENDING);
  BOOL ok = OnInit();
  {
    const DWORD error = GetLastError();
    std::lock_guard<std::recursive_mutex> lock(StatusMutex);
    Status.dwWin32ExitCode = error;
    Status.dwCheckPoint = 0;
    Status.dwWaitHint = 0;
  }
  if (!ok) {
    LogEvent(EVENTLOG_ERROR_TYPE, kMsgInitFailed);
    SetStatus(SERVICE_STOPPED);
    return FALSE;
  }
  LogEvent(EVENTLOG_INFORMATION_TYPE, kMsgStarted);
  SetStatus(SERVICE_RUNNING);
  Trace("Leaving CNTService::Initialize()");
  return TRUE;
}

void CNTService::SetStatus(DWORD state) {
  Trace("CNTService::SetStatus(%lu, %lu)", HandleNumber(StatusHandle),
        static_cast<unsigned long>(state));
  std::lock_guard<std::recursive_mutex> lock(StatusMutex);
  Status.dwCurrentState = state;
  SetServiceStatus(StatusHandle, &Status);
}

void CNTService::Handler(DWORD control) {
  CNTService* self = instance_;
  if (self == nullptr) return;
  self->Trace("CNTService::Handler(%lu)", static_cast<unsigned long>(control));
  switch (control) {
    case SERVICE_CONTROL_STOP:
      self->SetStatus(SERVICE_STOP_PENDING);
      self->OnStop();
      self->IsRunning = 0;
      self->LogEvent(EVENTLOG_INFORMATION_TYPE, kMsgStopped);
      break;
    case SERVICE_CONTROL_PAUSE:
      self->OnPause();
      break;
    case SERVICE_CONTROL_CONTINUE:
      self->OnContinue();
      break;
    case SERVICE_CONTROL_INTERROGATE:
      self->OnInterrogate();
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      self->OnShutdown();
      break;
    default:
      if (control < 128 || !self->OnUserControl(control))
        self->LogEvent(EVENTLOG_ERROR_TYPE, kMsgBadRequest);
      break;
  }
  std::lock_guard<std::recursive_mutex> lock(self->StatusMutex);
  self->Trace("Updating status (%lu, %lu)", HandleNumber(self->StatusHandle),
              static_cast<unsigned long>(self->Status.dwCurrentState));
  SetServiceStatus(self->StatusHandle, &self->Status);
}

void CNTService::Run() {
  Trace("Entering CNTService::Run()");
  while (IsRunning) {
    Trace("Sleeping...");
    Sleep(5000);
  }
  Trace("Leaving CNTService::Run()");
}

BOOL CNTService::OnInit() {
  Trace("CNTService::OnInit()");
  return TRUE;
}

void CNTService::OnStop() { Trace("CNTService::OnStop()"); }
void CNTService::OnInterrogate() { Trace("CNTService::OnInterrogate()"); }
void CNTService::OnPause() { Trace("CNTService::OnPause()"); }
void CNTService::OnContinue() { Trace("CNTService::OnContinue()"); }
void CNTService::OnShutdown() { Trace("CNTService::OnShutdown()"); }

BOOL CNTService::OnUserControl(DWORD control) {
  Trace("CNTService::OnUserControl(%8.8lXH)", static_cast<unsigned long>(control));
  return FALSE;
}
