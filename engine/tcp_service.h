// CTCPService: the base of every service that listens for TCP connections.
// It adds the settings for how its sessions reach servers (directly,
// through an upstream proxy, a SOCKS 4 server or an HTTP CONNECT tunnel)
// and the accept path: its listening sockets are callback sockets whose
// accepts arrive, on the engine thread that owns the socket notification
// window, at CTCPServiceSocketCallback, which makes, configures and starts
// one session per connection. A TCP service has no thread of its own.
#pragma once

#include <memory>
#include <string>

#include "engine/service.h"

class CTCPSession;

// ConnectMethod values.
namespace connect_method {
inline constexpr int kDirect = 0;
inline constexpr int kUpstreamProxy = 1;
inline constexpr int kSocks4 = 2;
inline constexpr int kConnectTunnel = 4;
}  // namespace connect_method

class CTCPService : public CService {
  DECLARE_SERIAL(CTCPService)

 public:
  CTCPService() = default;

  // The CService image, then ConnectMethod, ProxyServer, ProxyPort,
  // SOCKS4Password, BypassProxyOnLocal.
  void Serialize(CArchive& ar) override;
  int GetSocketType() override { return 1; }
  // Start when Enabled.
  void Startup() override;
  // Stop, then the object is deleted on the notification window's thread,
  // after any accept callback of it still under way there; the caller drops
  // its pointer at once.
  void Shutdown() override;
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;

  // A new session of the service's own session class on the accepted
  // handle, which the session attaches on its own thread; nullptr here.
  // Engine thread.
  virtual std::shared_ptr<CTCPSession> CreateSession(SOCKET accepted);
  // Whether the service's connections may go past what all clients may
  // hold, into part of the descriptors kept for the gateway itself: an
  // administrator's console must get in when the clients have taken all
  // they may. Its client's own share still holds. FALSE here.
  virtual BOOL AcceptsIntoReserve() { return FALSE; }
  // Gives a session of this service, new or handed over to it, the
  // service's settings: the non-proxy choice, rights, logging, outgoing
  // interface and timeout, and to a two-ended session how it reaches
  // servers. Before the session starts.
  void SetUpSession(CTCPSession& session);

  // Whether an accept has found the process out of descriptors, and the
  // tick (GetTickCount64) of the last one that did. An episode, logged once, lasts
  // until a minute passes without such an accept: at the limit a freed
  // descriptor lets one accept through now and then, and each of those must
  // not start a new episode and a new log line. The accept callback's
  // alone, on the notification window's thread.
  BOOL AcceptStarved = FALSE;
  ULONGLONG LastAcceptStarved = 0;
  // The tick of the last line about a connection closed unanswered because
  // its client holds its whole share of the descriptors: a client that
  // keeps opening connections past it gets one line a second, not one per
  // connection. The accept callback's alone.
  ULONGLONG LastShareRefusalLine = 0;

  int ConnectMethod = connect_method::kDirect;
  std::string ProxyServer;
  int ProxyPort = 0;
  std::string SOCKS4Password;
  BOOL BypassProxyOnLocal = FALSE;
};

// The accept callback of every listening socket of a TCP service: `context`
// is the service. Events other than FD_ACCEPT are ignored; a failure is
// logged as a service error line and the listening socket stays open.
// Runs on the notification window's thread.
void CTCPServiceSocketCallback(DWORD_PTR context, X1Socket* socket, long event);
