#include "proxies/mapping/tcp_mapping_session.h"

#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_window.h"
#include "platform/classlib/text.h"
#include "engine/login_failures.h"
#include "policy/login_rule.h"
#include "policy/user.h"
#include "proxies/mapping/mappings.h"

IMPLEMENT_SERIAL(CTCPMappingSession, CTwoEndTCPSession, 1)

namespace {

constexpr int kMappingSessionKind = 4;
constexpr BYTE kMappingClientType = 1;
// A login by challenge and response.
constexpr int kLoggedInLevel = 2;
constexpr DWORD kNoAddress = 0xFFFFFFFF;

}  // namespace

CTCPMappingSession::CTCPMappingSession() : CTCPRelaySession("CTCPMappingSession") {
  SessionKind = kMappingSessionKind;
  SetRequest("TCPMapping:");
}

CTCPMappingSession::CTCPMappingSession(SOCKET accepted)
    : CTCPRelaySession("CTCPMappingSession", accepted) {
  SessionKind = kMappingSessionKind;
  SetRequest("TCPMapping:");
}

BOOL CTCPMappingSession::OnThreadMessage(const MSG& msg) {
  if (RouteSocketMessage(msg, FALSE)) return TRUE;
  return CTCPRelaySession::OnThreadMessage(msg);
}

BOOL CTCPMappingSession::LogInBeforeAccessCheck() {
  if (!EncryptConnectionsIn) return TRUE;
  BOOL logged_in = FALSE;
  // A client that leaves its login unfinished is ended by the engine's
  // check, which closes the socket the login waits on.
  BeginHandshake();
  // A failed login is a failed start of the connection.
  EndOnFault("Initialize", [&] {
    LogInClient();
    logged_in = TRUE;
  });
  EndHandshake();
  return logged_in;
}

void CTCPMappingSession::LogInClient() {
  CTrovaneEngine& engine = GetEngine();
  // The fixed user is held to the same login rule as the database's: one
  // the rule refuses (a built-in account given no password) is nobody, so
  // the channel refuses whatever name the client sends.
  const bool fixed_user_allowed = IsLoginAllowed(UsernameIn, PasswordIn, LoginRoute::kNetwork);
  ClientSocket.EnableSecureChannel(kMappingClientType, FALSE,
                                   SpecifyUserForIncomingConnection ? 1 : 0,
                                   fixed_user_allowed ? UsernameIn : std::string(), PasswordIn);
  if (!SpecifyUserForIncomingConnection) {
    ClientSocket.AccountLookup = [&engine](const std::string& name) {
      X1Socket::LoginAccount account;
      CScopedLock lock(engine.UserDatabase);
      auto* user = dynamic_cast<CUser*>(engine.FindUser(name, FALSE));
      if (user == nullptr) return account;
      account.exists = TRUE;
      account.usable = user->PasswordUsableFrom(LoginRoute::kNetwork);
      account.password = user->Password;
      return account;
    };
  }
  ClientSocket.LoginJudge = SecureChannelLoginJudge(*this);
  ClientSocket.ServerHandshake();
  // The rights that follow are those of who logged in, not of whoever the
  // client's address stood for.
  SetUserName(ClientSocket.LoginUser);
  AuthLevel = kLoggedInLevel;
  if (!ClientSocket.PeerWindowsUser.empty()) SetWindowsUserName(ClientSocket.PeerWindowsUser);
}

void CTCPMappingSession::Initialize() {
  CTrovaneEngine& engine = GetEngine();
  EndOnFault("Initialize", [&] {
    CHostPort target;
    if (Mappings == nullptr || !Mappings->FindTarget(*this, target)) {
      WriteSessionLog(log_level::kFailedAuthorisation, "%s",
                      "No mapping or default not allowed - terminating");
      Terminate(exit_code::kError);
      return;
    }

    ServerName = target.Host;
    ServerPort = static_cast<DWORD>(target.Port);
    SetRequest(cstr::Format("TCPMapping: Connected to %s:%u", ServerName.c_str(), ServerPort));
    ServerAddress = engine.ResolveHost(ServerName);
    if (!CheckAccess(FALSE)) return;
    engine.EnsureConnection(*this);
    if (ServerAddress == kNoAddress) {
      ServerAddress = engine.ResolveHost(ServerName);
      if (!CheckAccess(FALSE)) return;
    }

    ServerSocket.Create(SOCK_STREAM);
    ConnectToServer(ServerSocket, target.Destination());
    if (EncryptConnectionsOut) {
      // After the proxy hop, if any: the far gateway, not the proxy on the
      // way, is the one the login is for.
      ServerSocket.EnableSecureChannel(kMappingClientType, FALSE, 0, UsernameOut, PasswordOut);
      ServerSocket.ClientHandshake();
    }

    Classifier.SetServer(*this);
    ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
    ServerSocket.EnableAsync();
    engine.NotifySessionChanged(*this);
    WriteUserLog(audit_level::kRequested, "%s", "");
    WriteSessionLog(log_level::kRequested, "%s", "");
  });
}

void CTCPMappingSession::OnRead(SOCKET socket, int error) {
  if (error != 1) ResetTimeout();
  RelayReadable(socket);
}
