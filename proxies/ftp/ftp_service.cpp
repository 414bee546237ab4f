#include "proxies/ftp/ftp_service.h"

#include "engine/service_manager.h"
#include "proxies/ftp/ftp_session.h"

IMPLEMENT_SERIAL(CFTPService, CTCPService, 1)

namespace {
constexpr int kDefaultPort = 21;
}  // namespace

CFTPService::CFTPService() {
  Name = "FTP Proxy server";
  Description = "FTP Proxy server";
  PortNumber = kDefaultPort;
  ServiceKind = service_kind::kFTP;
}

std::shared_ptr<CTCPSession> CFTPService::CreateSession(SOCKET accepted) {
  return std::make_shared<CFTPSession>(accepted);
}
