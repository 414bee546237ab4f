// CFTPService: the gateway's FTP proxy (TCP port 21). Clients log in with
// USER user@host[:port]; each connection gets a CFTPSession. It has no
// settings beyond those of every TCP service.
//
// Threads: as CTCPService.
#pragma once

#include <memory>

#include "engine/tcp_service.h"

class CFTPService : public CTCPService {
  DECLARE_SERIAL(CFTPService)

 public:
  // Name and description "FTP Proxy server", port 21, service kind 5.
  CFTPService();

  // A new CFTPSession on the accepted handle. Engine thread.
  std::shared_ptr<CTCPSession> CreateSession(SOCKET accepted) override;
};
