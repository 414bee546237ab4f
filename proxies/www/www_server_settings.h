// The web-server settings of the WWW service. A CWWWService holds them as
// configured; each CWWWSession takes its own copy when it starts, so a
// change of the service reaches only the sessions that start after it.
#pragma once

#include <string>

#include "platform/os/win_types.h"

struct WWWServerSettings {
  BOOL CacheNonProxyRequests = FALSE;
  BOOL PrependResource = FALSE;
  std::string PrependInfo;
  std::string RedirectURL;
  std::string ServerRoot;
  std::string DefaultFilename;
  BOOL AllowDirectoryBrowsing = FALSE;
  BOOL EnableCGI = FALSE;
  std::string CGIRoot;
  std::string CGILabel;
  // The account CGI programs run as: never the gateway's own, which is
  // root, since a client of the network chooses what they are given.
  std::string CGIUser = "nobody";
  std::string CGIGroup = "nogroup";
  BOOL UseJavaClient = FALSE;
};
