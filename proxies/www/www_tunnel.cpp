// CONNECT tunnels: the server connection is opened, the client told that
// the tunnel stands, and from then on bytes pass both ways unread.
#include "engine/service.h"
#include "engine/service_manager.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "foundation/x1_socket_exception.h"
#include "platform/os/threads.h"
#include "proxies/www/www_session.h"

namespace {
constexpr DWORD kNoAddress = 0xFFFFFFFF;
}  // namespace

void CWWWSession::SSLPreProcessRequest() {
  WriteSessionLog(log_level::kDebug, "WWW Session processing SSL TUNNELING request in thread %x\n",
                  static_cast<unsigned>(GetCurrentThreadId()));
  if (ConnectMethod == connect_method::kUpstreamProxy) {
    // The upstream proxy makes the tunnel; its answer is relayed as an HTTP
    // response.
    HTTPProcessRequest();
    return;
  }
  try {
    // The line may have to be dialled first (dial on demand).
    GetEngine().EnsureConnection(*this);
    if (ServerAddress == kNoAddress) {
      ServerAddress = GetEngine().ResolveHost(ServerName);
      if (!CheckAccess(FALSE)) return;
    }
    // Checked on the resolved address, so that no name ("localhost") and
    // no other spelling of an address of this computer slips past it.
    const std::string host = ApplyOwnAddressRule(
        "SSL tunnelling attempted connection back to ourselves on another interface - possible "
        "security breach attempt - denied");
    // A tunnel into one of this gateway's own WWW proxies would let one
    // packet of nested CONNECT requests open a session (a thread and four
    // sockets) per request: the gateway never tunnels to itself as a proxy.
    if (ConnectMethod == connect_method::kDirect && HandedOverSocket == INVALID_SOCKET &&
        IsGatewayAddress(ServerAddress)) {
      CTCPService* target = GetEngine().ServiceManager.FindListener(ServerAddress, ServerPort);
      if (target != nullptr && target->ServiceKind == service_kind::kWWW) {
        WriteSessionLog(log_level::kFailedAuthorisation,
                        "SSL tunnelling attempted connection to this proxy itself - denied");
        SendErrorPage(HttpErrorPage::kAccessDenied);
        Terminate(exit_code::kError);
        return;
      }
    }
    if (HandedOverSocket == INVALID_SOCKET) {
      ServerSocket.Create(SOCK_STREAM);
      ConnectToServer(ServerSocket, host, ServerPort);
    }
    ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
    ServerSocket.EnableAsync();
    Send("HTTP/1.0 200 Connection established\r\n\r\n");
    Relaying = TRUE;
    ForwardClientData = TRUE;
    // A client that did not wait for the answer sent its first bytes with
    // the request header: they belong to the tunnel.
    if (ReceivedCount > 0) {
      ServerSocket.Send(ReceiveBuffer.get(), ReceivedCount, 0);
      ReceivedCount = 0;
    }
    if (ClientDataPending) {
      RelayClientData();
      ClientDataPending = FALSE;
    }
  } catch (const X1SocketException& e) {
    SendSocketErrorPage(e);
    WriteSessionLog(log_level::kError, "Socket error in SSLPreProcessRequest %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  }
}
