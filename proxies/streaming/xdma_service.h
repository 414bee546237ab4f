// CXDMAService: the gateway's XDMA proxy (UDP port 8000), a two-ended
// datagram relay. The first datagram of a client names the target; each
// client address and port gets a CXDMASession. It has no settings beyond
// those of every UDP service; its sessions end after 20 idle seconds.
//
// Threads: as CTwoEndUDPService.
#pragma once

#include <memory>

#include "engine/two_end_udp_service.h"

class CXDMAService : public CTwoEndUDPService {
  DECLARE_SERIAL(CXDMAService)

 public:
  // Name and description "XDMA Proxy service", port 8000, kind 13, session
  // time-out 20 seconds.
  CXDMAService();

  // A new CXDMASession for a client whose datagrams arrive on `socket`.
  // Service thread.
  std::unique_ptr<CTwoEndUDPSession> CreateSession(SOCKET socket) override;
};
