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
                                 const std::string& user_name) {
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
  return CTwoEndTCPSession::OnThreadMessage(msg);
}

BOOL CTCPLinkSession::InitInstance() {
  CTrovaneEngine& engine = GetEngine();
  try {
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
    ClientPort = ClientSocket.GetPeerPort();
    ClientLocalAddress = ClientSocket.GetLocalAddress();
    ServerName = ServerSocket.GetPeerAddressString();
    ServerPort = ServerSocket.GetPeerPort();
    ServerAddress = ParseDottedQuad(ServerName.c_str());

    // A failed allocation has ended the session with code 3 already.
    if (!engine.AllocateMachine(*this)) return TRUE;
    engine.NotifySessionAdded(*this);
    WriteUserLog(audit_level::kCreated, "%s", "");
    WriteSessionLog(log_level::kCreated, "%s", "");
    std::string name;
    if (CDNSCache::LookupByAddress(ServerAddress, name)) ServerName = name;
    if (!CheckAccess(FALSE)) return TRUE;
    Classifier.SetServer(*this);
    SetRequest(cstr::Format("TCPLink: %s:%u <-> %s:%u", FormatDottedQuad(ClientAddress).c_str(),
                            ClientPort, ServerName.c_str(), ServerPort));
    engine.NotifySessionChanged(*this);
    WriteUserLog(audit_level::kRequested, "%s", "");
    WriteSessionLog(log_level::kRequested, "%s", "");
    return TRUE;
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CTCPLinkSession::Initialize() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
    return TRUE;
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CTCPLinkSession::Initialize() - terminating");
    Terminate(exit_code::kError);
    return TRUE;
  }
}

int CTCPLinkSession::RelayChunk(X1Socket& from, X1Socket& to) {
  if (!relay_buffer_) relay_buffer_ = std::make_unique<char[]>(kRelayChunk);
  const int n = from.Receive(relay_buffer_.get(), kRelayChunk, 0);
  if (n > 0 && to.Socket != INVALID_SOCKET) to.Send(relay_buffer_.get(), n, 0);
  return n;
}

void CTCPLinkSession::OnRead(SOCKET socket, int /*error*/) {
  ResetTimeout();
  try {
    if (socket == INVALID_SOCKET) return;
    bool changed = false;
    if (socket == ClientSocket.Socket) {
      const int n = RelayChunk(ClientSocket, ServerSocket);
      changed = Classifier.OnClientData(relay_buffer_.get(), n);
    } else if (socket == ServerSocket.Socket) {
      const int n = RelayChunk(ServerSocket, ClientSocket);
      changed = Classifier.OnServerData(relay_buffer_.get(), n);
    } else {
      return;
    }
    if (changed) {
      SessionKind = Classifier.Kind();
      SetRequest(Classifier.Description());
      GetEngine().NotifySessionChanged(*this);
    }
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CTCPLinkSession::OnRead() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CTCPLinkSession::OnRead() - terminating");
    Terminate(exit_code::kError);
  }
}

void CTCPLinkSession::OnOutOfBand(SOCKET socket, int /*error*/) {
  ResetTimeout();
  try {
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
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CTCPLinkSession::OnRead() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CTCPLinkSession::OnRead() - terminating");
    Terminate(exit_code::kError);
  }
}

void CTCPLinkSession::OnClose(SOCKET socket, int /*error*/) {
  try {
    if (socket == INVALID_SOCKET) return;
    if (socket == ClientSocket.Socket) {
      while (RelayChunk(ClientSocket, ServerSocket) > 0) {
      }
    } else if (socket == ServerSocket.Socket) {
      while (RelayChunk(ServerSocket, ClientSocket) > 0) {
      }
    } else {
      return;
    }
    if (ServerSocket.Socket != INVALID_SOCKET) {
      try {
        ServerSocket.ShutDown(SD_BOTH);
      } catch (...) {
      }
      ServerSocket.Close();
    }
    try {
      ClientSocket.ShutDown(SD_BOTH);
    } catch (...) {
    }
    // The session's end closes the client socket.
    Terminate(exit_code::kNormal);
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CTCPLinkSession::OnClose() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CTCPLinkSession::OnClose() - terminating");
    Terminate(exit_code::kError);
  }
}

void CTCPLinkSession::OnExit() {
  if (ServerSocket.Socket == INVALID_SOCKET) return;
  try {
    ServerSocket.Close();
  } catch (...) {
  }
}
