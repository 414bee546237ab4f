// The WWW session's state, its small virtual operations and the request
// intake: collecting the client's request header, parsing it, deciding
// whether it is a proxy request or one for the gateway itself, and handing
// it on by its scheme.
#include "proxies/www/www_session.h"

#include <cstring>
#include <new>

#include "engine/gateway_address.h"
#include "engine/outgoing_connect.h"
#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/tk_data_object.h"
#include "foundation/x1_socket_exception.h"
#include "platform/os/clock.h"
#include "platform/os/sockets.h"
#include "platform/classlib/text.h"
#include "platform/os/threads.h"
#include "policy/user.h"
#include "proxies/www/http_request_parser.h"
#include "proxies/www/session_cache.h"
#include "proxies/www/www_service.h"

IMPLEMENT_SERIAL(CWWWSession, CTwoEndTCPSession, 1)

namespace {

constexpr int kWWWSessionKind = 5;
constexpr DWORD kNoAddress = 0xFFFFFFFF;

}  // namespace

CWWWSession::CWWWSession() : CWWWSession(INVALID_SOCKET) {}

CWWWSession::CWWWSession(SOCKET accepted)
    // Left uninitialised: every read fills what is used of it, and clearing
    // 64 KiB for each connection on the accepting thread held up the
    // accepts behind it.
    : CTwoEndTCPSession(accepted), ReceiveBuffer(new BYTE[kReceiveBufferSize + 1]) {
  SessionKind = kWWWSessionKind;
  SetRequest("http://");
}

CWWWSession::~CWWWSession() = default;

BOOL CWWWSession::OnThreadMessage(const MSG& msg) {
  if (RouteSocketMessage(msg, FALSE)) return TRUE;
  return CTwoEndTCPSession::OnThreadMessage(msg);
}

int CWWWSession::GetLoginLevel() { return UseJavaClient ? 2 : 0; }

void CWWWSession::CopyNonProxySettings(CService& service) {
  CTwoEndTCPSession::CopyNonProxySettings(service);
  if (!service.IsKindOf(RUNTIME_CLASS(CWWWService))) return;
  auto& www = static_cast<CWWWService&>(service);
  static_cast<WWWServerSettings&>(*this) = www;
}

void CWWWSession::OnAccessDenied() {
  // What the client sent is read first, so that the page is not answered
  // by a reset for unread data.
  if (!RequestComplete) ReceiveRequest();
  SendErrorPage(HttpErrorPage::kAccessDenied);
}

void CWWWSession::GetHeaderVariable(const std::string& name, CTKDataObject& value) {
  value.SetString(GetHeader(RequestHeaders, name));
}

void CWWWSession::GetVariable(int id, CTKDataObject& value) {
  using namespace request_variable;
  switch (id) {
    case kHttpProtocol: value.SetString(SchemeText); return;
    case kHttpMethod: value.SetString(Method); return;
    case kHttpResource: value.SetString(Resource); return;
    case kHttpURL: value.SetString(URL); return;
    case kHttpPostData: value.SetString(PostData); return;
    case kHttpQueryString: value.SetString(QueryString); return;
    case kHeaderField: return;  // criteria on header fields ask GetHeaderVariable
    case kHandedOver: value.SetInt(HandedOver); return;
    default: CTwoEndTCPSession::GetVariable(id, value); return;
  }
}

void CWWWSession::Initialize() {
  if (HandedOverSocket != INVALID_SOCKET) ServerSocket.Attach(HandedOverSocket);
  if (!RequestComplete) BeginHandshake();
}

void CWWWSession::OnExit() {
  if (CSessionCache* cache = GetSessionCache()) {
    try {
      cache->ReleaseSession(*this);
    } catch (...) {
    }
  }
  FreeHeaders();
  EndCGIProgram();
}

void CWWWSession::SetDefaultMapping(int action, const std::string& host, int port,
                                   BOOL cache_non_proxy) {
  NonProxyRequestAction = action;
  NonProxyRequestHost = host;
  NonProxyRequestPort = port;
  CacheNonProxyRequests = cache_non_proxy;
}

void CWWWSession::SetHandedOver(SOCKET server, const std::string& host, int port) {
  HandedOver = TRUE;
  HandedOverSocket = server;
  HandedOverHost = host;
  HandedOverPort = port;
}

void CWWWSession::SetLoginFrom(CService& service) {
  UseJavaClient = service.IsKindOf(RUNTIME_CLASS(CWWWService))
                      ? static_cast<CWWWService&>(service).UseJavaClient
                      : FALSE;
  LoginPagePort = service.PortNumber;
}

BOOL CWWWSession::HandedOverRequestMayUseCache() {
  if (!HandedOver || HandedOverSocket == INVALID_SOCKET) return TRUE;
  BOOL same = FALSE;
  try {
    // The port too: the cache keys a URL without a port as port 80, and
    // a connection to another port of the same server is another site.
    same = ServerAddress != kNoAddress && ServerSocket.Socket != INVALID_SOCKET &&
           ServerAddress == ServerSocket.GetPeerAddress() &&
           ServerPort == ServerSocket.GetPeerPort();
  } catch (const X1SocketException&) {
  }
  if (same) return TRUE;
  WriteSessionLog(log_level::kDebug,
                  "Handed-over request names another host than its connection reaches - not "
                  "using the cache");
  return FALSE;
}

// ---- header lists ----

void CWWWSession::AddRequestHeader(const std::string& name, const std::string& value) {
  AddHeader(RequestHeaders, name, value);
}
void CWWWSession::RemoveRequestHeader(const std::string& name) { RemoveHeader(RequestHeaders, name); }
std::string CWWWSession::GetRequestHeader(const std::string& name) {
  return GetHeader(RequestHeaders, name);
}
void CWWWSession::SetRequestHeader(const std::string& name, const std::string& value) {
  SetHeader(RequestHeaders, name, value);
}
void CWWWSession::AddResponseHeader(const std::string& name, const std::string& value) {
  AddHeader(ResponseHeaders, name, value);
}
void CWWWSession::RemoveResponseHeader(const std::string& name) {
  RemoveHeader(ResponseHeaders, name);
}
std::string CWWWSession::GetResponseHeader(const std::string& name) {
  return GetHeader(ResponseHeaders, name);
}
void CWWWSession::FreeHeaders() {
  RequestHeaders.clear();
  ResponseHeaders.clear();
}

// ---- sending to the client ----

void CWWWSession::Send(const std::string& text) { SendToClient(text.data(), static_cast<int>(text.size())); }

void CWWWSession::SendToClient(const void* data, int length) {
  if (length > 0) ClientSocket.Send(data, length, 0);
}

void CWWWSession::AnswerClient(const std::string& text) {
  Send(text);
  DrainClient();
}

void CWWWSession::DrainClient() {
  if (ClientSocket.Socket == INVALID_SOCKET) return;
  try {
    ClientSocket.ShutDown(SD_SEND);
    const DWORD start = GetTickCount();
    for (;;) {
      const DWORD spent = GetTickCount() - start;
      if (spent >= kDrainMs) break;
      if (ClientSocket.ReceiveWithin(ReceiveBuffer.get(), kReceiveBufferSize, kDrainMs - spent) <
          kReceiveBufferSize) {
        break;
      }
    }
  } catch (const X1SocketException&) {
    // The client has gone: nothing is left to protect.
  }
}

void CWWWSession::SendErrorPage(HttpErrorPage page, const std::string* description,
                                int socket_error) {
  try {
    const std::string text = BuildErrorPage(page, description, socket_error);
    if (ClientSocket.Socket != INVALID_SOCKET) {
      AnswerClient(text);
      CloseSessionSocket(ClientSocket, client_handle_);
    }
  } catch (...) {
    // The client may have gone already; the session ends either way.
  }
}

void CWWWSession::SendSocketErrorPage(const X1SocketException& e) {
  // Once part of an answer has gone out, a page would only corrupt it.
  if (ClientSocket.BytesSent != 0) return;
  SendErrorPage(HttpErrorPage::kSocketError, &e.ErrorText, e.ErrorCode);
}

// ---- own addresses ----

BOOL CWWWSession::IsGatewayAddress(DWORD address) { return ::IsGatewayAddress(address); }

std::string CWWWSession::ApplyOwnAddressRule(const char* breach_line) {
  if (ServerAddress == kNoAddress) {
    // A connection of our own needs the address: a name that still does
    // not resolve ends here, with the look-up's own text for the client.
    if (ConnectMethod != 0) return ServerName;
    ServerAddress = GetEngine().ResolveHostOrThrow(ServerName);
  }
  if (IsGatewayAddress(ServerAddress)) {
    RefuseOwnTargetOfRelay(*this, breach_line);
    if (ServerAddress != ClientLocalAddress) {
      WriteSessionLog(log_level::kFailedAuthorisation, "%s", breach_line);
    }
    ServerName = ClientSocket.GetLocalAddressString();
    ServerAddress = ClientLocalAddress;
  }
  // A direct connection goes to the address just checked, never to a second
  // look-up of the name that might answer differently.
  return ConnectMethod == 0 ? FormatDottedQuad(ServerAddress) : ServerName;
}

// ---- the read handler and request intake ----

void CWWWSession::OnRead(SOCKET socket, int /*error*/) {
  // The request header must arrive within one time-out from the
  // connection's start: were each byte to restart the clock, a client
  // trickling a byte every few seconds would hold its session for ever.
  if (RequestComplete || socket != ClientSocket.Socket) ResetTimeout();
  try {
    if (socket == INVALID_SOCKET) return;
    if (socket == ServerSocket.Socket && Scheme == scheme::kFtp) {
      OnFTPControlRead();
      return;
    }
    if (socket == ServerSocket.Socket) {
      if (Relaying && RelaysServerDataUnread()) {
        SpliceServerData(4 * kReceiveBufferSize);
      } else if (Relaying) {
        // A few full buffers per notification; the rest comes with the next.
        for (int i = 0; i < 4 && ReadServerData(); ++i) {
          RelayServerData();
          if (IsTerminated() || ReceivedCount < kReceiveBufferSize) break;
        }
      } else if (HTTPReceiveResponse() == 1) {
        ParseResponseHeader();
        ProcessResponse();
        if (!IsTerminated()) RelayServerData();
      }
      return;
    }
    if (socket == DataSocket.Socket) {
      OnFTPDataRead();
      return;
    }
    if (socket == ClientSocket.Socket) OnClientRead();
  } catch (const X1SocketException& e) {
    SendSocketErrorPage(e);
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CWWWSession::OnRead() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CWWWSession::OnRead() - terminating");
    Terminate(exit_code::kError);
  }
}

void CWWWSession::OnClientRead() {
  if (!RequestComplete) {
    const int received = ReceiveRequest();
    if (received == 0) return;
    ResetTimeout();  // the server's answer gets a whole time-out
    if (received < 0) {
      WriteSessionLog(log_level::kError, "Malformed Request");
      SendErrorPage(HttpErrorPage::kMalformedRequest);
      Terminate(exit_code::kError);
      return;
    }
    switch (ParseRequest()) {
      case 0:
        WriteSessionLog(log_level::kError, "Malformed Request");
        SendErrorPage(HttpErrorPage::kMalformedRequest);
        Terminate(exit_code::kError);
        return;
      case -1:
        Terminate(exit_code::kNormal);
        return;
      case -2:
        return;
      default:
        DispatchRequest();
        return;
    }
  }
  if (!ForwardClientData) {
    // Left unread until the request's handler forwards them.
    ClientDataPending = TRUE;
    return;
  }
  if (Scheme == scheme::kHttp || Scheme == scheme::kSsl) {
    RelayClientData();
  } else if (Scheme == scheme::kFtp) {
    FTPUploadStep();
  } else {
    WriteSessionLog(log_level::kDebug, "WWW Session has already received a request in thread %x\n",
                    static_cast<unsigned>(GetCurrentThreadId()));
  }
}

void CWWWSession::DispatchRequest() {
  switch (Scheme) {
    case scheme::kHttp: {
      const bool local_server =
          IsNonProxyRequest && NonProxyRequestAction == non_proxy_action::kLocalServer;
      // A request that still names the gateway's own address and port (a
      // forwarding that points back at the gateway) would come back to it
      // for ever: it gets no answer, and the idle time-out ends it.
      if (!local_server && ServerName == ClientSocket.GetLocalAddressString() &&
          ServerPort == ClientSocket.GetLocalPort()) {
        return;
      }
      if (CSessionCache* cache = GetSessionCache(); cache != nullptr && HandedOverRequestMayUseCache()) {
        cache->CheckCache(*this);
      }
      HTTPProcessRequest();
      return;
    }
    case scheme::kFtp:
      if (ConnectMethod == 1) {
        HTTPProcessRequest();
        return;
      }
      FTPProcessRequest();
      return;
    case scheme::kSsl:
      SSLPreProcessRequest();
      return;
    default:
      // HTTPS among them: a client that asks for https:// in an absolute
      // URL expects TLS, and fetching it in clear would silently drop it.
      break;
  }
  SendErrorPage(HttpErrorPage::kProtocolError);
  WriteSessionLog(log_level::kError, "Protocol not supported - requested %s", SchemeText.c_str());
  Terminate(exit_code::kError);
}

void CWWWSession::RelayClientData() {
  const bool tunnel = Scheme == scheme::kSsl;
  for (int i = 0; i < 4; ++i) {
    // A request body is read no further than its length: what follows it is
    // no part of this request and is never forwarded.
    const int want = tunnel ? kReceiveBufferSize
                            : static_cast<int>(std::min<std::uint64_t>(
                                  RequestBodyLeft, static_cast<std::uint64_t>(kReceiveBufferSize)));
    if (want <= 0) {
      ForwardClientData = FALSE;
      return;
    }
    // Nothing looks at these bytes: they move by the splice relay, which
    // holds what a server busy answering has no room for yet rather than
    // wait for it (that server may itself wait for the answer to be read).
    const int n = ServerSocket.Socket != INVALID_SOCKET
                      ? ClientSocket.RelayTo(ServerSocket, RelayPipe, want)
                      : ClientSocket.Receive(ReceiveBuffer.get(), want, 0);
    if (n <= 0) return;
    if (!tunnel) RequestBodyLeft -= static_cast<std::uint64_t>(n);
    if (!tunnel && RequestBodyLeft == 0) {
      ForwardClientData = FALSE;
      return;
    }
    if (n < want) return;
  }
}

int CWWWSession::ReceiveRequest() {
  try {
    const int n = ClientSocket.Receive(ReceiveBuffer.get(), kReceiveBufferSize, 0);
    ReceivedCount = n;
    if (n <= 0) {
      ReceivedCount = 0;
      return 0;
    }
    if (!RequestBuffer.Append(ReceiveBuffer.get(), n)) {
      WriteSessionLog(log_level::kDebug, "Memory allocation error in ReceiveRequest - terminating");
      Terminate(exit_code::kNoMemory);
      return 0;
    }
    std::size_t end = 0;
    switch (FindRequestHeaderEnd(reinterpret_cast<const char*>(RequestBuffer.Data()),
                                 static_cast<std::size_t>(RequestBuffer.Length()), end)) {
      case RequestHeaderEnd::kTooLarge:
      case RequestHeaderEnd::kBareCr:
        ReceivedCount = 0;
        return -1;
      case RequestHeaderEnd::kIncomplete:
        WriteSessionLog(log_level::kDebug, "More to come in client request\n");
        return 0;
      case RequestHeaderEnd::kComplete:
        break;
    }
    // The terminator ends inside the last read, so the body bytes fit.
    const int rest = std::min(RequestBuffer.Length() - static_cast<int>(end), kReceiveBufferSize);
    std::memmove(ReceiveBuffer.get(), RequestBuffer.PointerAt(static_cast<int>(end)),
                 static_cast<std::size_t>(rest));
    ReceivedCount = rest;
    RequestBuffer.Consume(RequestBuffer.Length() - static_cast<int>(end));
    if (rest > 0) {
      WriteSessionLog(log_level::kDebug, "Client request contains %u bytes of resource data\n",
                      static_cast<unsigned>(rest));
    }
    RequestComplete = TRUE;
    EndHandshake();
    return 1;
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kDebug, "Socket error in ReceiveRequest in thread %x\n",
                    static_cast<unsigned>(GetCurrentThreadId()));
    SendSocketErrorPage(e);
    Terminate(exit_code::kError);
    return 0;
  }
}

int CWWWSession::ParseRequest() {
  try {
    FreeHeaders();
    ParsedRequest parsed;
    ParseRequestText(reinterpret_cast<const char*>(RequestBuffer.Data()),
                     static_cast<std::size_t>(RequestBuffer.Length()), parsed);
    std::uint64_t body_length = 0;
    const RequestFault fault = CheckRequest(parsed, body_length);
    if (fault == RequestFault::kTransferEncoding && !HasHeader(parsed.Headers, "Content-Length")) {
      // A well-formed request whose body only its coding can end: bodies
      // go on by their length, so the client is asked for one and may send
      // the body again with it. With a Content-Length beside the coding the
      // two may disagree, and the request stays malformed.
      WriteSessionLog(log_level::kError, "Request body without a Content-Length refused");
      SendErrorPage(HttpErrorPage::kLengthRequired);
      Terminate(exit_code::kError);
      return -2;
    }
    if (fault != RequestFault::kNone) return 0;
    Method = parsed.Method;
    SchemeText = parsed.SchemeText;
    Resource = parsed.Resource;
    QueryString = parsed.QueryString;
    Version = parsed.Version;
    RequestHeaders = std::move(parsed.Headers);
    if (parsed.IsNonProxyRequest) IsNonProxyRequest = TRUE;
    std::string request = parsed.Request;
    std::string host_and_port = parsed.HostAndPort;

    Scheme = ClassifyScheme(SchemeText);
    if (Scheme != scheme::kSsl) {
      // The session serves one request: of what came after the header only
      // the body goes on. A second request in the same packet would reach
      // the first server with no access check and no log line of its own.
      const auto kept = static_cast<int>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(ReceivedCount), body_length));
      if (kept < ReceivedCount) {
        WriteSessionLog(log_level::kDebug,
                        "WWW Session has already received a request in thread %x\n",
                        static_cast<unsigned>(GetCurrentThreadId()));
      }
      ReceivedCount = kept;
      RequestBodyLeft = body_length - static_cast<std::uint64_t>(kept);
    }
    if (cstr::EqualsNoCase(Method, "POST") && ReceivedCount != 0) {
      PostData.assign(reinterpret_cast<const char*>(ReceiveBuffer.get()),
                      static_cast<std::size_t>(ReceivedCount));
    }
    if (HandedOver) {
      if (!IsNonProxyRequest && HandedOverSocket != INVALID_SOCKET) {
        ConnectMethod = 1;
        ProxyServer = HandedOverHost;
        ProxyPort = HandedOverPort;
      }
      std::string host = GetRequestHeader("Host");
      cstr::TrimLeft(host);
      if (!host.empty()) {
        host_and_port = host;
        IsNonProxyRequest = FALSE;
      }
    }
    if (IsNonProxyRequest && NonProxyRequestAction == non_proxy_action::kPassToHost) {
      host_and_port = cstr::Format("%s:%u", NonProxyRequestHost.c_str(),
                                   static_cast<unsigned>(NonProxyRequestPort));
    }
    if (Scheme == scheme::kFtp) {
      const std::size_t at = host_and_port.find('@');
      if (at != std::string::npos) {
        const std::string user_info = host_and_port.substr(0, at);
        host_and_port = host_and_port.substr(at + 1);
        const std::size_t colon = user_info.find(':');
        if (colon != std::string::npos) {
          FTPUser = user_info.substr(0, colon);
          FTPPassword = user_info.substr(colon + 1);
          FTPCredentialsGiven = TRUE;
        }
      }
    }
    std::string port_text;
    const std::size_t colon = host_and_port.find(':');
    ServerName = host_and_port.substr(0, colon);
    if (colon != std::string::npos) port_text = host_and_port.substr(colon + 1);
    if (!IsHostText(ServerName)) return 0;
    if (!port_text.empty()) {
      unsigned port = 0;
      if (!ParsePortText(port_text, port)) return 0;  // no such port: malformed
      ServerPort = port;
    } else if (Scheme == scheme::kHttp || Scheme == scheme::kHttps || Scheme == scheme::kSsl) {
      ServerPort = 80;
    } else if (Scheme == scheme::kFtp) {
      ServerPort = 21;
    }
    // The cache key: the server, its port when not 80, and the resource.
    const auto url_of_request = [&] {
      std::string url = ServerName;
      if (ServerPort != 80) url += ":" + port_text;
      return url + (Resource.empty() ? "/" : Resource);
    };
    URL = url_of_request();

    std::string own_address;
    UINT own_port = 0;
    if (HandedOver) {
      own_address = HandedOverHost;
      own_port = static_cast<UINT>(HandedOverPort);
    } else {
      own_address = ClientSocket.GetLocalAddressString();
      own_port = ClientSocket.GetLocalPort();
    }
    if ((ServerName == own_address && ServerPort == own_port) || IsNonProxyRequest) {
      if (Resource.compare(0, 17, "/trovane-internal") == 0) {
        ServeInternalResource(Resource);
        WriteSessionLog(log_level::kDebug, "Sent Trovane Resource %s in thread %x\n",
                        Resource.substr(1).c_str(), static_cast<unsigned>(GetCurrentThreadId()));
        return -1;
      }
      IsNonProxyRequest = TRUE;
    }
    if (IsNonProxyRequest) {
      switch (NonProxyRequestAction) {
        case non_proxy_action::kRefuse:
          return 0;
        case non_proxy_action::kPassToHost:
          ServerName = NonProxyRequestHost;
          if (PrependResource) Resource = PrependInfo + Resource;
          if (NonProxyRequestPort != 80) {
            ServerPort = static_cast<DWORD>(NonProxyRequestPort);
            port_text = cstr::Format("%u", static_cast<unsigned>(NonProxyRequestPort));
          }
          // Keyed by what is fetched: with a prefix the server's "/page/77"
          // is not the "/77" that a proxy client of the same server asks for.
          URL = url_of_request();
          break;
        case non_proxy_action::kRedirect:
          AnswerClient("HTTP/1.0 302 Found\r\nLocation: " + RedirectURL + "\r\n\r\n");
          return -1;
        case non_proxy_action::kLocalServer:
          SetRequest(cstr::Format("http: %s %s", Method.c_str(),
                                  Resource.empty() ? "/" : Resource.c_str()));
          Scheme = scheme::kHttp;
          return 1;
        default:
          break;
      }
    }
    request = SchemeText + "://" + ServerName + (port_text.empty() ? "" : ":" + port_text) +
              Resource;
    // Hop-by-hop: the gateway speaks HTTP/1.0 and closes after one
    // request; what the client's connection options name is for this hop.
    RemoveHopByHopHeaders(RequestHeaders);
    // The server is asked for the site the URL names, whatever "Host" the
    // client wrote or left out: another one, or none (a name-based server
    // then answers with its default site), would fetch a different site
    // than the one the access check saw and the cache stores under the URL.
    if (Scheme == scheme::kHttp) {
      std::string host = ServerName;
      if (ServerPort != 80) host += cstr::Format(":%u", static_cast<unsigned>(ServerPort));
      RemoveAllHeaders(RequestHeaders, "Host");
      RequestHeaders.insert(RequestHeaders.begin(), CHTTPHeader{"Host", host});
    }

    SetRequest(request);
    CTrovaneEngine& engine = GetEngine();
    engine.NotifySessionChanged(*this);
    WriteUserLog(audit_level::kRequested, "%s", "");
    WriteSessionLog(log_level::kRequested, "%s", "");
    ServerAddress = engine.ResolveHost(ServerName);
    if (!CheckAccess(FALSE)) return -2;
    if (RequiredLevel > AuthLevel.load()) {
      // Admitted only because the client can still log in: the login page
      // tells how, where the service offers it.
      if (UseJavaClient) {
        SendJavaClientPage();
        return -2;
      }
      SendErrorPage(HttpErrorPage::kAccessDenied);
      return -1;
    }
    return 1;
  } catch (const std::bad_alloc&) {
    Terminate(exit_code::kError);
    return -2;
  }
}
