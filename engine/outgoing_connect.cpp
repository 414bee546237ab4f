#include "engine/outgoing_connect.h"

#include "engine/gateway_address.h"
#include "engine/service.h"
#include "engine/session.h"
#include "engine/socket_door.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/x1_socket_exception.h"
#include "platform/os/sockets.h"

namespace {

bool InZeroNetwork(DWORD address) { return (address >> 24) == 0; }

[[noreturn]] void Refuse(CSession& session, DWORD address, UINT port) {
  session.WriteSessionLog(log_level::kFailedAuthorisation,
                          "Connection to %s:%u, an address of this computer, refused - possible "
                          "security breach attempt",
                          FormatDottedQuad(address).c_str(), port);
  WSASetLastError(WSAEACCES);
  throw X1SocketException(WSAEACCES);
}

DWORD Resolve(const std::string& host) { return GetEngine().ResolveHostOrThrow(host); }

// A program of this computer reaches its services without the gateway, so
// a relay on its behalf opens nothing new. A client whose connection or
// datagrams come from one of the gateway's own sockets is a relay of some
// other client's request, and is held to the rule.
bool IsLocalProgram(const CSession& session) {
  return IsGatewayAddress(session.ClientAddress) &&
         !winsock::IsOwnOutgoingEndpoint(session.ClientAddress, session.ClientPort);
}

}  // namespace

DWORD CheckedConnectAddress(CSession& session, DWORD address, UINT port, OutgoingTarget target) {
  switch (target) {
    case OutgoingTarget::kConfigured:
      return address;
    case OutgoingTarget::kSessionClient:
      if (address != session.ClientAddress) Refuse(session, address, port);
      return address;
    case OutgoingTarget::kClientNamed:
      break;
  }
  if (!IsGatewayAddress(address) || address == session.ClientLocalAddress) return address;
  if (!InZeroNetwork(address) && IsLocalProgram(session)) return address;
  const DWORD local = session.ClientLocalAddress;
  if (local == 0 || InZeroNetwork(local)) Refuse(session, address, port);
  session.WriteSessionLog(log_level::kFailedAuthorisation,
                          "Connection to %s:%u, an address of this computer, redirected to %s - "
                          "possible security breach attempt",
                          FormatDottedQuad(address).c_str(), port,
                          FormatDottedQuad(local).c_str());
  return local;
}

BOOL MaySendDatagramTo(CSession& session, DWORD address, UINT port, OutgoingTarget target) {
  // A datagram to 0.0.0.0/8 reaches this computer or, through SendToHost's
  // broadcast reading of 0.0.0.0, every machine: never what a relay means.
  bool allowed = !InZeroNetwork(address);
  if (allowed) {
    switch (target) {
      case OutgoingTarget::kConfigured:
        break;
      case OutgoingTarget::kSessionClient:
        allowed = address == session.ClientAddress;
        break;
      case OutgoingTarget::kClientNamed:
        allowed = !IsGatewayAddress(address) ||
                  (session.ClientLocalAddress != 0 && address == session.ClientLocalAddress) ||
                  IsLocalProgram(session);
        break;
    }
  }
  if (allowed) return TRUE;
  session.WriteSessionLog(log_level::kFailedAuthorisation,
                          "Datagram to %s:%u, an address of this computer, dropped - possible "
                          "security breach attempt",
                          FormatDottedQuad(address).c_str(), port);
  return FALSE;
}

void ConnectOutgoing(CSession& session, X1Socket& socket, const std::string& host, UINT port,
                     OutgoingTarget target) {
  ConnectOutgoingAddress(session, socket, Resolve(host), port, target);
}

void ConnectOutgoingAddress(CSession& session, X1Socket& socket, DWORD address, UINT port,
                            OutgoingTarget target) {
  socket.ConnectAddress(X1SocketDoor::Key(), CheckedConnectAddress(session, address, port, target), port);
}

int ConnectOutgoingNonBlocking(CSession& session, X1Socket& socket, DWORD address, UINT port,
                               OutgoingTarget target) {
  const DWORD checked = CheckedConnectAddress(session, address, port, target);
  return socket.ConnectNonBlocking(X1SocketDoor::Key(), FormatDottedQuad(checked).c_str(), port);
}

void ConnectDatagramOutgoing(CSession& session, X1Socket& socket, const std::string& host,
                             UINT port, OutgoingTarget target) {
  const DWORD address = Resolve(host);
  if (!MaySendDatagramTo(session, address, port, target)) {
    WSASetLastError(WSAEACCES);
    throw X1SocketException(WSAEACCES);
  }
  socket.ConnectAddress(X1SocketDoor::Key(), address, port);
}

int SendDatagramOutgoing(CSession& session, X1Socket& socket, const void* data, int length,
                         UINT port, DWORD address, OutgoingTarget target) {
  if (length == 0) return 0;
  if (!MaySendDatagramTo(session, address, port, target)) return 0;
  return socket.SendTo(X1SocketDoor::Key(), data, length, port, address);
}

int SendDatagramOutgoingToHost(CSession& session, X1Socket& socket, const void* data, int length,
                               UINT port, const std::string& host, OutgoingTarget target) {
  if (length == 0) return 0;
  return SendDatagramOutgoing(session, socket, data, length, port, Resolve(host), target);
}

int SendDatagramReply(X1Socket& socket, const void* data, int length, UINT port, DWORD address) {
  return socket.SendTo(X1SocketDoor::Key(), data, length, port, address);
}

int SendDatagramReplies(X1Socket& socket, winsock::OutgoingDatagram* datagrams, int count) {
  return socket.SendBatch(X1SocketDoor::Key(), datagrams, count);
}
