// The control dispatcher of this process (internal to service control):
// the one service this process runs, its handler, the status it last
// reported, and the thread that serves its controls. StartServiceCtrlDispatcher
// makes the dispatcher active on the calling thread (the dispatcher
// thread), which waits on the wake pipe and the control socket until the
// service reports SERVICE_STOPPED or its main function returns. `mu`
// guards every field; the handler is called without it, on the dispatcher
// thread only.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/os/errors.h"
#include "platform/os/service_control.h"

namespace trovane::platform::service_detail {

struct Dispatcher {
  std::mutex mu;  // guards every field below
  bool active = false;
  std::uintptr_t token = 0;
  std::uintptr_t generation = 0;
  std::string name;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS status{};
  bool endpoint = false;  // this process serves the service's controls and status
  bool stopped = false;
  bool main_ended = false;
  int wake_write = -1;
};

// The process's one dispatcher.
Dispatcher& Dispatch();

// Wakes the dispatcher thread; `why` is 'w' (look at the state again) or
// 's' (a stop signal). d.mu held.
void Wake(Dispatcher& d, char why);

// Writes d.status to the status file when this process is the service's
// endpoint. d.mu held.
void RecordStatus(Dispatcher& d);

// What the thread running the service's main function starts with.
struct MainStart {
  LPSERVICE_MAIN_FUNCTION main;
  std::string name;
};

// The main function's thread: runs it with the service's name as its one
// argument, then tells the dispatcher it returned. Takes `parameter`, a
// MainStart made with new.
DWORD RunServiceMain(void* parameter);

// Hands a stop (from a signal) to the handler. False while there is no
// handler yet, so the stop waits for one.
bool DeliverSignalledStop(Dispatcher& d);

// Answers one control request waiting on `listener`.
void ServeControl(Dispatcher& d, int listener);

}  // namespace trovane::platform::service_detail
