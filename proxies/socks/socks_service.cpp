#include "proxies/socks/socks_service.h"

#include "engine/service_manager.h"
#include "foundation/setting_fields.h"
#include "platform/classlib/archive.h"
#include "proxies/socks/socks_session.h"

IMPLEMENT_SERIAL(CSOCKSService, CTCPService, 1)

namespace {

constexpr int kDefaultPort = 1080;

// The service's own values in the order they are stored, after the base's.
const SettingField<SOCKSSettings> kSOCKSFields[] = {
    {"UseRFC1929", &SOCKSSettings::UseRFC1929, 0},
    {"DoReverseLookups", &SOCKSSettings::DoReverseLookups, 0},
    {"ReferHTTPRequests", &SOCKSSettings::ReferHTTPRequests, 1},
    {"CacheReferredHTTPRequests", &SOCKSSettings::CacheReferredHTTPRequests, 1},
    {"UseSpecifiedPolicy", &SOCKSSettings::UseSpecifiedPolicy, 0},
    {"HTTPPolicy", &SOCKSSettings::HTTPPolicy, ""},
};

}  // namespace

CSOCKSService::CSOCKSService() {
  Name = "SOCKS Proxy server";
  Description = "SOCKS Proxy server";
  PortNumber = kDefaultPort;
  ServiceKind = service_kind::kSOCKS;
}

void CSOCKSService::Serialize(CArchive& ar) {
  CTCPService::Serialize(ar);
  if (ar.IsStoring()) {
    ar << UseRFC1929 << DoReverseLookups << ReferHTTPRequests << CacheReferredHTTPRequests
       << UseSpecifiedPolicy << HTTPPolicy;
  } else {
    ar >> UseRFC1929 >> DoReverseLookups >> ReferHTTPRequests >> CacheReferredHTTPRequests >>
        UseSpecifiedPolicy >> HTTPPolicy;
  }
}

void CSOCKSService::SaveSettings(const std::string& section) {
  CTCPService::SaveSettings(section);
  SaveSettingFields(section, static_cast<const SOCKSSettings&>(*this), kSOCKSFields);
}

void CSOCKSService::LoadSettings(const std::string& section) {
  CTCPService::LoadSettings(section);
  LoadSettingFields(section, static_cast<SOCKSSettings&>(*this), kSOCKSFields);
}

std::shared_ptr<CTCPSession> CSOCKSService::CreateSession(SOCKET accepted) {
  auto session = std::make_shared<CSOCKSSession>(accepted);
  session->SetOptions(UseRFC1929, DoReverseLookups, ReferHTTPRequests, CacheReferredHTTPRequests,
                      UseSpecifiedPolicy, HTTPPolicy);
  return session;
}
