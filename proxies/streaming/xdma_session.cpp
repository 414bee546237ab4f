#include "proxies/streaming/xdma_session.h"

#include <cstring>
#include <vector>

#include "engine/outgoing_connect.h"
#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "engine/two_end_udp_service.h"
#include "foundation/ipv4_address.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/text.h"
#include "platform/os/sockets.h"
#include "policy/user.h"
#include "proxies/streaming/streaming_kinds.h"
#include "proxies/streaming/xdma_datagram.h"

IMPLEMENT_DYNAMIC(CXDMASession, CTwoEndUDPSession)

CXDMASession::CXDMASession(CUDPService* service, SOCKET socket)
    : CTwoEndUDPSession(service, socket) {
  SessionKind = streaming_kind::kXDMASession;
  SetRequest("XDMA:");
}

BOOL CXDMASession::ConnectTarget() {
  // The base hands over the first datagram in Buffer; its length is the
  // service's.
  auto* service = dynamic_cast<CTwoEndUDPService*>(Service);
  const int length = service != nullptr ? service->DatagramLength : 0;
  const char* datagram = Buffer;
  if (datagram == nullptr || !xdma::IsWellFormed(datagram, static_cast<std::size_t>(length), true)) {
    WriteSessionLog(log_level::kDebug, "XDMA: first datagram of %d bytes malformed - dropped",
                    length);
    return FALSE;
  }
  Buffer[1] = static_cast<char>(Buffer[1] | 1);
  in_addr target{};
  std::memcpy(&target.s_addr, datagram + 4, 4);
  std::uint16_t named = 0;
  std::memcpy(&named, datagram + xdma::kPortOffset, 2);
  const std::string name = FormatDottedQuad(ntohl(target.s_addr));
  const std::uint32_t port = xdma::TargetPort(ntohs(named));
  GatewayPort = htons(static_cast<std::uint16_t>(ServerSocket.GetLocalPort()));
  CTrovaneEngine& engine = GetEngine();
  SetServer(name, engine.ResolveHost(name), port);
  target_known_ = true;
  if (!CheckAccess(FALSE)) return FALSE;
  if (datagram[0] == xdma::kWithFileName) {
    SetRequest(cstr::Format("XDMA://%s:%u/%s", name.c_str(), static_cast<unsigned>(port),
                            xdma::FileName(datagram, static_cast<std::size_t>(length)).c_str()));
    engine.NotifySessionChanged(*this);
    WriteUserLog(audit_level::kRequested, "%s", "");
    WriteSessionLog(log_level::kRequested, "%s", "");
  }
  ResetTimeout();
  engine.EnsureConnection(*this);
  if (ServerAddress == kUnresolvedAddress) {
    SetServer(name, engine.ResolveHost(name), port);
    if (!CheckAccess(FALSE)) return FALSE;
  }
  ResetTimeout();
  return TRUE;
}

void CXDMASession::OnClientDatagram(const char* data, int length) {
  if (!target_known_) {
    // A dropped first datagram fixed nothing: this one is the first, and
    // fails as a first one does.
    try {
      if (ConnectTarget() && !IsTerminated()) Relay(data, length);
    } catch (const X1SocketException& e) {
      WriteSessionLog(log_level::kDebug, "%s", e.ErrorText.c_str());
      Terminate(exit_code::kError);
    }
    return;
  }
  Relay(data, length);
}

void CXDMASession::Relay(const char* data, int length) {
  if (length < 0 || !xdma::IsWellFormed(data, static_cast<std::size_t>(length), false)) {
    WriteSessionLog(log_level::kDebug, "XDMA: datagram of %d bytes too short - dropped", length);
    return;
  }
  // The datagram is the service's shared buffer: it is changed in a copy.
  std::vector<char> datagram(data, data + length);
  datagram[1] = static_cast<char>(datagram[1] | 1);
  std::memcpy(datagram.data() + xdma::kPortOffset, &GatewayPort, 2);
  const int sent = SendDatagramOutgoingToHost(*this, ServerSocket, datagram.data(), length,
                                              ServerPort, GetServerName(),
                                              OutgoingTarget::kClientNamed);
  ClientBytesReceived += static_cast<DWORD>(length);
  ServerBytesSent += static_cast<DWORD>(sent);
  ResetTimeout();
  if (datagram[0] == xdma::kRelease) Terminate(exit_code::kNormal);
}

void CXDMASession::OnServerData() {
  UINT port = 0;
  std::string sender;
  const int n = ServerSocket.ReceiveFrom(Buffer, BufferSize, port, sender);
  if (sender.empty()) return;
  // Only the target's datagrams go to the client.
  DWORD target;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    target = ServerAddress;
  }
  if (!target_known_ || ParseDottedQuad(sender.c_str()) != target) {
    WriteSessionLog(log_level::kDebug, "XDMA: datagram from %s:%u dropped", sender.c_str(), port);
    return;
  }
  X1Socket* service_socket = GetServiceSocket();
  if (service_socket == nullptr) return;
  const int sent = SendDatagramOutgoing(*this, *service_socket, Buffer, n, ClientPort,
                                        ClientAddress, OutgoingTarget::kSessionClient);
  ServerBytesReceived += static_cast<DWORD>(n);
  ClientBytesSent += static_cast<DWORD>(sent);
  ResetTimeout();
}
