#include "engine/client_bind.h"

#include "engine/gateway_address.h"
#include "engine/outgoing_connect.h"
#include "engine/service.h"
#include "engine/service_manager.h"
#include "engine/session.h"
#include "engine/socket_door.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "foundation/lockable_containers.h"
#include "foundation/ipv4_address.h"
#include "platform/os/system_addresses.h"
#include "foundation/x1_socket_exception.h"
#include "platform/os/descriptor_budget.h"

namespace {

// The ports below this one are the system's privileged ports: only root
// binds them, and a client never borrows the gateway's root.
constexpr UINT kFirstUnprivilegedPort = 1024;

bool InZeroNetwork(DWORD address) { return (address >> 24) == 0; }
bool IsLoopback(DWORD address) { return (address >> 24) == 127; }

[[noreturn]] void RefuseBind(CSession& session, DWORD address, UINT port, int code) {
  session.WriteSessionLog(log_level::kFailedAuthorisation,
                          "Bind to %s:%u for the client refused - possible security breach "
                          "attempt",
                          FormatDottedQuad(address).c_str(), port);
  WSASetLastError(code);
  throw X1SocketException(code);
}

// A client that is a program of this computer (and not one of the
// gateway's own relays, which act for somebody else, nor a forged source)
// reaches local programs without the gateway: the connect door's own
// judgement of the client.
bool ClientIsLocalProgram(const CSession& session) {
  return StandingOfClient(session) == ClientStanding::kLocalProgram;
}

// Whether a service of the gateway is configured at `port` for the
// socket's protocol, running or not: a client holding it would stand where
// the other clients look for the gateway, and keep the service from
// starting again.
bool IsServicePort(X1Socket& socket, UINT port) {
  int type = 0;
  socklen_t length = sizeof type;
  if (winsock::getsockopt(socket.Socket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                          &length) == SOCKET_ERROR) {
    return false;
  }
  CServiceManager& services = GetEngine().ServiceManager;
  CScopedLock lock(services);
  for (auto& [name, object] : services) {
    auto* service = dynamic_cast<CService*>(object);
    if (service == nullptr || service->PortNumber != static_cast<int>(port)) continue;
    const bool stream = dynamic_cast<CTCPService*>(service) != nullptr;
    if (stream == (type == SOCK_STREAM)) return true;
  }
  return false;
}

}  // namespace

void BindForClient(CSession& session, X1Socket& socket, DWORD address, UINT port,
                   ClientPortRefusal refusal) {
  // A broadcast address, the limited one or a subnet's, bound for a client
  // hears every datagram sent to that segment, whoever it was meant for.
  if (IsLoopback(address) || address == 0xFFFFFFFF ||
      trovane::platform::IsSystemBroadcastAddress(address)) {
    RefuseBind(session, address, port, WSAEADDRNOTAVAIL);
  }
  int code = 0;
  if (port != 0 && port < kFirstUnprivilegedPort) {
    code = WSAEACCES;
  } else if (port != 0 && IsServicePort(socket, port)) {
    code = WSAEADDRINUSE;
  }
  if (code != 0) {
    if (refusal == ClientPortRefusal::kRefuse) RefuseBind(session, address, port, code);
    session.WriteSessionLog(log_level::kFailedAuthorisation,
                            "Bind to %s:%u for the client refused - a free port taken instead",
                            FormatDottedQuad(address).c_str(), port);
    port = 0;
  }
  socket.BindAddress(X1SocketDoor::Key(), port, address);
}

void ListenForClient(CSession& session, X1Socket& socket, int backlog) {
  if (socket.GetLocalPort() == 0) BindForClient(session, socket, 0, 0);
  socket.Listen(backlog);
}

SOCKET AcceptForClient(CSession& session, X1Socket& listener) {
  const SOCKET accepted = listener.Accept();
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const bool known = winsock::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length) !=
                     SOCKET_ERROR;
  const DWORD from = known ? ntohl(peer.sin_addr.s_addr) : 0;
  if (known && !ComesFromGateway(session, from)) return accepted;
  // Reset rather than closed in order: the local program learns at once
  // that nobody serves it there.
  const linger reset{1, 0};
  winsock::setsockopt(accepted, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                      sizeof reset);
  winsock::closesocket(accepted);
  session.WriteSessionLog(log_level::kFailedAuthorisation,
                          "Connection from %s:%u to a socket of the client refused: it comes "
                          "from this computer - possible security breach attempt",
                          FormatDottedQuad(from).c_str(),
                          known ? static_cast<unsigned>(ntohs(peer.sin_port)) : 0U);
  return INVALID_SOCKET;
}

BOOL MayReceiveForClient(CSession& session, const X1Socket& socket, DWORD sender, UINT port) {
  if (!ComesFromGateway(session, sender)) return TRUE;
  if (session.AskedOwnService(socket.Socket, sender, port)) return TRUE;
  session.WriteSessionLog(log_level::kFailedAuthorisation,
                          "Datagram from %s:%u to a socket of the client dropped: it comes from "
                          "this computer - possible security breach attempt",
                          FormatDottedQuad(sender).c_str(), port);
  return FALSE;
}

BOOL ComesFromGateway(const CSession& session, DWORD address) {
  if (!IsGatewayAddress(address)) return FALSE;
  return ClientIsLocalProgram(session) && !InZeroNetwork(address) ? FALSE : TRUE;
}

void BindGatewaySocket(X1Socket& socket, UINT port, DWORD address) {
  socket.BindAddress(X1SocketDoor::Key(), port, address);
}

GatewayBinding GatewayBinding::LocalEndOf(X1Socket& connected) {
  return GatewayBinding(connected.GetLocalAddress());
}

void BindGatewaySocket(X1Socket& socket, GatewayBinding where) {
  socket.BindAddress(X1SocketDoor::Key(), 0, where.Address());
}

void BindToOutgoingInterface(CSession& session, X1Socket& socket) {
  if (session.InterfaceMethod == interface_method::kAnyAddress) return;
  socket.BindForConnect(X1SocketDoor::Key(), session.OutgoingInterface.GetAddress());
  socket.DefaultSendFlags = MSG_DONTROUTE;
}

BOOL MayWaitAfterClientEnd() {
  namespace os = trovane::platform;
  const std::uint64_t share = os::CurrentDescriptorShares().per_client;
  if (share == 0) return TRUE;
  // Datagram sockets do not count: a forger of the client's address could
  // make them, and so cut short the waits of the client's real sessions.
  return os::StreamDescriptorsHeldByScopeClient() * 4 < share ? TRUE : FALSE;
}
