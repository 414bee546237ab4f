// CRemoteControlService: the service through which the administration
// console logs in and administers the gateway. The engine keeps exactly one
// (an internal service, created when missing) and it is always enabled.
// While the built-in "Administrator" has no password it listens on
// 127.0.0.1 only, so that an unprotected account is reachable from the
// gateway machine alone.
//
// Threads: as CTCPService; ValidateBindings runs wherever services validate
// their bindings (start-up, interface changes).
#pragma once

#include <memory>

#include "engine/tcp_service.h"

class CRemoteControlService : public CTCPService {
  DECLARE_SERIAL(CRemoteControlService)

 public:
  static constexpr int kDefaultPort = 808;

  // Name and description "Remote Control Service", port 808, kind 0.
  CRemoteControlService();

  int GetSocketType() override { return 1; }
  BOOL IsInternalService() override { return TRUE; }
  // Administrators get in when the clients hold all they may.
  BOOL AcceptsIntoReserve() override { return TRUE; }
  // The local-only rule (system event 0x801 when it moves the service), a
  // service bound to no binding moved to 127.0.0.1, always enabled with
  // address reuse; then the base's checks.
  void ValidateBindings() override;
  // A new CRemoteControlSession on the accepted handle. Engine thread.
  std::shared_ptr<CTCPSession> CreateSession(SOCKET accepted) override;
};
