// The SOCKS session's handshake: the SOCKS 4 request, the SOCKS 5 method
// selection, login and request, and what the request asks for; the relay
// of a CONNECT or BIND, and the replies.
#include "proxies/socks/socks_session.h"

#include <cstring>

#include "engine/client_bind.h"
#include "engine/gateway_address.h"
#include "engine/machine.h"
#include "engine/service.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "foundation/dns_cache.h"
#include "foundation/tk_data_object.h"
#include "foundation/x1_socket_exception.h"
#include "platform/os/clock.h"
#include "platform/classlib/text.h"
#include "policy/user.h"

IMPLEMENT_SERIAL(CSOCKSSession, CTwoEndTCPSession, 1)

namespace {

constexpr int kSOCKSSessionKind = 14;
// The exit code of a session whose SOCKS 5 method selection or login failed.
constexpr DWORD kLoginFailedCode = 2;
constexpr DWORD kNoAddress = 0xFFFFFFFF;
// Request variables of the SOCKS session.
constexpr int kVariableVersion = 22;
constexpr int kVariableCommand = 23;
constexpr int kVariableAddressType = 24;

bool HasMethod(const socks::Greeting& greeting, BYTE method) {
  for (BYTE m : greeting.methods) {
    if (m == method) return true;
  }
  return false;
}

}  // namespace

CSOCKSSession::CSOCKSSession() : CSOCKSSession(INVALID_SOCKET) {}

CSOCKSSession::CSOCKSSession(SOCKET accepted)
    : CTwoEndTCPSession(accepted), DataBuffer(new BYTE[kDataBufferSize]) {
  SessionKind = kSOCKSSessionKind;
  SetRequest("SOCKS:");
  ServerName = "0.0.0.0";
  ServerPort = 0;
}

CSOCKSSession::~CSOCKSSession() = default;

BOOL CSOCKSSession::OnThreadMessage(const MSG& msg) {
  if (RouteSocketMessage(msg, TRUE)) return TRUE;
  return CTwoEndTCPSession::OnThreadMessage(msg);
}

int CSOCKSSession::GetLoginLevel() {
  return UseRFC1929 && SocksVersion == socks::kVersion5 ? 1 : 0;
}

void CSOCKSSession::OnAccessDenied() {
  if (in_login_) {
    SendToClient(socks::LoginReply(1));
    reply_sent_ = TRUE;
    return;
  }
  SendFailure(socks::kNotAllowed);
}

void CSOCKSSession::GetVariable(int id, CTKDataObject& value) {
  switch (id) {
    case kVariableVersion: value.SetInt(SocksVersion); return;
    case kVariableCommand: value.SetInt(Command); return;
    case kVariableAddressType: value.SetInt(AddressType); return;
    default: CTwoEndTCPSession::GetVariable(id, value); return;
  }
}

void CSOCKSSession::Initialize() { BeginHandshake(); }

void CSOCKSSession::SetOptions(BOOL use_rfc1929, BOOL do_reverse_lookups, BOOL refer_http,
                               BOOL cache_referred, BOOL use_specified_policy,
                               const std::string& http_policy) {
  UseRFC1929 = use_rfc1929;
  DoReverseLookups = do_reverse_lookups;
  ReferHTTPRequests = refer_http;
  CacheReferredHTTPRequests = cache_referred;
  UseSpecifiedPolicy = use_specified_policy;
  HTTPPolicy = http_policy;
  HTTPCheckDone = refer_http ? FALSE : TRUE;
}

BOOL CSOCKSSession::UsesLocalAddress(DWORD address) {
  if (client_handle_.load() != INVALID_SOCKET && ClientLocalAddress == address) return TRUE;
  switch (Command) {
    case socks::kConnect:
      return CTwoEndTCPSession::UsesLocalAddress(address);
    case socks::kBind:
      if (BindListener.Socket == INVALID_SOCKET) return FALSE;
      try {
        if (ServerLocalAddress == 0) ServerLocalAddress = BindListener.GetLocalAddress();
      } catch (...) {
        return FALSE;
      }
      return ServerLocalAddress == address ? TRUE : FALSE;
    case socks::kUdpAssociate:
      return ServerLocalAddress == address ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

// ---- replies ----

void CSOCKSSession::SendToClient(const std::string& bytes) {
  ClientSocket.Send(bytes.data(), static_cast<int>(bytes.size()), 0);
}

void CSOCKSSession::SendFailure(int code) {
  if (reply_sent_ || ClientSocket.Socket == INVALID_SOCKET) return;
  reply_sent_ = TRUE;
  if (SocksVersion == socks::kVersion4) {
    SendToClient(socks::Socks4Reply(socks::kRefused4, 0, 0));
  } else if (SocksVersion == socks::kVersion5) {
    SendToClient(socks::Socks5Reply(static_cast<BYTE>(code), 0, 0));
  }
}

void CSOCKSSession::SendReply() {
  if (Command == socks::kConnect) {
    reply_sent_ = TRUE;
    if (SocksVersion == socks::kVersion4) {
      SendToClient(socks::Socks4Reply(socks::kGranted4, 0, 0));
    } else {
      const bool open = ServerSocket.Socket != INVALID_SOCKET;
      SendToClient(socks::Socks5Reply(socks::kSucceeded, open ? ServerSocket.GetLocalAddress() : 0,
                                      open ? ServerSocket.GetLocalPort() : 0));
    }
    return;
  }
  if (Command == socks::kBind) {
    CTrovaneEngine& engine = GetEngine();
    engine.EnsureConnection(*this);
    DWORD local = 0;
    // A client that does not know its peer yet names 0.0.0.0: the address
    // it reached the gateway at serves it.
    if (ServerAddress == 0) {
      local = ClientLocalAddress;
    } else if (!engine.GetLocalAddressForHost(ServerName, ServerPort, local,
                                              CInterface::kLan | CInterface::kDialUp |
                                                  CInterface::kLoopback)) {
      WriteSessionLog(log_level::kError, "Could not obtain interface address for BIND to %s:%u",
                      ServerName.c_str(), static_cast<unsigned>(ServerPort));
      SendFailure(socks::kHostUnreachable);
      Terminate(exit_code::kError);
      return;
    }
    reply_sent_ = TRUE;
    const UINT port = BindListener.GetLocalPort();
    SendToClient(SocksVersion == socks::kVersion4
                     ? socks::Socks4Reply(socks::kGranted4, port, local)
                     : socks::Socks5Reply(socks::kSucceeded, local, port));
    return;
  }
  if (Command == socks::kUdpAssociate && SocksVersion == socks::kVersion5) {
    reply_sent_ = TRUE;
    SendToClient(socks::Socks5Reply(socks::kSucceeded, ClientSocket.GetLocalAddress(),
                                    UDPRelaySocket.GetLocalPort()));
  }
}

void CSOCKSSession::SendBindConnectedReply() {
  if (SocksVersion == socks::kVersion4) {
    SendToClient(socks::Socks4Reply(socks::kGranted4, ServerSocket.GetLocalPort(),
                                    ServerSocket.GetLocalAddress()));
  } else {
    SendToClient(socks::Socks5Reply(socks::kSucceeded, ServerSocket.GetPeerAddress(),
                                    ServerSocket.GetPeerPort()));
  }
}

// ---- the handshake ----

BOOL CSOCKSSession::ReadClient(DWORD wait_ms) {
  char buffer[2048];
  int n = ClientSocket.Receive(buffer, sizeof buffer, 0);
  if (n <= 0 && wait_ms > 0) {
    n = ClientSocket.ReceiveWithin(buffer, 1, wait_ms);
    if (n > 0) n += ClientSocket.Receive(buffer + 1, sizeof buffer - 1, 0);
  }
  if (n <= 0) return FALSE;
  in_.append(buffer, static_cast<std::size_t>(n));
  return TRUE;
}

template <class Parser>
socks::Parse CSOCKSSession::Collect(Parser parse, DWORD wait_ms) {
  const DWORD deadline = GetTickCount() + wait_ms;
  for (;;) {
    const socks::Parse result = parse();
    if (result != socks::Parse::kIncomplete) return result;
    const DWORD now = GetTickCount();
    if (trovane::platform::TickReached(now, deadline) || IsTerminated()) return result;
    if (!ReadClient(deadline - now)) return result;
  }
}

void CSOCKSSession::ProcessRequest() {
  ReadClient(0);
  while (!RequestHandled && !IsTerminated() && !in_.empty()) {
    SocksVersion = static_cast<BYTE>(in_[0]);
    if (SocksVersion == socks::kVersion4) {
      HandleSocks4();
    } else if (SocksVersion == socks::kVersion5) {
      const BOOL negotiated = MethodNegotiated;
      HandleSocks5();
      // After the method selection the request may already be there.
      if (negotiated || !MethodNegotiated) break;
    } else {
      // No SOCKS client: nothing it could understand is sent, and the
      // connection goes at once.
      WriteSessionLog(log_level::kError,
                      "Unknown SOCKS version (%u) in request - terminating",
                      static_cast<unsigned>(SocksVersion));
      RequestHandled = TRUE;
      Terminate(exit_code::kError);
    }
  }
}

void CSOCKSSession::HandleSocks4() {
  socks::Request request;
  std::size_t used = 0;
  socks::Parse result =
      Collect([&] { return socks::ParseSocks4Head(in_); }, kMessageWaitMs);
  if (result == socks::Parse::kComplete) {
    result = Collect([&] { return socks::ParseSocks4Request(in_, request, used); }, kUserIdWaitMs);
  }
  if (result == socks::Parse::kIncomplete) {
    RequestHandled = TRUE;
    if (in_.size() >= 8) {
      SetRequest("SOCKS4 Session did not send password - terminating");
      WriteUserLog(audit_level::kRequested, "%s", "");
      WriteSessionLog(log_level::kError, "SOCKS4 Session did not send password - terminating");
      GetEngine().NotifySessionChanged(*this);
      Terminate(exit_code::kNormal);
    } else {
      WriteSessionLog(log_level::kError, "Incomplete SOCKS4 request - terminating");
      Terminate(exit_code::kError);
    }
    return;
  }
  if (result == socks::Parse::kMalformed) {
    RequestHandled = TRUE;
    SendFailure(socks::kGeneralFailure);
    WriteSessionLog(log_level::kError, "Invalid SOCKS4 request - terminating");
    Terminate(exit_code::kError);
    return;
  }
  in_.erase(0, used);
  if ((request.address >> 8) == 0 && (request.command == socks::kConnect || request.address != 0)) {
    // 0.0.0.x asks for the 4A form, a name after the user id, which this
    // proxy does not serve; taken as an address it would reach this
    // computer. (A BIND for 0.0.0.0 is one for a peer not yet known.)
    RequestHandled = TRUE;
    SendFailure(socks::kGeneralFailure);
    WriteSessionLog(log_level::kError, "SOCKS4 request for %s refused - terminating",
                    request.host.c_str());
    Terminate(exit_code::kError);
    return;
  }
  Command = request.command;
  AddressType = socks::kIPv4;
  ServerName = request.host;
  ServerPort = request.port;
  DestinationText = DisplayAddress(request.address);
  AuthPassword = request.user_id;
  if (Command != socks::kConnect && Command != socks::kBind) {
    RequestHandled = TRUE;
    SendFailure(socks::kCommandNotSupported);
    WriteSessionLog(log_level::kError, "Invalid command received in SOCKS session - terminating");
    Terminate(exit_code::kError);
    return;
  }
  CarryOutRequest();
}

void CSOCKSSession::HandleSocks5() {
  if (!MethodNegotiated) {
    socks::Greeting greeting;
    std::size_t used = 0;
    const socks::Parse result =
        Collect([&] { return socks::ParseGreeting(in_, greeting, used); }, kMessageWaitMs);
    if (result != socks::Parse::kComplete) {
      RequestHandled = TRUE;
      WriteSessionLog(log_level::kError, "Incomplete SOCKS5 method selection - terminating");
      Terminate(exit_code::kError);
      return;
    }
    in_.erase(0, used);
    if (NegotiateMethod(greeting)) {
      MethodNegotiated = TRUE;
      return;
    }
    RequestHandled = TRUE;
    if (!IsTerminated()) {
      WriteSessionLog(log_level::kError, "Could not negotiate SOCKS5 access - terminating");
      Terminate(kLoginFailedCode);
    }
    return;
  }
  socks::Request request;
  std::size_t used = 0;
  const socks::Parse result =
      Collect([&] { return socks::ParseSocks5Request(in_, request, used); }, kMessageWaitMs);
  if (result != socks::Parse::kComplete) {
    RequestHandled = TRUE;
    SendFailure(socks::kGeneralFailure);
    WriteSessionLog(log_level::kError, "Incomplete or invalid SOCKS5 request - terminating");
    Terminate(exit_code::kError);
    return;
  }
  in_.erase(0, used);
  Command = request.command;
  AddressType = request.address_type;
  if (AddressType != socks::kIPv4 && AddressType != socks::kDomainName) {
    RequestHandled = TRUE;
    SendFailure(socks::kAddressTypeNotSupported);
    WriteSessionLog(log_level::kError,
                    "Unsupported or invalid address type (%u) in SOCKS5 request - terminating",
                    static_cast<unsigned>(AddressType));
    Terminate(exit_code::kError);
    return;
  }
  ServerName = request.host;
  ServerPort = request.port;
  DestinationText =
      AddressType == socks::kIPv4 ? DisplayAddress(request.address) : request.host;
  if (Command != socks::kConnect && Command != socks::kBind && Command != socks::kUdpAssociate) {
    RequestHandled = TRUE;
    SendFailure(socks::kCommandNotSupported);
    WriteSessionLog(log_level::kError,
                    "Unsupported or invalid command (%u) in SOCKS5 request - terminating",
                    static_cast<unsigned>(Command));
    Terminate(exit_code::kNormal);
    return;
  }
  CarryOutRequest();
}

BOOL CSOCKSSession::NegotiateMethod(const socks::Greeting& greeting) {
  // Once the method is chosen no login can follow: the level the session
  // could have logged in to no longer counts for its request.
  const BOOL may_log_in = UseRFC1929;
  UseRFC1929 = FALSE;
  if (AuthLevel.load() >= RequiredLevel && HasMethod(greeting, socks::kNoLogin)) {
    SendToClient(socks::MethodReply(socks::kNoLogin));
    return TRUE;
  }
  if (!may_log_in || !HasMethod(greeting, socks::kUserPassword)) {
    // RFC 1928: no method of the client's is acceptable.
    SendToClient(socks::MethodReply(socks::kNoAcceptableMethod));
    return FALSE;
  }
  SendToClient(socks::MethodReply(socks::kUserPassword));
  socks::Login login;
  std::size_t used = 0;
  const socks::Parse result =
      Collect([&] { return socks::ParseLogin(in_, login, used); }, kLoginWaitMs);
  if (result != socks::Parse::kComplete) {
    SendToClient(socks::LoginReply(1));
    return FALSE;
  }
  in_.erase(0, used);
  AuthUser = login.user;
  AuthPassword = login.password;
  CTrovaneEngine& engine = GetEngine();
  BOOL accepted = FALSE;
  {
    CScopedLock lock(engine.UserDatabase);
    auto* user = dynamic_cast<CUser*>(engine.UserDatabase.FindUser(AuthUser, FALSE));
    accepted = user != nullptr && user->CheckPassword(AuthPassword, LoginRoute::kNetwork);
  }
  if (!accepted) {
    WriteSessionLog(log_level::kFailedAuthorisation, "SOCKS5 login of %s refused",
                    AuthUser.c_str());
    SendToClient(socks::LoginReply(1));
    return FALSE;
  }
  if (AuthLevel.load() == 0 && !cstr::EqualsNoCase(AuthUser, "GUEST")) {
    if (std::shared_ptr<CMachine> machine = GetMachine()) {
      machine->SetUser(AuthUser, 1, TRUE);
    }
    SetUserName(AuthUser);
    AuthLevel = 1;
  }
  in_login_ = TRUE;
  const BOOL allowed = CheckAccess(TRUE);
  in_login_ = FALSE;
  if (!allowed) return FALSE;
  SendToClient(socks::LoginReply(0));
  return TRUE;
}

void CSOCKSSession::Describe(const char* what) {
  const char* version = SocksVersion == socks::kVersion4 ? "SOCKS4" : "SOCKS5";
  SetRequest(cstr::Format("%s %s %s:%u", version, what, DestinationText.c_str(),
                          static_cast<unsigned>(ServerPort)));
  WriteUserLog(audit_level::kRequested, "%s", "");
  WriteSessionLog(log_level::kRequested, "%s", "");
  GetEngine().NotifySessionChanged(*this);
}

void CSOCKSSession::CarryOutRequest() {
  CTrovaneEngine& engine = GetEngine();
  ServerAddress = engine.ResolveHost(ServerName);
  if (!CheckAccess(FALSE)) {
    RequestHandled = TRUE;
    return;
  }
  try {
    switch (Command) {
      case socks::kConnect:
        if (HandOverLameRequest()) {
          RequestHandled = TRUE;
          return;
        }
        Describe("Connect");
        Connect();
        break;
      case socks::kBind:
        Describe("Bind");
        OpenBindListener();
        break;
      default:
        Describe("UDP Associate");
        OpenAssociation();
        break;
    }
    if (IsTerminated()) return;
    SendReply();
    RequestHandled = TRUE;
    // What follows is the server's or a connection still to come.
    EndHandshake();
    if (IsTerminated()) return;
    // Bytes the client sent after its request, without waiting for the
    // reply, are the start of the relay.
    if (Command == socks::kConnect && !in_.empty()) {
      HTTPCheckDone = TRUE;
      ServerSocket.Send(in_.data(), static_cast<int>(in_.size()), 0);
      in_.clear();
    }
  } catch (const X1SocketException& e) {
    RequestHandled = TRUE;
    FailRequest(e);
  }
}

void CSOCKSSession::FailRequest(const X1SocketException& e) {
  WriteSessionLog(log_level::kError,
                  "Caught socket exception in CSOCKSSession::OnRead() %s - terminating",
                  e.ErrorText.c_str());
  try {
    SendFailure(socks::ReplyCodeForError(e.ErrorCode));
  } catch (...) {
  }
  Terminate(exit_code::kError);
}

void CSOCKSSession::Connect() {
  CTrovaneEngine& engine = GetEngine();
  engine.EnsureConnection(*this);
  if (ServerAddress == kNoAddress) {
    ServerAddress = engine.ResolveHostOrThrow(ServerName);
    if (!CheckAccess(FALSE)) return;
  }
  // The connection goes to the address the access check saw, never to a
  // second look-up of the name.
  ServerSocket.Create(SOCK_STREAM);
  ConnectMethod = connect_method::kDirect;
  ConnectToServer(ServerSocket, socks::DottedText(ServerAddress), ServerPort);
  ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
  ServerSocket.EnableAsync();
}

void CSOCKSSession::OpenBindListener() {
  if (ServerAddress == kNoAddress) {
    ServerAddress = GetEngine().ResolveHostOrThrow(ServerName);
    if (!CheckAccess(FALSE)) return;
  }
  BindListener.Create(SOCK_STREAM);
  BindForClient(*this, BindListener, 0, 0);
  ListenForClient(*this, BindListener, 5);
  BindListener.SetAsyncEvents(FD_ACCEPT | FD_CLOSE);
  BindListener.EnableAsync();
}

// ---- events ----

void CSOCKSSession::OnRead(SOCKET socket, int /*error*/) {
  ResetTimeout();
  if (Finished || socket == INVALID_SOCKET) return;
  try {
    if (socket == ClientSocket.Socket) {
      if (!RequestHandled) {
        ProcessRequest();
        if (!RequestHandled || IsTerminated() || Finished) return;
      }
      switch (Command) {
        case socks::kConnect:
          if (CheckForHTTP()) return;
          RelayClient();
          break;
        case socks::kBind:
          RelayClient();
          break;
        default:
          break;  // the bytes wait
      }
      return;
    }
    if (socket == ServerSocket.Socket) {
      RelayServer();
    } else if (socket == UDPRelaySocket.Socket) {
      OnDatagram(UDPRelaySocket, FALSE);
    } else if (socket == UDPPortSocket.Socket) {
      OnDatagram(UDPPortSocket, TRUE);
    }
  } catch (const X1SocketException& e) {
    FailRequest(e);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CSOCKSSession::OnRead() - terminating");
    Terminate(exit_code::kError);
  }
}

void CSOCKSSession::RelayClient() {
  if (ServerSocket.Socket == INVALID_SOCKET || ClientSocket.Socket == INVALID_SOCKET) return;
  ClientSocket.RelayTo(ServerSocket, RelayPipe, kRelayStep);
}

void CSOCKSSession::RelayServer() {
  if (ServerSocket.Socket == INVALID_SOCKET || ClientSocket.Socket == INVALID_SOCKET) return;
  ServerSocket.RelayTo(ClientSocket, RelayPipe, kRelayStep);
}

void CSOCKSSession::OnAccept(SOCKET socket, int /*error*/) {
  if (socket != BindListener.Socket || socket == INVALID_SOCKET) return;
  try {
    const SOCKET accepted = AcceptForClient(*this, BindListener);
    if (accepted == INVALID_SOCKET) {
      // A program of the gateway took the announced port: the client's
      // peer never comes now that the listener has been found.
      BindListener.Close();
      Terminate(exit_code::kError);
      return;
    }
    ServerSocket.Attach(accepted);
    const DWORD peer = ServerSocket.GetPeerAddress();
    BindListener.Close();
    if (ServerAddress != 0 && peer != ServerAddress) {
      WriteSessionLog(log_level::kFailedAuthorisation,
                      "SOCKS Bind %s:%u - connection from %s refused", ServerName.c_str(),
                      static_cast<unsigned>(ServerPort), socks::DottedText(peer).c_str());
      Terminate(exit_code::kError);
      return;
    }
    const char* version = SocksVersion == socks::kVersion4 ? "SOCKS4" : "SOCKS5";
    SetRequest(cstr::Format("%s Bind %s:%u - connected", version, ServerName.c_str(),
                            static_cast<unsigned>(ServerPort)));
    GetEngine().NotifySessionChanged(*this);
    WriteUserLog(audit_level::kRequested, "%s", "");
    WriteSessionLog(log_level::kRequested, "%s", "");
    ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
    ServerSocket.EnableAsync();
    SendBindConnectedReply();
    // What the client sent while it waited goes first.
    if (!in_.empty()) {
      ServerSocket.Send(in_.data(), static_cast<int>(in_.size()), 0);
      in_.clear();
    }
    RelayClient();
    if (client_ended_early_ && RelayEnds.PassOnClose(ClientSocket.Socket, 0)) {
      Terminate(exit_code::kNormal);
    }
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CSOCKSSession::OnAccept() %s - ignoring",
                    e.ErrorText.c_str());
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CSOCKSSession::OnAccept() - ignoring");
  }
}

void CSOCKSSession::OnClose(SOCKET socket, int error) {
  if (Finished || socket == INVALID_SOCKET) return;
  try {
    if (socket == ClientSocket.Socket && Command == socks::kBind && error == 0 &&
        ServerSocket.Socket == INVALID_SOCKET && BindListener.Socket != INVALID_SOCKET) {
      // The client has sent all it will before the awaited connection
      // came: its end is passed on once that connection stands. A client
      // that has gone altogether looks the same, so the wait goes on only
      // while the client has room to spare.
      if (MayWaitAfterClientEnd()) {
        client_ended_early_ = TRUE;
        return;
      }
      WriteSessionLog(log_level::kDebug, "%s",
                      "The client ended before the bound connection came - the wait ends");
      BindListener.Close();
      Terminate(exit_code::kNormal);
      return;
    }
    if (RelayEnds.PassOnClose(socket, error)) Terminate(exit_code::kNormal);
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CSOCKSSession::OnClose() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CSOCKSSession::OnClose() - terminating");
    Terminate(exit_code::kError);
  }
}

// ---- addresses ----

std::string CSOCKSSession::DisplayAddress(DWORD address) {
  std::string name;
  if (CDNSCache::LookupByAddress(address, name) && !name.empty()) return name;
  return socks::DottedText(address);
}

BOOL CSOCKSSession::IsGatewayAddress(DWORD address) { return ::IsGatewayAddress(address); }
