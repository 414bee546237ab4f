// CTwoEndTCPSession: a TCP session with a second, server-side socket, and
// the one way every proxy reaches a server: ConnectToServer, directly,
// through an upstream HTTP proxy, through a SOCKS 4 server or through an
// HTTP CONNECT tunnel, as the service's connect method says, from the
// session's outgoing interface.
//
// Threads: as CTCPSession; ConnectToServer blocks the session's thread for
// the connection and the proxy's handshake. A termination from another
// thread meanwhile closes the socket being connected through the socket
// layer, which ends the wait at once.
#pragma once

#include <atomic>
#include <string>

#include "engine/outgoing_connect.h"
#include "engine/relay_ends.h"
#include "engine/tcp_session.h"

class CTwoEndTCPSession : public CTCPSession {
  DECLARE_DYNAMIC(CTwoEndTCPSession)

 public:
  // How long the CONNECT tunnel's answer may take, in all.
  static constexpr DWORD kTunnelAnswerTimeoutMs = 30000;
  // The most of SOCKS4Password a SOCKS 4 request carries.
  static constexpr std::size_t kMaxSocks4UserId = 80;

  CTwoEndTCPSession() = default;
  explicit CTwoEndTCPSession(SOCKET accepted) : CTCPSession(accepted) {}

  // Also ends a connect or handshake still under way on another thread.
  void OnTerminate(DWORD code) override;
  // Room on the client or the server socket: sends what a relay held for
  // it. Progress counts as activity for the idle time-out. A failure ends
  // the session with an error.
  void OnWrite(SOCKET socket, int error) override;
  // The client side, else the server side's local address.
  BOOL UsesLocalAddress(DWORD address) override;
  DWORD GetServerBytesSent() override { return ServerSocket.BytesSent; }
  DWORD GetServerBytesReceived() override { return ServerSocket.BytesReceived; }
  DWORD GetServerBytes() override { return GetServerBytesSent() + GetServerBytesReceived(); }
  DWORD GetTotalBytes() override { return GetServerBytes() + GetClientBytes(); }
  // 2 ServerName, 3 ServerPort, 34 ServerAddress; the rest from CSession.
  void GetVariable(int id, CTKDataObject& value) override;

  // Connects `socket` (created, normally ServerSocket) to `host` (a name or
  // a dotted address) and `port` by ConnectMethod. Throws X1SocketException
  // on every failure; the texts of the SOCKS and tunnel failures are the
  // system's own (code 0), read from the registry on each failure, and fit
  // to show to the client. A connect method other than 0, 1, 2 and 4 fails
  // with 10022 and a session error line. A direct connection leaves
  // through the outgoing door (engine/outgoing_connect.h): as the client's
  // choice, or for a non-proxy request passed to the administrator's host
  // (which the session decides, not its caller) as a configured target;
  // the upstream proxy is a configured target. Session thread.
  void ConnectToServer(X1Socket& socket, const std::string& host, UINT port) {
    ConnectToServerAs(socket, host, port, ServerIsConfigured());
  }
  // The same to a target the configuration names (a mapping's).
  void ConnectToServer(X1Socket& socket, const ConfiguredTarget& target) {
    ConnectToServerAs(socket, target.Host(), target.Port(), true);
  }
  // A datagram leg to the session's server, who chose it as for
  // ConnectToServer: ConnectDatagramOutgoing and SendDatagramOutgoingToHost
  // (engine/outgoing_connect.h). Session thread.
  void ConnectDatagramToServer(X1Socket& socket, const std::string& host, UINT port);
  int SendDatagramToServer(X1Socket& socket, const void* data, int length, UINT port,
                           const std::string& host);

  // The pipe of the session's relays whose bytes nothing inspects
  // (X1Socket::RelayTo); the session thread's.
  winsock::SplicePipe RelayPipe;
  X1Socket ServerSocket;
  // The ends of the relay between ClientSocket and ServerSocket: a family
  // whose relay runs passes the close of either socket here.
  CRelayEnds RelayEnds{ClientSocket, ServerSocket, RelayPipe};
  DWORD ServerLocalAddress = 0;
  std::string ServerName;
  DWORD ServerAddress = 0;  // host order
  DWORD ServerPort = 0;
  int ConnectMethod = 0;
  std::string ProxyServer;
  int ProxyPort = 0;
  std::string SOCKS4Password;
  BOOL BypassProxyOnLocal = FALSE;

 private:
  // Whether the session's server is the administrator's non-proxy request
  // host (a non-proxy request passed there), else the client's choice.
  bool ServerIsConfigured() const;
  // ConnectToServer with who chose the server: `configured` for the
  // administrator.
  void ConnectToServerAs(X1Socket& socket, const std::string& host, UINT port, bool configured);
  void Socks4Request(X1Socket& socket, const std::string& host, UINT port);
  void TunnelRequest(X1Socket& socket, const std::string& host, UINT port);

  // The handle ConnectToServer works on, for a termination from another
  // thread; INVALID_SOCKET outside it.
  std::atomic<SOCKET> connecting_handle_{INVALID_SOCKET};
};

// TRUE for a host name that may go into a proxy request: not empty, no
// spaces and no control characters.
BOOL IsSafeHostForRequest(const std::string& host);
