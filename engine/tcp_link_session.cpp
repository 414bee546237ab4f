#include "engine/tcp_link_session.h"

#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "foundation/dns_cache.h"
#include "foundation/ipv4_address.h"
#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_window.h"
#include "platform/classlib/text.h"
#include "policy/user.h"

IMPLEMENT_SERIAL(CTCPLinkSession, CTwoEndTCPSession, 1)

namespace {

constexpr long kLinkEvents = FD_READ | FD_OOB | FD_CLOSE;

}  // namespace

CTCPLinkSession::CTCPLinkSession(const std::string& application_name,
                                 const std::string& user_name)
    : CTCPRelaySession("CTCPLinkSession") {
  SessionKind = 0;
  SetRequest("TCPLink:");
  SetApplicationName(application_name);
  SetWindowsUserName(user_name);
}

CTCPLinkSession::~CTCPLinkSession() {
  if (ServerHandle != INVALID_SOCKET) winsock::closesocket(ServerHandle);
}

void CTCPLinkSession::SetSockets(SOCKET client_side, SOCKET server_side) {
  AcceptedSocket = client_side;
  ServerHandle = server_side;
}

BOOL CTCPLinkSession::OnThreadMessage(const MSG& msg) {
  if (msg.message == WM_X1SOCKET_OOB) {
    if (!IsTerminated()) OnOutOfBand(static_cast<SOCKET>(msg.wParam), static_cast<int>(msg.lParam));
    return TRUE;
  }
  if (RouteSocketMessage(msg, FALSE)) return TRUE;
  return CTCPRelaySession::OnThreadMessage(msg);
}

BOOL CTCPLinkSession::InitInstance() {
  CTrovaneEngine& engine = GetEngine();
  EndOnFault("Initialize", [&] {
    ClientSocket.Attach(AcceptedSocket);
    // Both handles are the sockets' from here on.
    AcceptedSocket = INVALID_SOCKET;
    client_handle_ = ClientSocket.Socket;
    ServerSocket.Attach(ServerHandle);
    ServerHandle = INVALID_SOCKET;
    for (X1Socket* socket : {&ClientSocket, &ServerSocket}) {
      socket->SetAsyncEvents(kLinkEvents);
      socket->EnableAsync();
    }
    ClientAddress = ClientSocket.GetPeerAddress();
    WorkForClient();
    ClientPort = ClientSocket.GetPeerPort();
    ClientLocalAddress = ClientSocket.GetLocalAddress();
    ClientLocalPort = ClientSocket.GetLocalPort();
    ServerName = ServerSocket.GetPeerAddressString();
    ServerPort = ServerSocket.GetPeerPort();
    ServerAddress = ParseDottedQuad(ServerName.c_str());

    // A failed allocation has ended the session with code 3 already.
    if (!engine.AllocateMachine(*this)) return;
    // A relay's session works for the first client of its chain.
    WorkForClient();
    engine.NotifySessionAdded(*this);
    WriteUserLog(audit_level::kCreated, "%s", "");
    WriteSessionLog(log_level::kCreated, "%s", "");
    std::string name;
    if (CDNSCache::LookupByAddress(ServerAddress, name)) ServerName = name;
    if (!CheckAccess(FALSE)) return;
    Classifier.SetServer(*this);
    SetRequest(cstr::Format("TCPLink: %s:%u <-> %s:%u", FormatDottedQuad(ClientAddress).c_str(),
                            ClientPort, ServerName.c_str(), ServerPort));
    engine.NotifySessionChanged(*this);
    WriteUserLog(audit_level::kRequested, "%s", "");
    WriteSessionLog(log_level::kRequested, "%s", "");
  });
  return TRUE;
}

void CTCPLinkSession::OnRead(SOCKET socket, int /*error*/) {
  ResetTimeout();
  RelayReadable(socket);
}

void CTCPLinkSession::OnOutOfBand(SOCKET socket, int /*error*/) {
  ResetTimeout();
  // Urgent data is part of the read stream: its faults are logged as the
  // read notification's.
  EndOnFault("OnRead", [&] {
    X1Socket* from = nullptr;
    X1Socket* to = nullptr;
    if (socket != INVALID_SOCKET && socket == ClientSocket.Socket) {
      from = &ClientSocket;
      to = &ServerSocket;
    } else if (socket != INVALID_SOCKET && socket == ServerSocket.Socket) {
      from = &ServerSocket;
      to = &ClientSocket;
    } else {
      return;
    }
    char urgent[kUrgentChunk];
    // Read directly: the urgent byte is not counted among the pending bytes
    // a normal receive looks at.
    const int n = winsock::recv(from->Socket, urgent, sizeof urgent, MSG_OOB);
    if (n == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      // The mark was already taken, or its byte has not arrived yet (it is
      // reported again when it does).
      if (error == WSAEINVAL || error == WSAEWOULDBLOCK) return;
      throw X1SocketException(error);
    }
    from->BytesReceived.fetch_add(static_cast<DWORD>(n), std::memory_order_relaxed);
    if (n > 0 && to->Socket != INVALID_SOCKET) to->RawSend(urgent, n, MSG_OOB);
  });
}
