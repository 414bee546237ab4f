#include "proxies/streaming/xdma_service.h"

#include "proxies/streaming/streaming_kinds.h"
#include "proxies/streaming/xdma_session.h"

IMPLEMENT_SERIAL(CXDMAService, CTwoEndUDPService, 1)

CXDMAService::CXDMAService() {
  Name = "XDMA Proxy service";
  Description = "XDMA Proxy service";
  PortNumber = 8000;
  ServiceKind = streaming_kind::kXDMAService;
  SessionTimeout = 20;
}

std::unique_ptr<CTwoEndUDPSession> CXDMAService::CreateSession(SOCKET socket) {
  return std::make_unique<CXDMASession>(this, socket);
}
