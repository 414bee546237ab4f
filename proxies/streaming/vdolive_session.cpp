#include "proxies/streaming/vdolive_session.h"

#include "engine/client_bind.h"
#include "engine/service.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/tk_data_object.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/text.h"
#include "platform/os/sockets.h"
#include "policy/policy_session.h"
#include "policy/user.h"
#include "proxies/streaming/streaming_kinds.h"
#include "proxies/streaming/vdolive_messages.h"
#include "proxies/streaming/wire_fields.h"

IMPLEMENT_SERIAL(CVDOLiveSession, CTwoEndTCPSession, 1)

namespace {

using namespace vdolive;

}  // namespace

CVDOLiveSession::CVDOLiveSession() : CVDOLiveSession(INVALID_SOCKET) {}

CVDOLiveSession::CVDOLiveSession(SOCKET accepted)
    : CStreamingSession("CVDOLiveSession", accepted),
      client_reader_(ClientSocket, kMessageBuffer) {
  SessionKind = streaming_kind::kVDOLiveSession;
  SetRequest("VDOLive: ");
}

DWORD CVDOLiveSession::GetClientBytesSent() {
  return CTwoEndTCPSession::GetClientBytesSent() + ClientUDPSocket.BytesSent.load();
}
DWORD CVDOLiveSession::GetClientBytesReceived() {
  return CTwoEndTCPSession::GetClientBytesReceived() + ClientUDPSocket.BytesReceived.load();
}
DWORD CVDOLiveSession::GetServerBytesSent() {
  return CTwoEndTCPSession::GetServerBytesSent() + ServerUDPSocket.BytesSent.load();
}
DWORD CVDOLiveSession::GetServerBytesReceived() {
  return CTwoEndTCPSession::GetServerBytesReceived() + ServerUDPSocket.BytesReceived.load();
}

void CVDOLiveSession::GetVariable(int id, CTKDataObject& value) {
  if (id == request_variable::kVDOLiveFile) {
    std::lock_guard<std::mutex> lock(data_mu_);
    value.SetString(FileName);
    return;
  }
  CTwoEndTCPSession::GetVariable(id, value);
}

void CVDOLiveSession::Malformed(const char* what) {
  WriteSessionLog(log_level::kError, "Bad protocol - %s - terminating", what);
  Terminate(exit_code::kError);
}

std::string CVDOLiveSession::TakeMessage() {
  std::string message;
  std::string fault;
  if (!client_reader_.TakeLengthPrefixed(4, IsLengthValid, message, fault)) {
    Malformed(fault.c_str());
    return "";
  }
  return message;
}

// ---- the handlers ----

void CVDOLiveSession::OnRead(SOCKET socket, int /*error*/) {
  ResetTimeout();
  if (socket == INVALID_SOCKET || IsTerminated()) return;
  try {
    if (socket == ClientSocket.Socket || socket == ServerSocket.Socket) {
      PassPending(socket == ClientSocket.Socket ? ClientSocket : ServerSocket);
    } else if (socket == ServerUDPSocket.Socket) {
      RelayServerDatagram();
    } else if (socket == ClientUDPSocket.Socket) {
      RelayPlayerDatagram();
    }
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CVDOLiveSession::OnRead() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CVDOLiveSession::OnRead() - terminating");
    Terminate(exit_code::kError);
  }
}

int CVDOLiveSession::PassPending(X1Socket& from) {
  constexpr int kChunk = static_cast<int>(kMessageBuffer);
  if (&from == &ServerSocket) return RelayChunk(ServerSocket, ClientSocket, kChunk);
  if (PlainRelay) return RelayChunk(ClientSocket, ServerSocket, kChunk);
  // Until the server has taken what was relayed to it, the player's bytes
  // wait in the socket.
  if (ServerSocket.HasRelayBacklog()) return 0;
  const int n = client_reader_.Fill();
  while (!IsTerminated() && !client_reader_.Empty()) {
    if (!FirstMessageDone) {
      ProcessFirstMessage();
    } else if (PlainRelay) {
      RelayToServer(client_reader_.TakeAll());
    } else {
      ProcessClientMessage();
    }
  }
  return n;
}

// ---- the control messages ----

void CVDOLiveSession::OpenServerUDPSocket() {
  ServerUDPSocket.Create(SOCK_DGRAM);
  ServerUDPSocket.SetAsyncEvents(FD_READ);
  if (InterfaceMethod != interface_method::kAnyAddress) {
    BindForClient(*this, ServerUDPSocket, OutgoingInterface.GetAddress(), 0);
    ServerUDPSocket.DefaultSendFlags = MSG_DONTROUTE;
  } else {
    BindForClient(*this, ServerUDPSocket, 0, 0);
  }
  ServerUDPSocket.EnableAsync();
}

void CVDOLiveSession::ProcessFirstMessage() {
  try {
    if (ServerUDPSocket.Socket == INVALID_SOCKET) OpenServerUDPSocket();
    std::string message = TakeMessage();
    if (message.empty()) return;
    const std::uint32_t type = ReadBE32(message, 4);
    std::string host;
    std::uint32_t port = 0;
    std::string file;
    if (type == kProxyRequest) {
      ProxyRequest request;
      if (!ParseProxyRequest(message, request)) {
        Malformed("first message fields past its end");
        return;
      }
      host = request.server;
      port = request.port;
      file = request.file;
    } else {
      // Whatever a player not configured for the proxy sends first.
      IsNonProxyRequest = TRUE;
      if (NonProxyRequestAction != non_proxy_action::kPassToHost) {
        WriteSessionLog(log_level::kError, "%s", "Non proxy request rejected");
        CloseSessionSocket(ClientSocket, client_handle_);
        Terminate(exit_code::kError);
        return;
      }
      host = NonProxyRequestHost;
      port = static_cast<std::uint32_t>(NonProxyRequestPort);
      file = "Unknown File";
      if (type == kPortRequest && !SetupUDPRelay(message)) return;
    }
    ServerName = host;
    ServerPort = port;
    {
      std::lock_guard<std::mutex> lock(data_mu_);
      FileName = file;
    }
    SetRequest(cstr::Format("VDOLive://%s:%u/%s", ServerName.c_str(),
                            static_cast<unsigned>(ServerPort), file.c_str()));
    WriteUserLog(audit_level::kRequested, "%s", "");
    WriteSessionLog(log_level::kRequested, "%s", "");

    CTrovaneEngine& engine = GetEngine();
    ServerAddress = engine.ResolveHost(ServerName);
    if (!CheckAccess(FALSE)) return;
    engine.NotifySessionChanged(*this);
    engine.EnsureConnection(*this);
    if (ServerAddress == kUnresolvedAddress) {
      ServerAddress = engine.ResolveHost(ServerName);
      if (!CheckAccess(FALSE)) return;
    }
    // The server is reached directly whatever the service's connect
    // method, at the address the access check was made for.
    ConnectMethod = connect_method::kDirect;
    ServerSocket.Create(SOCK_STREAM);
    ConnectToServer(ServerSocket,
                    ServerAddress != kUnresolvedAddress ? FormatDottedQuad(ServerAddress)
                                                        : ServerName,
                    ServerPort);
    ServerAddress = ServerSocket.GetPeerAddress();
    ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
    ServerSocket.EnableAsync();
    FirstMessageDone = TRUE;
    EndHandshake();
    // The proxy's own request stays here; a plain request is the server's.
    if (IsNonProxyRequest) RelayToServer(message);
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CVDOLiveSession::ProcessFirstMessage() %s - "
                    "terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  }
}

void CVDOLiveSession::ProcessClientMessage() {
  try {
    std::string message = TakeMessage();
    if (message.empty()) return;
    const std::uint32_t type = ReadBE32(message, 4);
    if (type == kStreamStart && IsStreamStart(message)) {
      PlayerUDPPort = ReadBE32(message, kStreamStartPort);
      WriteBE32(message, kStreamStartPort, ServerUDPSocket.GetLocalPort());
      PlainRelay = TRUE;
    } else if (type == kPortRequest) {
      if (!SetupUDPRelay(message)) return;
    }
    RelayToServer(message);
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CVDOLiveSession::ProcessClientMessage() %s - "
                    "terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  }
}

BOOL CVDOLiveSession::SetupUDPRelay(std::string& message) {
  std::string text;
  std::size_t port_offset = 0;
  if (!FindAnnouncedPort(message, text, port_offset)) {
    Malformed("port request fields past its end");
    return FALSE;
  }
  AnnouncedText = text;
  PlayerUDPPort = ReadBE32(message, port_offset);
  WriteBE32(message, port_offset, ServerUDPSocket.GetLocalPort());
  if (PlayerUDPPort == 0 || PlayerUDPPort > 0xFFFF) {
    Malformed(cstr::Format("player UDP port %u", PlayerUDPPort).c_str());
    return FALSE;
  }
  // A new announcement replaces the connection to the player's port.
  if (ClientUDPSocket.Socket != INVALID_SOCKET) ClientUDPSocket.Close();
  ClientUDPSocket.Create(SOCK_DGRAM);
  ClientUDPSocket.SetAsyncEvents(FD_READ);
  if (InterfaceMethod != interface_method::kAnyAddress) {
    BindForClient(*this, ClientUDPSocket, OutgoingInterface.GetAddress(), 0);
    ClientUDPSocket.DefaultSendFlags = MSG_DONTROUTE;
  }
  ConnectDatagramOutgoing(*this, ClientUDPSocket, FormatDottedQuad(ClientAddress), PlayerUDPPort,
                          OutgoingTarget::kSessionClient);
  ClientUDPSocket.EnableAsync();
  return TRUE;
}

// ---- the UDP relay ----

void CVDOLiveSession::RelayServerDatagram() {
  char* datagram = DatagramBuffer();
  int n = 0;
  if (!ServerUDPConnected) {
    UINT port = 0;
    // Only a datagram from the server's address ties the socket to its
    // sender; a stranger's fixes nothing.
    n = ReceivePeerDatagram(ServerUDPSocket, "server", kServerDatagram, port,
                            [this](const std::string& sender) {
                              return ParseDottedQuad(sender.c_str()) == ServerAddress;
                            });
    if (n < 0) return;
    ConnectDatagramToServer(ServerUDPSocket, FormatDottedQuad(ServerAddress), port);
    ServerUDPConnected = TRUE;
  } else {
    n = ServerUDPSocket.Receive(datagram, kServerDatagram, 0);
    if (n <= 0) return;
  }
  if (ClientUDPSocket.Socket == INVALID_SOCKET) {
    WriteSessionLog(log_level::kDebug, "%s",
                    "Datagram from the server before the player announced its port dropped");
    return;
  }
  ClientUDPSocket.Send(datagram, n, 0);
}

void CVDOLiveSession::RelayPlayerDatagram() {
  char datagram[kPlayerDatagram];
  const int n = ClientUDPSocket.Receive(datagram, sizeof datagram, 0);
  if (n <= 0) return;
  ServerUDPSocket.Send(datagram, n, 0);
}
