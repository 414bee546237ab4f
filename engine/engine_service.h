// CEngineService: the service shell tied to the engine. Its run makes sure
// only one engine runs, clears the interactive flag of its own service
// entry, starts the engine and waits while the service runs; its stop
// shuts the engine down.
#pragma once

#include "engine/nt_service.h"
#include "engine/trovane_engine.h"

class CEngineService : public CNTService {
 public:
  // How long Run gives the engine thread to end after the shutdown.
  static constexpr DWORD kEngineEndWaitMs = 5000;
  // How long a stop of the service (the system's stop request, SIGTERM) may
  // take at most: every step of the shutdown has a deadline of its own, and
  // a stop that still has not ended then (a lock some thread never lets
  // go) ends the process, with a line saying so. Nothing is lost by it: the
  // shutdown saves nothing, and every registry write is a transaction.
  static constexpr DWORD kStopDeadlineMs = 15000;

  // `engine` must outlive the service object.
  CEngineService(const char* service_name, const char* display_name,
                 CTrovaneEngine& engine = GetEngine());

  // On the service's main thread. A refused second instance, a failed
  // start-up or a failed thread start end the service with a failure exit
  // code; a stop or the administrators' shutdown end it with 0.
  void Run() override;
  // FALSE, with an event-log entry and the store's error as the last
  // error, when the registry store cannot be used.
  BOOL OnInit() override;
  // On the control thread: the engine's shutdown, which returns once the
  // gateway is down; Run then notices the cleared running flag.
  void OnStop() override;
  void OnShutdown() override;
  BOOL OnUserControl(DWORD) override { return FALSE; }

 private:
  void ClearInteractiveFlag();

  CTrovaneEngine& engine_;
};
