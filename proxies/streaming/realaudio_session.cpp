#include "proxies/streaming/realaudio_session.h"

#include "engine/client_bind.h"
#include "engine/service.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/text.h"
#include "platform/os/sockets.h"
#include "policy/user.h"
#include "proxies/streaming/realaudio_messages.h"
#include "proxies/streaming/streaming_kinds.h"
#include "proxies/streaming/wire_fields.h"

IMPLEMENT_SERIAL(CRealAudioSession, CTwoEndTCPSession, 1)

namespace {

using namespace realaudio;

const char kConnectedOK[] = "Connected OK";
const char kBadInfo[] = "Bad Info Passed";

}  // namespace

CRealAudioSession::CRealAudioSession() : CRealAudioSession(INVALID_SOCKET) {}

CRealAudioSession::CRealAudioSession(SOCKET accepted)
    : CStreamingSession("CRealAudioSession", accepted),
      client_reader_(ClientSocket, kRelayBufferSize),
      server_reader_(ServerSocket, kRelayBufferSize) {
  SessionKind = streaming_kind::kRealAudioSession;
  SetRequest("RealPlayer: ");
}

DWORD CRealAudioSession::GetClientBytesSent() {
  return CTwoEndTCPSession::GetClientBytesSent() + m_DataUDPSocket.BytesSent.load();
}
DWORD CRealAudioSession::GetClientBytesReceived() {
  return CTwoEndTCPSession::GetClientBytesReceived() + m_RobustUDPSocket.BytesReceived.load();
}
DWORD CRealAudioSession::GetServerBytesSent() {
  return CTwoEndTCPSession::GetServerBytesSent() + m_RobustUDPSocket.BytesSent.load();
}
DWORD CRealAudioSession::GetServerBytesReceived() {
  return CTwoEndTCPSession::GetServerBytesReceived() + m_DataUDPSocket.BytesReceived.load();
}

int CRealAudioSession::BuildStatusReply(std::string& buffer, int code, const std::string& text) {
  buffer = realaudio::BuildStatusReply(code, text);
  return static_cast<int>(buffer.size());
}

// ---- sending ----

void CRealAudioSession::SendStatus(int code, const std::string& text) {
  std::string reply;
  BuildStatusReply(reply, code, text);
  SendToClient(reply);
}

void CRealAudioSession::RefuseMalformed(const char* what) {
  WriteSessionLog(log_level::kError, "Bad protocol - %s - terminating", what);
  if (ClientState != kControl) {
    // Mid-stream the player's protocol has no place for the reply.
    Terminate(exit_code::kError);
    return;
  }
  try {
    SendStatus(kStatusBadInfo, kBadInfo);
  } catch (...) {
    // The player may have gone; the session ends either way.
  }
  Terminate(exit_code::kError);
}

// ---- the handlers ----

void CRealAudioSession::OnRead(SOCKET socket, int /*error*/) {
  ResetTimeout();
  if (socket == INVALID_SOCKET || IsTerminated()) return;
  const char* name = "m_ClientSocket";
  try {
    if (socket == m_DataUDPSocket.Socket) {
      name = "m_DataUDPSocket";
      RelayDataDatagram();
    } else if (socket == m_RobustUDPSocket.Socket) {
      name = "m_RobustUDPSocket";
      RelayRobustDatagram();
    } else if (socket == ClientSocket.Socket) {
      HandleClientBytes();
    } else if (socket == ServerSocket.Socket) {
      name = "m_ServerSocket";
      HandleServerBytes();
    }
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CRealAudioSession::OnRead() %s: %s - terminating",
                    name, e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CRealAudioSession::OnRead() - terminating");
    Terminate(exit_code::kError);
  }
}

int CRealAudioSession::HandleClientBytes() {
  if (ClientState == kPlainRelay) return RelayChunk(ClientSocket, ServerSocket, kRelayBufferSize);
  // Until the server has taken what was relayed to it, the player's bytes
  // wait in the socket.
  if (ServerSocket.HasRelayBacklog()) return 0;
  const int n = client_reader_.Fill();
  while (!IsTerminated() && !client_reader_.Empty()) {
    if (ClientState == kControl) {
      ReadPacket();
    } else if (ClientState == kStreamMessages) {
      HandleClientStreamMessage();
    } else {
      // The stream messages have ended: what followed them goes on as it is.
      RelayToServer(client_reader_.TakeAll());
    }
  }
  return n;
}

int CRealAudioSession::HandleServerBytes() {
  if (ServerState != kStreamMessages) {
    return RelayChunk(ServerSocket, ClientSocket, kRelayBufferSize);
  }
  if (ClientSocket.HasRelayBacklog()) return 0;
  const int n = server_reader_.Fill();
  while (!IsTerminated() && !server_reader_.Empty()) {
    if (ServerState == kStreamMessages) {
      HandleServerStreamMessage();
    } else {
      RelayToClient(server_reader_.TakeAll());
    }
  }
  return n;
}

int CRealAudioSession::PassPending(X1Socket& from) {
  return &from == &ClientSocket ? HandleClientBytes() : HandleServerBytes();
}

BOOL CRealAudioSession::DeliversOverTCP() {
  return TCPMode != 0 && ClientState == kPlainRelay && ServerState == kPlainRelay ? TRUE : FALSE;
}

void CRealAudioSession::CloseDatagramSockets() {
  if (m_DataUDPSocket.Socket != INVALID_SOCKET) m_DataUDPSocket.Close();
  if (m_RobustUDPSocket.Socket != INVALID_SOCKET) m_RobustUDPSocket.Close();
}

// ---- the control messages ----

void CRealAudioSession::ReadPacket() {
  try {
    if (FirstMessage) {
      FirstMessage = FALSE;
      // The third byte of a hello is its command, 1.
      if (!client_reader_.Need(3)) {
        RefuseMalformed("first message incomplete");
        return;
      }
      if (client_reader_.Data()[2] != kHello) {
        IsNonProxyRequest = TRUE;
        if (NonProxyRequestAction == non_proxy_action::kRefuse) {
          SendStatus(kStatusBadInfo, kBadInfo);
          WriteSessionLog(log_level::kError, "%s", "Non proxy request rejected");
          CloseSessionSocket(ClientSocket, client_handle_);
          Terminate(exit_code::kNormal);
          return;
        }
        if (NonProxyRequestAction == non_proxy_action::kPassToHost) {
          ServerName = NonProxyRequestHost;
          ServerPort = static_cast<DWORD>(NonProxyRequestPort);
          if (!ConnectServer()) return;
          // The player's bytes are its stream, from the first on.
          ClientState = kStreamMessages;
          SetRequest(cstr::Format("RealPlayer: %s:%u", ServerName.c_str(),
                                  static_cast<unsigned>(ServerPort)));
          GetEngine().NotifySessionChanged(*this);
          WriteUserLog(audit_level::kRequested, "%s", "");
          WriteSessionLog(log_level::kRequested, "%s", "");
          return;
        }
      }
    }

    std::string message;
    std::string fault;
    if (!client_reader_.TakeLengthPrefixed(
            2, [](std::uint32_t n) { return n != 0 && n <= kMaxControlLength; }, message,
            fault)) {
      RefuseMalformed(fault.c_str());
      return;
    }
    const std::size_t length = message.size() - 2;
    const int command = static_cast<unsigned char>(message[2]);
    const std::string data = message.substr(3);
    if (!IsControlLengthValid(command, length)) {
      RefuseMalformed(cstr::Format("control message length %u for command %d",
                                   static_cast<unsigned>(length), command)
                          .c_str());
      return;
    }
    switch (command) {
      case kConnect:
        if (ServerName.empty() || ServerPort == 0) {
          SendStatus(kStatusBadInfo, kBadInfo);
          WriteSessionLog(log_level::kError, "%s",
                          "Bad protocol - no server name given or bad port number");
          Terminate(exit_code::kNormal);
          return;
        }
        if (!ConnectServer()) return;
        SendStatus(kStatusOK, kConnectedOK);
        if (TCPMode != 0) {
          ClientState = kPlainRelay;
          ServerState = kPlainRelay;
        } else {
          ClientState = kStreamMessages;
        }
        return;
      case kHello:
        if (data[0] != 1) {
          WriteSessionLog(log_level::kError, "Bad protocol - hello %u - terminating",
                          static_cast<unsigned>(static_cast<unsigned char>(data[0])));
          Terminate(exit_code::kError);
          return;
        }
        SendToClient(std::string("\x02\x00\x01\x01", 4));
        return;
      case kServer:
        ServerName = data;
        SetRequest("RealPlayer: " + ServerName);
        GetEngine().NotifySessionChanged(*this);
        WriteUserLog(audit_level::kRequested, "%s", "");
        WriteSessionLog(log_level::kRequested, "%s", "");
        WriteSessionLog(log_level::kDebug, "RealPlayer: Server name %s", ServerName.c_str());
        return;
      case kServerPort:
        ServerPort = ReadBE16(data, 0);
        WriteSessionLog(log_level::kDebug, "RealPlayer: Server port number %u",
                        static_cast<unsigned>(ServerPort));
        return;
      case kClientPortOffset:
        WriteSessionLog(log_level::kDebug, "RealPlayer: Client port offset %u",
                        static_cast<unsigned>(ReadBE16(data, 0)));
        return;
      case kTCPMode:
        TCPMode = static_cast<unsigned char>(data[0]);
        if (TCPMode != 0) WriteSessionLog(log_level::kDebug, "%s", "RealPlayer: using TCP mode");
        return;
      case kPlayerStatus:
        WriteSessionLog(log_level::kDebug, "RealPlayer: status %s", data.c_str());
        return;
      default:
        WriteSessionLog(log_level::kDebug,
                        "Received unknown command in RealPlayer Proxy session %u\n", command);
        return;
    }
  } catch (const X1SocketException& e) {
    try {
      SendStatus(kStatusError, e.ErrorText);
    } catch (...) {
    }
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CRealAudioSession::ReadPacket() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CRealAudioSession::ReadPacket() - terminating");
    Terminate(exit_code::kError);
  }
}

BOOL CRealAudioSession::ConnectServer() {
  CTrovaneEngine& engine = GetEngine();
  ServerAddress = engine.ResolveHost(ServerName);
  if (!CheckAccess(FALSE)) return FALSE;
  engine.EnsureConnection(*this);
  if (ServerAddress == kUnresolvedAddress) {
    ServerAddress = engine.ResolveHost(ServerName);
    if (!CheckAccess(FALSE)) return FALSE;
  }
  // The server is reached directly whatever the service's connect method,
  // at the address the access check was made for.
  ConnectMethod = connect_method::kDirect;
  const std::string host =
      ServerAddress != kUnresolvedAddress ? FormatDottedQuad(ServerAddress) : ServerName;
  ServerSocket.Create(SOCK_STREAM);
  ConnectToServer(ServerSocket, host, ServerPort);
  ServerAddressText = ServerSocket.GetPeerAddressString();
  ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
  ServerSocket.EnableAsync();
  EndHandshake();
  return TRUE;
}

// ---- the stream messages ----

void CRealAudioSession::OpenUDPSocket(X1Socket& socket) {
  if (socket.Socket != INVALID_SOCKET) return;  // a second announcement keeps its port
  socket.Create(SOCK_DGRAM);
  BindForClient(*this, socket, 0, 0);
  socket.SetAsyncEvents(FD_READ);
  socket.EnableAsync();
}

void CRealAudioSession::HandleClientStreamMessage() {
  if (!ClientPreamblePassed) {
    if (!client_reader_.Need(kClientPreamble)) {
      RefuseMalformed("stream preamble incomplete");
      return;
    }
    RelayToServer(client_reader_.Take(kClientPreamble));
    ClientPreamblePassed = TRUE;
    return;
  }
  if (!client_reader_.Need(4)) {
    RefuseMalformed("stream message incomplete");
    return;
  }
  const std::uint32_t id = ReadBE16(client_reader_.Data());
  const std::size_t length = ReadBE16(client_reader_.Data() + 2);
  if (id == kStreamEnd) {
    RelayToServer(client_reader_.Take(4));
    ClientState = kPlainRelay;
    return;
  }
  if (length > kStreamDataBuffer) {
    RefuseMalformed(cstr::Format("stream message %u length %u", static_cast<unsigned>(id),
                                 static_cast<unsigned>(length))
                        .c_str());
    return;
  }
  if ((id == kDataPort || id == kRobustPort) && length < 2) {
    RefuseMalformed(cstr::Format("stream message %u without a port", static_cast<unsigned>(id))
                        .c_str());
    return;
  }
  if (!client_reader_.Need(4 + length)) {
    RefuseMalformed("stream message incomplete");
    return;
  }
  std::string message = client_reader_.Take(4 + length);
  if (id == kDataPort) {
    ClientDataPort = ReadBE16(message, 4);
    OpenUDPSocket(m_DataUDPSocket);
    WriteBE16(message, 4, m_DataUDPSocket.GetLocalPort());
  } else if (id == kRobustPort) {
    OpenUDPSocket(m_RobustUDPSocket);
    WriteBE16(message, 4, m_RobustUDPSocket.GetLocalPort());
  }
  RelayToServer(message);
  WriteSessionLog(log_level::kDebug, "Client Message ID %u length %u, received %u",
                  static_cast<unsigned>(id), static_cast<unsigned>(length),
                  static_cast<unsigned>(length));
}

void CRealAudioSession::HandleServerStreamMessage() {
  if (!ServerPreamblePassed) {
    if (!server_reader_.Need(kServerPreamble)) {
      RefuseMalformed("server preamble incomplete");
      return;
    }
    RelayToClient(server_reader_.Take(kServerPreamble));
    ServerPreamblePassed = TRUE;
    return;
  }
  if (!server_reader_.Need(kServerMessage)) {
    RefuseMalformed("server message incomplete");
    return;
  }
  std::string message = server_reader_.Take(kServerMessage);
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (IsRobustUDPAcceptance(bytes) && m_RobustUDPSocket.Socket != INVALID_SOCKET) {
    ServerRobustPort = ReadBE16(message, 4);
    WriteBE16(message, 4, m_RobustUDPSocket.GetLocalPort());
  } else {
    WriteSessionLog(log_level::kDebug, "%s", "Robust UDP not supported by server");
    if (m_RobustUDPSocket.Socket != INVALID_SOCKET) m_RobustUDPSocket.Close();
  }
  RelayToClient(message);
  ServerState = kPlainRelay;
}

// ---- the UDP relays ----

void CRealAudioSession::RelayDataDatagram() {
  UINT port = 0;
  // Only the server's stream data go to the player.
  const int n = ReceivePeerDatagram(
      m_DataUDPSocket, "data", kRelayBufferSize, port,
      [this](const std::string& sender) { return sender == ServerAddressText; });
  if (n < 0) return;
  SendDatagramOutgoing(*this, m_DataUDPSocket, DatagramBuffer(), n, ClientDataPort, ClientAddress,
                       OutgoingTarget::kSessionClient);
}

void CRealAudioSession::RelayRobustDatagram() {
  UINT port = 0;
  // Only the player's robust-UDP datagrams go to the server.
  const int n = ReceivePeerDatagram(
      m_RobustUDPSocket, "robust", kRelayBufferSize, port,
      [this](const std::string& sender) {
        return ParseDottedQuad(sender.c_str()) == ClientAddress;
      });
  if (n < 0) return;
  if (ServerRobustPort == 0) {
    // The server has not named its robust port: there is nowhere to send.
    WriteSessionLog(log_level::kDebug, "%s",
                    "Robust UDP datagram before the server named its port dropped");
    return;
  }
  SendDatagramToServer(m_RobustUDPSocket, DatagramBuffer(), n, ServerRobustPort,
                       ServerAddressText);
}
