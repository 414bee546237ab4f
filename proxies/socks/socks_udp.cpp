// The SOCKS 5 UDP association: datagrams from the client carry a SOCKS
// header naming their destination and go out from the relay socket;
// datagrams from the destinations the client used come back to the client
// with a header naming their sender. Plain datagram sockets of the session's
// own thread.
#include "engine/client_bind.h"
#include "engine/outgoing_connect.h"
#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "foundation/x1_socket_exception.h"
#include "policy/policy_session.h"
#include "policy/right.h"
#include "proxies/socks/socks_session.h"

namespace {

constexpr DWORD kNoAddress = 0xFFFFFFFF;
// Distinct destinations an association remembers as ones its replies may
// come from.
constexpr std::size_t kMaxDestinations = 4096;

}  // namespace

void CSOCKSSession::OpenAssociation() {
  CTrovaneEngine& engine = GetEngine();
  engine.EnsureConnection(*this);
  // The client's datagrams come from the port it named, when it named one
  // of its own address.
  if (ServerPort != 0 && (ServerAddress == 0 || ServerAddress == ClientAddress)) {
    client_udp_port_ = ServerPort;
  }
  UDPRelaySocket.Create(SOCK_DGRAM);
  BindForClient(*this, UDPRelaySocket, 0, 0);
  UDPRelaySocket.SetAsyncEvents(FD_READ);
  UDPRelaySocket.EnableAsync();
  if (ServerPort == 0) return;
  try {
    UDPPortSocket.Create(SOCK_DGRAM);
    // The client learns the relay's port from the reply: a port the rule
    // refuses it is given a free one.
    BindForClient(*this, UDPPortSocket, 0, ServerPort, ClientPortRefusal::kTakeFreePort);
    UDPPortSocket.SetAsyncEvents(FD_READ);
    UDPPortSocket.EnableAsync();
  } catch (const X1SocketException&) {
    // The port is taken (the client may well be on this computer): the
    // relay socket alone serves the association.
    try {
      UDPPortSocket.Close();
    } catch (...) {
    }
  }
}

void CSOCKSSession::OnDatagram(X1Socket& socket, BOOL from_port_socket) {
  // A few datagrams per notification; the rest raise the next one.
  for (int i = 0; i < 64 && !IsTerminated(); ++i) {
    UINT port = 0;
    std::string address;
    int n = 0;
    try {
      n = socket.ReceiveFrom(DataBuffer.get() + kUdpHeaderRoom, kDataBufferSize - kUdpHeaderRoom,
                             port, address);
    } catch (const X1SocketException& e) {
      if (e.ErrorCode == WSAEMSGSIZE || e.ErrorCode == WSAECONNRESET) continue;  // that one is gone
      throw;
    }
    if (n <= 0) return;
    DataCount = n;
    const DWORD from = ntohl(winsock::inet_addr(address.c_str()));
    // Nothing from an address of this computer reaches the client but the
    // answers of the services of the gateway the client asked.
    if (!MayReceiveForClient(*this, socket, from, port)) continue;
    if (!from_port_socket && from == ClientAddress &&
        (client_udp_port_ == 0 || port == client_udp_port_)) {
      DatagramFromClient(n, port);
    } else {
      DatagramFromRemote(from, port, n);
    }
  }
}

void CSOCKSSession::DatagramFromClient(int size, UINT port) {
  ClientSocket.BytesReceived.fetch_add(static_cast<DWORD>(size), std::memory_order_relaxed);
  const BYTE* datagram = DataBuffer.get() + kUdpHeaderRoom;
  socks::UdpHeader header;
  // A fragment or a header that cannot be read is dropped, not the
  // association: one bad datagram must not end the client's other traffic.
  if (!socks::ParseUdpHeader(datagram, static_cast<std::size_t>(size), header) ||
      header.fragment != 0) {
    WriteSessionLog(log_level::kDebug, "SOCKS5 UDP datagram with an unusable header dropped");
    return;
  }
  if (client_udp_port_ == 0) client_udp_port_ = port;
  const DWORD destination = header.address_type == socks::kIPv4
                                ? header.address
                                : GetEngine().ResolveHost(header.host);
  if (destination == kNoAddress) {
    WriteSessionLog(log_level::kDebug, "SOCKS5 UDP datagram for %s dropped: no such host",
                    header.host.c_str());
    return;
  }
  if (!DatagramAllowed(header.host, destination, header.port)) return;
  int sent = 0;
  try {
    sent = SendDatagramOutgoing(*this, UDPRelaySocket, datagram + header.size,
                                size - static_cast<int>(header.size), header.port, destination,
                                OutgoingTarget::kClientNamed);
  } catch (const X1SocketException& e) {
    // One datagram the system will not send (a broadcast, port 0) is lost
    // alone; the association goes on.
    WriteSessionLog(log_level::kDebug, "SOCKS5 UDP datagram for %s:%u not sent: %s",
                    header.host.c_str(), static_cast<unsigned>(header.port), e.ErrorText.c_str());
    return;
  }
  ServerSocket.BytesSent.fetch_add(static_cast<DWORD>(sent), std::memory_order_relaxed);
  if (udp_hosts_.size() < kMaxDestinations) udp_hosts_.insert(destination);
  if (ServerLocalAddress == 0) {
    DWORD local = 0;
    if (GetEngine().GetLocalAddressForHost(socks::DottedText(destination), header.port, local,
                                           CInterface::kLan | CInterface::kDialUp |
                                               CInterface::kLoopback)) {
      ServerLocalAddress = local;
    }
  }
}

void CSOCKSSession::DatagramFromRemote(DWORD address, UINT port, int size) {
  // Only the hosts the client sent to may answer it.
  if (udp_hosts_.count(address) == 0 || client_udp_port_ == 0) {
    WriteSessionLog(log_level::kDebug, "SOCKS5 UDP datagram from %s:%u dropped",
                    socks::DottedText(address).c_str(), static_cast<unsigned>(port));
    return;
  }
  ServerSocket.BytesReceived.fetch_add(static_cast<DWORD>(size), std::memory_order_relaxed);
  BYTE* header = DataBuffer.get();
  header[0] = 0;
  header[1] = 0;
  header[2] = 0;
  header[3] = socks::kIPv4;
  header[4] = static_cast<BYTE>(address >> 24);
  header[5] = static_cast<BYTE>(address >> 16);
  header[6] = static_cast<BYTE>(address >> 8);
  header[7] = static_cast<BYTE>(address);
  header[8] = static_cast<BYTE>(port >> 8);
  header[9] = static_cast<BYTE>(port);
  // Back to the port the client's datagrams come from, which is where it
  // listens, whatever it named in its request.
  const int sent = SendDatagramOutgoing(*this, UDPRelaySocket, header, size + kUdpHeaderRoom,
                                        client_udp_port_, ClientAddress,
                                        OutgoingTarget::kSessionClient);
  ClientSocket.BytesSent.fetch_add(static_cast<DWORD>(sent), std::memory_order_relaxed);
}

BOOL CSOCKSSession::DatagramAllowed(const std::string& host, DWORD address, UINT port) {
  const auto key = std::make_pair(address, port);
  if (auto it = udp_checked_.find(key); it != udp_checked_.end()) return it->second;
  BOOL allowed = TRUE;
  if (IsGatewayAddress(address) &&
      (address != ClientLocalAddress || StandingOfClient(*this) == ClientStanding::kOwnRelay)) {
    WriteSessionLog(log_level::kFailedAuthorisation,
                    "SOCKS5 UDP datagram back to ourselves on another interface - denied");
    allowed = FALSE;
  } else {
    // Every destination passes the right's check, as a CONNECT's does.
    ServerName = host;
    ServerAddress = address;
    ServerPort = port;
    int required = access_level::kRefused;
    try {
      if (Rights) required = Rights->CheckAccess(*this, FALSE);
    } catch (...) {
    }
    allowed = required <= AuthLevel.load() ? TRUE : FALSE;
    if (!allowed) {
      WriteSessionLog(log_level::kFailedAuthorisation, "SOCKS5 UDP datagram to %s:%u refused",
                      host.c_str(), static_cast<unsigned>(port));
    }
  }
  if (udp_checked_.size() < kMaxCheckedDestinations) udp_checked_[key] = allowed;
  return allowed;
}
