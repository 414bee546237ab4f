// CHTTPHandOver: what a session of another family needs of the WWW session
// to which it hands a web conversation (the SOCKS proxy hands over HTTP
// spoken through it, and requests for the gateway's own WWW service), so
// that the conversation gets the WWW proxy's cache, rights and logging. The
// WWW session implements it; the handing session creates that session by
// its class name (kHTTPHandOverSessionClass) and configures it through
// this interface before it starts it, on the handing session's thread.
#pragma once

#include <string>

#include "platform/os/sockets.h"
#include "platform/os/win_types.h"

class CService;

// The run-time class of the session that takes handed-over web
// conversations.
inline constexpr char kHTTPHandOverSessionClass[] = "CWWWSession";

class CHTTPHandOver {
 public:
  // How requests that name no host (or the host the client connected to)
  // are served: the non-proxy action with its host and port, and whether
  // they may use the cache.
  virtual void SetDefaultMapping(int action, const std::string& host, int port,
                                 BOOL cache_non_proxy) = 0;
  // The conversation arrives handed over: `server` (INVALID_SOCKET when
  // there is none) is an open connection to `host`:`port`, which the new
  // session adopts on its own thread, and `host`:`port` is what the client
  // asked to reach. Without a server connection `host`:`port` is the
  // gateway's own address of the conversation.
  virtual void SetHandedOver(SOCKET server, const std::string& host, int port) = 0;
  // The login settings of `service`: its login page's port and, for a WWW
  // service, whether its client may log in with the Java client.
  virtual void SetLoginFrom(CService& service) = 0;

 protected:
  // Never deleted through this interface: the session's own type owns it.
  ~CHTTPHandOver() = default;
};
