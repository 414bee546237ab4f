// The maintenance options of the program's command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/nt_service.h"
#include "engine/product.h"
#include "engine/service_by_name.h"
#include "foundation/registry_helpers.h"
#include "platform/os/clock.h"
#include "platform/os/errors.h"
#include "platform/os/file_ops.h"
#include "platform/os/home.h"
#include "platform/os/message_box.h"
#include "platform/os/registry.h"
#include "platform/os/registry_key.h"
#include "platform/os/service_control.h"
#include "platform/os/sync.h"
#include "platform/classlib/text.h"

namespace {

constexpr const char kUsage[] =
    "Invalid parameter - valid parameters are (case sensitive)\n"
    "-i\tInstall service\n"
    "-u\tUninstall service\n"
    "-start\tStart service\n"
    "-stop\tStop service\n"
    "-clean\tStop service, uninstall, and remove registry entries\n"
    "-v\tQuery service version number\n"
    "-query\tQuery service run status (dialog)\n";

// Exit codes of "-query", so that scripts can ask too.
constexpr DWORD kQueryRunning = 0;
constexpr DWORD kQueryNotRunning = 1;

// How long "-stop" and "-clean" wait for the engine's process to end: a
// shutdown waits up to 5 s for each of its threads, so a minute covers it.
constexpr DWORD kStopWaitMs = 60000;

// The application's key below HKEY_LOCAL_MACHINE.
constexpr const char kAppKey[] = "SOFTWARE\\Vorn Software\\Trovane";

// The service's entry, where "-i" records the home folder it was installed
// with (the entry's "Environment", which the service's process gets).
constexpr const char kServiceEntryKey[] = "SYSTEM\\CurrentControlSet\\Services\\TrovaneEngine";
constexpr const char kHomeVariable[] = "TROVANE_HOME=";

// The installer's choices on a home folder that has never run: the first
// start creates the default proxies from them (scripts/install_setup.sh).
constexpr const char kSetupScript[] = "scripts/install_setup.sh";

// Whether the home folder has a registry store at all. The options that
// only look (everything but "-i") never make one: a store made on a home
// folder given by mistake would hide the mistake.
bool StoreExists() { return FileExists(trovane::platform::RegistryStorePath().c_str()); }

// Records `home` as the service's home folder in its entry.
bool RecordHome(const std::string& home) {
  trovane::platform::RegistryKey key =
      trovane::platform::RegistryKey::Open(HKEY_LOCAL_MACHINE, kServiceEntryKey, KEY_SET_VALUE);
  if (!key) return false;
  std::string data = kHomeVariable + home;
  data.push_back('\0');
  data.push_back('\0');
  return RegSetValueEx(key.get(), "Environment", 0, REG_MULTI_SZ,
                       reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}

// The home folder recorded in the service's entry, or "" when none is.
std::string RecordedHome() {
  trovane::platform::RegistryKey key =
      trovane::platform::RegistryKey::Open(HKEY_LOCAL_MACHINE, kServiceEntryKey, KEY_QUERY_VALUE);
  if (!key) return "";
  DWORD type = 0, size = 0;
  if (RegQueryValueEx(key.get(), "Environment", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_MULTI_SZ || size == 0) {
    return "";
  }
  std::string data(size, '\0');
  if (RegQueryValueEx(key.get(), "Environment", nullptr, &type,
                      reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS) {
    return "";
  }
  data.resize(size);
  for (std::size_t start = 0; start < data.size();) {
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    const std::string var = data.substr(start, end - start);
    if (var.rfind(kHomeVariable, 0) == 0) return var.substr(std::strlen(kHomeVariable));
    start = end + 1;
  }
  return "";
}

// Whether the home folder has ever been set up: started once ("Settings")
// or given the installer's choices ("Setup").
bool HomeWasSetUp() {
  return RegKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorn Software\\Trovane\\Settings") ||
         RegKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorn Software\\Trovane\\Setup");
}

// Whether an engine, service or not, still runs from this home folder: its
// process, or the mutex it holds for its whole run.
bool EngineAlive(const char* service_name) {
  return ServiceProcessAlive(service_name) ||
         trovane::platform::IsNamedObjectOpen("TrovaneEngineApp");
}

// Waits until the engine has gone, the store closed behind it. Whether it
// did within kStopWaitMs.
bool WaitEngineGone(const char* service_name) {
  const DWORD deadline = GetTickCount() + kStopWaitMs;
  while (EngineAlive(service_name)) {
    if (static_cast<LONG>(deadline - GetTickCount()) <= 0) return false;
    Sleep(50);
  }
  return true;
}

}  // namespace

BOOL CNTService::ParseCommandLine(int argc, char** argv) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return FALSE;
  const std::string option = argv[1];
  const char* display = DisplayName.c_str();
  auto is = [&](const char* name) { return cstr::EqualsNoCase(option, name); };
  // Every failure ends the program with a failure status, so that a script
  // (or an administrator's `&&`) never takes it for done.
  auto fail = [&](DWORD error) {
    Status.dwWin32ExitCode = error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
  };
  // Only "-i" makes a store; on a home folder without one, nothing is
  // installed and there is nothing to delete.
  const bool have_store = StoreExists();
  auto installed_here = [&] { return have_store && IsInstalled(); };

  // An engine started by hand runs without the service: stopping the
  // service cannot reach it, and the one asking has to know how to.
  auto running_by_hand = [&] {
    const DWORD pid = RunningServiceProcessId(ServiceName.c_str());
    if (pid == 0) return false;
    fail(ERROR_SERVICE_DOES_NOT_EXIST);
    std::printf("%s is not installed; an engine is running in the foreground (pid %u): stop "
                "it with Ctrl-C or SIGTERM\n",
                display, pid);
    return true;
  };
  auto installed = [&] {
    if (installed_here()) return true;
    if (is("-stop") && running_by_hand()) return false;
    fail(ERROR_SERVICE_DOES_NOT_EXIST);
    std::printf("%s is not installed\n", display);
    return false;
  };
  // Stops the service when it runs and waits until its process has ended,
  // so that what comes next (a backup, a query, a delete) finds the engine
  // gone and the store closed. Whether it has; `stopped` tells whether
  // there was anything to stop.
  auto stop = [&](bool* stopped) {
    *stopped = RunningServiceProcessId(ServiceName.c_str()) != 0 ||
               ServiceProcessAlive(ServiceName.c_str());
    if (!*stopped) return true;
    if (!StopServiceByName(kEngineServiceName)) {
      const DWORD error = GetLastError();
      std::printf("%s service failed to stop - error %u\n", display, error);
      fail(error);
      return false;
    }
    if (!WaitEngineGone(ServiceName.c_str())) {
      std::printf("%s service did not stop within %u seconds; it is still stopping\n", display,
                  kStopWaitMs / 1000);
      fail(ERROR_SERVICE_REQUEST_TIMEOUT);
      return false;
    }
    return true;
  };

  // Every option but "-query" reads the service entries in the registry
  // store: one that cannot be used is reported as such, not taken for a
  // service that is not installed, and is left alone.
  if ((have_store || is("-i")) &&
      (is("-v") || is("-i") || is("-stop") || is("-start") || is("-clean") || is("-u"))) {
    const LONG error = trovane::platform::CheckRegistryStore();
    if (error != ERROR_SUCCESS) {
      std::printf("%s - nothing done\n", RegistryStoreProblem(error).c_str());
      std::fflush(stdout);
      fail(static_cast<DWORD>(error));
      return TRUE;
    }
  }

  if (is("-v")) {
    std::printf("%s", kProductVersion);
    std::printf("\nThe service is%s installed\n", installed_here() ? "" : " not");
  } else if (is("-query")) {
    // Only looked at, never created: a query at the moment an engine starts
    // must not make that engine believe another one runs.
    bool running = trovane::platform::IsNamedObjectOpen("TrovaneEngineApp");
    if (running) {
      MessageBox(nullptr, "Trovane Engine is running", "Trovane Engine",
                 MB_OK | MB_ICONINFORMATION | MB_SERVICE_NOTIFICATION);
    } else {
      MessageBox(nullptr, "Trovane Engine is not running", "Trovane Engine",
                 MB_OK | MB_ICONSTOP | MB_SERVICE_NOTIFICATION);
    }
    Status.dwWin32ExitCode = running ? kQueryRunning : kQueryNotRunning;
  } else if (is("-i")) {
    if (installed_here()) {
      std::printf("%s is already installed - nothing to do\n", display);
      fail(ERROR_SERVICE_EXISTS);
    } else if (const bool set_up = HomeWasSetUp(); Install()) {
      std::printf("%s installed\n", display);
      // The service runs on this home folder whoever starts it; -start from
      // another one is refused rather than run on a configuration not meant.
      const std::string home = trovane::platform::HomeFolder();
      if (!RecordHome(home)) {
        std::printf("Could not record the home folder %s in the service entry\n", home.c_str());
      }
      std::printf("Home folder: %s%s\n", home.c_str(),
                  home == trovane::platform::ExecutableDirectory()
                      ? " (the program's own folder: TROVANE_HOME is not set)"
                      : "");
      if (!set_up) {
        std::printf(
            "This home folder has never run: its first start creates no proxy. For the default "
            "proxies, before -start run from the source folder: TROVANE_HOME=%s bash %s %s\n",
            home.c_str(), kSetupScript, trovane::platform::ExecutableDirectory().c_str());
      }
    } else {
      const DWORD error = GetLastError();
      std::printf("%s failed to install. Error %d\n", display, static_cast<int>(error));
      fail(error);
    }
  } else if (is("-stop")) {
    bool stopped = false;
    if (installed() && stop(&stopped)) std::printf("%s service stopped\n", display);
  } else if (is("-start")) {
    if (installed()) {
      const std::string recorded = RecordedHome();
      const std::string home = trovane::platform::HomeFolder();
      if (RunningServiceProcessId(ServiceName.c_str()) != 0) {
        std::printf("%s service is already running - nothing to do\n", display);
      } else if (!recorded.empty() && recorded != home) {
        // A store copied from another home folder: its entry still names
        // that one, where the service would run and this home's -stop
        // could not reach it.
        std::printf("%s was installed on the home folder %s, not on %s: give TROVANE_HOME=%s, "
                    "or install it here (-u, then -i)\n",
                    display, recorded.c_str(), home.c_str(), recorded.c_str());
        fail(ERROR_SERVICE_DOES_NOT_EXIST);
      } else if (StartServiceByName(kEngineServiceName)) {
        std::printf("%s service started\n", display);
      } else {
        const DWORD error = GetLastError();
        std::printf("%s service failed to start - error %u\n", display, error);
        fail(error);
      }
    }
  } else if (is("-clean")) {
    // The registry tree goes whether or not the service is installed (it
    // may have been removed with -u before); only a running engine keeps
    // it, as the engine would write its configuration back. The service
    // is stopped and waited for first: its shutdown still opens its
    // registry keys, which would bring back what is deleted here.
    bool ok = true;
    if (installed_here()) {
      bool stopped = false;
      ok = stop(&stopped);
      if (!ok) {
        std::printf("Failed to stop %s service\n", display);
      } else {
        if (stopped) std::printf("%s service stopped\n", display);
        if (Uninstall()) {
          std::printf("%s service removed\n", display);
        } else {
          ok = false;
          fail(GetLastError());
          std::printf("Failed to remove %s service\n", display);
        }
      }
    } else if (running_by_hand()) {
      ok = false;
    } else {
      std::printf("%s is not installed\n", display);
    }
    if (ok) {
      const std::string store = trovane::platform::RegistryStorePath();
      if (!have_store || !RegKeyExists(HKEY_LOCAL_MACHINE, kAppKey)) {
        std::printf("No registry entries of %s to delete in %s\n", display, store.c_str());
      } else {
        SetRegistryRoot("Vorn Software", "Trovane");
        DeleteRegTree(nullptr);
        if (RegKeyExists(HKEY_LOCAL_MACHINE, kAppKey)) {
          std::printf("Failed to remove the registry entries of %s\n", display);
          fail(ERROR_ACCESS_DENIED);
        } else {
          std::printf("Registry entries of %s deleted (HKEY_LOCAL_MACHINE\\%s in %s)\n",
                      display, kAppKey, store.c_str());
        }
      }
    }
  } else if (is("-u")) {
    if (installed()) {
      if (Uninstall()) {
        std::printf("%s removed. (You must delete the file (%s) yourself.)\n", display,
                    ProgramPath().c_str());
      } else {
        const DWORD error = GetLastError();
        std::printf("Could not remove %s. Error %d\n", display, static_cast<int>(error));
        fail(error);
      }
    }
  } else {
    std::printf("%s", kUsage);
    fail(ERROR_INVALID_PARAMETER);
  }
  std::fflush(stdout);
  return TRUE;
}
