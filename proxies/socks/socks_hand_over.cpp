// The SOCKS session's hand-overs: a CONNECT to one of the gateway's own
// services goes to that service's session, and an HTTP conversation on
// port 80 or 8080 to a WWW session. The new session takes the connection,
// the session id and the machine; this one ends without closing them.
#include <cstring>

#include "engine/http_hand_over.h"
#include "engine/machine.h"
#include "engine/outgoing_connect.h"
#include "engine/service.h"
#include "engine/service_manager.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "platform/classlib/runtime_class.h"
#include "platform/classlib/text.h"
#include "proxies/socks/socks_session.h"

namespace {

constexpr DWORD kNoAddress = 0xFFFFFFFF;
constexpr UINT kHTTPPort = 80;
constexpr UINT kHTTPAlternatePort = 8080;

// A new session of the class that takes handed-over web conversations, or
// nullptr when the program has none.
std::shared_ptr<CTwoEndTCPSession> NewHTTPSession(CHTTPHandOver*& hand_over) {
  hand_over = nullptr;
  const CRuntimeClass* cls = FindRuntimeClass(kHTTPHandOverSessionClass);
  if (cls == nullptr) return nullptr;
  std::unique_ptr<CObject> object = cls->CreateObject();
  auto* session = dynamic_cast<CTwoEndTCPSession*>(object.get());
  hand_over = dynamic_cast<CHTTPHandOver*>(object.get());
  if (session == nullptr || hand_over == nullptr) {
    hand_over = nullptr;
    return nullptr;
  }
  object.release();
  return std::shared_ptr<CTwoEndTCPSession>(session);
}

}  // namespace

BOOL CSOCKSSession::HandOverLameRequest() {
  if (Finished) return TRUE;
  // Judged by the address the name resolves to: "localhost" or another name
  // of this computer is the gateway itself as much as its dotted address.
  if (ServerAddress == kNoAddress || !IsGatewayAddress(ServerAddress)) return FALSE;
  // A relay of the gateway's own came in on loopback or another own
  // address, which is not where its client reached the gateway: it is
  // handed to no service of this computer.
  if (ServerAddress != ClientLocalAddress ||
      StandingOfClient(*this) == ClientStanding::kOwnRelay) {
    WriteSessionLog(log_level::kFailedAuthorisation,
                    "SOCKS connection back to ourselves on another interface - possible security "
                    "breach attempt - denied");
    SendFailure(socks::kConnectionRefused);
    Finished = TRUE;
    Terminate(exit_code::kNormal);
    return TRUE;
  }
  CTrovaneEngine& engine = GetEngine();
  std::shared_ptr<CTCPSession> session;
  try {
    // Held until the service's settings are in the new session, so that the
    // service cannot go away meanwhile.
    CScopedLock lock(engine.ServiceManager);
    CTCPService* service = engine.ServiceManager.FindListener(ClientLocalAddress, ServerPort);
    if (service == nullptr) return FALSE;  // an ordinary server on this computer
    if (service->ServiceKind == service_kind::kSOCKS) {
      // A SOCKS session inside a SOCKS session would let one client chain
      // sessions (a thread and sockets each) without end.
      WriteSessionLog(log_level::kFailedAuthorisation,
                      "SOCKS request for the SOCKS service itself - denied");
      SendFailure(socks::kNotAllowed);
      Finished = TRUE;
      Terminate(exit_code::kError);
      return TRUE;
    }
    SetRequest("handover");
    engine.NotifySessionChanged(*this);
    WriteSessionLog(log_level::kDebug, "SOCKS Session made lame request - passing request to %s",
                    service->Name.c_str());
    session = service->CreateSession(ClientSocket.Socket);
    if (!session) return FALSE;
    Finished = TRUE;
    session->SessionId = SessionId;
    service->SetUpSession(*session);
    if (auto* hand_over = dynamic_cast<CHTTPHandOver*>(session.get())) {
      hand_over->SetHandedOver(INVALID_SOCKET, DestinationText, static_cast<int>(ServerPort));
      hand_over->SetLoginFrom(*service);
    }
  } catch (...) {
    if (session) session->AcceptedSocket = INVALID_SOCKET;  // the connection stays ours
    return Finished;
  }
  try {
    ClientSocket.DisableAsync();
    SendReply();  // the client sees a granted CONNECT
    PassOn(session);
  } catch (...) {
    session->AcceptedSocket = INVALID_SOCKET;
    Terminate(exit_code::kError);
  }
  return TRUE;
}

BOOL CSOCKSSession::CheckForHTTP() {
  if (HTTPCheckDone) return FALSE;
  if (ServerPort != kHTTPPort && ServerPort != kHTTPAlternatePort) {
    HTTPCheckDone = TRUE;
    return FALSE;
  }
  char head[6];
  const int n = ClientSocket.Peek(head, sizeof head);
  // Nothing yet (a read reported with the CONNECT request, or one that
  // raced the client): the first bytes that come decide, and nothing may
  // go to the server before they have. The peek re-enables the read
  // notification, so their arrival brings the session back here.
  if (n <= 0) return TRUE;
  HTTPCheckDone = TRUE;
  if (n < static_cast<int>(sizeof head)) return FALSE;
  const std::string method(head, 4);
  if (!cstr::EqualsNoCase(method, "GET ") && !cstr::EqualsNoCase(method, "HEAD") &&
      !cstr::EqualsNoCase(method, "POST")) {
    return FALSE;
  }
  HandOverHTTP();
  return TRUE;
}

void CSOCKSSession::HandOverHTTP() {
  CHTTPHandOver* hand_over = nullptr;
  std::shared_ptr<CTwoEndTCPSession> session = NewHTTPSession(hand_over);
  if (!session) return;  // no WWW proxy in this program: the bytes are relayed
  SetRequest("handover");
  GetEngine().NotifySessionChanged(*this);
  ClientSocket.DisableAsync();
  ServerSocket.DisableAsync();
  session->AcceptedSocket = ClientSocket.Socket;
  session->SessionId = SessionId;
  session->ConnectMethod = connect_method::kDirect;
  hand_over->SetDefaultMapping(non_proxy_action::kPassToHost, DestinationText,
                               static_cast<int>(ServerPort), CacheReferredHTTPRequests);
  if (UseSpecifiedPolicy) {
    CTrovaneEngine& engine = GetEngine();
    CScopedLock lock(engine.ServiceManager);
    CService* service = engine.ServiceManager.Find(HTTPPolicy);
    if (service == nullptr) {
      WriteSessionLog(log_level::kError, "Could not lookup specified WWW Server for HTTP Handover");
      session->AcceptedSocket = INVALID_SOCKET;  // the connection is not the new session's
      Terminate(exit_code::kError);
      return;
    }
    session->SetRightsFrom(*service);
    session->SetLoggingFrom(*service);
    hand_over->SetLoginFrom(*service);
  } else {
    session->SetRights(Rights);
    session->SetLogging(LogOptions, LogFile);
  }
  session->SetTimeout(TimeOutSessions, TimeoutSeconds);
  session->InterfaceMethod = InterfaceMethod;
  session->OutgoingInterface.CopyFrom(OutgoingInterface);
  hand_over->SetHandedOver(ServerSocket.Socket, DestinationText, static_cast<int>(ServerPort));
  ServerSocket.Attach(INVALID_SOCKET);
  HandedOverToWWW = TRUE;
  HTTPCheckDone = TRUE;
  Finished = TRUE;
  PassOn(session);
}

void CSOCKSSession::PassOn(const std::shared_ptr<CTCPSession>& session) {
  // The handles are the new session's now: nothing here closes them.
  client_handle_ = INVALID_SOCKET;
  ClientSocket.Attach(INVALID_SOCKET);
  {
    CTrovaneEngine& engine = GetEngine();
    CScopedLock lock(engine.Machines());
    if (std::shared_ptr<CMachine> machine = GetMachine()) session->AttachMachine(machine);
  }
  session->Start();
  // The new session, with the same id, has taken this one's place in the
  // machine: this one ends by itself, not through the machine.
  MarkTerminated();
  OnTerminate(exit_code::kNormal);
}
