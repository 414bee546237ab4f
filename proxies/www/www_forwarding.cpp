// The WWW session's forwarding: the request rebuilt as HTTP/1.0 and sent to
// the server by the session's connect method, the response header
// collected, parsed and rebuilt for the client, and the body relayed.
#include <cstring>

#include "engine/service.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/text.h"
#include "platform/os/threads.h"
#include "proxies/www/http_request_parser.h"
#include "proxies/www/http_response_header.h"
#include "proxies/www/session_cache.h"
#include "proxies/www/www_session.h"

namespace {

constexpr DWORD kNoAddress = 0xFFFFFFFF;
// More search-order values than this are not a list an administrator made.
constexpr unsigned kMaxSearchOrder = 100;

unsigned ThreadId() { return static_cast<unsigned>(GetCurrentThreadId()); }

// `text` with its first "%s" replaced by `name`; never used as a format.
std::string FillName(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("%s");
  if (at == std::string::npos) return text;
  return text.substr(0, at) + name + text.substr(at + 2);
}

// Headers meant for this proxy alone: its credentials and its connection.
bool IsProxyOnlyHeader(const std::string& name) {
  return cstr::EqualsNoCase(name, "Proxy-Authorization") ||
         cstr::EqualsNoCase(name, "Proxy-Connection");
}

}  // namespace

void CWWWSession::HTTPProcessRequest() {
  if (IsNonProxyRequest &&
      (NonProxyRequestAction == non_proxy_action::kLocalServer ||
       Resource.find("trovane-internal") != std::string::npos)) {
    ServeLocalRequest();
    return;
  }
  CSessionCache* cache = GetSessionCache();
  if (CacheState == cache_state::kAnswerNotModified) {
    AnswerClient("HTTP/1.0 304 Use cached copy\r\n\r\n");
    if (ServerSocket.Socket != INVALID_SOCKET) ServerSocket.Close();
    Terminate(exit_code::kNormal);
    return;
  }
  if (CacheState == cache_state::kSendCached && cache != nullptr) {
    if (cache->SendCachedResource(*this)) {
      WriteSessionLog(log_level::kDebug, "Sent Cached Resource %s in thread %x\n", URL.c_str(),
                      ThreadId());
      if (ServerSocket.Socket != INVALID_SOCKET) ServerSocket.Close();
      Terminate(exit_code::kNormal);
      return;
    }
    WriteSessionLog(log_level::kError, "Cache file did not exist - downloading from server again");
    CacheState = cache_state::kFetch;
  }
  try {
    WriteSessionLog(log_level::kDebug, "WWW Session sending server request in thread %x\n",
                    ThreadId());
    CTrovaneEngine& engine = GetEngine();
    // The line may have to be dialled first (dial on demand); a dial that
    // fails throws with the dialer's text, which the error page shows.
    engine.EnsureConnection(*this);
    if (ServerAddress == kNoAddress) {
      ServerAddress = engine.ResolveHost(ServerName);
      if (!CheckAccess(FALSE)) return;
    }
    if (ServerAddress == kNoAddress && CompleteHostName()) return;
    if (HandedOverSocket == INVALID_SOCKET) {
      std::string host = ServerName;
      // The administrator's own forwarding target may well be a server on
      // this computer; only targets the client names are held to the rule.
      const bool configured_target =
          IsNonProxyRequest && NonProxyRequestAction == non_proxy_action::kPassToHost;
      if (ConnectMethod != connect_method::kUpstreamProxy && !configured_target) {
        host = ApplyOwnAddressRule(
            "HTTP request attempted connection back to ourselves on another interface - possible "
            "security breach attempt - denied");
      }
      if (ServerSocket.Socket != INVALID_SOCKET) ServerSocket.Close();
      ServerSocket.Create(SOCK_STREAM);
      ConnectToServer(ServerSocket, host, ServerPort);
    }
    ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
    ServerSocket.EnableAsync();

    std::string text;
    if (ConnectMethod != connect_method::kUpstreamProxy) {
      text = Method + " " + (Resource.empty() ? std::string("/") : Resource);
    } else if (Scheme == scheme::kSsl) {
      text = cstr::Format("CONNECT %s:%u", ServerName.c_str(), static_cast<unsigned>(ServerPort));
    } else {
      const DWORD default_port = Scheme == scheme::kFtp ? 21 : 80;
      std::string host = ServerName;
      if (Scheme == scheme::kFtp && FTPCredentialsGiven) {
        host = FTPUser + ":" + FTPPassword + "@" + ServerName;
      }
      if (ServerPort != default_port) host += cstr::Format(":%u", static_cast<unsigned>(ServerPort));
      // The upstream proxy answers an ftp:// request in HTTP.
      if (Scheme == scheme::kFtp) Scheme = scheme::kHttp;
      text = Method + " " + SchemeText + "://" + host + Resource;
    }
    if (!QueryString.empty()) text += "?" + QueryString;
    text += " HTTP/1.0\r\n";
    for (const CHTTPHeader& h : RequestHeaders) {
      if (IsProxyOnlyHeader(h.Name)) continue;
      text += h.Name + ": " + h.Value + "\r\n";
    }
    text += "\r\n";
    // A tunnel passes everything; a request passes the rest of its body.
    if (cstr::EqualsNoCase(Method, "CONNECT") || RequestBodyLeft > 0) ForwardClientData = TRUE;
    RequestBuffer.Clear();
    if (!RequestBuffer.Append(text.data(), static_cast<std::int32_t>(text.size()))) {
      WriteSessionLog(log_level::kDebug,
                      "Memory allocation error in ProcessRequest(1) - terminating");
      Terminate(exit_code::kNoMemory);
      return;
    }
    if (ReceivedCount > 0 && !RequestBuffer.Append(ReceiveBuffer.get(), ReceivedCount)) {
      WriteSessionLog(log_level::kDebug,
                      "Memory allocation error in ProcessRequest(2) - terminating");
      Terminate(exit_code::kNoMemory);
      return;
    }
    ServerSocket.Send(RequestBuffer.Data(), RequestBuffer.Length(), 0);
    ReceivedCount = 0;
    if (ForwardClientData && ClientDataPending) {
      ClientDataPending = FALSE;
      RelayClientData();
    }
  } catch (const X1SocketException& e) {
    SendSocketErrorPage(e);
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CWWWSession::HTTPProcessRequest() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  }
}

BOOL CWWWSession::CompleteHostName() {
  if (ServerName.empty() || ServerName.find('.') != std::string::npos) return FALSE;
  CTrovaneEngine& engine = GetEngine();
  for (unsigned n = 0; n < kMaxSearchOrder; ++n) {
    const std::string value =
        GetRegString("Settings\\HTTPSearchOrder", cstr::Format("Format%u", n).c_str(), "");
    if (value.empty()) break;
    const std::string candidate = FillName(value, ServerName);
    if (cstr::EqualsNoCase(cstr::Left(candidate, 7), "HTTP://")) {
      AnswerClient("HTTP/1.0 302 Moved Temporarily\r\nLocation: " + candidate + "\r\n\r\n");
      Terminate(exit_code::kNormal);
      return TRUE;
    }
    if (engine.ResolveHost(candidate) != kNoAddress) {
      AnswerClient("HTTP/1.0 302 Moved Temporarily\r\nLocation: http://" + candidate + "\r\n\r\n");
      Terminate(exit_code::kNormal);
      return TRUE;
    }
  }
  return FALSE;
}

BOOL CWWWSession::ReadServerData() {
  ReceivedCount = 0;
  if (ServerSocket.Socket == INVALID_SOCKET) return FALSE;
  ReceivedCount = ServerSocket.Receive(ReceiveBuffer.get(), kReceiveBufferSize, 0);
  if (ReceivedCount < 0) ReceivedCount = 0;
  return ReceivedCount > 0 ? TRUE : FALSE;
}

void CWWWSession::RelayServerData() {
  if (ResponseLengthKnown) {
    // Bytes beyond the announced length belong to no response of this
    // session's; the client and the cache file get the body exactly.
    const auto count = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::max(ReceivedCount, 0)), ResponseBodyLeft);
    ReceivedCount = static_cast<int>(count);
    ResponseBodyLeft -= count;
  }
  if (ReceivedCount > 0) SendServerData();
  // The whole announced body has gone: the response is complete, whether
  // or not the server closes its connection now.
  if (!IsTerminated() && ResponseLengthKnown && ResponseBodyLeft == 0) {
    EndResponse("Server response complete");
  }
}

BOOL CWWWSession::RelaysServerDataUnread() {
  return !Caching && ClientSocket.Socket != INVALID_SOCKET && ServerSocket.Socket != INVALID_SOCKET
             ? TRUE
             : FALSE;
}

int CWWWSession::SpliceServerData(int max) {
  int want = max;
  if (ResponseLengthKnown) {
    want = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(max), ResponseBodyLeft));
  }
  // A response's body ends with the client's connection (EndResponse), so
  // it goes out whole before the relay returns; a tunnel's bytes may wait
  // for room while the other way goes on.
  const X1Socket::RelayWait wait =
      Scheme == scheme::kSsl ? X1Socket::RelayWait::kNever : X1Socket::RelayWait::kForRoom;
  const int n = want > 0 ? ServerSocket.RelayTo(ClientSocket, RelayPipe, want, wait) : 0;
  if (ResponseLengthKnown) ResponseBodyLeft -= static_cast<std::uint64_t>(n);
  if (!IsTerminated() && ResponseLengthKnown && ResponseBodyLeft == 0) {
    EndResponse("Server response complete");
  }
  return n;
}

void CWWWSession::SendServerData() {
  CSessionCache* cache = GetSessionCache();
  if (Caching && cache != nullptr) {
    DWORD error = 0;
    if (!cache->WriteCacheData(*this, ReceiveBuffer.get(), ReceivedCount, error)) {
      WriteSessionLog(log_level::kError,
                      "Error (%u) writing to cache file - deleting file, stopping caching",
                      static_cast<unsigned>(error));
      cache->FinishCacheEntry(*this, FALSE);
    }
  }
  SendToClient(ReceiveBuffer.get(), ReceivedCount);
}

int CWWWSession::HTTPReceiveResponse() {
  // The header is collected in at most one buffer's worth; what is larger is
  // passed on as it came.
  const int room = kMaxResponseHeader - ResponseBuffer.Length();
  if (room <= 0) return 0;
  const int n = ServerSocket.Receive(ReceiveBuffer.get(), std::min(room, kReceiveBufferSize), 0);
  if (n <= 0) return 0;
  if (!ResponseBuffer.Append(ReceiveBuffer.get(), n)) {
    WriteSessionLog(log_level::kDebug, "Memory allocation error in HTTPReceiveResponse - terminating");
    Terminate(exit_code::kNoMemory);
    return 0;
  }
  const char* data = reinterpret_cast<const char*>(ResponseBuffer.Data());
  const int length = ResponseBuffer.Length();
  int body = 0;  // the offset where the body starts
  if (length > 8 && std::memcmp(data, "HTTP/1.", 7) != 0) {
    WriteSessionLog(log_level::kDebug,
                    "No HTTP/1.x tag in server response - passing data unmodified. This is "
                    "probably caused by a NPH-CGI with no headers in the CGI");
    body = 0;
  } else {
    const int end = FindResponseHeaderEnd(data, static_cast<std::size_t>(length));
    if (end >= 0) {
      body = end;
    } else if (ResponseBuffer.Find("200", 3) == 9 && length < kMaxResponseHeader) {
      WriteSessionLog(log_level::kDebug, "More to come in server response server response 200\n");
      return 0;
    } else if (ResponseBuffer.Find("304", 3) == 9) {
      WriteSessionLog(log_level::kDebug, "No End of Header in server 304 response (broken CGI?)");
      ResponseCode = 304;
      body = 0;
    } else {
      InterpretResponse = FALSE;
      WriteSessionLog(log_level::kDebug,
                      "No End of Header in server response - not 200 code, so piping unmodified "
                      "to client (broken CGI?)");
      body = 0;
    }
  }
  const int count = length - body;
  std::memmove(ReceiveBuffer.get(), ResponseBuffer.PointerAt(body), static_cast<std::size_t>(count));
  ResponseBuffer.Consume(count);
  ReceivedCount = count;
  if (count != 0) {
    WriteSessionLog(log_level::kDebug, "Server response contains %u bytes of resource data\n",
                    static_cast<unsigned>(count));
  }
  Relaying = TRUE;
  ClientSocket.LimitUnsentBytes(kResponseUnsentLimit);
  return 1;
}

void CWWWSession::ParseResponseHeader() {
  if (!InterpretResponse) return;
  const char* data = reinterpret_cast<const char*>(ResponseBuffer.Data());
  unsigned code = 0;
  ParseResponseText(data, static_cast<std::size_t>(ResponseBuffer.Length()), ResponseVersion,
                    ResponseReason, ResponseHeaders, code);
  if (ResponseCode == 0) ResponseCode = static_cast<int>(code);
  // The gateway closes after each response; the server's wishes on that,
  // and the fields its connection options name, are not the client's
  // business.
  RemoveHopByHopHeaders(ResponseHeaders);
}

void CWWWSession::ProcessResponse() {
  if (!InterpretResponse) return;
  WriteSessionLog(log_level::kDebug,
                  "WWW Session processing HTTP response in thread %x - response code %u \n",
                  ThreadId(), static_cast<unsigned>(ResponseCode));
  CSessionCache* cache = GetSessionCache();
  switch (ResponseCode) {
    case 200:
      CacheState = cache_state::kFetch;
      if (cstr::EqualsNoCase(GetResponseHeader("Pragma"), "no-cache")) {
        StoreResponse = FALSE;
        WriteSessionLog(log_level::kDebug, "Pragma: no-cache in server response - disabling caching");
      }
      if (!GetResponseHeader("Set-Cookie").empty()) {
        StoreResponse = FALSE;
        WriteSessionLog(log_level::kDebug, "Cookie set in server response - disabling caching");
      }
      if (!GetResponseHeader("Accept-Cookie").empty()) {
        StoreResponse = FALSE;
        WriteSessionLog(log_level::kDebug, "Cookie required in server response - disabling caching");
      }
      break;
    case 304:
      if (CacheState == cache_state::kFetchConditionally) CacheState = cache_state::kSendCached;
      if (CacheState == cache_state::kPassConditional) CacheState = cache_state::kAnswerNotModified;
      StoreResponse = FALSE;
      break;
    default:
      WriteSessionLog(log_level::kDebug, "Unintercepted Server Response code %u\n",
                      static_cast<unsigned>(ResponseCode));
      CacheState = cache_state::kFetch;
      StoreResponse = FALSE;
      break;
  }
  if (CacheState == cache_state::kAnswerNotModified) {
    AnswerClient("HTTP/1.0 304 Use cached copy\r\n\r\n");
    Terminate(exit_code::kNormal);
    return;
  }
  if (CacheState == cache_state::kSendCached) {
    if (cache != nullptr && cache->SendCachedResource(*this)) {
      Terminate(exit_code::kNormal);
      return;
    }
    WriteSessionLog(log_level::kError, "Cache file does not exist - downloading server copy");
    CacheState = cache_state::kFetch;
    ReceivedCount = 0;
    StoreResponse = TRUE;
    ServerSocket.Close();
    // A new connection carrying the same request; the first response is
    // forgotten.
    Relaying = FALSE;
    InterpretResponse = TRUE;
    ResponseBuffer.Clear();
    ResponseHeaders.clear();
    ResponseVersion.clear();
    ResponseReason.clear();
    ResponseCode = 0;
    ResponseLengthKnown = FALSE;
    HTTPProcessRequest();
    return;
  }
  if (StoreResponse && cache != nullptr && cache->StoresResponses()) cache->CreateCacheEntry(*this);
  if (ResponseCode != 0 && !ResponseVersion.empty()) {
    std::string header = cstr::Format("%s %3u %s\r\n", "HTTP/1.0",
                                      static_cast<unsigned>(ResponseCode), ResponseReason.c_str());
    for (const CHTTPHeader& h : ResponseHeaders) header += h.Name + ": " + h.Value + "\r\n";
    header += "\r\n";
    Send(header);
    ResponseLengthKnown = ReadResponseBodyLength(ResponseBodyLeft);
  }
}

BOOL CWWWSession::ReadResponseBodyLength(ULONGLONG& length) {
  // A tunnel's bytes follow the upstream proxy's answer for as long as the
  // tunnel stands.
  if (Scheme == scheme::kSsl || cstr::EqualsNoCase(Method, "CONNECT")) return FALSE;
  if (cstr::EqualsNoCase(Method, "HEAD") || ResponseCode == 204 || ResponseCode == 304) {
    length = 0;
    return TRUE;
  }
  // A transfer coding ends its body by its own framing: only the server's
  // close tells.
  if (HasHeader(ResponseHeaders, "Transfer-Encoding")) return FALSE;
  std::uint64_t announced = 0;
  if (ReadContentLength(ResponseHeaders, announced) != ContentLength::kValid) return FALSE;
  length = announced;
  return TRUE;
}

void CWWWSession::EndResponse(const char* what) {
  CSessionCache* cache = GetSessionCache();
  if (Caching && cache != nullptr) cache->FinishCacheEntry(*this, TRUE);
  // Client bytes left unread would turn the close into a reset that can
  // overtake the answer's last bytes.
  for (int i = 0; i < 16 && ClientSocket.Socket != INVALID_SOCKET; ++i) {
    if (ClientSocket.Receive(ReceiveBuffer.get(), kReceiveBufferSize, 0) <= 0) break;
  }
  CloseSessionSocket(ClientSocket, client_handle_);
  if (ServerSocket.Socket != INVALID_SOCKET) ServerSocket.Close();
  WriteSessionLog(log_level::kDebug, "%s in thread %x", what, ThreadId());
  Terminate(exit_code::kNormal);
}

void CWWWSession::FlushUnparsedResponse() {
  // A server that closed before its header ended: what it sent goes to the
  // client as it came rather than being lost.
  while (!Relaying && !IsTerminated()) {
    if (HTTPReceiveResponse() != 1) break;
    ParseResponseHeader();
    ProcessResponse();
    if (!IsTerminated()) RelayServerData();
  }
  if (!Relaying && !IsTerminated() && ResponseBuffer.Length() > 0) {
    SendToClient(ResponseBuffer.Data(), ResponseBuffer.Length());
    ResponseBuffer.Clear();
  }
}

BOOL CWWWSession::TunnelRelays(SOCKET socket) {
  if (Scheme != scheme::kSsl || ServerSocket.Socket == INVALID_SOCKET) return FALSE;
  if (socket == ClientSocket.Socket) return ForwardClientData;
  if (socket == ServerSocket.Socket) return Relaying;
  return FALSE;
}

void CWWWSession::EndTunnelDirection(SOCKET socket, int error) {
  const bool client = socket == ClientSocket.Socket;
  if (!RelayEnds.PassOnClose(socket, error)) return;
  WriteSessionLog(log_level::kDebug, "%s closed connection in thread %x",
                  client ? "Client" : "Server", ThreadId());
  Terminate(exit_code::kNormal);
}

void CWWWSession::OnClose(SOCKET socket, int error) {
  try {
    if (socket == INVALID_SOCKET) return;
    if (TunnelRelays(socket)) {
      EndTunnelDirection(socket, error);
      return;
    }
    CSessionCache* cache = GetSessionCache();
    if (socket == ClientSocket.Socket) {
      if (Caching && cache != nullptr) cache->FinishOnClientClose(*this);
      CloseSessionSocket(ClientSocket, client_handle_);
      if (DataSocket.Socket != INVALID_SOCKET) DataSocket.Close();
      if (ServerSocket.Socket != INVALID_SOCKET) ServerSocket.Close();
      WriteSessionLog(log_level::kDebug, "Client closed connection in thread %x", ThreadId());
      Terminate(exit_code::kError);
      return;
    }
    if (Scheme == scheme::kFtp && (socket == ServerSocket.Socket || socket == DataSocket.Socket)) {
      OnFTPClose(socket, error);
      return;
    }
    if (socket == ServerSocket.Socket) {
      FlushUnparsedResponse();
      if (Relaying && !IsTerminated() && RelaysServerDataUnread()) {
        while (!IsTerminated() && SpliceServerData(4 * kReceiveBufferSize) > 0) {
        }
      }
      while (!IsTerminated() && ReadServerData()) RelayServerData();
      if (IsTerminated()) return;
      if (!Relaying && ClientSocket.BytesSent == 0) {
        // Not a byte of answer: an empty reply would tell the client
        // nothing, so it gets the socket-error page.
        SendSocketErrorPage(error != 0 ? X1SocketException(error)
                                       : X1SocketException(0, "No response from server"));
        ServerSocket.Close();
        WriteSessionLog(log_level::kDebug, "Server closed connection in thread %x", ThreadId());
        Terminate(exit_code::kError);
        return;
      }
      EndResponse("Server closed connection");
    }
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CWWWSession::OnClose() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CWWWSession::OnClose() - terminating");
    Terminate(exit_code::kError);
  }
}
