// The maintenance options of the program's command line.
#include <cstdio>
#include <string>

#include "engine/nt_service.h"
#include "engine/product.h"
#include "engine/service_by_name.h"
#include "foundation/registry_helpers.h"
#include "platform/errors.h"
#include "platform/message_box.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"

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

}  // namespace

BOOL CNTService::ParseCommandLine(int argc, char** argv) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return FALSE;
  const std::string option = argv[1];
  const char* display = DisplayName.c_str();
  auto is = [&](const char* name) { return cstr::EqualsNoCase(option, name); };
  auto installed = [&] {
    if (IsInstalled()) return true;
    std::printf("%s is not installed\n", display);
    return false;
  };

  // Every option but "-query" reads the service entries in the registry
  // store: one that cannot be used is reported as such, not taken for a
  // service that is not installed, and is left alone.
  if (is("-v") || is("-i") || is("-stop") || is("-start") || is("-clean") || is("-u")) {
    const LONG error = trovane::platform::CheckRegistryStore();
    if (error != ERROR_SUCCESS) {
      std::printf("%s - nothing done\n", RegistryStoreProblem(error).c_str());
      std::fflush(stdout);
      Status.dwWin32ExitCode = static_cast<DWORD>(error);
      return TRUE;
    }
  }

  if (is("-v")) {
    std::printf("%s", kProductVersion);
    std::printf("\nThe service is%s installed\n", IsInstalled() ? "" : " not");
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
    if (IsInstalled()) {
      std::printf("%s is already installed\n", display);
    } else if (Install()) {
      std::printf("%s installed\n", display);
    } else {
      std::printf("%s failed to install. Error %d\n", display, static_cast<int>(GetLastError()));
    }
  } else if (is("-stop")) {
    if (installed() && StopServiceByName(kEngineServiceName))
      std::printf("%s service stopped\n", display);
  } else if (is("-start")) {
    if (installed()) {
      if (StartServiceByName(kEngineServiceName))
        std::printf("%s service started\n", display);
      else
        std::printf("%s service failed to start - error %u\n", display, GetLastError());
    }
  } else if (is("-clean")) {
    if (installed()) {
      if (!StopServiceByName(kEngineServiceName)) {
        std::printf("Failed to stop %s service\n", display);
      } else if (Uninstall()) {
        SetRegistryRoot("Vorn Software", "Trovane");
        DeleteRegTree(nullptr);
      } else {
        std::printf("Failed to remove %s service\n", display);
      }
    }
  } else if (is("-u")) {
    if (installed()) {
      if (Uninstall()) {
        std::printf("%s removed. (You must delete the file (%s) yourself.)\n", display,
                    ProgramPath().c_str());
      } else {
        std::printf("Could not remove %s. Error %d\n", display, static_cast<int>(GetLastError()));
      }
    }
  } else {
    std::printf("%s", kUsage);
  }
  std::fflush(stdout);
  return TRUE;
}
