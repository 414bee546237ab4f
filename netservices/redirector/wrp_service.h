// CWRPService: the Winsock redirector on TCP port 2080. The socket provider
// on a client machine opens one control connection per application that
// uses the network; each becomes a CWRPSession, which logs the application
// in and then carries out its socket calls with sockets of the gateway.
//
// The engine creates the service when it is missing and keeps exactly one.
// Beside the TCP service's values it has one setting of its own,
// "TrustWindowsUserName" (default 0): whether the Windows user name a
// client machine reports proves that user (level 1) when an account of
// that name exists. The report costs a client nothing to forge, so by
// default it is only recorded.
//
// Threads: as CTCPService; sessions take a copy of the setting.
#pragma once

#include <memory>
#include <string>

#include "engine/tcp_service.h"

class CWRPService : public CTCPService {
  DECLARE_SERIAL(CWRPService)

 public:
  // "Winsock Redirector Service", port 2080, kind 15, binding option 1,
  // sessions time out after 20 seconds.
  CWRPService();

  BOOL IsInternalService() override { return TRUE; }
  // The archive image is the TCP service's: the administration program
  // knows no more of this service, so the setting lives in the registry.
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  // A new CWRPSession on the accepted handle. Engine thread.
  std::shared_ptr<CTCPSession> CreateSession(SOCKET accepted) override;

  BOOL TrustWindowsUserName = FALSE;
};
