// trovane-sync: takes and watches the gateway's named objects from outside
// the engine. Tests use it as a second process; an operator can use it to
// see whether an engine holds its single-instance mutex.
//
//   trovane-sync hold-mutex NAME       take NAME, print "held", keep it until
//                                      standard input closes
//   trovane-sync wait-mutex NAME MS    try to take NAME within MS ms; print
//                                      "acquired", "abandoned" or "timeout"
//   trovane-sync wait-event NAME MS    wait for the named event; print
//                                      "signalled" or "timeout"
//   trovane-sync set-event NAME        set the named event (manual-reset
//                                      when it is new), then keep it open
//                                      until standard input closes
//
// Exit status: 0 done, 1 timed out, 2 bad arguments or a failed call.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/errors.h"
#include "platform/os/handles.h"
#include "platform/os/sync.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: trovane-sync hold-mutex NAME | wait-mutex NAME MS | "
               "wait-event NAME MS | set-event NAME\n");
  return 2;
}

void WaitForStdinEof() {
  char buf[256];
  while (std::fread(buf, 1, sizeof(buf), stdin) > 0) {
  }
}

int Fail(const char* what) {
  std::fprintf(stderr, "trovane-sync: %s failed, error %u\n", what, GetLastError());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  const char* name = argv[2];
  DWORD ms = argc > 3 ? static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)) : 0;

  if (cmd == "hold-mutex") {
    HANDLE m = CreateMutex(nullptr, FALSE, name);
    if (m == nullptr) return Fail("CreateMutex");
    DWORD r = WaitForSingleObject(m, INFINITE);
    std::printf("%s\n", r == WAIT_ABANDONED ? "held abandoned" : "held");
    std::fflush(stdout);
    WaitForStdinEof();
    ReleaseMutex(m);
    CloseHandle(m);
    return 0;
  }
  if (cmd == "wait-mutex" && argc > 3) {
    HANDLE m = CreateMutex(nullptr, FALSE, name);
    if (m == nullptr) return Fail("CreateMutex");
    DWORD r = WaitForSingleObject(m, ms);
    std::printf("%s\n", r == WAIT_OBJECT_0 ? "acquired" : r == WAIT_ABANDONED ? "abandoned" : "timeout");
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ReleaseMutex(m);
    CloseHandle(m);
    return r == WAIT_TIMEOUT ? 1 : 0;
  }
  if (cmd == "wait-event" && argc > 3) {
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, name);
    if (e == nullptr) return Fail("CreateEvent");
    DWORD r = WaitForSingleObject(e, ms);
    std::printf("%s\n", r == WAIT_OBJECT_0 ? "signalled" : "timeout");
    CloseHandle(e);
    return r == WAIT_OBJECT_0 ? 0 : 1;
  }
  if (cmd == "set-event") {
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, name);
    if (e == nullptr) return Fail("CreateEvent");
    SetEvent(e);
    std::printf("set\n");
    std::fflush(stdout);
    WaitForStdinEof();
    CloseHandle(e);
    return 0;
  }
  return Usage();
}
