#include "proxies/mapping/tcp_mapping_service.h"

#include "engine/service_manager.h"
#include "foundation/password_scramblers.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "proxies/mapping/tcp_mapping_session.h"

IMPLEMENT_SERIAL(CTCPMappingService, CTCPService, 1)

namespace {

std::string Scrambled(std::string text) {
  ScrambleString(text);
  return text;
}

}  // namespace

CTCPMappingService::CTCPMappingService() {
  Name = "TCP Mapping service";
  Description = "TCP Mapping service";
  PortNumber = 0;
  ServiceKind = service_kind::kMapping;
}

void CTCPMappingService::Serialize(CArchive& ar) {
  CTCPService::Serialize(ar);
  Mappings.Serialize(ar);
  if (ar.IsStoring()) {
    ar << static_cast<DWORD>(SpecifyUserForIncomingConnection)
       << static_cast<DWORD>(EncryptConnectionsIn) << UsernameIn << Scrambled(PasswordIn)
       << static_cast<DWORD>(EncryptConnectionsOut) << UsernameOut << Scrambled(PasswordOut);
  } else {
    DWORD specify = 0, in = 0, out = 0;
    std::string password_in, password_out;
    ar >> specify >> in >> UsernameIn >> password_in >> out >> UsernameOut >> password_out;
    SpecifyUserForIncomingConnection = specify != 0 ? TRUE : FALSE;
    EncryptConnectionsIn = in != 0 ? TRUE : FALSE;
    EncryptConnectionsOut = out != 0 ? TRUE : FALSE;
    PasswordIn = Scrambled(password_in);
    PasswordOut = Scrambled(password_out);
  }
}

void CTCPMappingService::SaveSettings(const std::string& section) {
  CTCPService::SaveSettings(section);
  Mappings.SaveToRegistry(MappingsSection(section));
  const char* s = section.c_str();
  WriteRegInt(s, "SpecifyUserForIncomingConnection", SpecifyUserForIncomingConnection);
  WriteRegInt(s, "EncryptConnectionsIn", EncryptConnectionsIn);
  WriteRegString(s, "UsernameIn", UsernameIn.c_str());
  WriteRegString(s, "PasswordIn", Scrambled(PasswordIn).c_str());
  WriteRegInt(s, "EncryptConnectionsOut", EncryptConnectionsOut);
  WriteRegString(s, "UsernameOut", UsernameOut.c_str());
  WriteRegString(s, "PasswordOut", Scrambled(PasswordOut).c_str());
}

void CTCPMappingService::LoadSettings(const std::string& section) {
  CTCPService::LoadSettings(section);
  Mappings.LoadFromRegistry(MappingsSection(section));
  const char* s = section.c_str();
  SpecifyUserForIncomingConnection = GetRegInt(s, "SpecifyUserForIncomingConnection", 0) != 0;
  EncryptConnectionsIn = GetRegInt(s, "EncryptConnectionsIn", 0) != 0;
  UsernameIn = GetRegString(s, "UsernameIn", "");
  PasswordIn = Scrambled(GetRegString(s, "PasswordIn", ""));
  EncryptConnectionsOut = GetRegInt(s, "EncryptConnectionsOut", 0) != 0;
  UsernameOut = GetRegString(s, "UsernameOut", "");
  PasswordOut = Scrambled(GetRegString(s, "PasswordOut", ""));
}

std::shared_ptr<CTCPSession> CTCPMappingService::CreateSession(SOCKET accepted) {
  auto session = std::make_shared<CTCPMappingSession>(accepted);
  session->Mappings = Mappings.Current();
  session->EncryptConnectionsIn = EncryptConnectionsIn;
  session->SpecifyUserForIncomingConnection = SpecifyUserForIncomingConnection;
  session->UsernameIn = UsernameIn;
  session->PasswordIn = PasswordIn;
  session->EncryptConnectionsOut = EncryptConnectionsOut;
  session->UsernameOut = UsernameOut;
  session->PasswordOut = PasswordOut;
  return session;
}
