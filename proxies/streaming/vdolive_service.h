// CVDOLiveService: the gateway's VDOLive proxy (TCP port 7000). A player
// configured for the proxy names the server, its port and the file in its
// first control message; each connection gets a CVDOLiveSession. It has no
// settings beyond those of every TCP service.
//
// Threads: as CTCPService.
#pragma once

#include <memory>

#include "engine/tcp_service.h"

class CVDOLiveService : public CTCPService {
  DECLARE_SERIAL(CVDOLiveService)

 public:
  // Name and description "VDOLive Proxy server", port 7000, kind 11.
  CVDOLiveService();

  // A new CVDOLiveSession on the accepted handle. Engine thread.
  std::shared_ptr<CTCPSession> CreateSession(SOCKET accepted) override;
};
