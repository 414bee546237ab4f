// The SOCKS service's own settings, which every session takes a copy of.
#pragma once

#include <string>

#include "platform/os/win_types.h"

struct SOCKSSettings {
  // SOCKS 5 clients may reach authentication level 1 by an RFC 1929 login.
  BOOL UseRFC1929 = FALSE;
  // Destinations given as addresses are shown by their host names.
  BOOL DoReverseLookups = FALSE;
  // HTTP conversations on ports 80 and 8080 go to a WWW session.
  BOOL ReferHTTPRequests = TRUE;
  // Handed-over HTTP requests may use the cache.
  BOOL CacheReferredHTTPRequests = TRUE;
  // Handed-over HTTP requests take the rights and logging of the WWW
  // service named HTTPPolicy.
  BOOL UseSpecifiedPolicy = FALSE;
  std::string HTTPPolicy;
};
