#include "admin/remote/remote_control_session.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "engine/login_failures.h"
#include "admin/remote/remote_control_commands.h"
#include "admin/remote/remote_scheduler_commands.h"
#include "engine/machine.h"
#include "engine/service.h"
#include "engine/service_manager.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "platform/classlib/text.h"
#include "foundation/resource_strings.h"
#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_window.h"
#include "platform/os/descriptor_budget.h"
#include "platform/os/registry.h"
#include "platform/os/threads.h"
#include "policy/right.h"
#include "policy/user.h"

IMPLEMENT_SERIAL(CRemoteControlSession, CTCPSession, 1)

namespace {

// A command's reads of its request throw at a missing or cut-short field
// for as long as this lives.
class RequestFieldsRequired {
 public:
  explicit RequestFieldsRequired(CRemoteMessage& message) : message_(message) {
    message_.RefuseCutShort(true);
  }
  RequestFieldsRequired(const RequestFieldsRequired&) = delete;
  RequestFieldsRequired& operator=(const RequestFieldsRequired&) = delete;
  ~RequestFieldsRequired() { message_.RefuseCutShort(false); }

 private:
  CRemoteMessage& message_;
};

constexpr int kRemoteControlKind = 1;
constexpr BYTE kClientType = 2;
constexpr int kFirstLoginCode = 100;
constexpr int kLastLoginCode = 110;

// A name the console sent, fit for a log line: control characters shown
// as "?".
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

bool IsLoopback(DWORD address) { return (address >> 24) == 127; }

// The text with each "%s" in turn replaced by the next of `values` (an
// empty text once they run out). The text may come from a language file,
// so it is never used as a format.
std::string Fill(const std::string& text, std::initializer_list<std::string> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      if (next != values.end()) out += *next++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

CRemoteControlSession::CRemoteControlSession() {
  SessionKind = kRemoteControlKind;
  SetRequest("Trovane Remote Control Login");
}

CRemoteControlSession::CRemoteControlSession(SOCKET accepted) : CTCPSession(accepted) {
  SessionKind = kRemoteControlKind;
  SetRequest("Trovane Remote Control Login");
}

BOOL CRemoteControlSession::InitInstance() {
  CTrovaneEngine& engine = GetEngine();
  try {
    Queue.Init(0, kQueueMessage);
    ClientSocket.Attach(AcceptedSocket);
    // The socket is the client socket's from here on: the base must not
    // close the handle a second time.
    AcceptedSocket = INVALID_SOCKET;
    client_handle_ = ClientSocket.Socket;
    ClientAddress = ClientSocket.GetPeerAddress();
    WorkForClient();
    ClientPort = ClientSocket.GetPeerPort();
    ClientLocalAddress = ClientSocket.GetLocalAddress();
    ClientLocalPort = ClientSocket.GetLocalPort();

    ClientSocket.EnableSecureChannel(kClientType, TRUE, 0, "", "");
    const DWORD peer = ClientAddress;
    const UINT peer_port = ClientPort;
    const DWORD local = ClientLocalAddress;
    const UINT local_port = ClientLocalPort;
    ClientSocket.AccountLookup = [&engine, peer, peer_port, local,
                                  local_port](const std::string& name) {
      X1Socket::LoginAccount account;
      CScopedLock lock(engine.UserDatabase);
      auto* user = dynamic_cast<CUser*>(engine.FindUser(name, FALSE));
      if (user == nullptr) return account;
      // A connection from one of the gateway's own outgoing sockets is a
      // relay of some client's request, never the gateway itself: it is
      // refused like a wrong password, whoever it names. Asked now, once
      // the relay has carried the console's answer, so its connect has
      // returned on the relay's thread. Only the gateway's connection to
      // this very end is one: a console may well log in from a port that
      // one of the engine's datagram sockets (or a connection elsewhere)
      // holds too.
      if (winsock::FindOwnOutgoingEnd(SOCK_STREAM, peer, peer_port, local, local_port, nullptr)) {
        account.exists = TRUE;
        account.usable = FALSE;
        return account;
      }
      const LoginRoute route = IsLoopback(peer) || engine.IsOwnAddress(peer)
                                   ? LoginRoute::kLocalRemoteControl
                                   : LoginRoute::kNetwork;
      account.exists = TRUE;
      account.usable = user->PasswordUsableFrom(route);
      account.password = user->Password;
      return account;
    };
    ClientSocket.LoginJudge = SecureChannelLoginJudge(*this);
    ClientSocket.ServerHandshake();

    const BOOL had_id = SessionId != 0 ? TRUE : FALSE;
    // A failed allocation has ended the session with code 3 already.
    if (!engine.AllocateMachine(*this)) return TRUE;
    std::shared_ptr<CMachine> machine = GetMachine();
    if (machine) {
      machine->ChangeDetails([&](CMachine::Details& d) {
        if (d.WindowsUserName.empty()) d.WindowsUserName = ClientSocket.PeerWindowsUser;
        if (d.NetBIOSName.empty()) d.NetBIOSName = ClientSocket.PeerComputerName;
      });
      machine->SetUser(ClientSocket.LoginUser, 2, TRUE);
      std::shared_ptr<const CMachine::Details> details = machine->GetDetails();
      SetUserName(details->UserName);
      AuthLevel = details->AuthLevel;
    }
    SetWindowsUserName(ClientSocket.PeerWindowsUser);
    if (had_id) {
      engine.NotifySessionChanged(*this);
    } else {
      engine.NotifySessionAdded(*this);
    }
    WriteUserLog(audit_level::kCreated, "%s", "");
    WriteSessionLog(log_level::kCreated, "%s", "");
    ClientSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
    ClientSocket.EnableAsync();
    Initialize();
    return TRUE;
  } catch (const X1SocketException& e) {
    // A lock-out's refusals are the one line its episode wrote, not one
    // line each.
    if (e.ErrorCode >= kFirstLoginCode && e.ErrorCode <= kLastLoginCode &&
        !ClientSocket.LoginLockedOut) {
      // Who tried, and from where: repeated failures are someone guessing.
      WriteSessionLog(log_level::kFailedAuthorisation, "Login of user %s from %s failed: %s",
                      Printable(ClientSocket.LoginNameSent).c_str(),
                      FormatDottedQuad(ClientAddress).c_str(), e.ErrorText.c_str());
    }
    if (!ClientSocket.LoginLockedOut) {
      WriteSessionLog(log_level::kError,
                      "Caught socket exception in CRemoteControlSession::InitInstance() %s - "
                      "terminating",
                      e.ErrorText.c_str());
    }
    CloseSessionSocket(ClientSocket, client_handle_);
    Terminate(exit_code::kError);
    return FALSE;
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CRemoteControlSession::InitInstance() - "
                    "terminating");
    Terminate(exit_code::kError);
    return FALSE;
  }
}

BOOL CRemoteControlSession::OnThreadMessage(const MSG& msg) {
  if (msg.message == kQueueMessage) {
    FlushQueue();
    return TRUE;
  }
  if (RouteSocketMessage(msg, FALSE)) return TRUE;
  return CTCPSession::OnThreadMessage(msg);
}

void CRemoteControlSession::Initialize() {
  CTrovaneEngine& engine = GetEngine();
  if (Rights && Rights->IsGranted(*this, FALSE)) {
    bool no_such_user = false;
    try {
      CScopedLock lock(engine.UserDatabase);
      auto* user = dynamic_cast<CUser*>(engine.FindUser(GetUserName(), FALSE));
      if (user != nullptr) {
        if (user->MustChangePasswordAtLogin()) {
          QueueOwnMessage(remote_message::kMustChangePassword);
          LoggedIn = 0;
        } else {
          QueueOwnMessage(remote_message::kLoginAccepted);
          LoggedIn = 1;
        }
        WriteUserLog(audit_level::kLoggedIn, "%s", "");
        // A console that logged in here once may use the room kept for
        // consoles when the clients hold all they may.
        trovane::platform::AdmitIntoReserve(ClientAddress);
      } else {
        no_such_user = true;
      }
    } catch (...) {
    }
    // Ended outside the user database's lock: the end takes the machine's,
    // which comes first.
    if (no_such_user) {
      WriteSessionLog(log_level::kFailedAuthorisation, "User cannot log in - no such user");
      Terminate(exit_code::kTimeEnded);
    }
    return;
  }
  QueueOwnMessage(remote_message::kRefused, "Access Denied", "You are not allowed to log in");
  // Sent now, on this thread: the session ends next, and a queued message
  // would go with it unsent.
  FlushQueue();
  WriteSessionLog(log_level::kFailedAuthorisation, "User %s cannot log in - Access denied",
                  GetUserName().c_str());
  Terminate(exit_code::kTimeEnded);
}

BOOL CRemoteControlSession::KeepAlive() {
  QueueOwnMessage(remote_message::kKeepAlive);
  return TRUE;
}

void CRemoteControlSession::QueueOwnMessage(WORD type, const char* caption, const char* text) {
  CRemoteMessage message;
  message.SetFlags(0);
  message.SetRequestId(0);
  message.SetType(type);
  if (caption != nullptr) message.WriteString(caption);
  if (text != nullptr) message.WriteString(text);
  QueueMessage(message);
}

void CRemoteControlSession::QueueMessage(const CRemoteMessage& message) {
  auto notification = std::make_unique<CRemoteControlNotification>();
  notification->Message.CopyFrom(message);
  // A queue that takes the message owns it; one that is not running yet
  // has deleted it.
  Queue.Post(notification.release());
}

void CRemoteControlSession::FlushQueue() {
  try {
    while (CMessage* fetched = Queue.Fetch()) {
      std::unique_ptr<CMessage> owned(fetched->AutoDelete ? fetched : nullptr);
      if (fetched->Type == message_type::kNotification) {
        if (auto* notification = dynamic_cast<CRemoteControlNotification*>(fetched)) {
          SendMessage(notification->Message);
        }
      }
    }
  } catch (...) {
    // A console that cannot take its messages is ending; its close or an
    // error ends the session.
  }
}

void CRemoteControlSession::SendMessage(const CRemoteMessage& message) {
  ClientSocket.Send(message.ReplyBuffer(), message.ReplyLength(), 0);
}

void CRemoteControlSession::OnRead(SOCKET socket, int /*error*/) {
  try {
    if (socket != ClientSocket.Socket) return;
    ResetTimeout();
    int n = ClientSocket.Receive(ReadBuffer, kReadBufferSize, 0);
    ReadCount = n > 0 ? static_cast<UINT>(n) : 0;
    UINT offset = 0;
    while (ReadCount > 0) {
      const BOOL complete =
          Message.AddReceivedData(ReadBuffer + offset, static_cast<std::int32_t>(ReadCount));
      if (Message.IsBroken()) {
        WriteSessionLog(log_level::kError,
                        "Invalid message length from the console - terminating");
        Terminate(exit_code::kError);
        return;
      }
      if (!complete) break;
      const UINT consumed = static_cast<UINT>(Message.LastConsumed());
      offset += consumed;
      ReadCount -= consumed;
      // A reply from the console is read and ignored.
      if (Message.IsRequest()) ProcessRequest();
      Message.Reset();
      if (IsTerminated()) return;
    }
    ReadCount = 0;
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CRemoteControlSession::OnRead() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CRemoteControlSession::OnRead() - terminating");
    Terminate(exit_code::kError);
  }
}

void CRemoteControlSession::ProcessRequest() {
  after_reply_ = nullptr;
  CommandRefused = FALSE;
  try {
    if (CheckRights()) {
      Message.WriteShort(1);
      const std::uint64_t refusals = trovane::platform::RegistryRefusalsOfThisThread();
      ExecuteCommand();
      if (CommandRefused) {
        Message.ClearReplyPayload();
        Message.WriteShort(2);
        SendMessage(Message);
        // A change the store did not take was allowed: its line says so,
        // not that the console lacked the right.
        if (trovane::platform::RegistryRefusalsOfThisThread() != refusals) {
          LogNotStored();
        } else {
          LogRefusal();
        }
        return;
      }
      SendMessage(Message);
      AfterCommand();
      const std::string text = DescribeCommand();
      WriteUserLog(audit_level::kFreeText, "%s", text.c_str());
      WriteSessionLog(log_level::kRequested, "%s", text.c_str());
      GetEngine().NotifySessionChanged(*this);
      if (Message.GetType() == remote_command::kShutdown) {
        // After the reply and the lines: the console learns that the
        // gateway is going before it goes. Not on this thread: the
        // shutdown waits for every session's thread, this one's included.
        GetEngine().ShutdownFromOwnThread();
      }
    } else {
      Message.WriteShort(2);
      SendMessage(Message);
      LogRefusal();
    }
  } catch (...) {
    WriteSessionLog(log_level::kError, "Internal server error - ignoring");
  }
}

void CRemoteControlSession::LogNotStored() {
  const std::string text = DescribeCommand();
  WriteUserLog(audit_level::kFreeText, "The change could not be stored in registry.db: %s",
               text.c_str());
  WriteSessionLog(log_level::kError, "The change could not be stored in registry.db: %s",
                  text.c_str());
}

void CRemoteControlSession::LogRefusal() {
  const std::string text = DescribeCommand();
  WriteUserLog(audit_level::kFailedAuthorisation, "%s", text.c_str());
  WriteSessionLog(log_level::kFailedAuthorisation, "%s", text.c_str());
}

BOOL CRemoteControlSession::CheckRights() {
  CTrovaneEngine& engine = GetEngine();
  {
    CScopedLock lock(engine.UserDatabase);
    auto* user = dynamic_cast<CUser*>(engine.FindUser(GetUserName(), FALSE));
    if (user == nullptr || !user->AccountEnabled) return FALSE;
  }
  const WORD code = Message.GetType();
  // The password change is all a console may do before it has changed a
  // password it must change.
  if (!LoggedIn && code != remote_command::kChangePassword) return FALSE;
  const RemoteCommand* command = FindRemoteCommand(code);
  if (command == nullptr) return FALSE;
  switch (command->permission) {
    case RemoteCommand::Permission::kNone:
      break;
    case RemoteCommand::Permission::kSystemRight:
      if (!HoldsSystemRight(*this, command->right_type)) return FALSE;
      break;
    case RemoteCommand::Permission::kNever:
      return FALSE;
  }
  if (command->check == nullptr) return TRUE;
  const std::int32_t position = Message.ReadPosition();
  Message.ResetReadPosition();
  BOOL allowed = FALSE;
  {
    // A request that lacks a field the check reads is refused as well.
    RequestFieldsRequired required(Message);
    try {
      allowed = command->check(*this);
    } catch (const CRemoteMessage::CutShortField&) {
      allowed = FALSE;
    }
  }
  Message.ResetReadPosition();
  // The read position found is restored (readers only ever move forward).
  if (position > CRemoteMessage::kHeaderSize) {
    std::vector<BYTE> skip(static_cast<std::size_t>(position - CRemoteMessage::kHeaderSize));
    Message.ReadBytes(skip.data(), static_cast<std::int32_t>(skip.size()));
  }
  return allowed;
}

void CRemoteControlSession::ExecuteCommand() {
  const RemoteCommand* command = FindRemoteCommand(Message.GetType());
  if (command == nullptr || command->execute == nullptr) return;
  Message.ResetReadPosition();
  // Every action reads its fields before it changes anything, so a
  // request that lacks one stops at that read and leaves all as it was.
  RequestFieldsRequired required(Message);
  if (!remote_scheduler::WaitForEarlierForcedRuns(Message.GetType())) {
    // The console's reply may not wait longer: the change goes ahead, and
    // a run forced before it may still land after it.
    WriteSessionLog(log_level::kDebug, "%s",
                    "The events forced before this change have not all run yet - changing anyway");
  }
  try {
    if (!command->execute(*this)) CommandRefused = TRUE;
  } catch (const CRemoteMessage::CutShortField&) {
    CommandRefused = TRUE;
  }
}

void CRemoteControlSession::AfterCommand() {
  const WORD code = Message.GetType();
  const RemoteCommand* command = FindRemoteCommand(code);
  if (code == remote_command::kStartStopService) {
    DescribeServiceOutcome();
  } else {
    const std::string text = DescribeCommand();
    SetRequest(cstr::Format("Trovane Login: %s", text.c_str()));
  }
  if (after_reply_) {
    std::function<void()> action = std::move(after_reply_);
    after_reply_ = nullptr;
    action();
  }
  if (command != nullptr && command->forward_right != RemoteCommand::kNoForward) {
    CRemoteMessage copy;
    copy.CopyFrom(Message);
    copy.CopyRequestToReply();
    BroadcastToHolders(copy, command->forward_right);
  }
}

void CRemoteControlSession::DescribeServiceOutcome() {
  Message.ResetReadPosition();
  const std::string name = Message.ReadString();
  const DWORD action = Message.ReadLong();
  Message.ResetReadPosition();
  CServiceManager& services = GetEngine().ServiceManager;
  CScopedLock lock(services);
  CService* service = services.Find(name);
  if (service == nullptr) return;
  const int status = service->Status;
  const bool partly = status == CService::kPartlyRunning;
  const char* verb = nullptr;
  bool failed = false;
  if (action == 0 && (status == CService::kStopped || status == CService::kRunning || partly)) {
    verb = "Stop";
    failed = status != CService::kStopped;
  } else if (action == 1 &&
             (status == CService::kStopped || status == CService::kRunning || partly)) {
    verb = "Start";
    failed = status != CService::kRunning;
  }
  if (verb == nullptr) return;
  SetRequest(std::string("Trovane Login: ") + verb + " service " + service->GetName() +
             (failed ? " - Failed" : ""));
}

std::string CRemoteControlSession::DescribeCommand() {
  const RemoteCommand* command = FindRemoteCommand(Message.GetType());
  if (command == nullptr || command->description_id == 0) return "";
  using Describe = RemoteCommand::Describe;
  const std::int32_t position = Message.ReadPosition();
  Message.ResetReadPosition();
  std::string text;
  switch (command->describe) {
    case Describe::kPlain:
      text = Fill(LoadStringText(command->description_id), {});
      break;
    case Describe::kFirstString:
      text = Fill(LoadStringText(command->description_id), {Printable(Message.ReadString())});
      break;
    case Describe::kAddress:
      text = Fill(LoadStringText(command->description_id), {FormatDottedQuad(Message.ReadLong())});
      break;
    case Describe::kEventId: {
      char key[16];
      std::snprintf(key, sizeof(key), "%010u", static_cast<unsigned>(Message.ReadLong()));
      text = Fill(LoadStringText(command->description_id), {key});
      break;
    }
    case Describe::kSessionAddress: {
      const DWORD address = Message.ReadLong();
      const DWORD id = Message.ReadLong();
      text = Fill(LoadStringText(command->description_id),
                  {std::to_string(id), FormatDottedQuad(address)});
      break;
    }
    case Describe::kServiceAction:
    case Describe::kDialAction: {
      const std::string name = Printable(Message.ReadString());
      const DWORD action = Message.ReadLong();
      const UINT id = action == 0 ? command->stop_description_id : command->description_id;
      text = Fill(LoadStringText(id), {name});
      break;
    }
  }
  Message.ResetReadPosition();
  if (position > CRemoteMessage::kHeaderSize) {
    std::vector<BYTE> skip(static_cast<std::size_t>(position - CRemoteMessage::kHeaderSize));
    Message.ReadBytes(skip.data(), static_cast<std::int32_t>(skip.size()));
  }
  return text;
}

void CRemoteControlSession::OnClose(SOCKET /*socket*/, int /*error*/) {
  try {
    GetEngine().RemoveMonitor(this);
    if (std::shared_ptr<CMachine> machine = GetMachine()) machine->SetLevel(1, TRUE);
    Terminate(exit_code::kNormal);
  } catch (...) {
  }
}

void CRemoteControlSession::OnExit() {
  try {
    GetEngine().RemoveMonitor(this);
    WriteUserLog(audit_level::kLoggedOut, "%s", "");
  } catch (...) {
  }
}
