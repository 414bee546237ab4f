#include "proxies/streaming/vdolive_service.h"

#include "proxies/streaming/streaming_kinds.h"
#include "proxies/streaming/vdolive_session.h"

IMPLEMENT_SERIAL(CVDOLiveService, CTCPService, 1)

CVDOLiveService::CVDOLiveService() {
  Name = "VDOLive Proxy server";
  Description = "VDOLive Proxy server";
  PortNumber = 7000;
  ServiceKind = streaming_kind::kVDOLiveService;
}

std::shared_ptr<CTCPSession> CVDOLiveService::CreateSession(SOCKET accepted) {
  return std::make_shared<CVDOLiveSession>(accepted);
}
