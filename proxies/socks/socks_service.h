// CSOCKSService: the SOCKS 4 and 5 proxy service (TCP port 1080). Beside
// what every TCP service has it holds the login, display and hand-over
// settings its sessions copy; it makes one CSOCKSSession per accepted
// connection.
//
// Threads: as CTCPService. The settings are read on the engine thread when
// a session is made; sessions take copies.
#pragma once

#include <memory>
#include <string>

#include "engine/tcp_service.h"
#include "proxies/socks/socks_settings.h"

class CSOCKSService : public CTCPService, public SOCKSSettings {
  DECLARE_SERIAL(CSOCKSService)

 public:
  // Name and description "SOCKS Proxy server", port 1080, service kind 7.
  CSOCKSService();

  // The CTCPService image, then UseRFC1929, DoReverseLookups,
  // ReferHTTPRequests, CacheReferredHTTPRequests, UseSpecifiedPolicy and
  // HTTPPolicy.
  void Serialize(CArchive& ar) override;
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  // A new CSOCKSSession on the accepted handle with the service's six
  // settings. Engine thread.
  std::shared_ptr<CTCPSession> CreateSession(SOCKET accepted) override;
};
