#include "engine/two_end_udp_service.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/outgoing_connect.h"
#include "engine/trovane_engine.h"
#include "engine/two_end_udp_session.h"
#include "foundation/ipv4_address.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/text.h"
#include "platform/os/descriptor_budget.h"
#include "policy/user.h"

IMPLEMENT_SERIAL(CTwoEndUDPService, CUDPService, 1)

namespace {

// The listener's own address and port when it is bound to one: where the
// client's datagrams came in. Bound to any address the address stays 0.
void ListenerEnd(X1Socket& listener, DWORD* address, DWORD* port) {
  try {
    *address = listener.GetLocalAddress();
    *port = listener.GetLocalPort();
  } catch (const X1SocketException&) {
  }
}

}  // namespace

CTwoEndUDPService::CTwoEndUDPService() { ServiceKind = 1; }

std::string CTwoEndUDPService::ClientKey(DWORD address, UINT port) {
  return cstr::Format("%u:%u", address, port);
}

BOOL CTwoEndUDPService::AddSession(const std::shared_ptr<CUDPSession>& session) {
  try {
    if (!session || !sessions_->IsTablePointer(session)) return FALSE;
    if (!sessions_->AddClient(ClientKey(session->ClientAddress, session->ClientPort), session)) {
      return FALSE;
    }
  } catch (...) {
    return FALSE;
  }
  if (CUDPService::AddSession(session)) return TRUE;
  sessions_->RemoveSession(*session);  // its client entry, which it holds now
  return FALSE;
}

void CTwoEndUDPService::RemoveSession(CUDPSession& session) {
  // The table takes the session out of both maps, the clients map first.
  CUDPService::RemoveSession(session);
}

BOOL CTwoEndUDPService::AcceptsNewClient(DWORD /*address*/, UINT /*port*/) { return TRUE; }

std::unique_ptr<CTwoEndUDPSession> CTwoEndUDPService::CreateSession(SOCKET /*socket*/) {
  return nullptr;
}

void CTwoEndUDPService::OnRead(SOCKET socket, int /*error*/) {
  try {
    X1Socket* listener = FindBindingBySocket(socket);
    if (listener == nullptr) {
      try {
        std::shared_ptr<CUDPSession> session = FindSession(socket);
        if (auto* two_end = dynamic_cast<CTwoEndUDPSession*>(session.get())) {
          if (!two_end->IsTerminated()) two_end->OnServerData();
        }
      } catch (...) {
      }
      return;
    }
    UINT port = 0;
    std::string sender;
    DatagramLength = listener->ReceiveFrom(Datagram, kDatagramSize, port, sender);
    if (sender.empty()) return;  // nothing was waiting after all
    const DWORD address = ParseDottedQuad(sender.c_str());
    std::shared_ptr<CUDPSession> known = sessions_->FindClient(ClientKey(address, port));
    if (known) {
      auto* two_end = dynamic_cast<CTwoEndUDPSession*>(known.get());
      if (two_end != nullptr && !two_end->IsTerminated()) {
        if (two_end->GetServerBytesReceived() != 0) two_end->Confirmed = true;
        // What the datagram costs (a look-up of the target a first one may
        // still need) is the client's the session stands for.
        trovane::platform::ClientDescriptorScope for_client(two_end->LoggedClientAddress(),
                                                            two_end);
        two_end->OnClientDatagram(Datagram, DatagramLength);
      }
      return;
    }
    if (AcceptsNewClient(address, port)) {
      DWORD local_address = 0;
      DWORD local_port = 0;
      ListenerEnd(*listener, &local_address, &local_port);
      const ClientRoom room = RoomOf(address, port, local_address, local_port);
      MakeRoomForClient(room);
      NewClient(*listener, address, port, local_address, local_port, room);
    }
  } catch (const X1SocketException& e) {
    Log(log_level::kError, "Caught socket exception in CTwoEndUDPService::OnRead() %s - ignoring",
        e.ErrorText.c_str());
  } catch (...) {
    Log(log_level::kError, "Caught unknown exception in CTwoEndUDPService::OnRead() - ignoring");
  }
}

CTwoEndUDPService::ClientRoom CTwoEndUDPService::RoomOf(DWORD address, UINT port,
                                                        DWORD local_address, UINT local_port) {
  DWORD first = address;
  if (StandingOfSource(true, address, port, local_address, local_port, &first) !=
      ClientStanding::kOwnRelay) {
    return {address, address, 0};
  }
  if (first == 0) return {address, address, port};
  return {first, first, 0};
}

void CTwoEndUDPService::MakeRoomForClient(const ClientRoom& room) {
  namespace os = trovane::platform;
  std::vector<std::shared_ptr<CUDPSession>> own;
  for (std::shared_ptr<CUDPSession>& session : sessions_->Snapshot()) {
    auto* two_end = dynamic_cast<CTwoEndUDPSession*>(session.get());
    if (two_end != nullptr && two_end->RoomAddress == room.address &&
        two_end->RoomPort == room.port && !session->IsTerminated()) {
      own.push_back(session);
    }
  }
  // The client's datagram sockets of every service count, this one's are
  // the ones it can give back.
  const std::uint64_t allowance = os::CurrentDescriptorShares().per_client_datagrams;
  auto allowance_full = [&] {
    return allowance != 0 && os::DatagramSocketsHeldBy(room.charged) >= allowance;
  };
  while (!own.empty() && (own.size() >= kMaxSessionsPerClientAddress || allowance_full())) {
    // Unconfirmed before confirmed; then the earliest idle deadline, which
    // is the longest silence (every session of the service has the same
    // time-out), compared wrap-safe.
    auto first_to_go = std::min_element(
        own.begin(), own.end(),
        [](const std::shared_ptr<CUDPSession>& a, const std::shared_ptr<CUDPSession>& b) {
          const bool a_confirmed = static_cast<CTwoEndUDPSession&>(*a).Confirmed;
          const bool b_confirmed = static_cast<CTwoEndUDPSession&>(*b).Confirmed;
          if (a_confirmed != b_confirmed) return !a_confirmed;
          return static_cast<std::int32_t>(a->IdleDeadline.load() - b->IdleDeadline.load()) < 0;
        });
    auto& ending = static_cast<CTwoEndUDPSession&>(**first_to_go);
    ending.WriteSessionLog(log_level::kError, "%s",
                           ending.Confirmed
                               ? "Too many sessions from this client - the oldest idle one ends"
                               : "Too many sessions from this client - the oldest unanswered "
                                 "one ends");
    ending.Terminate(exit_code::kIdle);
    // Its descriptor goes now, for the new session's socket.
    ending.CloseServerSocket();
    own.erase(first_to_go);
  }
  // Forged sources from many made-up addresses, each within its own
  // allowance, can fill what all clients' datagram sockets may hold
  // together: the conversations nobody answered go first, the longest
  // silent first, whoever their address is.
  if (!os::ClientsDatagramAllowanceFull()) return;
  std::vector<std::shared_ptr<CUDPSession>> unanswered;
  for (std::shared_ptr<CUDPSession>& session : sessions_->Snapshot()) {
    auto* two_end = dynamic_cast<CTwoEndUDPSession*>(session.get());
    if (two_end != nullptr && !two_end->Confirmed && !session->IsTerminated()) {
      unanswered.push_back(session);
    }
  }
  // Usually one ends, for the one new conversation: a scan per ending.
  while (!unanswered.empty() && os::ClientsDatagramAllowanceFull()) {
    auto first_to_go = std::min_element(
        unanswered.begin(), unanswered.end(),
        [](const std::shared_ptr<CUDPSession>& a, const std::shared_ptr<CUDPSession>& b) {
          return static_cast<std::int32_t>(a->IdleDeadline.load() - b->IdleDeadline.load()) < 0;
        });
    auto& ending = static_cast<CTwoEndUDPSession&>(**first_to_go);
    ending.WriteSessionLog(log_level::kError, "%s",
                           "Too many sessions of all clients - the oldest unanswered one ends");
    ending.Terminate(exit_code::kIdle);
    ending.CloseServerSocket();
    unanswered.erase(first_to_go);
  }
}

void CTwoEndUDPService::NewClient(X1Socket& listener, DWORD address, UINT port,
                                  DWORD local_address, UINT local_port, const ClientRoom& room) {
  std::unique_ptr<CTwoEndUDPSession> made = CreateSession(listener.Socket);
  if (!made) return;  // the datagram is dropped
  CTwoEndUDPSession* session = made.get();
  session->SetRightsFrom(*this);
  session->SetLoggingFrom(*this);
  session->SetInterfaceFrom(*this);
  session->SetTimeout(TimeOutSessions, SessionTimeout);
  session->ClientAddress = address;
  session->ClientPort = port;
  session->ClientLocalAddress = local_address;
  session->ClientLocalPort = local_port;
  session->RoomAddress = room.address;
  session->RoomPort = room.port;
  std::shared_ptr<CUDPSession> held = AdoptSession(std::move(made));
  try {
    {
      // The session's socket is its client's, like a TCP session's: a relay
      // of the gateway's own is its first client's, not the gateway's.
      trovane::platform::ClientDescriptorScope for_client(room.charged, session);
      session->CreateServerSocket();
    }
    if (!AddSession(held)) {
      session->Terminate(exit_code::kError);
      return;
    }
    // A failed allocation has ended the session with code 3.
    if (!GetEngine().AllocateMachine(*session)) return;
    session->WriteUserLog(audit_level::kCreated, "%s", "");
    session->WriteSessionLog(log_level::kCreated, "%s", "");
    GetEngine().NotifySessionAdded(*session);
    // The look-up of the target counts against the client the session
    // stands for, as its socket does; on the service thread without a
    // scope it would count against the gateway's own look-ups.
    trovane::platform::ClientDescriptorScope for_client(session->LoggedClientAddress(), session);
    if (session->ConnectTarget() && !session->IsTerminated()) {
      session->OnClientDatagram(Datagram, DatagramLength);
    }
  } catch (const X1SocketException& e) {
    session->WriteSessionLog(log_level::kDebug, "%s", e.ErrorText.c_str());
    session->Terminate(exit_code::kError);
  } catch (...) {
    session->Terminate(exit_code::kError);
  }
}
