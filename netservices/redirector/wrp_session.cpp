#include "netservices/redirector/wrp_session.h"

#include <algorithm>
#include <cstring>

#include "engine/dialer_link.h"
#include "engine/login_failures.h"
#include "engine/machine.h"
#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_window.h"
#include "platform/classlib/text.h"
#include "platform/os/clock.h"
#include "policy/user.h"

IMPLEMENT_SERIAL(CWRPSession, CTCPSession, 1)

namespace {

constexpr int kControlBufferSize = 8192;

}  // namespace

CWRPSession::CWRPSession() : CWRPSession(INVALID_SOCKET) {}

CWRPSession::CWRPSession(SOCKET accepted)
    : CTCPSession(accepted),
      control_buffer_(new BYTE[kControlBufferSize]),
      relay_buffer_(new BYTE[wrp::kRelayBufferSize]) {
  SessionKind = 3;
  SetRequest("WRP Control Session");
}

CWRPSession::~CWRPSession() = default;

// ---- CSession ----

BOOL CWRPSession::IsTimeoutEnabled() {
  return TimeOutSessions && record_count_.load() == 0 ? TRUE : FALSE;
}

BOOL CWRPSession::KeepAlive() {
  if (!PostThreadMessage(kKeepAliveMessage, 0, 0)) {
    Terminate(exit_code::kIdle);
    return FALSE;
  }
  return TRUE;
}

void CWRPSession::SendKeepAlive() {
  CProtocolMessage message;
  message.SetCommand(wrp::kKeepAlive);
  try {
    Send(message);
  } catch (...) {
    Terminate(exit_code::kIdle);
  }
}

BOOL CWRPSession::UsesLocalAddress(DWORD address) {
  return CTCPSession::UsesLocalAddress(address) || record_count_.load() != 0 ? TRUE : FALSE;
}

void CWRPSession::OnAccessDenied() { SendError(wrp::kErrorAccessDenied, 1); }

void CWRPSession::GetVariable(int id, CTKDataObject& value) {
  switch (id) {
    case request_variable::kClientOSUserName:
      value.SetString(GetWindowsUserName());
      return;
    case request_variable::kClientApplication:
      value.SetString(GetApplicationName());
      return;
    default:
      CTCPSession::GetVariable(id, value);
  }
}

void CWRPSession::Initialize() {
  try {
    control_address_ = ClientSocket.GetLocalAddressString();
    control_address_value_ = ClientSocket.GetLocalAddress();
    CProtocolMessage offer;
    StartRequest(offer, wrp::kVersion);
    offer.PutU8(1);
    offer.PutU8(0);
    Send(offer);
    stage_ = Stage::kVersionOffered;
    BeginHandshake();
    // The new client hears the state of every dial-up line at once.
    DialerLink().RequestMonitorRescan();
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CWRPSession::Initialize() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CWRPSession::Initialize() - terminating");
    Terminate(exit_code::kError);
  }
}

void CWRPSession::OnExit() {
  // Connects and accepts under way and the sockets the client held go with
  // the session; relay sessions already started keep theirs.
  pending_connects_.clear();
  pending_accepts_.clear();
  for (auto& [handle, record] : records_) {
    try {
      record->Socket.Close();
    } catch (...) {
    }
  }
  records_.clear();
  record_count_ = 0;
  accepted_sockets_.clear();
  for (X1Socket* socket : {&relay_socket_, &stage2_listener_}) {
    try {
      socket->Close();
    } catch (...) {
    }
  }
}

BOOL CWRPSession::OnThreadMessage(const MSG& msg) {
  if (msg.message == kKeepAliveMessage) {
    if (!IsTerminated()) SendKeepAlive();
    return TRUE;
  }
  if (msg.message == WM_X1SOCKET_CONNECT) {
    if (!IsTerminated()) OnConnect(static_cast<SOCKET>(msg.wParam), static_cast<int>(msg.lParam));
    return TRUE;
  }
  if (RouteSocketMessage(msg, TRUE)) return TRUE;
  return CTCPSession::OnThreadMessage(msg);
}

void CWRPSession::OnRead(SOCKET socket, int /*error*/) {
  try {
    if (socket == ClientSocket.Socket) {
      OnControlRead();
    } else if (socket == relay_socket_.Socket) {
      OnRelayRead();
    } else if (CWRPSocketRecord* record = FindRecord(static_cast<DWORD>(socket))) {
      if (record->Protocol == wrp::kUdp) OnRecordRead(*record);
    }
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CWRPSession::OnRead() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CWRPSession::OnRead() - terminating");
    Terminate(exit_code::kError);
  }
}

void CWRPSession::OnClose(SOCKET socket, int /*error*/) {
  try {
    if (socket == ClientSocket.Socket) Terminate(exit_code::kNormal);
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CWRPSession::OnClose() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CWRPSession::OnClose() - terminating");
    Terminate(exit_code::kError);
  }
}

// ---- the control connection ----

void CWRPSession::Send(const CProtocolMessage& message) {
  ClientSocket.Send(message.ReplyBuffer(), message.ReplyLength(), 0);
}

void CWRPSession::StartRequest(CProtocolMessage& message, WORD command) {
  message.Reset();
  message.SetRequestId(NextRequestId());
  message.SetCommand(command);
}

void CWRPSession::SendError(DWORD code, BYTE flag) {
  CProtocolMessage message;
  message.SetCommand(wrp::kError);
  message.PutU32(code);
  message.PutU8(flag);
  try {
    Send(message);
  } catch (...) {
  }
}

void CWRPSession::OnControlRead() {
  const int received = ClientSocket.Receive(control_buffer_.get(), kControlBufferSize, 0);
  int used = 0;
  while (used < received && !IsTerminated()) {
    const BOOL complete = control_message_.Append(control_buffer_.get() + used, received - used);
    if (control_message_.IsBroken()) {
      // No later message could be found in this stream.
      WriteSessionLog(log_level::kError, "Invalid message length %u on control connection",
                      static_cast<unsigned>(control_message_.GetLength()));
      Terminate(exit_code::kError);
      return;
    }
    used += control_message_.LastConsumed();
    if (!complete) break;
    if (control_message_.IsRequest()) {
      ProcessRequest();
    } else {
      ProcessResponse();
    }
    control_message_.Reset();
  }
}

std::string CWRPSession::ReadString() {
  char text[wrp::kStringBuffer];
  WORD size = sizeof text;
  if (control_message_.GetString(text, &size) == 0) return text;
  // Longer than a client buffer holds: cut, and the next item read after it.
  char whole[CProtocolMessage::kMaxSize];
  control_message_.GetBytes(whole, std::min<int>(size, sizeof whole));
  return std::string(whole, wrp::kStringBuffer - 1);
}

void CWRPSession::ProcessResponse() {
  switch (control_message_.GetCommand()) {
    case wrp::kVersion:
      if (stage_ == Stage::kVersionOffered) return OnVersionReply();
      break;
    case wrp::kIdentify:
      if (stage_ == Stage::kIdentifying) return OnIdentificationReply();
      break;
    case wrp::kAuthenticate:
      if (stage_ == Stage::kAuthenticating) return OnCredentialsReply();
      break;
    case wrp::kAccept:
      if (stage_ == Stage::kLoggedIn) return OnAcceptReply();
      break;
    default:
      return;
  }
  // A reply the session is not waiting for would skip a step of the login
  // (credentials before the identification, a second identification).
  WriteSessionLog(log_level::kDebug, "Command %u reply not expected now - ignored",
                  static_cast<unsigned>(control_message_.GetCommand()));
}

// ---- login ----

void CWRPSession::OnVersionReply() {
  const BYTE major = control_message_.GetU8();
  const BYTE minor = control_message_.GetU8();
  const BYTE count = control_message_.GetU8();
  for (int i = 0; i < count; ++i) {
    switch (control_message_.GetU8()) {
      case wrp::kMethodNone: offers_no_login_ = TRUE; break;
      case wrp::kMethodPassword: offers_password_ = TRUE; break;
      case wrp::kMethodChallenge: offers_challenge_ = TRUE; break;
      default: break;
    }
  }
  if (major != 1 || minor != 0) {
    SendError(wrp::kErrorVersion, 1);
    Terminate(4);
    return;
  }
  CProtocolMessage ask;
  StartRequest(ask, wrp::kIdentify);
  for (BYTE item : {3, 1, 2, 5}) ask.PutU8(item);
  Send(ask);
  stage_ = Stage::kIdentifying;
}

void CWRPSession::OnIdentificationReply() {
  const std::string computer = ReadString();
  const std::string windows_user = ReadString();
  const std::string application = ReadString();
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    NetBIOSName = computer;
  }
  SetWindowsUserName(windows_user);
  SetApplicationName(application);
  CTrovaneEngine& engine = GetEngine();
  if (std::shared_ptr<CMachine> machine = GetMachine()) {
    bool changed = false;
    bool windows_user_new = false;
    machine->ChangeDetails([&](CMachine::Details& d) {
      if (d.NetBIOSName.empty()) {
        d.NetBIOSName = computer;
        changed = true;
      }
      if (d.WindowsUserName.empty()) {
        d.WindowsUserName = windows_user;
        changed = true;
        windows_user_new = true;
      }
    });
    // A reported name costs the client nothing to forge: it proves the
    // user only where the administrator said it may.
    if (windows_user_new && TrustWindowsUserName) {
      CScopedLock users(engine.GetUserDatabase());
      const int level = machine->GetDetails()->AuthLevel;
      if (engine.FindUser(windows_user, FALSE) != nullptr && level <= 1) {
        machine->SetUser(windows_user, 1, FALSE);
        SetUserName(windows_user);
        AuthLevel = 1;
      }
    }
    if (changed) engine.NotifyMachineLevelChanged(*machine);
  }
  SetRequest(cstr::Format("WRP Control Session - %s", application.c_str()));
  engine.NotifySessionChanged(*this);
  WriteUserLog(audit_level::kRequested, "%s", "");
  WriteSessionLog(log_level::kRequested, "%s", "");
  if (!CheckAccess(FALSE)) return;
  if (RequiredLevel > AuthLevel.load()) {
    stage_ = Stage::kAuthenticating;
    if (!AskForLogin()) Terminate(exit_code::kIdle);
    return;
  }
  LogIn();
}

BOOL CWRPSession::AskForLogin() {
  CProtocolMessage ask;
  if (offers_challenge_) {
    challenge_ = cstr::Format("%u", static_cast<unsigned>(::GetTickCount()));
    StartRequest(ask, wrp::kAuthenticate);
    ask.PutU8(wrp::kMethodChallenge);
    ask.PutU8(1);
    ask.PutString(challenge_.c_str());
  } else if (RequiredLevel <= 1 && offers_password_) {
    StartRequest(ask, wrp::kAuthenticate);
    ask.PutU8(wrp::kMethodPassword);
    ask.PutU8(1);
  } else {
    return FALSE;
  }
  Send(ask);
  return TRUE;
}

void CWRPSession::OnCredentialsReply() {
  const BYTE method = control_message_.GetU8();
  control_message_.GetU8();
  if (method == wrp::kMethodNone) {
    OnAccessDenied();
    Terminate(exit_code::kIdle);
    return;
  }
  BOOL accepted = FALSE;
  CFailedLogins::Verdict verdict;
  std::string user;
  if (method == wrp::kMethodPassword || method == wrp::kMethodChallenge) {
    user = ReadString();
    const std::string credential = ReadString();
    const bool challenge = method == wrp::kMethodChallenge;
    // A response to a challenge never sent proves nothing.
    if (!challenge || !challenge_.empty()) {
      const char* asked = challenge ? challenge_.c_str() : nullptr;
      // Judged by the count of failed logins before the login is applied:
      // an address that is locked out is refused even the right password.
      verdict = JudgeSessionLogin(
          *this, AreClientCredentialsRight(user, credential, asked, challenge));
      accepted = verdict.accepted &&
                 GetEngine().AuthenticateClientUser(*this, user, credential, asked, challenge);
    }
  }
  if (accepted) {
    // The right is asked again for the user now known: the login may prove
    // a user whom the service does not admit.
    if (!CheckAccess(FALSE)) return;
    // Proved, but not someone the right admits at this level: the right may
    // take another user or a stronger login.
    if (RequiredLevel > AuthLevel.load()) {
      if (!AskForLogin()) Terminate(exit_code::kIdle);
      return;
    }
    LogIn();
    return;
  }
  ++login_failures_;
  if (!verdict.locked_out) {
    WriteSessionLog(log_level::kFailedAuthorisation, "Login failed for user '%s' (%d of %d)",
                    user.c_str(), login_failures_, wrp::kMaxLoginFailures);
  }
  // Passwords cannot be tried at speed, nor without end on one connection,
  // nor in parallel from one address (the shared count's delay).
  ::Sleep(LoginFailureDelayMs + verdict.delay_ms);
  if (login_failures_ >= wrp::kMaxLoginFailures) {
    SendError(wrp::kErrorAccessDenied, 1);
    Terminate(exit_code::kIdle);
    return;
  }
  SendError(wrp::kErrorAuthentication, 0);
  AskForLogin();
}

void CWRPSession::LogIn() {
  CProtocolMessage accepted;
  accepted.SetCommand(wrp::kAccepted);
  Send(accepted);
  stage_ = Stage::kLoggedIn;
  EndHandshake();
}

void CWRPSession::ProcessRequest() {
  if (stage_ != Stage::kLoggedIn) {
    // A client that sends socket commands before its login is not one that
    // follows the protocol.
    Terminate(exit_code::kNormal);
    return;
  }
  switch (control_message_.GetCommand()) {
    case wrp::kBind: DoBind(); break;
    case wrp::kConnect: DoConnect(); break;
    case wrp::kListen: DoListen(); break;
    case wrp::kCloseSocket: DoCloseSocket(); break;
    case wrp::kGetSockOpt: DoGetSockOpt(); break;
    case wrp::kSetSockOpt: DoSetSockOpt(); break;
    case wrp::kGetHostByName:
      WriteSessionLog(log_level::kDebug, "Request %u WRP_COMMAND_GETHOSTBYNAME - unhandled command",
                      static_cast<unsigned>(control_message_.GetRequestId()));
      break;
    case wrp::kGetHostByAddr:
      WriteSessionLog(log_level::kDebug, "Request %u WRP_COMMAND_GETHOSTBYADDR - unhandled command",
                      static_cast<unsigned>(control_message_.GetRequestId()));
      break;
    default:
      break;
  }
}
