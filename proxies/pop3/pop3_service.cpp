#include "proxies/pop3/pop3_service.h"

#include "engine/service_manager.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "proxies/pop3/pop3_login.h"
#include "proxies/pop3/pop3_session.h"

IMPLEMENT_SERIAL(CPOP3Service, CTCPService, 1)

CPOP3Service::CPOP3Service() {
  Name = "POP3 Proxy server";
  Description = "POP3 Proxy server";
  PortNumber = static_cast<int>(pop3::kDefaultPort);
  ServiceKind = service_kind::kPOP3;
}

void CPOP3Service::Serialize(CArchive& ar) {
  CTCPService::Serialize(ar);
  if (ar.IsStoring()) {
    ar << Delimiter;
  } else {
    ar >> Delimiter;
  }
}

void CPOP3Service::SaveSettings(const std::string& section) {
  CTCPService::SaveSettings(section);
  WriteRegInt(section.c_str(), "Delimiter", static_cast<int>(Delimiter));
}

void CPOP3Service::LoadSettings(const std::string& section) {
  CTCPService::LoadSettings(section);
  Delimiter = static_cast<char>(GetRegInt(section.c_str(), "Delimiter", kDefaultDelimiter) & 0xFF);
}

std::shared_ptr<CTCPSession> CPOP3Service::CreateSession(SOCKET accepted) {
  return std::make_shared<CPOP3Session>(accepted, Delimiter);
}
