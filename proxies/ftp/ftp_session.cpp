#include "proxies/ftp/ftp_session.h"

#include "engine/client_bind.h"
#include "engine/gateway_address.h"
#include "engine/login_failures.h"
#include "engine/outgoing_connect.h"
#include "engine/service.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/tk_data_object.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/text.h"
#include "platform/os/sockets.h"
#include "policy/user.h"
#include "proxies/ftp/ftp_commands.h"

IMPLEMENT_SERIAL(CFTPSession, CTwoEndTCPSession, 1)

namespace {

constexpr int kFTPSessionKind = 6;
constexpr DWORD kNoAddress = 0xFFFFFFFF;
constexpr UINT kDefaultFTPPort = 21;
constexpr int kDataListenBacklog = 5;
// Reads of what a server sent before it closed, at most.
constexpr int kFinalReads = 16;

const char kGreeting[] = "220 Trovane Engine FTP Gateway ready\r\n";
const char kAccessDenied[] = "500 Trovane Engine Access Denied\r\n";
const char kBadUserFormat[] = "500 Bad username format - format is user@host:port\r\n";
const char kBadPort[] = "500 Bad Port command\r\n";
const char kOnlyPassive[] = "500 only PASV mode is supported for non-direct proxy connections\r\n";
const char kNoEpsv[] = "500 EPSV not supported - use PASV\r\n";
const char kNoEprt[] = "500 EPRT not supported - use PORT\r\n";
const char kBadPassiveReply[] = "425 Bad passive mode reply from server\r\n";
const char kLoginFirst[] = "530 Please login with USER user@host first\r\n";
const char kLoginIncorrect[] = "530 Login incorrect.\r\n";
const char kCommandTooLong[] = "500 Command line too long\r\n";
const char kReplyTooLong[] = "421 Reply line from server too long\r\n";

}  // namespace

CFTPSession::CFTPSession() : CFTPSession(INVALID_SOCKET) {}

CFTPSession::CFTPSession(SOCKET accepted)
    : CTwoEndTCPSession(accepted), RelayBuffer(new BYTE[kRelayBufferSize]) {
  SessionKind = kFTPSessionKind;
  SetRequest("FTP:");
}

CFTPSession::~CFTPSession() = default;

BOOL CFTPSession::OnThreadMessage(const MSG& msg) {
  if (RouteSocketMessage(msg, TRUE)) return TRUE;
  return CTwoEndTCPSession::OnThreadMessage(msg);
}

void CFTPSession::OnAccessDenied() {
  try {
    SendToClient(kAccessDenied);
  } catch (...) {
    // The client may have gone; the session ends either way.
  }
}

void CFTPSession::GetVariable(int id, CTKDataObject& value) {
  if (id == request_variable::kFTPUserName) {
    value.SetString(FTPUserName);
    return;
  }
  CTwoEndTCPSession::GetVariable(id, value);
}

void CFTPSession::Initialize() {
  BeginHandshake();
  try {
    SendToClient(kGreeting);
  } catch (...) {
    Terminate(exit_code::kError);
  }
}

int CFTPSession::ClassifyCommand(const std::string& line) { return ClassifyFTPCommand(line); }

// ---- own addresses ----

BOOL CFTPSession::IsGatewayAddress(DWORD address) { return ::IsGatewayAddress(address); }

std::string CFTPSession::ApplyOwnAddressRule() {
  if (ServerAddress == kNoAddress) {
    // A connection of our own needs the address: a name that still does
    // not resolve ends here, with the look-up's own text.
    if (ConnectMethod != connect_method::kDirect) return ServerName;
    ServerAddress = GetEngine().ResolveHostOrThrow(ServerName);
  }
  if (IsGatewayAddress(ServerAddress)) {
    // A client may reach the gateway's services only on the address it
    // came in on: "user@localhost:808" must not open the services that
    // listen on loopback alone to the private network.
    static constexpr char kBreachLine[] =
        "FTP login attempted connection back to ourselves on another interface - possible "
        "security breach attempt - denied";
    RefuseOwnTargetOfRelay(*this, kBreachLine);
    if (ServerAddress != ClientLocalAddress) {
      WriteSessionLog(log_level::kFailedAuthorisation, "%s", kBreachLine);
    }
    ServerName = ClientSocket.GetLocalAddressString();
    ServerAddress = ClientLocalAddress;
  }
  // A direct connection goes to the address just checked, never to a second
  // look-up of the name that might answer differently.
  return ConnectMethod == connect_method::kDirect ? FormatDottedQuad(ServerAddress) : ServerName;
}

// ---- sending ----

void CFTPSession::SendToClient(const std::string& text) {
  if (!text.empty()) ClientSocket.Send(text.data(), static_cast<int>(text.size()), 0);
}

void CFTPSession::SendToServer(const std::string& line) {
  if (ServerSocket.Socket == INVALID_SOCKET) {
    SendToClient(kLoginFirst);
    return;
  }
  ServerSocket.Send(line.data(), static_cast<int>(line.size()), 0);
}

void CFTPSession::EndWithReply(const char* reply, const char* log_line) {
  WriteSessionLog(log_level::kError, "%s", log_line);
  try {
    SendToClient(reply);
  } catch (...) {
    // The client may have gone; the session ends either way.
  }
  Terminate(exit_code::kError);
}

// ---- the handlers ----

void CFTPSession::OnRead(SOCKET socket, int /*error*/) {
  ResetTimeout();
  try {
    if (socket == INVALID_SOCKET) return;
    if (socket == ClientSocket.Socket) {
      if (ClientSocket.BytesAvailable() == 0) return;
      char text[kControlReadSize];
      const int n = ClientSocket.Receive(text, sizeof text, 0);
      if (n <= 0) return;
      ClientLines.Append(text, static_cast<std::size_t>(n));
      HandleClientLines();
    } else if (socket == ServerSocket.Socket) {
      HandleServerText();
    } else if (socket == AcceptedDataLeg.Socket) {
      OnDataLegRead(AcceptedDataLeg, ConnectedDataLeg);
    } else if (socket == ConnectedDataLeg.Socket) {
      OnDataLegRead(ConnectedDataLeg, AcceptedDataLeg);
    }
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CFTPSession::OnRead() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CFTPSession::OnRead() - terminating");
    Terminate(exit_code::kError);
  }
}

void CFTPSession::OnClose(SOCKET socket, int error) {
  try {
    if (socket == INVALID_SOCKET) return;
    if (socket == AcceptedDataLeg.Socket) {
      EndTransferOnFailure([&] { OnDataLegClose(AcceptedDataLeg, ConnectedDataLeg); });
    } else if (socket == ConnectedDataLeg.Socket) {
      EndTransferOnFailure([&] { OnDataLegClose(ConnectedDataLeg, AcceptedDataLeg); });
    } else if (socket == ClientSocket.Socket) {
      // The server still answers what the client sent last (its greeting,
      // a reply, a data peer's connection); but a client that has gone
      // altogether looks the same, so the wait goes on only while the
      // client has room to spare.
      if (ServerSocket.Socket != INVALID_SOCKET && error == 0 && MayWaitAfterClientEnd()) {
        client_end_pending_ = TRUE;
        PassOnClientEnd();
        return;
      }
      CloseSessionSocket(ClientSocket, client_handle_);
      if (ServerSocket.Socket != INVALID_SOCKET) ServerSocket.Close();
      Terminate(exit_code::kError);
    } else if (socket == ServerSocket.Socket) {
      // What the server said last (its "221" to QUIT) still reaches the
      // client before the gateway closes.
      try {
        for (int i = 0; i < kFinalReads && !IsTerminated() && ServerSocket.BytesAvailable() != 0;
             ++i) {
          HandleServerText();
        }
      } catch (...) {
      }
      if (IsTerminated()) return;
      // The client reads the end of the server's replies and closes in
      // its turn. A client that closed while its lines still waited for
      // the greeting has nothing more to hear.
      if (!client_end_pending_ && !RelayEnds.EndDirection(socket, error)) return;
      Terminate(exit_code::kNormal);
    }
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CFTPSession::OnClose() - terminating");
    Terminate(exit_code::kError);
  }
}

void CFTPSession::OnWrite(SOCKET socket, int error) {
  if (socket == INVALID_SOCKET) return;
  X1Socket* leg = socket == AcceptedDataLeg.Socket    ? &AcceptedDataLeg
                  : socket == ConnectedDataLeg.Socket ? &ConnectedDataLeg
                                                      : nullptr;
  if (leg == nullptr) {
    CTwoEndTCPSession::OnWrite(socket, error);
    return;
  }
  EndTransferOnFailure([&] {
    if (leg->FlushRelayBacklog() > 0) ResetTimeout();
  });
}

void CFTPSession::OnAccept(SOCKET socket, int /*error*/) {
  if (socket == INVALID_SOCKET || socket != DataListener.Socket) return;
  try {
    const SOCKET incoming = DataListener.Accept();
    // The listener's port is advertised to one peer only; a connection
    // from anyone else (a port scanner racing the real peer, another host
    // of the network) must not become one end of the transfer.
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const bool known =
        winsock::getpeername(incoming, reinterpret_cast<sockaddr*>(&peer), &length) !=
        SOCKET_ERROR;
    const DWORD from = known ? ntohl(peer.sin_addr.s_addr) : 0;
    if (!known || from != expected_data_peer_) {
      winsock::closesocket(incoming);
      WriteSessionLog(log_level::kFailedAuthorisation,
                      "Data connection from %s refused - only %s may connect",
                      FormatDottedQuad(from).c_str(),
                      FormatDottedQuad(expected_data_peer_).c_str());
      return;
    }
    CloseDataLegs();
    AcceptedDataLeg.Attach(incoming);
    AcceptedDataLeg.SetAsyncEvents(FD_READ | FD_CLOSE);
    AcceptedDataLeg.EnableAsync();

    ConnectedDataLeg.Create(SOCK_STREAM);
    if (Passive) {
      ConnectServerDataLeg();
    } else {
      // The client is on the private network: the outgoing interface, which
      // leads to the Internet, is not the way to it.
      ConnectOutgoing(*this, ConnectedDataLeg, DataTargetAddress,
                      static_cast<UINT>(DataTargetPort), OutgoingTarget::kClientNamed);
    }
    ConnectedDataLeg.SetAsyncEvents(FD_READ | FD_CLOSE);
    ConnectedDataLeg.EnableAsync();
    DataListener.Close();
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CFTPSession::OnAccept() %s - ignoring",
                    e.ErrorText.c_str());
    // The transfer is lost; a leg left open alone would only hold its peer.
    try {
      CloseDataLegs();
    } catch (...) {
    }
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CFTPSession::OnAccept() - ignoring");
    try {
      CloseDataLegs();
    } catch (...) {
    }
  }
}

// ---- the client's lines ----

void CFTPSession::HandleClientLines() {
  std::string line;
  while (!IsTerminated() && !awaiting_greeting_) {
    const CLineBuffer::Result r = ClientLines.Take(line);
    if (r == CLineBuffer::Result::kIncomplete) return;
    if (r == CLineBuffer::Result::kTooLong) {
      EndWithReply(kCommandTooLong, "Command line from client longer than 8192 bytes - terminating");
      return;
    }
    HandleClientLine(line);
  }
}

void CFTPSession::HandleClientLine(const std::string& line) {
  switch (ClassifyCommand(line)) {
    case ftp_command::kUser:
      HandleUser(line);
      return;
    case ftp_command::kPort:
      HandlePort(line);
      return;
    case ftp_command::kPasv:
      Passive = TRUE;
      SendToServer(line);
      return;
    case ftp_command::kEpsv:
      SendToClient(kNoEpsv);
      return;
    case ftp_command::kEprt:
      SendToClient(kNoEprt);
      return;
    default:
      if (line.size() >= 4 && cstr::EqualsNoCase(line.substr(0, 4), "PASS")) {
        // The server judges the password, but the gateway counts its
        // refusals like its own logins' (below, at the answer), and the
        // passwords on their way as well: an address locked out, or with
        // as many in flight as would lock it out, has its passwords refused
        // here, and they never reach the server.
        if (!passwords_in_flight_.Begin()) {
          SendToClient(kLoginIncorrect);
          return;
        }
      }
      SendToServer(line);
      return;
  }
}

BOOL CFTPSession::ParseUserHost(const std::string& line) {
  const std::string argument = FTPUserArgument(line);
  FTPLogin login;
  std::string description;
  switch (ParseFTPLogin(argument, login)) {
    case FTPLoginForm::kBad:
      return FALSE;
    case FTPLoginForm::kNoHost:
      IsNonProxyRequest = TRUE;
      // Only a configured target serves a login that names no server.
      if (NonProxyRequestAction != non_proxy_action::kPassToHost ||
          NonProxyRequestHost.empty() || NonProxyRequestPort <= 0) {
        return FALSE;
      }
      FTPUserName = argument;
      ServerName = NonProxyRequestHost;
      ServerPort = static_cast<DWORD>(NonProxyRequestPort);
      description = ServerPort == kDefaultFTPPort
                        ? cstr::Format("FTP: %s at %s", FTPUserName.c_str(), ServerName.c_str())
                        : cstr::Format("FTP: %s at %s:%u", FTPUserName.c_str(),
                                       ServerName.c_str(), static_cast<unsigned>(ServerPort));
      break;
    case FTPLoginForm::kProxyLogin:
      IsNonProxyRequest = FALSE;
      FTPUserName = login.user;
      ServerName = login.host;
      ServerPort = login.port;
      description = login.port_given
                        ? cstr::Format("FTP: %s at %s:%u", FTPUserName.c_str(),
                                       ServerName.c_str(), static_cast<unsigned>(ServerPort))
                        : cstr::Format("FTP: %s at %s", FTPUserName.c_str(), ServerName.c_str());
      break;
  }
  SetRequest(description);
  GetEngine().NotifySessionChanged(*this);
  WriteUserLog(audit_level::kRequested, "%s", "");
  WriteSessionLog(log_level::kRequested, "%s", "");
  return TRUE;
}

void CFTPSession::HandleUser(const std::string& line) {
  if (!ParseUserHost(line)) {
    SendToClient(kBadUserFormat);
    WriteSessionLog(log_level::kError, "Bad Username format - user sent %s",
                    TrimFTPLine(line).c_str());
    return;
  }
  // A new login is a new server connection: the previous one, with its
  // data connections, must not stay open behind it.
  CloseServerConnection();
  CTrovaneEngine& engine = GetEngine();
  ServerAddress = engine.ResolveHost(ServerName);
  if (!CheckAccess(FALSE)) return;
  const std::string requested = ServerName;
  try {
    engine.EnsureConnection(*this);
    if (ServerAddress == kNoAddress) {
      ServerAddress = engine.ResolveHost(ServerName);
      if (!CheckAccess(FALSE)) return;
    }
    std::string host = ServerName;
    // The administrator's own target may well be a server on this computer;
    // only targets the client names are held to the rule.
    const bool configured_target =
        IsNonProxyRequest && NonProxyRequestAction == non_proxy_action::kPassToHost;
    if (ConnectMethod != connect_method::kUpstreamProxy && !configured_target) {
      host = ApplyOwnAddressRule();
    }
    ServerSocket.Create(SOCK_STREAM);
    ConnectToServer(ServerSocket, host, ServerPort);
  } catch (const X1SocketException& e) {
    // The client learns why its login went nowhere before the session ends.
    try {
      SendToClient(cstr::Format("421 Cannot connect to %s:%u - %s\r\n", requested.c_str(),
                                static_cast<unsigned>(ServerPort), e.ErrorText.c_str()));
    } catch (...) {
    }
    throw;
  }
  ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
  ServerSocket.EnableAsync();
  awaiting_greeting_ = TRUE;
}

void CFTPSession::HandlePort(const std::string& line) {
  const std::string text = TrimFTPLine(line);
  if (ConnectMethod != connect_method::kDirect && ConnectMethod != connect_method::kUpstreamProxy) {
    SendToClient(kOnlyPassive);
    WriteSessionLog(log_level::kError,
                    "User sent PORT command, but we are configured for connection out through a "
                    "proxy - only PASV is supported for this");
    return;
  }
  Passive = FALSE;
  DWORD address = 0;
  UINT port = 0;
  if (!ParseFTPPortCommand(text, address, port)) {
    SendToClient(kBadPort);
    WriteSessionLog(log_level::kError, "Bad Port command - user sent %s", text.c_str());
    return;
  }
  // The gateway connects wherever PORT says: any address but the client's
  // own would let a client bounce connections off the gateway at other
  // hosts (its own network's among them).
  if (address != ClientAddress) {
    SendToClient(kBadPort);
    WriteSessionLog(log_level::kFailedAuthorisation,
                    "PORT command for another host than the client - possible bounce attempt - "
                    "denied: %s",
                    text.c_str());
    return;
  }
  if (ServerSocket.Socket == INVALID_SOCKET) {
    SendToClient(kLoginFirst);
    return;
  }
  DataTargetAddress = FormatDottedQuad(address);
  DataTargetPort = static_cast<int>(port);
  OpenDataListener(ServerSocket.GetPeerAddress());
  SendToServer(cstr::Format("PORT %s\r\n",
                            FormatFTPHostPort(ServerSocket.GetLocalAddress(),
                                              DataListener.GetLocalPort())
                                .c_str()));
}

// ---- the server's lines ----

void CFTPSession::HandleServerText() {
  if (ServerSocket.Socket == INVALID_SOCKET || ServerSocket.BytesAvailable() == 0) return;
  char text[kControlReadSize];
  const int n = ServerSocket.Receive(text, sizeof text, 0);
  if (n <= 0) return;
  ServerLines.Append(text, static_cast<std::size_t>(n));
  std::string line;
  while (!IsTerminated()) {
    const CLineBuffer::Result r = ServerLines.Take(line);
    if (r == CLineBuffer::Result::kIncomplete) break;
    if (r == CLineBuffer::Result::kTooLong) {
      EndWithReply(kReplyTooLong, "Reply line from server longer than 8192 bytes - terminating");
      return;
    }
    HandleServerLine(line);
  }
  // The client's lines that waited for the server's greeting.
  if (!IsTerminated() && !awaiting_greeting_ && ClientLines.Pending() != 0) HandleClientLines();
  PassOnClientEnd();
}

void CFTPSession::PassOnClientEnd() {
  if (!client_end_pending_ || awaiting_greeting_ || IsTerminated()) return;
  client_end_pending_ = FALSE;
  if (RelayEnds.EndDirection(ClientSocket.Socket, 0)) Terminate(exit_code::kNormal);
}

void CFTPSession::HandleServerLine(const std::string& line) {
  const int code = FTPReplyCode(line);
  const bool continued = line.size() > 3 && line[3] == '-';
  int reply = code;
  bool last = true;
  if (multi_line_reply_ != 0) {
    // Inside a multi-line reply every line belongs to it, up to the one that
    // begins with its code and a blank.
    reply = multi_line_reply_;
    last = code == multi_line_reply_ && !continued;
    if (last) multi_line_reply_ = 0;
  } else if (code >= 0 && continued) {
    multi_line_reply_ = code;
    last = false;
  }
  if (passwords_in_flight_.Pending() && last && reply >= 200 && reply != 331 && reply != 332) {
    if (reply == 530) {
      passwords_in_flight_.Answer(*this, false);
    } else if (reply == 230 || reply == 202) {
      passwords_in_flight_.Answer(*this, true);
    } else {
      passwords_in_flight_.Unanswered();
    }
  }
  if (reply == 220) {
    // The server's greeting is the gateway's to answer: the client had the
    // gateway's own.
    if (last) SendUserUpstream();
    return;
  }
  if (reply == 227 && last) {
    HandlePassiveReply(line);
    return;
  }
  SendToClient(line);
}

void CFTPSession::SendUserUpstream() {
  awaiting_greeting_ = FALSE;
  // The rest of the login is the server's.
  EndHandshake();
  std::string text;
  if (ConnectMethod == connect_method::kUpstreamProxy) {
    text = ServerPort == kDefaultFTPPort
               ? cstr::Format("USER %s@%s\r\n", FTPUserName.c_str(), ServerName.c_str())
               : cstr::Format("USER %s@%s:%u\r\n", FTPUserName.c_str(), ServerName.c_str(),
                              static_cast<unsigned>(ServerPort));
  } else {
    text = cstr::Format("USER %s\r\n", FTPUserName.c_str());
  }
  SendToServer(text);
}

DWORD CFTPSession::ExpectedPassiveAddress() {
  // Through SOCKS or a tunnel the control connection's peer is the proxy;
  // the data connection is made to the server itself.
  if (ConnectMethod == connect_method::kSocks4 || ConnectMethod == connect_method::kConnectTunnel) {
    return ServerAddress;
  }
  return ServerSocket.GetPeerAddress();
}

void CFTPSession::HandlePassiveReply(const std::string& line) {
  const std::string text = TrimFTPLine(line);
  DWORD address = 0;
  UINT port = 0;
  if (!ParseFTPPassiveReply(text, address, port)) {
    // Dropped silently, the reply would leave the client waiting for it
    // until the time-out.
    WriteSessionLog(log_level::kError, "Bad passive mode reply - server sent %s", text.c_str());
    SendToClient(kBadPassiveReply);
    return;
  }
  // The gateway connects wherever the reply says: only the server's own
  // address keeps a server from aiming the gateway at other hosts.
  if (address != ExpectedPassiveAddress()) {
    WriteSessionLog(log_level::kFailedAuthorisation,
                    "Passive mode reply for another host than the server - possible bounce "
                    "attempt - denied: %s",
                    text.c_str());
    SendToClient(kBadPassiveReply);
    return;
  }
  Passive = TRUE;
  DataTargetAddress = FormatDottedQuad(address);
  DataTargetPort = static_cast<int>(port);
  OpenDataListener(ClientAddress);
  SendToClient(cstr::Format("227 Entering passive mode (%s)\r\n",
                            FormatFTPHostPort(ClientSocket.GetLocalAddress(),
                                              DataListener.GetLocalPort())
                                .c_str()));
}

// ---- data connections ----

void CFTPSession::OpenDataListener(DWORD expected_peer) {
  if (DataListener.Socket != INVALID_SOCKET) DataListener.Close();
  DataListener.Create(SOCK_STREAM);
  DataListener.SetAsyncEvents(FD_ACCEPT);
  DataListener.EnableAsync();
  BindForClient(*this, DataListener, 0, 0);
  ListenForClient(*this, DataListener, kDataListenBacklog);
  expected_data_peer_ = expected_peer;
}

void CFTPSession::ConnectServerDataLeg() {
  const UINT port = static_cast<UINT>(DataTargetPort);
  if (ConnectMethod == connect_method::kUpstreamProxy) {
    // An upstream FTP proxy's 227 names a data port of its own: the leg
    // goes there, not to the proxy's control port. The administrator chose
    // the proxy, not the address its reply names, which is held to the
    // own-address rule like any address a peer names.
    BindToOutgoingInterface(*this, ConnectedDataLeg);
    ConnectOutgoing(*this, ConnectedDataLeg, DataTargetAddress, port,
                    OutgoingTarget::kClientNamed);
    return;
  }
  // The server named the data port: as much the client's choice as the
  // server is, unless the administrator configured that server.
  ConnectToServer(ConnectedDataLeg, DataTargetAddress, port);
}

void CFTPSession::EndTransferOnFailure(const std::function<void()>& step) {
  try {
    step();
  } catch (const X1SocketException& e) {
    // One end of a transfer went away (a client that aborts a download
    // closes its data connection): the transfer ends, the session goes on.
    WriteSessionLog(log_level::kError, "Data connection failed %s - transfer ended",
                    e.ErrorText.c_str());
    CloseDataLegs();
  }
}

void CFTPSession::OnDataLegRead(X1Socket& from, X1Socket& to) {
  EndTransferOnFailure([&] { RelayData(from, to); });
}

void CFTPSession::RelayData(X1Socket& from, X1Socket& to) {
  if (to.Socket == INVALID_SOCKET) {
    from.Receive(RelayBuffer.get(), kRelayBufferSize, 0);  // nobody to take them
    return;
  }
  // The socket layer's relay moves what the leg holds until it runs dry (or
  // a step's worth) and re-enables the read notification as the recv that
  // found it dry does. A single piece per notification left every next
  // piece to a notification the FIONREAD count promised, and the send's
  // switching of the other leg to blocking and back came with every piece.
  // A leg with no room holds the rest and pauses this one's reads (see
  // X1Socket's relaying): the session thread stays free for the control
  // connection and for the client's abort.
  from.RelayTo(to, RelayPipe, kRelayStep);
}

void CFTPSession::OnDataLegClose(X1Socket& closing, X1Socket& other) {
  if (other.Socket == INVALID_SOCKET) {
    while (closing.Receive(RelayBuffer.get(), kRelayBufferSize, 0) > 0) {
    }
  } else {
    while (closing.RelayTo(other, RelayPipe, kRelayStep) > 0) {
    }
    // Closing the legs now would drop what the other one has had no room
    // for: the end of a download is the end of the file.
    if (other.HasRelayBacklog()) return;
  }
  CloseDataLegs();
}

void CFTPSession::CloseDataLegs() {
  X1Socket& client_leg = Passive ? AcceptedDataLeg : ConnectedDataLeg;
  X1Socket& server_leg = Passive ? ConnectedDataLeg : AcceptedDataLeg;
  for (X1Socket* leg : {&AcceptedDataLeg, &ConnectedDataLeg}) {
    if (leg->Socket == INVALID_SOCKET) continue;
    try {
      leg->Close();
    } catch (...) {
    }
  }
  ClientSocket.BytesSent += client_leg.BytesSent.exchange(0);
  ClientSocket.BytesReceived += client_leg.BytesReceived.exchange(0);
  ServerSocket.BytesSent += server_leg.BytesSent.exchange(0);
  ServerSocket.BytesReceived += server_leg.BytesReceived.exchange(0);
}

void CFTPSession::CloseServerConnection() {
  CloseDataLegs();
  if (DataListener.Socket != INVALID_SOCKET) DataListener.Close();
  if (ServerSocket.Socket != INVALID_SOCKET) ServerSocket.Close();
  ServerLines.Clear();
  multi_line_reply_ = 0;
  awaiting_greeting_ = FALSE;
}
