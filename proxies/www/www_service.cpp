#include "proxies/www/www_service.h"

#include "foundation/registry_helpers.h"
#include "foundation/setting_fields.h"
#include "platform/classlib/archive.h"
#include "proxies/www/www_session.h"

IMPLEMENT_SERIAL(CWWWService, CTCPService, 1)

namespace {
constexpr int kWWWServiceKind = 2;
constexpr int kDefaultPort = 80;

// The web-server values in the order they are stored, after the base's.
const SettingField<WWWServerSettings> kWebServerFields[] = {
    {"CacheNonProxyRequests", &WWWServerSettings::CacheNonProxyRequests, 0},
    {"PrependResource", &WWWServerSettings::PrependResource, 0},
    {"PrependInfo", &WWWServerSettings::PrependInfo, ""},
    {"RedirectURL", &WWWServerSettings::RedirectURL, ""},
    {"ServerRoot", &WWWServerSettings::ServerRoot, ""},
    {"DefaultFilename", &WWWServerSettings::DefaultFilename, "index.html"},
    {"AllowDirectoryBrowsing", &WWWServerSettings::AllowDirectoryBrowsing, 0},
    {"UseJavaClient", &WWWServerSettings::UseJavaClient, 0},
    {"EnableCGI", &WWWServerSettings::EnableCGI, 0},
    {"CGIRoot", &WWWServerSettings::CGIRoot, ""},
    {"CGILabel", &WWWServerSettings::CGILabel, "cgi-bin"},
};
}  // namespace

CWWWService::CWWWService() {
  Name = "WWW Proxy server";
  Description = "WWW Proxy server";
  PortNumber = kDefaultPort;
  ServiceKind = kWWWServiceKind;
}

void CWWWService::Serialize(CArchive& ar) {
  CTCPService::Serialize(ar);
  if (ar.IsStoring()) {
    ar << CacheNonProxyRequests << PrependResource << PrependInfo << RedirectURL << ServerRoot
       << DefaultFilename << AllowDirectoryBrowsing << EnableCGI << CGIRoot << CGILabel
       << UseJavaClient;
  } else {
    ar >> CacheNonProxyRequests >> PrependResource >> PrependInfo >> RedirectURL >> ServerRoot >>
        DefaultFilename >> AllowDirectoryBrowsing >> EnableCGI >> CGIRoot >> CGILabel >>
        UseJavaClient;
  }
}

void CWWWService::SaveSettings(const std::string& section) {
  CTCPService::SaveSettings(section);
  SaveSettingFields(section, static_cast<const WWWServerSettings&>(*this), kWebServerFields);
}

void CWWWService::LoadSettings(const std::string& section) {
  CTCPService::LoadSettings(section);
  LoadSettingFields(section, static_cast<WWWServerSettings&>(*this), kWebServerFields);
  // Read only, never written: an administrator who wants another account
  // than nobody names it in the registry; the stored form stays as it was.
  CGIUser = GetRegString(section.c_str(), "CGIUser", "nobody");
  CGIGroup = GetRegString(section.c_str(), "CGIGroup", "nogroup");
}

void CWWWService::SetClassDefaults() {
  SetSettingDefaults(static_cast<WWWServerSettings&>(*this), kWebServerFields);
}

std::shared_ptr<CTCPSession> CWWWService::CreateSession(SOCKET accepted) {
  return std::make_shared<CWWWSession>(accepted);
}
