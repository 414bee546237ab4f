#include "engine/consumer_adv_opt.h"

#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/os/registry.h"

IMPLEMENT_SERIAL(CConsumerAdvOpt, CObject, 1)

void CConsumerAdvOpt::LoadFromRegistry(const std::string& section) {
  const char* s = section.c_str();
  EnableDebugLogging = GetRegInt(s, "EnableDebugLogging", 0);
  EnableDHCP = GetRegInt(s, "EnableDHCP", 1);
  EnableDNS = GetRegInt(s, "EnableDNS", 1);
  EnableWRP = GetRegInt(s, "EnableWRP", 1);
}

BOOL CConsumerAdvOpt::SaveToRegistry(const std::string& section) {
  const char* s = section.c_str();
  trovane::platform::RegistryTransaction transaction;
  BOOL ok = WriteRegInt(s, "EnableDebugLogging", EnableDebugLogging);
  ok = WriteRegInt(s, "EnableDHCP", EnableDHCP) && ok;
  ok = WriteRegInt(s, "EnableDNS", EnableDNS) && ok;
  ok = WriteRegInt(s, "EnableWRP", EnableWRP) && ok;
  if (!ok) return FALSE;  // the scope undoes what was written
  return transaction.Commit() == ERROR_SUCCESS;
}

void CConsumerAdvOpt::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << EnableDebugLogging.load() << EnableDHCP.load() << EnableDNS.load();
  } else {
    int debug = 0, dhcp = 1, dns = 1;
    ar >> debug >> dhcp >> dns;
    EnableDebugLogging = debug;
    EnableDHCP = dhcp;
    EnableDNS = dns;
  }
}
