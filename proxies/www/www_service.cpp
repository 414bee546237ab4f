#include "proxies/www/www_service.h"

#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "proxies/www/www_session.h"

IMPLEMENT_SERIAL(CWWWService, CTCPService, 1)

namespace {
constexpr int kWWWServiceKind = 2;
constexpr int kDefaultPort = 80;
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
  const char* s = section.c_str();
  WriteRegInt(s, "CacheNonProxyRequests", CacheNonProxyRequests);
  WriteRegInt(s, "PrependResource", PrependResource);
  WriteRegString(s, "PrependInfo", PrependInfo.c_str());
  WriteRegString(s, "RedirectURL", RedirectURL.c_str());
  WriteRegString(s, "ServerRoot", ServerRoot.c_str());
  WriteRegString(s, "DefaultFilename", DefaultFilename.c_str());
  WriteRegInt(s, "AllowDirectoryBrowsing", AllowDirectoryBrowsing);
  WriteRegInt(s, "UseJavaClient", UseJavaClient);
  WriteRegInt(s, "EnableCGI", EnableCGI);
  WriteRegString(s, "CGIRoot", CGIRoot.c_str());
  WriteRegString(s, "CGILabel", CGILabel.c_str());
}

void CWWWService::LoadSettings(const std::string& section) {
  CTCPService::LoadSettings(section);
  const char* s = section.c_str();
  CacheNonProxyRequests = GetRegInt(s, "CacheNonProxyRequests", 0);
  PrependResource = GetRegInt(s, "PrependResource", 0);
  PrependInfo = GetRegString(s, "PrependInfo", "");
  RedirectURL = GetRegString(s, "RedirectURL", "");
  ServerRoot = GetRegString(s, "ServerRoot", "");
  DefaultFilename = GetRegString(s, "DefaultFilename", "index.html");
  AllowDirectoryBrowsing = GetRegInt(s, "AllowDirectoryBrowsing", 0);
  EnableCGI = GetRegInt(s, "EnableCGI", 0);
  CGIRoot = GetRegString(s, "CGIRoot", "");
  CGILabel = GetRegString(s, "CGILabel", "cgi-bin");
  UseJavaClient = GetRegInt(s, "UseJavaClient", 0);
}

std::shared_ptr<CTCPSession> CWWWService::CreateSession(SOCKET accepted) {
  return std::make_shared<CWWWSession>(accepted);
}
