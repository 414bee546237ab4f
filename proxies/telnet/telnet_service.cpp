#include "proxies/telnet/telnet_service.h"

#include "engine/service_manager.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "proxies/telnet/connect_request.h"
#include "proxies/telnet/telnet_session.h"

IMPLEMENT_SERIAL(CTelnetService, CTCPService, 1)

CTelnetService::CTelnetService() {
  Name = "Telnet Proxy server";
  Description = "Telnet Proxy server";
  PortNumber = static_cast<int>(telnet::kDefaultPort);
  ServiceKind = service_kind::kTelnet;
}

void CTelnetService::Serialize(CArchive& ar) {
  CTCPService::Serialize(ar);
  if (ar.IsStoring()) {
    ar << Prompt << EnableLogin;
  } else {
    ar >> Prompt >> EnableLogin;
  }
}

void CTelnetService::SaveSettings(const std::string& section) {
  CTCPService::SaveSettings(section);
  WriteRegString(section.c_str(), "Prompt", Prompt.c_str());
  WriteRegInt(section.c_str(), "EnableLogin", EnableLogin);
}

void CTelnetService::LoadSettings(const std::string& section) {
  CTCPService::LoadSettings(section);
  Prompt = GetRegString(section.c_str(), "Prompt", kDefaultPrompt);
  EnableLogin = GetRegInt(section.c_str(), "EnableLogin", 1) != 0 ? TRUE : FALSE;
}

std::shared_ptr<CTCPSession> CTelnetService::CreateSession(SOCKET accepted) {
  return std::make_shared<CTelnetSession>(accepted, Prompt, EnableLogin);
}
