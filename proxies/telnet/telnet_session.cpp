#include "proxies/telnet/telnet_session.h"

#include "engine/gateway_address.h"
#include "engine/login_failures.h"
#include "engine/machine.h"
#include "engine/service.h"
#include "engine/service_manager.h"
#include "engine/trovane_engine.h"
#include "foundation/lockable_containers.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/text.h"
#include "policy/user.h"
#include "proxies/telnet/connect_request.h"

IMPLEMENT_SERIAL(CTelnetSession, CTwoEndTCPSession, 1)

namespace {

constexpr int kTelnetSessionKind = 10;
constexpr DWORD kNoAddress = 0xFFFFFFFF;
constexpr int kRelayRounds = 4;

constexpr BYTE kBackspace = 8;
constexpr BYTE kDelete = 127;
constexpr BYTE kLineFeed = 10;
constexpr BYTE kCarriageReturn = 13;

}  // namespace

CTelnetSession::CTelnetSession() : CTelnetSession(INVALID_SOCKET, "Trovane>", TRUE) {}

CTelnetSession::CTelnetSession(SOCKET accepted, const std::string& prompt, BOOL login_possible)
    : CTwoEndTCPSession(accepted), Prompt(prompt), LoginPossible(login_possible) {
  SessionKind = kTelnetSessionKind;
  ServerPort = telnet::kDefaultPort;
  SetRequest("Telnet:");
}

BOOL CTelnetSession::OnThreadMessage(const MSG& msg) {
  if (RouteSocketMessage(msg, FALSE)) return TRUE;
  return CTwoEndTCPSession::OnThreadMessage(msg);
}

int CTelnetSession::GetLoginLevel() { return LoginPossible ? 1 : 0; }

void CTelnetSession::SendToClient(const std::string& text) {
  if (!text.empty()) ClientSocket.Send(text.data(), static_cast<int>(text.size()), 0);
}

void CTelnetSession::OnAccessDenied() {
  try {
    SendToClient("Access Denied\r\n");
  } catch (...) {
    // The client may have gone; the session ends either way.
  }
}

void CTelnetSession::EchoChar(char c) {
  if (Echo) SendToClient(std::string(1, c));
}

void CTelnetSession::EchoString(const std::string& text) {
  if (Echo) SendToClient(text);
}

void CTelnetSession::Initialize() {
  BeginHandshake();
  SendToClient(telnet::CTelnetOptions::Offer());
  if (RequiredLevel > AuthLevel.load()) {
    SendToClient("Login: ");
    InputState = kReadingUserName;
  } else {
    SendToClient(Prompt);
    InputState = kAtPrompt;
  }
}

void CTelnetSession::OnRead(SOCKET socket, int /*error*/) {
  try {
    if (socket == INVALID_SOCKET) return;
    if (socket == ClientSocket.Socket) {
      ResetTimeout();
      OnClientRead();
    } else if (socket == ServerSocket.Socket) {
      ServerSocket.RelayTo(ClientSocket, RelayPipe, kRelayStep);
    }
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CTelnetSession::OnRead() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CTelnetSession::OnRead() - terminating");
    Terminate(exit_code::kError);
  }
}

void CTelnetSession::OnClientRead() {
  for (int round = 0; round < kRelayRounds; ++round) {
    // Until the server has taken what was relayed to it, the client's
    // bytes wait in the socket.
    if (Connected && ServerSocket.HasRelayBacklog()) return;
    const int n = ClientSocket.Receive(RelayBuffer, kRelayBufferSize, 0);
    if (n <= 0) return;
    if (Connected) {
      RelayToServer(RelayBuffer, n);
    } else {
      for (int i = 0; i < n; ++i) {
        if (IsTerminated()) return;
        if (Connected) {
          // What the client typed after its host line belongs to the server.
          RelayToServer(RelayBuffer + i, n - i);
          break;
        }
        HandleClientByte(static_cast<BYTE>(RelayBuffer[i]));
      }
    }
    if (n < kRelayBufferSize) return;
  }
}

void CTelnetSession::RelayToServer(char* data, int length) {
  if (ServerPort != telnet::kDefaultPort) {
    // Only the NUL of a CR NUL pair is an end of line: any other NUL is
    // data (a terminal type's IS, a window size) that a Telnet server on
    // another port still needs as it is.
    for (int i = 0; i < length; ++i) {
      if (data[i] == '\0' && last_relayed_cr_) data[i] = '\n';
      last_relayed_cr_ = data[i] == '\r';
    }
  }
  ServerSocket.SendRelayed(ClientSocket, data, length);
}

void CTelnetSession::HandleClientByte(BYTE byte) {
  switch (input_) {
    case Input::kCommand:
      if (telnet::IsOptionCommand(byte)) {
        pending_command_ = byte;
        input_ = Input::kOption;
      } else {
        // A subnegotiation is skipped whole; any other command (a NOP, an
        // interrupt, an escaped 255) has no meaning for the front end.
        input_ = byte == telnet::kSB ? Input::kSubnegotiation : Input::kData;
      }
      return;
    case Input::kOption:
      input_ = Input::kData;
      HandleTelnetOption(pending_command_, byte);
      return;
    case Input::kSubnegotiation:
      if (byte == telnet::kIAC) input_ = Input::kSubnegotiationCommand;
      return;
    case Input::kSubnegotiationCommand:
      input_ = byte == telnet::kSE ? Input::kData : Input::kSubnegotiation;
      return;
    case Input::kData:
      break;
  }
  switch (byte) {
    case telnet::kIAC:
      input_ = Input::kCommand;
      return;
    case 0:
    case kLineFeed:
      EchoString("\r\n");
      HandleEndOfLine();
      return;
    case kBackspace:
    case kDelete:
      // Telnet clients send the terminal's erase character, which is DEL
      // on most terminals and BS on the others.
      if (!Line.empty()) {
        EchoString("\b \b");
        Line.pop_back();
      }
      return;
    case kCarriageReturn:
      return;
    default:
      break;
  }
  if (Line.size() >= telnet::kMaxLineLength) {
    WriteSessionLog(log_level::kError, "Client line longer than %u bytes - terminating",
                    static_cast<unsigned>(telnet::kMaxLineLength));
    try {
      SendToClient("\r\nLine too long\r\n");
    } catch (...) {
    }
    Terminate(exit_code::kError);
    return;
  }
  EchoChar(InputState == kReadingPassword ? '*' : static_cast<char>(byte));
  Line += static_cast<char>(byte);
}

void CTelnetSession::HandleTelnetOption(BYTE command, BYTE option) {
  SendToClient(Options.Handle(command, option));
  Echo = Options.Echo();
}

void CTelnetSession::HandleEndOfLine() {
  std::string line;
  line.swap(Line);
  switch (InputState) {
    case kReadingUserName:
      cstr::TrimRight(line);
      TypedUserName = line;
      InputState = kReadingPassword;
      SendToClient("Password: ");
      return;
    case kReadingPassword:
      cstr::TrimRight(line);
      TypedPassword = line;
      Login();
      return;
    default:
      if (line.empty()) {
        EchoString(Prompt);
      } else {
        ProcessConnectRequest(line);
      }
      return;
  }
}

void CTelnetSession::Login() {
  CTrovaneEngine& engine = GetEngine();
  BOOL ok = FALSE;
  {
    CScopedLock lock(engine.UserDatabase);
    const auto* user = dynamic_cast<const CUser*>(engine.UserDatabase.FindUser(TypedUserName, FALSE));
    ok = user != nullptr && user->CheckPassword(TypedPassword, LoginRoute::kNetwork);
  }
  TypedPassword.assign(TypedPassword.size(), '\0');
  TypedPassword.clear();
  const CFailedLogins::Verdict verdict = JudgeSessionLogin(*this, ok != FALSE);
  if (!verdict.accepted) {
    WaitBeforeRefusal(verdict);
    OnAccessDenied();
    if (!verdict.locked_out) {
      WriteUserLog(audit_level::kFailedAuthorisation, "user %s failed login",
                   TypedUserName.c_str());
      WriteSessionLog(log_level::kFailedAuthorisation, "user %s failed login",
                      TypedUserName.c_str());
    }
    Terminate(exit_code::kError);
    return;
  }
  if (AuthLevel.load() == 0 && !cstr::EqualsNoCase(TypedUserName, "GUEST")) {
    if (std::shared_ptr<CMachine> machine = GetMachine()) {
      machine->SetUser(TypedUserName, 1, TRUE);
    }
    SetUserName(TypedUserName);
    AuthLevel = 1;
  }
  InputState = kAtPrompt;
  LoginPossible = FALSE;
  if (!CheckAccess(TRUE)) return;
  std::string request;
  request.swap(pending_request_);
  if (request.empty()) {
    EchoString(Prompt);
  } else {
    ProcessConnectRequest(request);
  }
}

BOOL CTelnetSession::AdmitRequest(const std::string& line) {
  if (!CheckAccess(FALSE)) return FALSE;
  if (RequiredLevel <= AuthLevel.load()) return TRUE;
  // Admitted on the strength of a login not yet made; once it is made the
  // login level no longer counts, so the request is checked again then on
  // what the login proved.
  pending_request_ = line;
  InputState = kReadingUserName;
  SendToClient("Login: ");
  return FALSE;
}

void CTelnetSession::ProcessConnectRequest(const std::string& line) {
  const telnet::ConnectRequest request = telnet::SplitConnectRequest(line);
  ServerName = request.Host;
  ServerPort = request.Port;
  SetRequest(ServerPort == telnet::kDefaultPort
                 ? cstr::Format("Telnet: %s", ServerName.c_str())
                 : cstr::Format("Telnet: %s:%u", ServerName.c_str(),
                                static_cast<unsigned>(ServerPort)));
  CTrovaneEngine& engine = GetEngine();
  engine.NotifySessionChanged(*this);
  WriteUserLog(audit_level::kRequested, "%s", "");
  WriteSessionLog(log_level::kRequested, "%s", "");
  if (cstr::EqualsNoCase(ServerName, "QUIT") || cstr::EqualsNoCase(ServerName, "EXIT")) {
    Terminate(exit_code::kNormal);
    return;
  }
  if (!request.ValidPort || ServerName.empty()) {
    SendToClient("Bad host or port number\r\n");
    EchoString(Prompt);
    return;
  }
  try {
    ServerAddress = engine.ResolveHost(ServerName);
    if (!AdmitRequest(line)) return;
    SendToClient(cstr::Format("Connecting to host %s...", ServerName.c_str()));
    engine.EnsureConnection(*this);
    if (ServerAddress == kNoAddress) {
      ServerAddress = engine.ResolveHost(ServerName);
      if (!AdmitRequest(line)) return;
    }
    const std::string host = ApplyOwnAddressRule(
        *this,
        "Telnet attempted connection back to ourselves on another interface - possible security "
        "breach attempt - denied");
    if (TargetsOwnServiceOfKind(*this, service_kind::kTelnet)) {
      WriteSessionLog(log_level::kFailedAuthorisation,
                      "Telnet attempted connection to this proxy itself - denied");
      OnAccessDenied();
      Terminate(exit_code::kError);
      return;
    }
    ServerSocket.Create(SOCK_STREAM);
    ConnectToServer(ServerSocket, host, ServerPort);
    SendToClient("Connected\r\n");
    ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
    ServerSocket.EnableAsync();
    ReplayTelnetOptions();
    Echo = FALSE;
    Connected = TRUE;
    EndHandshake();
  } catch (const X1SocketException& e) {
    try {
      SendToClient(e.ErrorText + "\r\n");
    } catch (...) {
    }
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CTelnetSession::ProcessConnectRequest() %s",
                    e.ErrorText.c_str());
    // A fresh socket for the next attempt.
    try {
      if (ServerSocket.Socket != INVALID_SOCKET) ServerSocket.Close();
    } catch (...) {
    }
  }
}

void CTelnetSession::ReplayTelnetOptions() {
  if (ServerPort != telnet::kDefaultPort) return;
  std::string text;
  for (const auto& [option, command] : Options.Remembered()) {
    text += static_cast<char>(telnet::kIAC);
    text += static_cast<char>(command);
    text += static_cast<char>(option);
  }
  if (!text.empty()) ServerSocket.Send(text.data(), static_cast<int>(text.size()), 0);
}

void CTelnetSession::OnClose(SOCKET socket, int error) {
  try {
    if (socket == INVALID_SOCKET) return;
    if (!Connected) {
      // At the gateway's own prompt there is nothing to relay.
      if (socket != ClientSocket.Socket) return;
      if (ServerSocket.Socket != INVALID_SOCKET) ServerSocket.Close();
      Terminate(exit_code::kNormal);
      return;
    }
    BOOL over = FALSE;
    if (socket == ServerSocket.Socket) {
      over = RelayEnds.PassOnClose(socket, error, [this](X1Socket& from, X1Socket& to) {
        const int n = from.RelayTo(to, RelayPipe, kRelayStep);
        if (n > 0 || told_remote_end_ || to.HasRelayBacklog()) return n;
        // The server's output has all gone: the user learns why it ends.
        // The notice waits for room as relayed bytes do, and the end
        // follows it.
        told_remote_end_ = true;
        static constexpr char kNotice[] = "Connection terminated by remote host\r\n";
        to.SendRelayed(from, kNotice, static_cast<int>(sizeof kNotice - 1));
        return 0;
      });
    } else {
      // The client's last bytes get the same end-of-line rewriting as the
      // rest.
      over = RelayEnds.PassOnClose(socket, error, [this](X1Socket& from, X1Socket& to) {
        if (to.HasRelayBacklog()) return 0;
        const int n = from.Receive(RelayBuffer, kRelayBufferSize, 0);
        if (n > 0) RelayToServer(RelayBuffer, n);
        return n;
      });
    }
    if (over) Terminate(exit_code::kNormal);
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CTelnetSession::OnClose() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CTelnetSession::OnClose() - terminating");
    Terminate(exit_code::kError);
  }
}
