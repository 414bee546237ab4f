#include "engine/two_end_tcp_session.h"

#include <cstring>

#include "engine/client_bind.h"
#include "engine/service.h"
#include "engine/socket_door.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "foundation/tk_data_object.h"
#include "foundation/x1_socket_exception.h"
#include "platform/os/clock.h"
#include "platform/os/host_lookup.h"
#include "platform/os/threads.h"
#include "platform/classlib/text.h"

IMPLEMENT_DYNAMIC(CTwoEndTCPSession, CTCPSession)

namespace {

constexpr DWORD kDefaultSocksWaitMs = 30000;
constexpr BYTE kSocksVersion = 4;
constexpr BYTE kSocksConnect = 1;
constexpr BYTE kSocksGranted = 90;
// An upstream proxy's answer header larger than this is no answer.
constexpr std::size_t kMaxTunnelHeader = 64 * 1024;

const char* const kUnsafeHostText =
    "Host name contains spaces or control characters - request not sent";

// An administrator's text with its first "%s" filled by the host and its
// first "%u" by the port. The text is never used as a format, so a stray
// conversion in it cannot read arguments that are not there.
std::string FillHostPort(const std::string& text, const std::string& host, UINT port) {
  std::string out;
  bool host_done = false;
  bool port_done = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      if (text[i + 1] == 's' && !host_done) {
        out += host;
        host_done = true;
        ++i;
        continue;
      }
      if (text[i + 1] == 'u' && !port_done) {
        out += std::to_string(port);
        port_done = true;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

[[noreturn]] void ThrowText(const char* section, const char* name, const char* default_text,
                            const std::string& host, UINT port) {
  const std::string text = GetRegString(section, name, default_text);
  throw X1SocketException(0, FillHostPort(text, host, port));
}

bool IsDottedAddress(const std::string& host, DWORD& address) {
  in_addr_t a = winsock::inet_addr(host.c_str());
  if (a == INADDR_NONE && host != "255.255.255.255") return false;
  address = ntohl(a);
  return true;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  return cstr::EqualsNoCase(cstr::Left(s, static_cast<int>(std::strlen(prefix))), prefix);
}

}  // namespace

BOOL IsSafeHostForRequest(const std::string& host) {
  if (host.empty()) return FALSE;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F) return FALSE;
  }
  return TRUE;
}

void CTwoEndTCPSession::OnTerminate(DWORD code) {
  if (GetCurrentThreadId() != m_nThreadID) {
    X1Socket::CloseFromAnyThread(connecting_handle_.exchange(INVALID_SOCKET));
  }
  CTCPSession::OnTerminate(code);
}

void CTwoEndTCPSession::OnWrite(SOCKET socket, int /*error*/) {
  if (socket == INVALID_SOCKET) return;
  X1Socket* to = socket == ClientSocket.Socket   ? &ClientSocket
                 : socket == ServerSocket.Socket ? &ServerSocket
                                                 : nullptr;
  if (to == nullptr) return;
  try {
    if (to->FlushRelayBacklog() > 0) ResetTimeout();
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CTwoEndTCPSession::OnWrite() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  }
}

BOOL CTwoEndTCPSession::UsesLocalAddress(DWORD address) {
  if (CTCPSession::UsesLocalAddress(address)) return TRUE;
  if (ServerSocket.Socket == INVALID_SOCKET) return FALSE;
  try {
    if (ServerLocalAddress == 0) ServerLocalAddress = ServerSocket.GetLocalAddress();
  } catch (...) {
    return FALSE;
  }
  return ServerLocalAddress == address ? TRUE : FALSE;
}

void CTwoEndTCPSession::GetVariable(int id, CTKDataObject& value) {
  switch (id) {
    case request_variable::kServerName:
      value.SetString(ServerName);
      return;
    case request_variable::kServerPort:
      value.SetDWORD(ServerPort);
      return;
    case request_variable::kServerAddress:
      value.SetString(FormatDottedQuad(ServerAddress));
      return;
    default:
      CTCPSession::GetVariable(id, value);
      return;
  }
}

namespace {

// The service's upstream proxy, copied into the session from its settings.
ConfiguredTarget UpstreamProxyOf(const CTwoEndTCPSession& session) {
  return ConfiguredTarget(X1SocketDoor::Key(), session.ProxyServer,
                          static_cast<UINT>(session.ProxyPort));
}

}  // namespace

bool CTwoEndTCPSession::ServerIsConfigured() const {
  return IsNonProxyRequest && NonProxyRequestAction == non_proxy_action::kPassToHost;
}

void CTwoEndTCPSession::ConnectDatagramToServer(X1Socket& socket, const std::string& host,
                                                UINT port) {
  if (ServerIsConfigured()) {
    ConnectDatagramOutgoing(*this, socket, ConfiguredTarget(X1SocketDoor::Key(), host, port));
  } else {
    ConnectDatagramOutgoing(*this, socket, host, port, OutgoingTarget::kClientNamed);
  }
}

int CTwoEndTCPSession::SendDatagramToServer(X1Socket& socket, const void* data, int length,
                                            UINT port, const std::string& host) {
  if (ServerIsConfigured()) {
    return SendDatagramOutgoing(*this, socket, data, length,
                                ConfiguredTarget(X1SocketDoor::Key(), host, port));
  }
  return SendDatagramOutgoingToHost(*this, socket, data, length, port, host,
                                    OutgoingTarget::kClientNamed);
}

void CTwoEndTCPSession::ConnectToServerAs(X1Socket& socket, const std::string& host, UINT port,
                                          bool configured) {
  // Published for a termination from another thread, which closes it and so
  // ends any wait below at once.
  struct Published {
    std::atomic<SOCKET>& handle;
    ~Published() { handle = INVALID_SOCKET; }
  } published{connecting_handle_};
  connecting_handle_ = socket.Socket;
  if (IsTerminated()) throw X1SocketException(WSAEINTR);

  CTrovaneEngine& engine = GetEngine();
  if (BypassProxyOnLocal && ConnectMethod != connect_method::kDirect) {
    // A near server (it answers a ping of six hops) is reached directly, by
    // every later connection of this session too.
    if (engine.Ping(engine.ResolveHostOrThrow(host))) ConnectMethod = connect_method::kDirect;
  }
  BindToOutgoingInterface(*this, socket);
  switch (ConnectMethod) {
    case connect_method::kDirect:
      if (configured) {
        ConnectOutgoing(*this, socket, ConfiguredTarget(X1SocketDoor::Key(), host, port));
      } else {
        ConnectOutgoing(*this, socket, host, port, OutgoingTarget::kClientNamed);
      }
      break;
    case connect_method::kUpstreamProxy:
      ConnectOutgoing(*this, socket, UpstreamProxyOf(*this));
      break;
    case connect_method::kSocks4:
      if (!IsSafeHostForRequest(host)) throw X1SocketException(WSAEINVAL, kUnsafeHostText);
      ConnectOutgoing(*this, socket, UpstreamProxyOf(*this));
      Socks4Request(socket, host, port);
      break;
    case connect_method::kConnectTunnel:
      if (!IsSafeHostForRequest(host)) throw X1SocketException(WSAEINVAL, kUnsafeHostText);
      ConnectOutgoing(*this, socket, UpstreamProxyOf(*this));
      TunnelRequest(socket, host, port);
      break;
    default:
      // Going on unconnected would leave the protocol talking to nothing.
      WriteSessionLog(log_level::kError,
                      "Connect method %d is not a connect method - no connection to %s:%u",
                      ConnectMethod, host.c_str(), port);
      WSASetLastError(WSAEINVAL);
      throw X1SocketException(WSAEINVAL);
  }
}

void CTwoEndTCPSession::Socks4Request(X1Socket& socket, const std::string& host, UINT port) {
  DWORD address = 0;
  if (!IsDottedAddress(host, address)) {
    HOSTENT* h = winsock::gethostbyname(host.c_str());
    if (h == nullptr || h->h_addr_list[0] == nullptr) {
      std::string text =
          GetSocketErrorsString("HostnameLookupFailed", "Host name lookup for '%s' failed");
      WSASetLastError(WSAEINVAL);
      throw X1SocketException(WSAEINVAL, FillHostPort(text, host, port));
    }
    in_addr a;
    std::memcpy(&a, h->h_addr_list[0], sizeof a);
    address = ntohl(a.s_addr);
  }
  const std::size_t user_length = std::min(SOCKS4Password.size(), kMaxSocks4UserId);
  std::string request;
  request += static_cast<char>(kSocksVersion);
  request += static_cast<char>(kSocksConnect);
  request += static_cast<char>((port >> 8) & 0xFF);
  request += static_cast<char>(port & 0xFF);
  for (int shift = 24; shift >= 0; shift -= 8) request += static_cast<char>((address >> shift) & 0xFF);
  request.append(SOCKS4Password, 0, user_length);
  request += '\0';
  socket.Send(request.data(), static_cast<int>(request.size()), 0);

  const int configured = GetEngine().DownstreamSOCKSConnectTimeout;
  const DWORD wait = configured > 0 ? static_cast<DWORD>(configured) : kDefaultSocksWaitMs;
  BYTE reply[8] = {};
  if (socket.ReceiveWithin(reply, sizeof reply, wait) < static_cast<int>(sizeof reply)) {
    ThrowText("ErrorStrings\\SOCKS", "NoResponse",
              "SOCKS4 connect to %s:%u failed - no response from SOCKS server", host, port);
  }
  if (reply[1] != kSocksGranted) {
    ThrowText("ErrorStrings\\SOCKS", "AccessDenied",
              "SOCKS4 connect to %s:%u failed - denied by SOCKS server", host, port);
  }
}

void CTwoEndTCPSession::TunnelRequest(X1Socket& socket, const std::string& host, UINT port) {
  socket.SendFormatted("CONNECT %s:%u HTTP/1.0\r\n\r\n", host.c_str(), port);
  auto bad = [&]() {
    ThrowText("ErrorStrings\\SSL", "BadResponse",
              "SSLTunnelling connect to %s:%u failed - bad response from HTTP server", host, port);
  };
  const DWORD deadline = GetTickCount() + kTunnelAnswerTimeoutMs;
  std::string line;
  socket.ReadLine(line, kTunnelAnswerTimeoutMs);
  // Both versions a proxy may answer in; what matters is the 200.
  if (line.size() <= 16 ||
      !(StartsWithNoCase(line, "HTTP/1.0 200") || StartsWithNoCase(line, "HTTP/1.1 200"))) {
    bad();
  }
  // The rest of the answer's header, to its blank line, so that none of it
  // reaches the client as if the server had sent it.
  std::size_t header = line.size();
  for (;;) {
    const DWORD now = GetTickCount();
    if (trovane::platform::TickReached(now, deadline)) bad();
    socket.ReadLine(line, deadline - now);
    if (line.empty() || line.back() != '\n') bad();  // the time ran out or the proxy closed
    header += line.size();
    if (header > kMaxTunnelHeader) bad();
    if (line == "\r\n" || line == "\n") return;
  }
}
