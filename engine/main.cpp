// trovane-engine: the gateway's service and its own maintenance tool.
//
// Without an option it runs as the service "TrovaneEngine": started by the
// service manager (trovane-engine -start) as a detached process, or by a
// user in the foreground, where SIGINT and SIGTERM stop it and its log
// lines appear on standard error. With an option (-i, -u, -start, -stop,
// -clean, -v, -query) it maintains the installed service and ends.
#include <string>
#include <vector>

#include "engine/callback_wnd.h"
#include "engine/engine_service.h"
#include "engine/product.h"
#include "engine/service_by_name.h"
#include "engine/trovane_engine.h"
#include "foundation/language_dll.h"
#include "platform/os/command_line.h"
#include "platform/os/descriptor_limit.h"
#include "platform/os/errors.h"
#include "platform/os/file_ops.h"
#include "platform/os/home.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "platform/classlib/text.h"

namespace {

void RemovePreviousBeta(CNTService& service) {
  // A home folder without a store has no service installed, and asking the
  // service manager would make it one.
  if (!FileExists(trovane::platform::RegistryStorePath().c_str())) return;
  if (!IsServiceInstalledByName(kPreviousBetaServiceName)) return;
  if (StopServiceByName(kPreviousBetaServiceName)) {
    service.LogEvent(EVENTLOG_WARNING_TYPE, kMsgText, "Stopped previous beta version");
    if (DeleteServiceByName(kPreviousBetaServiceName)) {
      std::printf("Removed previous beta version\n");
      service.LogEvent(EVENTLOG_WARNING_TYPE, kMsgText, "Removed previous beta version");
    } else {
      std::printf("Could not remove previous beta version\n");
      service.LogEvent(EVENTLOG_WARNING_TYPE, kMsgText, "Could not remove previous beta version");
    }
  } else {
    std::printf("Could not stop previous beta version\n");
    service.LogEvent(EVENTLOG_WARNING_TYPE, kMsgText, "Could not stop previous beta version");
  }
}

// Relative paths of the engine ("Logs", "Audit", "cache", "history.dbf")
// hang off the home folder.
void EnterHomeFolder(CNTService& service) {
  std::string home = trovane::platform::HomeFolder();
  if (home.empty() || SetCurrentDirectoryA(home.c_str())) return;
  std::printf("Could not change to Trovane home directory (%s)\n", home.c_str());
  std::string text = cstr::Format(
      "Could not change to Trovane home directory (%s) - some folders may end up in strange "
      "places",
      home.c_str());
  service.LogEvent(EVENTLOG_ERROR_TYPE, kMsgText, text.c_str());
}

// The arguments as the options see them: the language choice
// (LANGUAGE=<code>) is the language's, not an option, so it is left out
// here and stays on the command line for the language to take.
std::vector<std::string> OptionArguments() {
  std::string line = trovane::platform::CommandLine();
  TakeLanguageOption(line);
  return trovane::platform::SplitCommandLine(line);
}

// A Win32 exit code as a process status: 0 stays 0, and no failure may
// come out as 0 after the cut to 8 bits.
int ProcessStatus(DWORD code) {
  if (code == 0) return 0;
  int status = static_cast<int>(code & 0xFF);
  return status == 0 ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
  trovane::platform::InitCommandLine(argc, argv);
  trovane::platform::PinHomeFolder();
  // One client holds several descriptors: a gateway must not stop at the
  // soft limit a process starts with.
  std::uint64_t started_with = 0;
  const std::uint64_t descriptors = trovane::platform::RaiseDescriptorLimit(&started_with);
  DWORD exit_code = 0;
  {
    CEngineService service(kEngineServiceName, kEngineDisplayName);
    try {
      RemovePreviousBeta(service);
      EnterHomeFolder(service);
      std::vector<std::string> args = OptionArguments();
      std::vector<char*> arg_pointers;
      for (std::string& a : args) arg_pointers.push_back(a.data());
      arg_pointers.push_back(nullptr);
      if (!service.ParseCommandLine(static_cast<int>(args.size()), arg_pointers.data())) {
        service.LogEvent(EVENTLOG_INFORMATION_TYPE, kMsgText, "Starting Engine");
        // How many clients the gateway can hold depends on it: the operator
        // finds it in the event log (only the engine's run says it, not a
        // command that controls the service).
        const std::string limit_text = cstr::Format(
            "Open files limit: %llu (the process started with %llu)",
            static_cast<unsigned long long>(descriptors),
            static_cast<unsigned long long>(started_with));
        service.LogEvent(EVENTLOG_INFORMATION_TYPE, kMsgText, limit_text.c_str());
        if (!GetEngine().Owners().InitSocketSubsystem()) {
          service.LogEvent(EVENTLOG_ERROR_TYPE, kMsgText,
                           "Could not initialise socket subsystem - terminating");
        } else {
          CCallbackWnd callback;
          if (!service.StartDispatcher()) {
            // Not silently 0: whoever started the program must see it fail.
            DWORD error = GetLastError();
            std::string text =
                cstr::Format("Could not run the service control dispatcher - error %u", error);
            service.LogEvent(EVENTLOG_ERROR_TYPE, kMsgText, text.c_str());
            service.Status.dwWin32ExitCode = error != 0 ? error : ERROR_GEN_FAILURE;
          }
          callback.Create("TrovaneEngineCallbackWindow");
        }
      }
    } catch (...) {
      service.LogEvent(EVENTLOG_ERROR_TYPE, kMsgText, "Caught exception in Main()");
      service.Status.dwWin32ExitCode = 0;
    }
    exit_code = service.Status.dwWin32ExitCode;
  }
  return ProcessStatus(exit_code);
}
