#include "engine/tcp_service.h"

#include "engine/nt_service.h"
#include "engine/product.h"
#include "engine/tcp_session.h"
#include "engine/two_end_tcp_session.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_window.h"
#include "platform/classlib/archive.h"
#include "platform/os/clock.h"
#include "platform/os/event_log.h"
#include "platform/os/exception.h"
#include "platform/classlib/text.h"

IMPLEMENT_SERIAL(CTCPService, CService, 1)

namespace {

// The first accept of an episode that finds the process out of
// descriptors says so, in the service's log and as a warning of the event
// log; the socket layer holds the listener's next report back for a moment,
// and the queued connections are taken once descriptors are free again.
void NoteOutOfDescriptors(CTCPService& service) {
  constexpr ULONGLONG kEpisodeQuietMs = 60000;
  const ULONGLONG now = GetTickCount64();
  const BOOL under_way = service.AcceptStarved && now - service.LastAcceptStarved < kEpisodeQuietMs;
  service.AcceptStarved = TRUE;
  service.LastAcceptStarved = now;
  if (under_way) return;
  service.Log(log_level::kError,
              "Out of file descriptors: new connections wait until some are free (error %d)",
              WSAEMFILE);
  HANDLE source = RegisterEventSource(nullptr, kEngineServiceName);
  if (source == nullptr) return;
  const std::string text = cstr::Format(
      "Service %s cannot accept connections: the process is out of file descriptors; new "
      "connections wait until some are free",
      service.Name.c_str());
  const char* strings[] = {text.c_str()};
  ReportEvent(source, EVENTLOG_WARNING_TYPE, 0, kMsgText, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// A connection that the socket layer closed at once because its client
// holds its whole share of the descriptors (or all clients theirs): its
// session never starts, so the service's log names the bound.
void NoteShareRefusal(CTCPService& service) {
  constexpr ULONGLONG kLineEveryMs = 1000;
  const ULONGLONG now = GetTickCount64();
  if (service.LastShareRefusalLine != 0 && now - service.LastShareRefusalLine < kLineEveryMs) {
    return;
  }
  service.LastShareRefusalLine = now;
  const trovane::platform::DescriptorRefusal refusal = trovane::platform::LastDescriptorRefusal();
  if (refusal.all_clients) {
    service.Log(log_level::kError,
                "Connection from %s closed: the clients hold %llu descriptors, all of the %llu "
                "they may have (the rest is kept for the services)",
                FormatDottedQuad(refusal.client).c_str(),
                static_cast<unsigned long long>(refusal.held),
                static_cast<unsigned long long>(refusal.bound));
  } else {
    service.Log(log_level::kError,
                "Connection from %s closed: it holds %llu descriptors, its share "
                "(ClientDescriptorShare) is %llu",
                FormatDottedQuad(refusal.client).c_str(),
                static_cast<unsigned long long>(refusal.held),
                static_cast<unsigned long long>(refusal.bound));
  }
}

}  // namespace

void CTCPService::Serialize(CArchive& ar) {
  CService::Serialize(ar);
  if (ar.IsStoring()) {
    ar << ConnectMethod << ProxyServer << ProxyPort << SOCKS4Password << BypassProxyOnLocal;
  } else {
    ar >> ConnectMethod >> ProxyServer >> ProxyPort >> SOCKS4Password >> BypassProxyOnLocal;
  }
}

void CTCPService::Startup() {
  if (Enabled) Start();
}

void CTCPService::Shutdown() {
  Stop();
  // An accept callback may be running on the window's thread this moment
  // with this object as its context: the object goes only after it.
  X1SocketWindow::Instance().RunOnWindowThread([this] { DeleteElement(this); });
}

void CTCPService::SaveSettings(const std::string& section) {
  CService::SaveSettings(section);
  const char* s = section.c_str();
  WriteRegInt(s, "ConnectMethod", ConnectMethod);
  WriteRegString(s, "ProxyServer", ProxyServer.c_str());
  WriteRegInt(s, "ProxyPort", ProxyPort);
  WriteRegString(s, "SOCKS4Password", SOCKS4Password.c_str());
  WriteRegInt(s, "BypassProxyOnLocal", BypassProxyOnLocal);
}

void CTCPService::LoadSettings(const std::string& section) {
  CService::LoadSettings(section);
  const char* s = section.c_str();
  ConnectMethod = GetRegInt(s, "ConnectMethod", 0);
  ProxyServer = GetRegString(s, "ProxyServer", "");
  ProxyPort = GetRegInt(s, "ProxyPort", 0);
  SOCKS4Password = GetRegString(s, "SOCKS4Password", "");
  BypassProxyOnLocal = GetRegInt(s, "BypassProxyOnLocal", 0);
}

std::shared_ptr<CTCPSession> CTCPService::CreateSession(SOCKET /*accepted*/) { return nullptr; }

void CTCPService::SetUpSession(CTCPSession& session) {
  session.CopyNonProxySettings(*this);
  session.SetRightsFrom(*this);
  session.SetLoggingFrom(*this);
  session.SetInterfaceFrom(*this);
  session.SetTimeout(TimeOutSessions, SessionTimeout);
  if (auto* two_end = dynamic_cast<CTwoEndTCPSession*>(&session)) {
    two_end->ConnectMethod = ConnectMethod;
    two_end->ProxyServer = ProxyServer;
    two_end->ProxyPort = ProxyPort;
    two_end->SOCKS4Password = SOCKS4Password;
    two_end->BypassProxyOnLocal = BypassProxyOnLocal;
  }
}

namespace {

// How many queued connections one report of the listener takes: a busy
// listener's burst is accepted in one go instead of one report, and one
// round through the socket layer, per connection; the bound keeps the
// window's thread serving its other messages meanwhile.
constexpr int kAcceptsPerReport = 16;

enum class AcceptOutcome { kTaken, kNoneLeft };

// Takes one queued connection of `socket` and starts its session. Only the
// first accept of a report that fails for another reason than an empty
// queue is worth a line: a later one finds the queue drained, or the
// listener closed by a stop meanwhile, and the next report tries again.
AcceptOutcome AcceptOne(CTCPService& service, X1Socket& socket, bool first) {
  std::shared_ptr<CTCPSession> session;
  SOCKET accepted = INVALID_SOCKET;
  // A session that was made owns the connection (one never started closes
  // it); until then the connection is closed here.
  auto drop = [&] {
    if (session) {
      session.reset();
    } else if (accepted != INVALID_SOCKET) {
      winsock::closesocket(accepted);
    }
  };
  try {
    try {
      // A report whose connection an earlier burst took, or one its client
      // gave up on before the accept, finds the queue empty: nothing to tell.
      accepted = socket.AcceptIfQueued();
      if (accepted == INVALID_SOCKET) return AcceptOutcome::kNoneLeft;
    } catch (const X1SocketException& e) {
      // A report that was under way when the service stopped finds its
      // listener closed (a stale handle) or no longer listening: the
      // connections it told of went with the listener, and no error came
      // of it.
      if (e.ErrorCode == WSAENOTSOCK || e.ErrorCode == WSAEINVAL) return AcceptOutcome::kNoneLeft;
      if (e.ErrorCode == WSAEMFILE) {
        NoteOutOfDescriptors(service);
        return AcceptOutcome::kNoneLeft;
      }
      if (e.ErrorCode == WSAEUSERS) {
        // Closed already; the next queued connection may be another client's.
        NoteShareRefusal(service);
        return AcceptOutcome::kTaken;
      }
      if (!first) return AcceptOutcome::kNoneLeft;
      throw;
    }
    // A client the listener's gate refuses (one from the external side) is
    // closed before any session: it gets nothing but the close.
    if (socket.ClientGate != nullptr) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      if (winsock::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
          !socket.AdmitsClient(ntohl(peer.sin_addr.s_addr))) {
        // Reset, not a polite close: the client learns at once there is
        // nothing for it here.
        linger reset{1, 0};
        winsock::setsockopt(accepted, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                            sizeof reset);
        drop();
        return AcceptOutcome::kTaken;
      }
    }
    session = service.CreateSession(accepted);
    if (!session) {
      drop();
      return AcceptOutcome::kTaken;
    }
    service.SetUpSession(*session);
    session->Start();
  } catch (const X1SocketException&) {
    drop();
    service.Log(log_level::kError, "Caught X1SocketException in CTCPServiceSocketCallback()");
  } catch (const CException&) {
    drop();
    service.Log(log_level::kError, "Caught CException in CTCPServiceSocketCallback()");
  } catch (...) {
    drop();
    service.Log(log_level::kError, "Caught unknown exception in CTCPServiceSocketCallback()");
  }
  return accepted == INVALID_SOCKET ? AcceptOutcome::kNoneLeft : AcceptOutcome::kTaken;
}

}  // namespace

void CTCPServiceSocketCallback(DWORD_PTR context, X1Socket* socket, long event) {
  if (event != FD_ACCEPT) return;
  auto* service = reinterpret_cast<CTCPService*>(context);
  const trovane::platform::ReserveAdmissionScope reserve(service->AcceptsIntoReserve() != FALSE);
  for (int i = 0; i < kAcceptsPerReport; ++i) {
    if (AcceptOne(*service, *socket, i == 0) == AcceptOutcome::kNoneLeft) return;
  }
}
