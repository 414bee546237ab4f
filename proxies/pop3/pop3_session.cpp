#include "proxies/pop3/pop3_session.h"

#include <string_view>
#include <vector>

#include "engine/client_bind.h"
#include "engine/gateway_address.h"
#include "engine/login_failures.h"
#include "engine/service.h"
#include "engine/service_manager.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "foundation/tk_data_object.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/text.h"
#include "policy/policy_session.h"
#include "policy/user.h"
#include "proxies/pop3/pop3_login.h"

IMPLEMENT_SERIAL(CPOP3Session, CTwoEndTCPSession, 1)

namespace {

constexpr int kPOP3SessionKind = 7;
constexpr DWORD kNoAddress = 0xFFFFFFFF;
// Buffers relayed per notification; the rest comes with the next one.
// Bounds what a closing peer's last data may take.
constexpr int kDrainRounds = 64;
// Reads of one side per notification while the login is followed; the rest
// comes with the next one.
constexpr int kWatchRounds = 16;

void SendText(X1Socket& socket, const std::string& text) {
  if (!text.empty()) socket.Send(text.data(), static_cast<int>(text.size()), 0);
}

}  // namespace

CPOP3Session::CPOP3Session() : CPOP3Session(INVALID_SOCKET, '#') {}

CPOP3Session::CPOP3Session(SOCKET accepted, char delimiter)
    : CTwoEndTCPSession(accepted), Delimiter(delimiter) {
  SessionKind = kPOP3SessionKind;
  SetRequest("POP3:");
}

BOOL CPOP3Session::OnThreadMessage(const MSG& msg) {
  if (RouteSocketMessage(msg, FALSE)) return TRUE;
  return CTwoEndTCPSession::OnThreadMessage(msg);
}

void CPOP3Session::OnAccessDenied() {
  try {
    SendText(ClientSocket, "-ERR Access Denied\r\n");
  } catch (...) {
    // The client may have gone; the session ends either way.
  }
}

void CPOP3Session::GetVariable(int id, CTKDataObject& value) {
  if (id == request_variable::kPOP3UserName) {
    value.SetString(MailboxName);
    return;
  }
  CTwoEndTCPSession::GetVariable(id, value);
}

void CPOP3Session::Initialize() {
  BeginHandshake();
  try {
    SendText(ClientSocket, "+OK Trovane Engine POP3 Gateway ready\r\n");
  } catch (...) {
    Terminate(exit_code::kError);
  }
}

void CPOP3Session::EndWithError(const char* reply, DWORD code) {
  try {
    SendText(ClientSocket, reply);
  } catch (...) {
  }
  Terminate(code);
}

void CPOP3Session::OnRead(SOCKET socket, int /*error*/) {
  ResetTimeout();
  try {
    if (socket == INVALID_SOCKET) return;
    if (socket == ClientSocket.Socket) {
      OnClientRead();
    } else if (socket == ServerSocket.Socket) {
      OnServerRead();
    }
  } catch (const X1SocketException& e) {
    // A client still waiting for the answer to its USER line is told why
    // none comes (a name that does not resolve, a refused connection).
    if (!ServerRelaying && ClientSocket.Socket != INVALID_SOCKET) {
      try {
        SendText(ClientSocket, "-ERR " + e.ErrorText + "\r\n");
      } catch (...) {
      }
    }
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CPOP3Session::OnRead() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CPOP3Session::OnRead() - terminating");
    Terminate(exit_code::kError);
  }
}

void CPOP3Session::OnClientRead() {
  if (ClientRelaying) {
    // Until the login has gone upstream the client's next lines wait in the
    // socket: sent now they would reach the server before its USER line.
    if (!ServerRelaying) return;
    if (WatchingLogin()) {
      PumpClient();
    } else {
      RelayClient();
    }
    return;
  }
  if (ParseUserCommand()) ConnectToTarget();
}

void CPOP3Session::RelayClient() {
  if (ServerSocket.Socket == INVALID_SOCKET) return;
  ClientSocket.RelayTo(ServerSocket, RelayPipe, kRelayStep);
}

BOOL CPOP3Session::ParseUserCommand() {
  char buffer[kLineReadSize];
  const int n = ClientSocket.Receive(buffer, kLineReadSize, 0);
  if (n > 0) ClientLine.append(buffer, static_cast<std::size_t>(n));
  // One line at a time: a client that sends CAPA and USER together has its
  // USER line handled after the answer to CAPA, not dropped with it.
  for (;;) {
    const std::size_t lf = ClientLine.find('\n');
    if ((lf == std::string::npos ? ClientLine.size() : lf) > pop3::kMaxLineLength) {
      WriteSessionLog(log_level::kError, "Client line longer than %u bytes - terminating",
                      static_cast<unsigned>(pop3::kMaxLineLength));
      EndWithError("-ERR line too long\r\n", exit_code::kError);
      return FALSE;
    }
    if (lf == std::string::npos) return FALSE;
    std::string line = ClientLine.substr(0, lf);
    ClientLine.erase(0, lf + 1);
    cstr::TrimRight(line);
    const std::string command = line.substr(0, 4);
    if (!cstr::EqualsNoCase(command, "USER")) {
      SendText(ClientSocket, cstr::Format("-ERR unrecognised command %s\r\n", command.c_str()));
      WriteSessionLog(log_level::kError, "Unrecognised command %s", command.c_str());
      continue;
    }
    const std::string argument = pop3::UserArgument(line);
    if (pop3::HasControlCharacter(argument)) {
      SendText(ClientSocket, "-ERR bad username\r\n");
      WriteSessionLog(log_level::kError, "User name with control characters refused");
      continue;
    }
    const pop3::Pop3Login login = pop3::SplitLogin(argument, Delimiter);
    if (login.HasDelimiter) {
      if (!login.Valid) {
        SendText(ClientSocket, "-ERR bad server or port\r\n");
        WriteSessionLog(log_level::kError, "Bad server or port - client sent %s",
                        argument.c_str());
        continue;
      }
      MailboxName = login.Mailbox;
      ServerName = login.Server;
      ServerPort = login.Port;
      SetRequest(pop3::DescribeLogin(MailboxName, ServerName, ServerPort, login.PortGiven));
    } else {
      IsNonProxyRequest = TRUE;
      MailboxName = argument;
      if (ConnectMethod == connect_method::kUpstreamProxy) {
        // The upstream proxy reads the mailbox's own proxy form, if any.
        ServerName.clear();
        ServerPort = 0;
        SetRequest(cstr::Format("POP3: user %s piped through proxy", argument.c_str()));
      } else if (NonProxyRequestAction == non_proxy_action::kPassToHost &&
                 !NonProxyRequestHost.empty()) {
        ServerName = NonProxyRequestHost;
        ServerPort = static_cast<DWORD>(NonProxyRequestPort);
        SetRequest(pop3::DescribeLogin(MailboxName, ServerName, ServerPort,
                                       ServerPort != pop3::kDefaultPort));
      } else {
        WriteSessionLog(log_level::kError, "Non proxy request rejected - client sent %s",
                        argument.c_str());
        EndWithError("-ERR bad username\r\n", exit_code::kError);
        return FALSE;
      }
    }
    GetEngine().NotifySessionChanged(*this);
    WriteUserLog(audit_level::kRequested, "%s", "");
    WriteSessionLog(log_level::kRequested, "%s", "");
    return TRUE;
  }
}

void CPOP3Session::ConnectToTarget() {
  CTrovaneEngine& engine = GetEngine();
  ServerAddress = ServerName.empty() ? kNoAddress : engine.ResolveHost(ServerName);
  if (!CheckAccess(FALSE)) return;
  engine.EnsureConnection(*this);
  if (ServerAddress == kNoAddress && !ServerName.empty()) {
    ServerAddress = engine.ResolveHost(ServerName);
    if (!CheckAccess(FALSE)) return;
  }
  std::string host = ServerName;
  // The administrator's own target for plain logins may well be a server
  // on this computer; only targets the client names are held to the rule.
  if (!IsNonProxyRequest) {
    host = ApplyOwnAddressRule(*this,
                               "POP3 login attempted connection back to ourselves on another "
                               "interface - possible security breach attempt - denied");
    if (TargetsOwnServiceOfKind(*this, service_kind::kPOP3)) {
      WriteSessionLog(log_level::kFailedAuthorisation,
                      "POP3 login attempted connection to this proxy itself - denied");
      EndWithError("-ERR Access Denied\r\n", exit_code::kError);
      return;
    }
  }
  ServerSocket.Create(SOCK_STREAM);
  ConnectToServer(ServerSocket, host, ServerPort);
  ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
  ServerSocket.EnableAsync();
  ClientRelaying = TRUE;
}

void CPOP3Session::SendToServer(const std::string& bytes) {
  if (bytes.empty() || ServerSocket.Socket == INVALID_SOCKET) return;
  ServerSocket.SendRelayed(ClientSocket, bytes.data(), static_cast<int>(bytes.size()));
}

void CPOP3Session::SendToClient(const std::string& bytes) {
  if (bytes.empty() || ClientSocket.Socket == INVALID_SOCKET) return;
  ClientSocket.SendRelayed(ServerSocket, bytes.data(), static_cast<int>(bytes.size()));
}

void CPOP3Session::PumpClient() {
  for (int round = 0;; ++round) {
    if (!WatchingLogin() || IsTerminated()) return;
    // What the server has had no room for goes first; the client's reads
    // resume once it has.
    if (ServerSocket.HasRelayBacklog()) return;
    std::string to_server;
    std::string to_client;
    // A login line goes only once nothing is due from the server, so what
    // is still in flight then had an answer that judged nothing.
    Login->PassClient(
        [this] {
          password_in_flight_.ReleaseAll();
          return !password_in_flight_.Begin();
        },
        to_server, to_client);
    SendToServer(to_server);
    SendToClient(to_client);
    // The rest waits in the socket for the server's answers.
    if (!Login->WantsClientBytes()) return;
    if (client_drained_) {
      PassOnWatchedClientEnd();
      return;
    }
    if (round == kWatchRounds || ServerSocket.HasRelayBacklog()) return;
    const int n = ClientSocket.Receive(WatchBuffer.get(), kRelayStep, 0);
    if (n <= 0) {
      if (client_ended_) {
        client_drained_ = TRUE;
        PassOnWatchedClientEnd();
      }
      return;
    }
    Login->TakeClientBytes(std::string_view(WatchBuffer.get(), static_cast<std::size_t>(n)));
  }
}

void CPOP3Session::PassOnWatchedClientEnd() {
  if (!client_ended_) return;
  // A last line without its line end goes as it is; then the end.
  std::string rest;
  if (!Login->TakeClientEnd(rest)) return;
  SendToServer(rest);
  client_ended_ = FALSE;
  if (RelayEnds.EndDirection(ClientSocket.Socket, 0)) Terminate(exit_code::kNormal);
}

void CPOP3Session::PumpServer() {
  for (int round = 0; round < kWatchRounds && WatchingLogin() && !IsTerminated(); ++round) {
    // The server's bytes wait in the socket until the client has taken
    // what it had no room for.
    if (ClientSocket.HasRelayBacklog()) break;
    const int n = ServerSocket.Receive(WatchBuffer.get(), kRelayStep, 0);
    if (n <= 0) break;
    std::string to_client;
    const std::vector<pop3::LoginWatch::Outcome> outcomes = Login->PassServer(
        std::string_view(WatchBuffer.get(), static_cast<std::size_t>(n)), to_client);
    // A refusal reaches the client only after the rule's delay.
    for (pop3::LoginWatch::Outcome outcome : outcomes) {
      password_in_flight_.Answer(*this, outcome == pop3::LoginWatch::Outcome::kAccepted);
    }
    SendToClient(to_client);
  }
  if (IsTerminated()) return;
  if (!WatchingLogin()) {
    EndLoginWatch();
    return;
  }
  // An answer may have let the client's next bytes go.
  PumpClient();
}

void CPOP3Session::EndLoginWatch() {
  if (!Login) return;
  password_in_flight_.ReleaseAll();
  std::string to_server;
  Login->End(to_server);
  SendToServer(to_server);
  if (IsTerminated()) return;
  if (client_ended_) {
    client_ended_ = FALSE;
    if (RelayEnds.PassOnClose(ClientSocket.Socket, 0)) Terminate(exit_code::kNormal);
    return;
  }
  if (!client_drained_) RelayClient();
}

void CPOP3Session::OnServerRead() {
  if (ServerRelaying) {
    if (WatchingLogin()) {
      PumpServer();
      return;
    }
    ServerSocket.RelayTo(ClientSocket, RelayPipe, kRelayStep);
    return;
  }
  char buffer[kLineReadSize];
  const int n = ServerSocket.Receive(buffer, kLineReadSize, 0);
  if (n <= 0) return;
  ServerLine.append(buffer, static_cast<std::size_t>(n));
  const std::size_t lf = ServerLine.find('\n');
  if ((lf == std::string::npos ? ServerLine.size() : lf) > pop3::kMaxLineLength) {
    WriteSessionLog(log_level::kError, "Server line longer than %u bytes - terminating",
                    static_cast<unsigned>(pop3::kMaxLineLength));
    EndWithError("-ERR server line too long\r\n", exit_code::kError);
    return;
  }
  if (lf == std::string::npos) return;
  HandleServerGreeting();
}

void CPOP3Session::HandleServerGreeting() {
  bool user_line_sent = false;
  if (ServerLine.compare(0, 3, "+OK") != 0) {
    // The server's refusal reaches the client as it is.
    SendText(ClientSocket, ServerLine);
  } else {
    std::string login;
    if (ConnectMethod == connect_method::kUpstreamProxy && ServerPort != 0) {
      // The upstream proxy's own form, which always uses '#'.
      login = ServerPort == pop3::kDefaultPort
                  ? cstr::Format("USER %s#%s\r\n", MailboxName.c_str(), ServerName.c_str())
                  : cstr::Format("USER %s#%s:%u\r\n", MailboxName.c_str(), ServerName.c_str(),
                                 static_cast<unsigned>(ServerPort));
    } else {
      login = cstr::Format("USER %s\r\n", MailboxName.c_str());
    }
    SendText(ServerSocket, login);
    user_line_sent = true;
  }
  ServerLine.clear();
  ServerRelaying = TRUE;
  // The rest of the login is the server's.
  EndHandshake();
  // What the client sent after its USER line follows the login upstream,
  // through the watch, and so does its end when it came meanwhile.
  Login.emplace(user_line_sent);
  WatchBuffer = std::make_unique<char[]>(kRelayStep);
  Login->TakeClientBytes(ClientLine);
  ClientLine.clear();
  client_ended_ = client_ended_early_;
  PumpClient();
}

void CPOP3Session::OnClose(SOCKET socket, int error) {
  try {
    if (socket == INVALID_SOCKET) return;
    if (ServerRelaying) {
      if (WatchingLogin()) {
        if (socket == ClientSocket.Socket && error == 0) {
          // The client's lines go on as the watch lets them; the end
          // follows the last.
          client_ended_ = TRUE;
          PumpClient();
          return;
        }
        if (socket == ServerSocket.Socket && error == 0) {
          // The server's last lines are counted like the others.
          PumpServer();
          if (IsTerminated()) return;
          // They wait for room; the close comes again once they have gone.
          if (ClientSocket.HasRelayBacklog()) return;
        }
        EndLoginWatch();
        if (IsTerminated()) return;
      }
      if (RelayEnds.PassOnClose(socket, error)) Terminate(exit_code::kNormal);
      return;
    }
    if (socket == ClientSocket.Socket) {
      if (ClientRelaying && error == 0 && ServerSocket.Socket != INVALID_SOCKET &&
          MayWaitAfterClientEnd()) {
        // The client's lines wait for the server's greeting; the end of
        // what it sends follows them upstream. A client that has gone
        // altogether looks the same: it waits only with room to spare.
        client_ended_early_ = TRUE;
        return;
      }
      if (ServerSocket.Socket != INVALID_SOCKET) ServerSocket.Close();
      Terminate(exit_code::kError);
    } else if (socket == ServerSocket.Socket) {
      // The server's last words (a refusal before its greeting) reach the
      // client first, in the order they came: the start of the line read
      // so far, then the rest. Both sockets close right after, so the
      // relay waits for room here rather than holding bytes back.
      if (!ServerLine.empty()) SendText(ClientSocket, ServerLine);
      for (int i = 0; i < kDrainRounds; ++i) {
        if (ServerSocket.RelayTo(ClientSocket, RelayPipe, kRelayBufferSize,
                                 X1Socket::RelayWait::kForRoom) <= 0) {
          break;
        }
      }
      ServerSocket.Close();
      Terminate(exit_code::kNormal);
    }
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CPOP3Session::OnClose() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CPOP3Session::OnClose() - terminating");
    Terminate(exit_code::kError);
  }
}
