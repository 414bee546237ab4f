// CRealAudioService: the gateway's RealAudio proxy (TCP port 1090). A
// player configured for the proxy names the server in short control
// messages; each connection gets a CRealAudioSession. It has no settings
// beyond those of every TCP service.
//
// Threads: as CTCPService.
#pragma once

#include <memory>

#include "engine/tcp_service.h"

class CRealAudioService : public CTCPService {
  DECLARE_SERIAL(CRealAudioService)

 public:
  // Name and description "RealAudio Proxy server", port 1090, kind 10.
  CRealAudioService();

  // A new CRealAudioSession on the accepted handle. Engine thread.
  std::shared_ptr<CTCPSession> CreateSession(SOCKET accepted) override;
};
