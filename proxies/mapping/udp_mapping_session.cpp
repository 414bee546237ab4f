#include "proxies/mapping/udp_mapping_session.h"

#include "engine/outgoing_connect.h"

#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "platform/classlib/text.h"
#include "policy/user.h"
#include "proxies/mapping/udp_mapping_service.h"

IMPLEMENT_SERIAL(CUDPMappingSession, CTwoEndUDPSession, 1)

namespace {

constexpr int kMappingSessionKind = 4;
constexpr DWORD kNoAddress = 0xFFFFFFFF;

}  // namespace

CUDPMappingSession::CUDPMappingSession() {
  SessionKind = kMappingSessionKind;
  SetRequest("UDPMapping:");
}

CUDPMappingSession::CUDPMappingSession(CUDPMappingService* service, SOCKET socket)
    : CTwoEndUDPSession(service, socket), mapping_service_(service) {
  SessionKind = kMappingSessionKind;
  SetRequest("UDPMapping:");
}

void CUDPMappingSession::Refuse() {
  if (mapping_service_ != nullptr) mapping_service_->NoteRefusal(ClientAddress, ClientPort);
}

BOOL CUDPMappingSession::ConnectTarget() {
  CTrovaneEngine& engine = GetEngine();
  CHostPort target;
  if (mapping_service_ == nullptr || !mapping_service_->Mappings.Current()->FindTarget(*this, target)) {
    WriteSessionLog(log_level::kFailedAuthorisation, "%s",
                    "No mapping or default not allowed - terminating");
    Refuse();
    Terminate(exit_code::kError);
    return FALSE;
  }
  SetServer(target.Host, engine.ResolveHost(target.Host), static_cast<DWORD>(target.Port));
  if (!CheckAccess(FALSE)) {
    Refuse();
    return FALSE;
  }
  engine.EnsureConnection(*this);
  if (ServerAddress == kNoAddress) {
    SetServer(target.Host, engine.ResolveHost(target.Host), static_cast<DWORD>(target.Port));
    if (!CheckAccess(FALSE)) {
      Refuse();
      return FALSE;
    }
  }
  ConnectDatagramOutgoing(*this, ServerSocket, target.Destination());
  SetRequest(cstr::Format("UDPMapping: %s:%u -> %s:%u", FormatDottedQuad(ClientAddress).c_str(),
                          ClientPort, target.Host.c_str(), static_cast<UINT>(target.Port)));
  engine.NotifySessionChanged(*this);
  WriteUserLog(audit_level::kRequested, "%s", "");
  WriteSessionLog(log_level::kRequested, "%s", "");
  return TRUE;
}

void CUDPMappingSession::OnClientDatagram(const char* data, int length) {
  ServerSocket.Send(data, length, 0);
  ClientBytesReceived.fetch_add(static_cast<DWORD>(length), std::memory_order_relaxed);
  ResetTimeout();
}

void CUDPMappingSession::OnServerData() {
  const int n = ServerSocket.Receive(Buffer, BufferSize, 0);
  if (n <= 0) return;
  X1Socket* service_socket = GetServiceSocket();
  if (service_socket == nullptr) return;
  SendDatagramOutgoing(*this, *service_socket, Buffer, n, ClientPort, ClientAddress,
                       OutgoingTarget::kSessionClient);
  ClientBytesSent.fetch_add(static_cast<DWORD>(n), std::memory_order_relaxed);
  ResetTimeout();
}
