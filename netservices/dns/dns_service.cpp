#include "netservices/dns/dns_service.h"

#include <cstring>
#include <memory>

#include "engine/outgoing_connect.h"
#include "engine/interface.h"
#include "engine/log_manager.h"
#include "engine/service_manager.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "foundation/x1_socket_exception.h"
#include "netservices/dns/dns_session.h"
#include "platform/classlib/archive.h"
#include "platform/os/clock.h"
#include "platform/os/host_lookup.h"
#include "platform/os/threads.h"
#include "platform/os/timers.h"
#include "policy/user.h"

namespace {
// How often the service thread looks for look-ups past their time-out.
constexpr UINT kLookupCheckMs = 500;
}  // namespace

IMPLEMENT_SERIAL(CDNSService, CUDPService, 1)

CDNSService::CDNSService() {
  Name = "DNS Service";
  Description = "DNS Service";
  PortNumber = kDefaultPort;
  BindingOption = 1;
  ServiceKind = service_kind::kDNS;
}

void CDNSService::Serialize(CArchive& ar) {
  CUDPService::Serialize(ar);
  if (ar.IsStoring()) {
    ar << AllowAutodial;
  } else {
    ar >> AllowAutodial;
  }
}

BOOL CDNSService::IsBindableInterface(CInterface& interface) {
  // Never the Internet side, whoever named it: the proxy would resolve for
  // anyone there.
  return CUDPService::IsBindableInterface(interface) &&
                 interface.InterfaceType == CInterface::kLan && !interface.IsExternal
             ? TRUE
             : FALSE;
}

void CDNSService::SaveSettings(const std::string& section) {
  CUDPService::SaveSettings(section);
  WriteRegInt(section.c_str(), "AllowAutodial", static_cast<int>(AllowAutodial));
}

void CDNSService::LoadSettings(const std::string& section) {
  CUDPService::LoadSettings(section);
  AllowAutodial = static_cast<DWORD>(GetRegInt(section.c_str(), "AllowAutodial", 1));
}

LRESULT CDNSService::CallbackProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != CDNSSession::kLookupDoneMessage) return 0;
  auto* service = static_cast<CDNSService*>(GetWindowUserData(hwnd));
  if (service != nullptr) {
    ::PostThreadMessage(service->callback_thread_id_, message, wParam, lParam);
  }
  return 0;
}

void CDNSService::OnThreadStart() {
  callback_thread_id_ = GetCurrentThreadId();
  CallbackWindow = CreateMessageWindow("Trovane DNS callback window", &CDNSService::CallbackProc,
                                       this);
  if (CallbackWindow == nullptr) {
    Log(log_level::kError, "The DNS callback window could not be created");
  }
  lookup_timer_ = ::SetTimer(nullptr, 0, kLookupCheckMs, nullptr);
}

void CDNSService::OnThreadExit() {
  if (lookup_timer_ != 0) ::KillTimer(nullptr, lookup_timer_);
  lookup_timer_ = 0;
  if (CallbackWindow != nullptr) DestroyWindow(CallbackWindow);
  CallbackWindow = nullptr;
}

BOOL CDNSService::OnThreadMessage(const MSG& msg) {
  if (msg.hwnd == nullptr && msg.message == CDNSSession::kLookupDoneMessage) {
    OnAsyncGetHostByName(reinterpret_cast<HANDLE>(msg.wParam), msg.lParam);
    return TRUE;
  }
  if (msg.hwnd == nullptr && msg.message == WM_TIMER && lookup_timer_ != 0 &&
      msg.wParam == lookup_timer_) {
    EndOverdueLookups();
    return TRUE;
  }
  return CUDPService::OnThreadMessage(msg);
}

void CDNSService::OnRead(SOCKET socket, int /*error*/) {
  X1Socket* listener = FindBindingBySocket(socket);
  if (listener == nullptr) return;
  // Every query of the burst writes its lines and its history record; they
  // go to the log writer together once the burst is answered.
  CLogManager::Batch log_batch(GetLogManager());
  // Every datagram waiting is taken in one call and served in one
  // notification: a busy client side costs one wake-up of the thread and
  // one receive per burst, and a lone query a receive and a send.
  if (batch_.empty()) {
    batch_buffer_.resize(static_cast<std::size_t>(kDatagramsPerRead) * CDNSSession::kMessageSize);
    batch_.resize(kDatagramsPerRead);
    for (int i = 0; i < kDatagramsPerRead; ++i) {
      batch_[i].buffer = batch_buffer_.data() + static_cast<std::size_t>(i) * CDNSSession::kMessageSize;
      batch_[i].size = CDNSSession::kMessageSize;
    }
  }
  int got = 0;
  try {
    got = listener->ReceiveBatch(batch_.data(), kDatagramsPerRead);
  } catch (const X1SocketException&) {
    return;
  }
  for (int i = 0; i < got; ++i) {
    // A query too long for the message buffer is lost, as one the socket
    // could not take.
    if (batch_[i].length < 0) continue;
    try {
      ServeDatagram(*listener, batch_[i].buffer, batch_[i].length, batch_[i].from);
    } catch (const X1SocketException&) {
      // The reply could not go; the next query is served.
    } catch (...) {
      Log(log_level::kError, "Caught unknown exception in CDNSService::OnRead() - Ignoring\n");
    }
  }
  SendReadyReplies(*listener);
}

void CDNSService::SendReadyReplies(X1Socket& listener) {
  if (ready_.empty()) return;
  replies_.resize(ready_.size());
  for (std::size_t i = 0; i < ready_.size(); ++i) {
    const CDNSSession& session = *ready_[i].session;
    replies_[i] = SessionReply{&session, session.Message, session.MessageLength, 0};
  }
  bool socket_failed = false;
  try {
    SendDatagramReplies(listener, replies_.data(), static_cast<int>(replies_.size()), outgoing_);
  } catch (const X1SocketException&) {
    socket_failed = true;  // none went
  }
  // Taken out first: a session's end may run code that serves this
  // service again.
  std::vector<ReadyReply> ready;
  ready.swap(ready_);
  for (std::size_t i = 0; i < ready.size(); ++i) {
    CDNSSession& session = *ready[i].session;
    const int sent = socket_failed ? SOCKET_ERROR : replies_[i].sent;
    try {
      if (sent > 0) session.ClientBytesSent += static_cast<DWORD>(sent);
      session.Terminate(sent == SOCKET_ERROR ? exit_code::kError : exit_code::kNormal);
    } catch (...) {
      Log(log_level::kError, "Caught unknown exception in CDNSService::OnRead() - Ignoring\n");
    }
  }
  ready.clear();
  if (ready_.empty()) ready.swap(ready_);  // keeps the capacity for the next burst
}

void CDNSService::ServeDatagram(X1Socket& listener, const char* data, int length,
                                const sockaddr_in& from) {
  auto made = std::make_unique<CDNSSession>(this, listener.Socket);
  std::memcpy(made->Message, data, static_cast<std::size_t>(length));
  const int received = length;
  CDNSSession* session = made.get();
  session->SetRightsFrom(*this);
  session->SetLoggingFrom(*this);
  session->SetTimeout(TimeOutSessions, SessionTimeout);
  std::shared_ptr<CUDPSession> held = AdoptSession(std::move(made));
  session->ClientBytesReceived += static_cast<DWORD>(received);
  session->MessageLength = received;
  session->ClientAddress = ntohl(from.sin_addr.s_addr);
  session->ClientPort = ntohs(from.sin_port);
  session->LocalAddress = listener.GetLocalAddress();
  // With the client's end, the port tells one of the gateway's own relays
  // (a SOCKS or redirector datagram) from a program of this computer.
  session->ClientLocalPort = listener.GetLocalPort();
  session->CallbackWindow = CallbackWindow;
  if (!GetEngine().AllocateMachine(*session)) return;
  session->WriteUserLog(audit_level::kCreated, "%s", "");
  session->WriteSessionLog(log_level::kCreated, "%s", "");
  if (!session->CheckAccess(TRUE)) return;
  session->AllowAutodial = AllowAutodial;
  if (session->ProcessQuery()) {
    if (!AddSession(held)) session->Terminate(exit_code::kError);
    return;
  }
  if (session->MessageLength > 0 &&
      MaySendDatagramTo(*session, session->ClientAddress, session->ClientPort,
                        OutgoingTarget::kSessionClient)) {
    // Sent with the rest of the burst, and ended then.
    ready_.push_back(ReadyReply{std::move(held), session});
    return;
  }
  session->Terminate(exit_code::kNormal);
}

void CDNSService::OnAsyncGetHostByName(HANDLE task, LPARAM result) {
  std::shared_ptr<CUDPSession> found = FindSession(reinterpret_cast<SOCKET>(task));
  auto* session = dynamic_cast<CDNSSession*>(found.get());
  if (session == nullptr) return;
  try {
    session->TaskHandle = nullptr;
    session->OnLookupDone(WSAGETASYNCERROR(result));
    SendReplyAndEnd(*session, exit_code::kNormal);
  } catch (const X1SocketException& e) {
    Log(log_level::kError,
        "Caught Socket exception in CDNSService::OnAsyncGetHostByName() %s - Ignoring\n",
        e.ErrorText.c_str());
    session->Terminate(exit_code::kError);
  } catch (...) {
    Log(log_level::kError,
        "Caught unknown exception in CDNSService::OnAsyncGetHostByName() - Ignoring\n");
    session->Terminate(exit_code::kError);
  }
}

void CDNSService::SendReplyAndEnd(CDNSSession& session, DWORD code) {
  if (session.MessageLength > 0) {
    if (X1Socket* socket = session.GetServiceSocket()) {
      const int sent =
          SendDatagramOutgoing(session, *socket, session.Message, session.MessageLength,
                               session.ClientPort, session.ClientAddress,
                               OutgoingTarget::kSessionClient);
      if (sent > 0) session.ClientBytesSent += static_cast<DWORD>(sent);
    }
  }
  session.Terminate(code);
}

void CDNSService::EndOverdueLookups() {
  const DWORD now = GetTickCount();
  for (const std::shared_ptr<CUDPSession>& held : Table()->Snapshot()) {
    auto* session = dynamic_cast<CDNSSession*>(held.get());
    if (session == nullptr || session->TaskHandle == nullptr || session->IsTerminated()) continue;
    if (now - session->LookupStartedTick < CDNSSession::kLookupTimeoutMs) continue;
    // A look-up that has just completed has its message on the way, which
    // then finds no session; one cancelled here never reports.
    if (winsock::WSACancelAsyncRequest(session->TaskHandle) == SOCKET_ERROR) continue;
    session->TaskHandle = nullptr;
    try {
      session->WriteSessionLog(log_level::kError, "Look-up of %s timed out",
                               session->QueryName.c_str());
      session->OnLookupDone(WSATRY_AGAIN);
      SendReplyAndEnd(*session, exit_code::kIdle);
    } catch (...) {
      session->Terminate(exit_code::kError);
    }
  }
}
