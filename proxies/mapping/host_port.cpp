#include "proxies/mapping/host_port.h"

#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"

IMPLEMENT_SERIAL(CHostPort, CObject, 1)

void CHostPort::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << Host << static_cast<UINT>(Port);
  } else {
    destination_ = ConfiguredTarget::ReadFrom(ar);
    Host = destination_.Host();
    Port = static_cast<int>(destination_.Port());
  }
}

void CHostPort::SaveToRegistry(const std::string& section) {
  WriteRegString(section.c_str(), "Host", Host.c_str());
  WriteRegInt(section.c_str(), "Port", Port);
}

void CHostPort::LoadFromRegistry(const std::string& section) {
  destination_ = ConfiguredTarget::LoadFromRegistry(section, "Host", "Port");
  Host = destination_.Host();
  Port = static_cast<int>(destination_.Port());
}
