// The control dispatcher of this process; the contract is in
// service_dispatcher.h.
#include "platform/os/service_dispatcher.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/service_channel.h"
#include "platform/os/service_run_files.h"

namespace trovane::platform::service_detail {

Dispatcher& Dispatch() {
  static Dispatcher* d = new Dispatcher;
  return *d;
}

void Wake(Dispatcher& d, char why) {
  if (d.wake_write >= 0) (void)!::write(d.wake_write, &why, 1);
}

void RecordStatus(Dispatcher& d) {
  if (!d.endpoint) return;
  const SERVICE_STATUS& s = d.status;
  SERVICE_STATUS_PROCESS p{s.dwServiceType,
                           s.dwCurrentState,
                           s.dwControlsAccepted,
                           s.dwWin32ExitCode,
                           s.dwServiceSpecificExitCode,
                           s.dwCheckPoint,
                           s.dwWaitHint,
                           static_cast<DWORD>(::getpid()),
                           0};
  WriteStatusFile(d.name, p);
}

DWORD RunServiceMain(void* parameter) {
  std::unique_ptr<MainStart> start(static_cast<MainStart*>(parameter));
  std::vector<char*> argv{start->name.data(), nullptr};
  start->main(1, argv.data());
  Dispatcher& d = Dispatch();
  std::lock_guard<std::mutex> lock(d.mu);
  d.main_ended = true;
  Wake(d, 'w');
  return 0;
}

bool DeliverSignalledStop(Dispatcher& d) {
  LPHANDLER_FUNCTION handler;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.handler == nullptr) return false;
    DWORD state = d.status.dwCurrentState;
    if (state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED) return true;
    handler = d.handler;
  }
  handler(SERVICE_CONTROL_STOP);
  return true;
}

void ServeControl(Dispatcher& d, int listener) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string request;
  unsigned control = 0;
  if (ReadLine(fd, &request, 2000) && std::sscanf(request.c_str(), "control %u", &control) == 1) {
    LPHANDLER_FUNCTION handler;
    DWORD refused = ERROR_SUCCESS;
    {
      std::lock_guard<std::mutex> lock(d.mu);
      handler = d.handler;
      // Checked here too: any process of the user can reach the socket.
      refused = ControlRefusal(control, d.status);
      if (refused == ERROR_SUCCESS && handler == nullptr) refused = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    if (refused != ERROR_SUCCESS) {
      SendLine(fd, "error " + std::to_string(refused) + "\n");
    } else {
      handler(control);
      SERVICE_STATUS s;
      {
        std::lock_guard<std::mutex> lock(d.mu);
        s = d.status;
      }
      SendLine(fd, "ok " + StatusWords(s) + "\n");
    }
  }
  ::close(fd);
}

}  // namespace trovane::platform::service_detail
