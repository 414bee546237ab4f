#include "engine/session.h"

#include <cstdarg>

#include "engine/log_manager.h"
#include "engine/machine.h"
#include "engine/message.h"
#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/local_time.h"
#include "foundation/resource_strings.h"
#include "foundation/system_events.h"
#include "foundation/tk_data_object.h"
#include "platform/classlib/archive.h"
#include "platform/os/clock.h"
#include "platform/classlib/text.h"
#include "policy/group_member_database.h"
#include "policy/right.h"
#include "policy/user.h"

IMPLEMENT_DYNAMIC(CSession, CWinThread)

namespace {

constexpr UINT kAuthenticationSource = 32196;
constexpr UINT kAuthenticationFailedText = 32231;
constexpr int kKeepAliveEvery = 5;

std::atomic<DWORD> g_session_counter{0};

// Taken only by AttachMachine; the counter is atomic, so every session gets
// an id of its own however many start at once.
DWORD NextSessionId() { return g_session_counter.fetch_add(1) + 1; }

// The time column of a line. Every step of every session writes lines, and
// the text changes once a second: each thread keeps the last one it made.
// The reference holds until the thread's next call.
const std::string& LogTime() {
  thread_local COleDateTime last_time;
  thread_local std::string last_text;
  thread_local bool made = false;
  const COleDateTime now = GetLocalNow();
  if (!made || !(now == last_time)) {
    last_text = now.Format("%c");
    last_time = now;
    made = true;
  }
  return last_text;
}

// A string-table text with its "%s" places filled in order. The text is
// never used as a format, so a translation cannot make it read arguments
// that are not there.
std::string FillTexts(const std::string& text, std::initializer_list<std::string> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's' && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

DWORD LastSessionId() { return g_session_counter.load(); }

CSession::CSession() : CreationTime(CTime::GetCurrentTime()) {}

CSession::~CSession() {
  // A monitor leaves the engine's list before its memory goes, so that a
  // notification walk never reaches a freed session.
  try {
    GetEngine().RemoveMonitor(this);
  } catch (...) {
  }
}

// ---- virtual operations ----

void CSession::Start() { ResetTimeout(); }

void CSession::Terminate(DWORD code) {
  if (TerminateCount.fetch_add(1) != 0) return;
  try {
    // Held for the whole end: the machine may be removed and freed by
    // another thread meanwhile.
    std::shared_ptr<CSession> self = weak_from_this().lock();
    std::shared_ptr<CMachine> machine = GetMachine();
    if (machine) {
      machine->TerminateSession(SessionId, code);
    } else {
      OnTerminate(code);
    }
  } catch (...) {
    WriteSessionLog(log_level::kDebug, "Caught Exception in CSession::Terminate");
  }
}

void CSession::OnTerminate(DWORD code) {
  WriteUserLog(audit_level::kTraffic, "%s", "");
  WriteUserLog(audit_level::kTerminated, "exit code %u", code);
  WriteSessionLog(log_level::kTraffic, "%s", "");
  WriteSessionLog(log_level::kTerminated, "exit code %u", code);
  WriteHistoryRecord();
}

int CSession::GetLoginLevel() { return 0; }

void CSession::CheckTimeouts() {
  try {
    if (DialPending) return;
    if (InHandshake.load() &&
        static_cast<std::int32_t>(GetTickCount() - HandshakeDeadline.load()) > 0) {
      WriteSessionLog(log_level::kError, "%s", "Login or handshake not finished in time");
      Terminate(exit_code::kIdle);
      return;
    }
    int n = CheckCount++;
    if (n % kKeepAliveEvery == 0 && !KeepAlive()) return;
    if (IsTimeoutEnabled()) {
      DWORD now = GetTickCount();
      // Wrap-safe: past the deadline means strictly after it.
      if (static_cast<std::int32_t>(now - IdleDeadline.load()) > 0) {
        Terminate(exit_code::kIdle);
        return;
      }
    }
    COleDateTime end;
    if (GetEndTime(end) && GetLocalNow() > end) Terminate(exit_code::kTimeEnded);
  } catch (...) {
  }
}

BOOL CSession::IsTimeoutEnabled() { return TimeOutSessions; }

BOOL CSession::KeepAlive() { return TRUE; }

BOOL CSession::UsesLocalAddress(DWORD /*address*/) { return FALSE; }

DWORD CSession::GetClientBytesSent() { return 0; }
DWORD CSession::GetClientBytesReceived() { return 0; }
DWORD CSession::GetClientBytes() { return 0; }
DWORD CSession::GetServerBytesSent() { return 0; }
DWORD CSession::GetServerBytesReceived() { return 0; }
DWORD CSession::GetServerBytes() { return 0; }
DWORD CSession::GetTotalBytes() { return 0; }

void CSession::CopyNonProxySettings(CService& service) {
  NonProxyRequestAction = service.NonProxyRequestAction;
  NonProxyRequestHost = service.NonProxyRequestHost;
  NonProxyRequestPort = service.NonProxyRequestPort;
}

void CSession::SetRights(std::shared_ptr<CRight> rights) { Rights = std::move(rights); }

void CSession::SetRightsFrom(CService& service) { Rights = service.AccessRights; }

void CSession::SetLogging(int options, std::shared_ptr<trovane::platform::AppendFile> file) {
  LogOptions = options;
  LogFile = std::move(file);
}

void CSession::SetLoggingFrom(CService& service) {
  SetLogging(service.LogOptions, service.GetLogFile());
}

void CSession::SetInterfaceFrom(CService& service) {
  service.SelectOutgoingInterface(OutgoingInterface);
  InterfaceMethod = service.InterfaceMethod;
}

void CSession::OnAccessDenied() {}

std::string CSession::GetRequest() {
  std::lock_guard<std::mutex> lock(data_mu_);
  return request_.size() > kMaxRequestLength ? request_.substr(0, kMaxRequestLength) : request_;
}

void CSession::SetRequest(const std::string& text) {
  std::lock_guard<std::mutex> lock(data_mu_);
  request_ = text;
}

void CSession::GetHeaderVariable(const std::string& /*name*/, CTKDataObject& /*value*/) {}

DWORD CSession::GetClientAddress() const {
  return first_client_set_.load() ? first_client_.load() : ClientAddress;
}

void CSession::SetFirstClient(DWORD address) {
  first_client_ = address;
  first_client_set_ = true;
}

DWORD CSession::LoggedClientAddress() const {
  const DWORD first = GetClientAddress();
  return first != 0 ? first : ClientAddress;
}

void CSession::NoteOwnServiceAsked(SOCKET socket, DWORD address, UINT port) {
  std::lock_guard<std::mutex> lock(data_mu_);
  if (own_services_asked_.size() < kOwnServicesAsked) {
    own_services_asked_.emplace(socket, address, port);
  }
}

bool CSession::AskedOwnService(SOCKET socket, DWORD address, UINT port) const {
  std::lock_guard<std::mutex> lock(data_mu_);
  return own_services_asked_.count(std::make_tuple(socket, address, port)) != 0;
}

void CSession::GetVariable(int id, CTKDataObject& value) {
  using namespace request_variable;
  switch (id) {
    case kClientAddress:
      value.SetString(FormatDottedQuad(GetClientAddress()));
      return;
    case kClientPort:
      value.SetDWORD(ClientPort);
      return;
    case kUserName:
      value.SetString(GetUserName());
      return;
    case kAuthLevel:
      value.SetInt(AuthLevel.load());
      return;
    case kUserClientSendTraffic:
    case kUserClientRecvTraffic:
    case kUserNonClientSendTraffic:
    case kUserNonClientRecvTraffic:
    case kUserTimeOnLine:
    case kUserBalance: {
      CGroupMemberDatabase& database = GetEngine().UserDatabase;
      CScopedLock lock(database);
      auto* user = dynamic_cast<CUser*>(database.FindUser(GetUserName(), FALSE));
      if (user == nullptr) return;
      switch (id) {
        case kUserClientSendTraffic: value.SetDWORD(user->ClientSendTraffic); break;
        case kUserClientRecvTraffic: value.SetDWORD(user->ClientRecvTraffic); break;
        case kUserNonClientSendTraffic: value.SetDWORD(user->NonClientSendTraffic); break;
        case kUserNonClientRecvTraffic: value.SetDWORD(user->NonClientRecvTraffic); break;
        case kUserTimeOnLine: value.SetDWORD(user->TimeOnLine); break;
        default:
          user->UpdateBalance();
          // Whole currency units, truncated toward zero.
          value.SetInt(static_cast<int>(user->ClosingBalance.GetUnits()));
          break;
      }
      return;
    }
    case kSessionDescription:
      value.SetString(GetRequest());
      return;
    case kClientNetBIOSName:
      value.SetString(NetBIOSName);
      return;
    case kClientMACAddress:
      value.SetString(MACAddress);
      return;
    case kIsNonProxyRequest:
      value.SetInt(IsNonProxyRequest);
      return;
    case kIsDHCPClient:
      value.SetInt(IsDHCPClient);
      return;
    case kServerAddress:
      value.SetString("255.255.255.255");
      return;
    default:
      value.SetInt(0);
      return;
  }
}

void CSession::Initialize() {}

void CSession::OnExit() {}

// ---- CPolicySession ----

std::string CSession::GetUserName() const {
  std::lock_guard<std::mutex> lock(data_mu_);
  return user_name_;
}

void CSession::SetUserName(const std::string& name) {
  std::lock_guard<std::mutex> lock(data_mu_);
  user_name_ = name;
}

std::string CSession::GetWindowsUserName() const {
  std::lock_guard<std::mutex> lock(data_mu_);
  return windows_user_name_;
}

void CSession::SetWindowsUserName(const std::string& name) {
  std::lock_guard<std::mutex> lock(data_mu_);
  windows_user_name_ = name;
}

std::string CSession::GetApplicationName() const {
  std::lock_guard<std::mutex> lock(data_mu_);
  return application_name_;
}

void CSession::SetApplicationName(const std::string& name) {
  std::lock_guard<std::mutex> lock(data_mu_);
  application_name_ = name;
}

void CSession::SetEndTime(BOOL set, const COleDateTime& time) {
  std::lock_guard<std::mutex> lock(data_mu_);
  end_time_set_ = set;
  end_time_ = time;
}

BOOL CSession::GetEndTime(COleDateTime& time) const {
  std::lock_guard<std::mutex> lock(data_mu_);
  time = end_time_;
  return end_time_set_;
}

std::shared_ptr<CMachine> CSession::GetMachine() const {
  std::lock_guard<std::mutex> lock(data_mu_);
  return machine_;
}

// ---- operations ----

BOOL CSession::AttachMachine(const std::shared_ptr<CMachine>& machine) {
  std::shared_ptr<const CMachine::Details> details = machine->GetDetails();
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    machine_ = machine;
    user_name_ = details->UserName;
    windows_user_name_ = details->WindowsUserName;
  }
  AuthLevel = details->AuthLevel;
  IsDHCPClient = details->IsDHCPClient;
  NetBIOSName = details->NetBIOSName;
  MACAddress = details->MACAddress;
  if (SessionId == 0) SessionId = NextSessionId();
  if (machine->AddSession(shared_from_this())) return TRUE;
  // A session that has begun its end keeps the machine it was in: that
  // machine's end (or its own Terminate through it) ends it, once. Were it
  // let go here, a Terminate that had begun meanwhile would find no machine
  // and end the session a second time by itself.
  if (IsTerminated()) return FALSE;
  std::lock_guard<std::mutex> lock(data_mu_);
  if (machine_ == machine) machine_.reset();
  return FALSE;
}

BOOL CSession::CheckAccess(BOOL at_connect) {
  try {
    RequiredLevel = Rights ? Rights->CheckAccess(*this, at_connect) : access_level::kRefused;
    if (RequiredLevel <= AuthLevel.load()) return TRUE;
    if (RequiredLevel <= GetLoginLevel()) return TRUE;
  } catch (...) {
    // A decision that fails refuses.
  }
  try {
    OnAccessDenied();
  } catch (...) {
  }
  const std::string request = GetRequest();
  const std::string text =
      FillTexts(LoadStringText(kAuthenticationFailedText),
                {GetUserName(), FormatDottedQuad(LoggedClientAddress()), request});
  GetLogManager().PostSystemEvent(3, system_event::kAuthenticationFailed,
                                  LoadStringText(kAuthenticationSource).c_str(),
                                  text.c_str(), GetUserName().c_str());
  WriteUserLog(audit_level::kFailedAuthorisation, "%s", request.c_str());
  WriteSessionLog(log_level::kFailedAuthorisation, "%s", request.c_str());
  Terminate(exit_code::kError);
  return FALSE;
}

void CSession::SetTimeout(BOOL enabled, int seconds) {
  TimeOutSessions = enabled;
  TimeoutSeconds = seconds;
  ResetTimeout();
}

void CSession::ResetTimeout() {
  IdleDeadline = GetTickCount() + static_cast<DWORD>(TimeoutSeconds) * 1000u;
}

void CSession::BeginHandshake() {
  HandshakeDeadline = GetTickCount() + kHandshakeTimeoutMs;
  InHandshake = true;
}

void CSession::EndHandshake() { InHandshake = false; }

void CSession::OnDescriptorRefused(const trovane::platform::DescriptorRefusal& refusal) {
  if (refusal.datagrams) {
    if (refusal.all_clients) {
      WriteSessionLog(log_level::kError,
                      "Refused: the clients hold %llu datagram sockets, all that they may have",
                      static_cast<unsigned long long>(refusal.held));
    } else {
      WriteSessionLog(log_level::kError, "Refused: %s holds %llu datagram sockets, all that it may have",
                      FormatDottedQuad(refusal.client).c_str(),
                      static_cast<unsigned long long>(refusal.held));
    }
  } else if (refusal.all_clients) {
    WriteSessionLog(log_level::kError,
                    "Refused: the clients hold %llu descriptors, all of the %llu they may have "
                    "(the rest is kept for the services)",
                    static_cast<unsigned long long>(refusal.held),
                    static_cast<unsigned long long>(refusal.bound));
  } else {
    WriteSessionLog(log_level::kError,
                    "Refused: %s holds %llu descriptors, its share (ClientDescriptorShare) is %llu",
                    FormatDottedQuad(refusal.client).c_str(),
                    static_cast<unsigned long long>(refusal.held),
                    static_cast<unsigned long long>(refusal.bound));
  }
}

int CSession::GetDuration() {
  return static_cast<int>((CTime::GetCurrentTime() - CreationTime).GetTotalSeconds());
}

void CSession::WriteUserLog(int level, const char* format, ...) {
  try {
    CGroupMemberDatabase& database = GetEngine().UserDatabase;
    CScopedLock lock(database);
    auto* user = dynamic_cast<CUser*>(database.FindUser(GetUserName(), FALSE));
    if (user == nullptr || !user->AuditUser || (user->AuditOptions & level) == 0) return;
    std::shared_ptr<trovane::platform::AppendFile> file = user->GetAuditFile();
    if (!file) return;
    // Formatted only for a line that is written.
    va_list args;
    va_start(args, format);
    const std::string text = cstr::FormatV(format, args);
    va_end(args);
    const std::string& time = LogTime();
    const std::string address = FormatDottedQuad(LoggedClientAddress());
    CLogManager& log = GetLogManager();
    switch (level) {
      case audit_level::kLoggedIn:
        log.LogWrite(file, "%s\t%s\t%010u\tLogged in\r\n", time, address, SessionId);
        break;
      case audit_level::kLoggedOut:
        log.LogWrite(file, "%s\t%s\t%010u\tLogged out\r\n", time, address, SessionId);
        break;
      case audit_level::kFreeText:
        log.LogWrite(file, "%s\t%s\t%010u\t%s\r\n", time, address, SessionId, text);
        break;
      case audit_level::kFailedAuthorisation:
        log.LogWrite(file, "%s\t%s\t%010u\tFailed authorisation:\t%s\r\n", time, address,
                     SessionId, text);
        break;
      case audit_level::kCreated:
        log.LogWrite(file, "%s\t%s\t%010u\tCreated\t%s\r\n", time, address, SessionId,
                     GetRequest());
        break;
      case audit_level::kRequested:
        log.LogWrite(file, "%s\t%s\t%010u\tRequested\t%s\r\n", time, address, SessionId,
                     GetRequest());
        break;
      case audit_level::kTraffic:
        log.LogWrite(file, "%s\t%s\t%010u\tTraffic\t %u\t%u\t%u\t%u\t%us\r\n", time, address,
                     SessionId, GetClientBytesSent(), GetClientBytesReceived(),
                     GetServerBytesSent(), GetServerBytesReceived(),
                     static_cast<UINT>(GetDuration()));
        break;
      case audit_level::kTerminated:
        log.LogWrite(file, "%s\t%s\t%010u\tTerminated %s\r\n", time, address, SessionId, text);
        break;
      default:
        break;
    }
  } catch (...) {
    // A user line that cannot be written is dropped.
  }
}

void CSession::WriteSessionLog(int level, const char* format, ...) {
  std::shared_ptr<trovane::platform::AppendFile> file = LogFile;
  if (!file || (LogOptions & level) == 0) return;
  va_list args;
  va_start(args, format);
  std::string text = cstr::FormatV(format, args);
  va_end(args);
  const std::string& time = LogTime();
  const std::string address = FormatDottedQuad(LoggedClientAddress());
  const std::string user = GetUserName();
  CLogManager& log = GetLogManager();
  switch (level) {
    case log_level::kFailedAuthorisation:
      log.LogWrite(file, "%s\t%s\t%s\t%010u\tFailed authorisation:\t%s\r\n", time, address, user,
                   SessionId, text);
      break;
    case log_level::kCreated:
      log.LogWrite(file, "%s\t%s\t%s\t%010u\tCreated:\t%s\r\n", time, address, user, SessionId,
                   GetRequest());
      break;
    case log_level::kRequested:
      log.LogWrite(file, "%s\t%s\t%s\t%010u\tRequested:\t%s\r\n", time, address, user, SessionId,
                   GetRequest());
      break;
    case log_level::kTraffic:
      log.LogWrite(file, "%s\t%s\t%s\t%010u\tTraffic\t %u\t%u\t%u\t%u\t%us\r\n", time, address,
                   user, SessionId, GetClientBytesSent(), GetClientBytesReceived(),
                   GetServerBytesSent(), GetServerBytesReceived(),
                   static_cast<UINT>(GetDuration()));
      break;
    case log_level::kTerminated:
      log.LogWrite(file, "%s\t%s\t%s\t%010u\tTerminated %s\r\n", time, address, user, SessionId,
                   text);
      break;
    case log_level::kError:
      log.LogWrite(file, "%s\t%s\t%s\t%010u\tError:\t%s\r\n", time, address, user, SessionId,
                   text);
      break;
    case log_level::kDebug:
      log.LogWrite(file, "%s\t%s\t%s\t%010u\tDebug:\t%s\r\n", time, address, user, SessionId,
                   text);
      break;
    default:
      break;
  }
}

void CSession::WriteHistoryRecord() {
  auto record = std::make_unique<CHistoryMessage>();
  std::shared_ptr<CMachine> machine = GetMachine();
  record->ComputerName = machine ? machine->DisplayName() : "Unknown";
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    // The machine learns its operating-system user only from a client
    // that reports one; the table's column says "N/A" for one never known.
    record->UserName = windows_user_name_.empty() ? "N/A" : windows_user_name_;
    // The gateway account the session ran as; the table has a column for
    // it, and without it the history cannot tell users apart.
    record->AccountName = user_name_;
    record->ApplicationName = application_name_;
    record->Description = request_;
  }
  record->ClientAddress = FormatDottedQuad(LoggedClientAddress());
  record->SessionKind = SessionKind;
  record->StartTime = CreationTime;
  record->Duration = GetDuration();
  record->BytesIn = GetClientBytesSent();
  record->BytesOut = GetClientBytesReceived();
  GetLogManager().PostLogMessage(record.release());
}

void CSession::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << static_cast<UINT>(SessionId) << CreationTime << SessionKind.load() << GetRequest()
       << GetApplicationName();
  } else {
    UINT id = 0;
    std::string request;
    std::string application;
    int kind = 0;
    ar >> id >> CreationTime >> kind >> request >> application;
    SessionId = id;
    SessionKind = kind;
    SetRequest(request);
    SetApplicationName(application);
  }
}
