#include "proxies/streaming/realaudio_service.h"

#include "proxies/streaming/realaudio_session.h"
#include "proxies/streaming/streaming_kinds.h"

IMPLEMENT_SERIAL(CRealAudioService, CTCPService, 1)

CRealAudioService::CRealAudioService() {
  Name = "RealAudio Proxy server";
  Description = "RealAudio Proxy server";
  PortNumber = 1090;
  ServiceKind = streaming_kind::kRealAudioService;
}

std::shared_ptr<CTCPSession> CRealAudioService::CreateSession(SOCKET accepted) {
  return std::make_shared<CRealAudioSession>(accepted);
}
