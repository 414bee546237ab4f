// The manager side of service control: OpenSCManager, CreateService,
// StartService, ControlService, the status and configuration queries and
// the rest that programs managing services call. They work on the entries
// (service_entries.h), the run/ files (service_run_files.h) and the
// control channel (service_channel.h); the contract is in
// service_control.h.
#include "platform/os/service_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/errors.h"
#include "platform/os/home.h"
#include "platform/os/process_spawner.h"
#include "platform/os/registry_key.h"
#include "platform/os/service_channel.h"
#include "platform/os/service_entries.h"
#include "platform/os/service_handles.h"
#include "platform/os/service_run_files.h"

extern char** environ;

namespace {

constexpr int kStartTimeoutMs = 30000;
constexpr int kControlTimeoutMs = 30000;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

using namespace trovane::platform;
using namespace trovane::platform::service_detail;

SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD access) {
  if (machine != nullptr && *machine != '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);  // only this machine's services are managed
    return nullptr;
  }
  if (database != nullptr && *database != '\0' && !EqualsNoCase(database, "ServicesActive")) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  trovane::platform::RegistryKey key =
      trovane::platform::RegistryKey::Create(HKEY_LOCAL_MACHINE, kServicesKey, KEY_READ);
  if (!key) {
    SetLastError(static_cast<DWORD>(key.error()));
    return nullptr;
  }
  return NewHandle(std::make_shared<ScObject>(ScObject{true, MapManagerAccess(access), ""}));
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* name, DWORD access) {
  if (!Lookup(manager, true, SC_MANAGER_CONNECT)) return nullptr;
  if (!ValidName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  Entry e;
  LONG rc = ReadEntry(name, &e);
  if (rc == ERROR_SUCCESS && ReapDeletedEntry(name, e)) rc = ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  return NewHandle(std::make_shared<ScObject>(ScObject{false, MapServiceAccess(access), name}));
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* name, const char* display_name,
                        DWORD access, DWORD type, DWORD start, DWORD error_control,
                        const char* path, const char* /*load_order_group*/, DWORD* tag,
                        const char* /*dependencies*/, const char* /*account*/,
                        const char* /*password*/) {
  if (!Lookup(manager, true, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  if (!ValidName(name) || (display_name != nullptr && std::strlen(display_name) > kMaxNameLength)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (!ValidType(type) || !ValidStart(start) || !ValidErrorControl(error_control) ||
      path == nullptr || *path == '\0' || tag != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Entry existing;
  LONG rc = ReadEntry(name, &existing);
  if (rc == ERROR_SUCCESS && ReapDeletedEntry(name, existing)) rc = ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc == ERROR_SUCCESS) {
    SetLastError(existing.delete_flag ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  if (rc != ERROR_SERVICE_DOES_NOT_EXIST) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  Entry e;
  e.type = type;
  e.start = start;
  e.error_control = error_control;
  e.image_path = path;
  e.display_name = display_name != nullptr && *display_name != '\0' ? display_name : name;
  rc = CheckNameUnused(name, name);
  if (rc == ERROR_SUCCESS) rc = CheckNameUnused(e.display_name, name);
  if (rc == ERROR_SUCCESS) rc = WriteEntry(name, e);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  return NewHandle(std::make_shared<ScObject>(ScObject{false, MapServiceAccess(access), name}));
}

BOOL DeleteService(SC_HANDLE service) {
  auto object = Lookup(service, false, DELETE);
  if (!object) return FALSE;
  Entry e;
  LONG rc = ReadEntry(object->name, &e);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  if (e.delete_flag) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (CurrentStatus(object->name).dwCurrentState == SERVICE_STOPPED) {
    rc = RemoveEntry(object->name);
  } else {
    e.delete_flag = true;
    rc = WriteEntry(object->name, e);
    // The service may have stopped meanwhile, too late to see the mark.
    if (rc == ERROR_SUCCESS) ReapDeletedEntry(object->name, e);
  }
  return rc == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(rc));
}

BOOL StartService(SC_HANDLE service, DWORD /*argc*/, const char** /*argv*/) {
  auto object = Lookup(service, false, SERVICE_START);
  if (!object) return FALSE;
  const std::string& name = object->name;
  Entry e;
  LONG rc = ReadEntry(name, &e);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  if (e.delete_flag) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (e.start == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  if (CurrentStatus(name).dwCurrentState != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  std::string program = ProgramOf(e.image_path);
  if (program.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  std::string run = RunFolder();
  if (run.empty()) return FALSE;

  static std::atomic<unsigned> counter{0};
  std::string handshake = FileStem(name) + ".start." + std::to_string(::getpid()) + "." +
                          std::to_string(counter.fetch_add(1)) + ".sock";
  int listener = ListenIn(run, handshake);
  if (listener < 0) return Fail(Win32ErrorFromErrno(errno));
  auto cleanup = [&] {
    ::close(listener);
    ::unlink((run + "/" + handshake).c_str());
  };

  std::error_code ec;
  std::string home = std::filesystem::absolute(HomeFolder(), ec).string();
  std::vector<std::string> env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string var = *p;
    if (var.rfind("TROVANE_HOME=", 0) == 0 || var.rfind(std::string(kHandshakeEnv) + "=", 0) == 0 ||
        var.rfind(std::string(kNameEnv) + "=", 0) == 0) {
      continue;
    }
    env.push_back(var);
  }
  env.push_back("TROVANE_HOME=" + home);
  // The entry's own variables win over the starter's: an installer records
  // there what the service must run with, whoever starts it.
  for (const std::string& var : e.environment) {
    const std::size_t eq = var.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string prefix = var.substr(0, eq + 1);
    if (prefix == std::string(kNameEnv) + "=" || prefix == std::string(kHandshakeEnv) + "=")
      continue;
    std::erase_if(env, [&](const std::string& v) { return v.rfind(prefix, 0) == 0; });
    env.push_back(var);
  }
  env.push_back(std::string(kNameEnv) + "=" + name);
  env.push_back(std::string(kHandshakeEnv) + "=" + handshake);

  SpawnResult spawned;
  if (!SpawnDetached(program, env, &spawned)) {
    DWORD err = Win32ErrorFromErrno(errno);
    cleanup();
    return Fail(err);
  }
  if (spawned.exec_errno != 0) {
    cleanup();
    return Fail(Win32ErrorFromErrno(spawned.exec_errno));
  }

  auto deadline = SteadyTime::now() + std::chrono::milliseconds(kStartTimeoutMs);
  int conn = -1;
  while (conn < 0) {
    pollfd p{listener, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r > 0) conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) break;
    if (ProcessGone(spawned.pid) || SteadyTime::now() >= deadline) {
      cleanup();
      return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
  }
  std::string line;
  bool got = ReadLine(conn, &line, 5000);
  ::close(conn);
  cleanup();
  unsigned code = 0;
  if (!got) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  if (std::sscanf(line.c_str(), "fail %u", &code) == 1) return Fail(code);
  if (line.rfind("ok", 0) != 0) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  DWORD needed;
  if (control == SERVICE_CONTROL_STOP) {
    needed = SERVICE_STOP;
  } else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) {
    needed = SERVICE_PAUSE_CONTINUE;
  } else if (control == SERVICE_CONTROL_INTERROGATE) {
    needed = SERVICE_INTERROGATE;
  } else if (control >= 128 && control <= 255) {
    needed = SERVICE_USER_DEFINED_CONTROL;
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto object = Lookup(service, false, needed);
  if (!object) return FALSE;
  SERVICE_STATUS_PROCESS current = CurrentStatus(object->name);
  *status = StatusOf(current);
  DWORD refused = ControlRefusal(control, *status);
  if (refused != ERROR_SUCCESS) return Fail(refused);
  std::string run = RunFolder();
  if (run.empty()) return FALSE;
  int fd = ConnectIn(run, FileStem(object->name) + ".sock");
  if (fd < 0) return Fail(ERROR_SERVICE_NOT_ACTIVE);  // its process is gone
  std::string line;
  bool sent = SendLine(fd, "control " + std::to_string(control) + "\n");
  bool got = sent && ReadLine(fd, &line, kControlTimeoutMs);
  int read_errno = errno;
  ::close(fd);
  if (!got) {
    return Fail(sent && read_errno == ETIMEDOUT ? ERROR_SERVICE_REQUEST_TIMEOUT
                                                : ERROR_SERVICE_NOT_ACTIVE);
  }
  unsigned code = 0;
  if (std::sscanf(line.c_str(), "error %u", &code) == 1) return Fail(code);
  SERVICE_STATUS s{};
  s.dwServiceType = current.dwServiceType;
  if (std::sscanf(line.c_str(), "ok %u %u %u %u %u %u", &s.dwCurrentState, &s.dwControlsAccepted,
                  &s.dwWin32ExitCode, &s.dwServiceSpecificExitCode, &s.dwCheckPoint,
                  &s.dwWaitHint) != 6) {
    return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  *status = s;
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  auto object = Lookup(service, false, SERVICE_QUERY_STATUS);
  if (!object) return FALSE;
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  SERVICE_STATUS_PROCESS s = CurrentStatus(object->name);
  *status = StatusOf(s);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD level, BYTE* buffer, DWORD size,
                          DWORD* needed) {
  auto object = Lookup(service, false, SERVICE_QUERY_STATUS);
  if (!object) return FALSE;
  if (level != SC_STATUS_PROCESS_INFO || needed == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *needed = sizeof(SERVICE_STATUS_PROCESS);
  if (buffer == nullptr || size < sizeof(SERVICE_STATUS_PROCESS))
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  SERVICE_STATUS_PROCESS s = CurrentStatus(object->name);
  std::memcpy(buffer, &s, sizeof(s));
  return TRUE;
}

BOOL QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config, DWORD size,
                        DWORD* needed) {
  auto object = Lookup(service, false, SERVICE_QUERY_CONFIG);
  if (!object) return FALSE;
  if (needed == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  Entry e;
  LONG rc = ReadEntry(object->name, &e);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  static const char kAccount[] = "LocalSystem";
  // Behind the structure: path, group, dependencies (double NUL), account,
  // display name.
  std::size_t strings = e.image_path.size() + 1 + 1 + 2 + sizeof(kAccount) +
                        e.display_name.size() + 1;
  *needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIG) + strings);
  if (config == nullptr || size < *needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  char* p = reinterpret_cast<char*>(config) + sizeof(QUERY_SERVICE_CONFIG);
  auto put = [&](const char* text, std::size_t length) {
    char* start = p;
    std::memcpy(p, text, length);
    p += length;
    return start;
  };
  config->dwServiceType = e.type;
  config->dwStartType = e.start;
  config->dwErrorControl = e.error_control;
  config->lpBinaryPathName = put(e.image_path.c_str(), e.image_path.size() + 1);
  config->lpLoadOrderGroup = put("", 1);
  config->dwTagId = 0;
  config->lpDependencies = put("\0", 2);
  config->lpServiceStartName = put(kAccount, sizeof(kAccount));
  config->lpDisplayName = put(e.display_name.c_str(), e.display_name.size() + 1);
  return TRUE;
}

BOOL ChangeServiceConfig(SC_HANDLE service, DWORD type, DWORD start, DWORD error_control,
                         const char* path, const char* /*load_order_group*/, DWORD* tag,
                         const char* /*dependencies*/, const char* /*account*/,
                         const char* /*password*/, const char* display_name) {
  auto object = Lookup(service, false, SERVICE_CHANGE_CONFIG);
  if (!object) return FALSE;
  Entry e;
  LONG rc = ReadEntry(object->name, &e);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  if (e.delete_flag) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if ((type != SERVICE_NO_CHANGE && !ValidType(type)) ||
      (start != SERVICE_NO_CHANGE && !ValidStart(start)) ||
      (error_control != SERVICE_NO_CHANGE && !ValidErrorControl(error_control)) ||
      (path != nullptr && *path == '\0') || tag != nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (display_name != nullptr && std::strlen(display_name) > kMaxNameLength)
    return Fail(ERROR_INVALID_NAME);
  if (type != SERVICE_NO_CHANGE) e.type = type;
  if (start != SERVICE_NO_CHANGE) e.start = start;
  if (error_control != SERVICE_NO_CHANGE) e.error_control = error_control;
  if (path != nullptr) e.image_path = path;
  if (display_name != nullptr && *display_name != '\0') {
    rc = CheckNameUnused(display_name, object->name);
    if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
    e.display_name = display_name;
  }
  rc = WriteEntry(object->name, e);
  return rc == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(rc));
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  return ForgetHandle(handle) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

DWORD RunningServiceProcessId(const char* name) {
  if (!ValidName(name)) return 0;
  return CurrentStatus(name).dwProcessId;
}

BOOL ServiceProcessAlive(const char* name) {
  return ValidName(name) && LockHeld(name) ? TRUE : FALSE;
}
