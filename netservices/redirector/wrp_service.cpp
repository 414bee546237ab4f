#include "netservices/redirector/wrp_service.h"

#include "engine/service_manager.h"
#include "foundation/registry_helpers.h"
#include "netservices/redirector/wrp_protocol.h"
#include "netservices/redirector/wrp_session.h"

IMPLEMENT_SERIAL(CWRPService, CTCPService, 1)

CWRPService::CWRPService() {
  Name = "Winsock Redirector Service";
  Description = "Winsock Redirector Service";
  PortNumber = static_cast<int>(wrp::kPort);
  ServiceKind = service_kind::kRedirector;
  BindingOption = binding_option::kSpecificAddress;
  TimeOutSessions = TRUE;
  SessionTimeout = wrp::kSessionTimeoutSeconds;
}

void CWRPService::SaveSettings(const std::string& section) {
  CTCPService::SaveSettings(section);
  WriteRegInt(section.c_str(), "TrustWindowsUserName", TrustWindowsUserName);
}

void CWRPService::LoadSettings(const std::string& section) {
  CTCPService::LoadSettings(section);
  TrustWindowsUserName = GetRegInt(section.c_str(), "TrustWindowsUserName", 0) != 0 ? TRUE : FALSE;
}

std::shared_ptr<CTCPSession> CWRPService::CreateSession(SOCKET accepted) {
  auto session = std::make_shared<CWRPSession>(accepted);
  session->TrustWindowsUserName = TrustWindowsUserName;
  return session;
}
