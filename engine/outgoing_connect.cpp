#include "engine/outgoing_connect.h"

#include "engine/client_bind.h"
#include "engine/gateway_address.h"
#include "engine/interface.h"
#include "engine/service.h"
#include "engine/session.h"
#include "engine/socket_door.h"
#include "engine/tcp_session.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/mib_reader.h"
#include "foundation/registry_helpers.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/archive.h"
#include "platform/os/sockets.h"
#include "platform/os/system_addresses.h"

namespace {

bool InZeroNetwork(DWORD address) { return (address >> 24) == 0; }

// No datagram or connection is sent from a group or a broadcast address:
// such a source is forged.
bool IsGroupOrBroadcast(DWORD address) { return (address >> 28) == 0xE || address == 0xFFFFFFFF; }

[[noreturn]] void Refuse(CSession& session, DWORD address, UINT port) {
  session.WriteSessionLog(log_level::kFailedAuthorisation,
                          "Connection to %s:%u, an address of this computer, refused - possible "
                          "security breach attempt",
                          FormatDottedQuad(address).c_str(), port);
  WSASetLastError(WSAEACCES);
  throw X1SocketException(WSAEACCES);
}

DWORD Resolve(const std::string& host) { return GetEngine().ResolveHostOrThrow(host); }

// Who chose a destination: what a session names (OutgoingTarget), or the
// configuration (ConfiguredTarget).
enum class Chosen { kClientNamed, kConfigured, kSessionClient };

Chosen ChosenBy(OutgoingTarget target) {
  return target == OutgoingTarget::kSessionClient ? Chosen::kSessionClient : Chosen::kClientNamed;
}

}  // namespace

ClientStanding StandingOfSource(bool datagram, DWORD address, UINT port, DWORD local_address,
                                UINT local_port, DWORD* first_client) {
  if (first_client != nullptr) *first_client = address;
  if (!IsGatewayAddress(address)) return ClientStanding::kOutside;
  // 0.0.0.0/8 is no host's address: the system takes it from the network
  // as the source of a datagram to the limited broadcast (a machine that
  // asks for its address sends so), which a service bound to every address
  // hears. It proves nothing about where the datagram came from, nor who
  // sent it.
  if (InZeroNetwork(address) || IsGroupOrBroadcast(address) ||
      trovane::platform::IsSystemBroadcastAddress(address)) {
    if (first_client != nullptr) *first_client = 0;
    return ClientStanding::kOwnRelay;
  }
  // Any other own address comes over loopback (the system drops a
  // connection or datagram that arrives on a network interface with a
  // source of its own), from a program of this computer or from one of the
  // gateway's own sockets: then the client is a relay of some other
  // client's request, who may have come from anywhere, and whom the relay's
  // socket names.
  DWORD relayed_for = 0;
  if (winsock::FindOwnOutgoingEnd(datagram ? SOCK_DGRAM : SOCK_STREAM, address, port,
                                  local_address, local_port, &relayed_for)) {
    if (first_client != nullptr) *first_client = relayed_for;
    return ClientStanding::kOwnRelay;
  }
  return ClientStanding::kLocalProgram;
}

ClientStanding StandingOfClient(const CSession& session, DWORD* first_client) {
  return StandingOfSource(session.ClientSendsDatagrams(), session.ClientAddress,
                          session.ClientPort, session.ClientLocalAddress, session.ClientLocalPort,
                          first_client);
}

namespace {

// The socket works for whoever the session stands for, so that a session of
// the gateway's at its other end stands for the same client.
void NameFirstClient(CSession& session, X1Socket& socket) {
  winsock::SetOutgoingFirstClient(socket.Socket, session.GetClientAddress());
}

}  // namespace

namespace {

DWORD CheckedAddress(CSession& session, DWORD address, UINT port, Chosen target) {
  switch (target) {
    case Chosen::kConfigured:
      return address;
    case Chosen::kSessionClient:
      // The client's own address is an own one for a local program, whose
      // ports it may reach anyway; for a relay it is the gateway's, and a
      // port there is any local service's.
      if (address != session.ClientAddress ||
          StandingOfClient(session) == ClientStanding::kOwnRelay) {
        Refuse(session, address, port);
      }
      return address;
    case Chosen::kClientNamed:
      break;
  }
  if (!IsGatewayAddress(address)) return address;
  switch (StandingOfClient(session)) {
    case ClientStanding::kOwnRelay:
      // Whoever stands behind the relay reaches no own address at all: the
      // address the relay came in on is loopback or the gateway's own, not
      // the one its client reached.
      Refuse(session, address, port);
    case ClientStanding::kLocalProgram:
      if (!InZeroNetwork(address)) return address;
      break;
    case ClientStanding::kOutside:
      if (address == session.ClientLocalAddress) return address;
      break;
  }
  const DWORD local = session.ClientLocalAddress;
  if (local == 0 || InZeroNetwork(local)) Refuse(session, address, port);
  session.WriteSessionLog(log_level::kFailedAuthorisation,
                          "Connection to %s:%u, an address of this computer, redirected to %s - "
                          "possible security breach attempt",
                          FormatDottedQuad(address).c_str(), port,
                          FormatDottedQuad(local).c_str());
  return local;
}

}  // namespace

DWORD CheckedConnectAddress(CSession& session, DWORD address, UINT port, OutgoingTarget target) {
  return CheckedAddress(session, address, port, ChosenBy(target));
}

DWORD CheckedConnectAddress(CSession& session, DWORD address, UINT port,
                            const ConfiguredTarget&) {
  return CheckedAddress(session, address, port, Chosen::kConfigured);
}

void RefuseOwnTargetOfRelay(CSession& session, const char* breach_line) {
  if (StandingOfClient(session) != ClientStanding::kOwnRelay) return;
  session.WriteSessionLog(log_level::kFailedAuthorisation, "%s", breach_line);
  WSASetLastError(WSAEACCES);
  throw X1SocketException(WSAEACCES);
}

namespace {

BOOL MaySend(CSession& session, DWORD address, UINT port, Chosen target) {
  // A datagram to 0.0.0.0/8 reaches this computer or, through SendToHost's
  // broadcast reading of 0.0.0.0, every machine: never what a relay means.
  bool allowed = !InZeroNetwork(address);
  if (allowed) {
    switch (target) {
      case Chosen::kConfigured:
        break;
      case Chosen::kSessionClient:
        // A relay's answers go back to the very socket it sent from, and
        // to no other port of the gateway.
        allowed = address == session.ClientAddress && !IsGroupOrBroadcast(address) &&
                  (StandingOfClient(session) != ClientStanding::kOwnRelay ||
                   port == session.ClientPort);
        break;
      case Chosen::kClientNamed:
        if (!IsGatewayAddress(address)) break;
        switch (StandingOfClient(session)) {
          case ClientStanding::kOwnRelay:
            allowed = false;
            break;
          case ClientStanding::kLocalProgram:
            break;
          case ClientStanding::kOutside:
            allowed = session.ClientLocalAddress != 0 && address == session.ClientLocalAddress;
            break;
        }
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

void ConnectAddress(CSession& session, X1Socket& socket, DWORD address, UINT port,
                    Chosen target) {
  const DWORD checked = CheckedAddress(session, address, port, target);
  NameFirstClient(session, socket);
  // A client that leaves while the server is silent takes its descriptors
  // with it, as a BIND's does (MayWaitAfterClientEnd).
  auto* tcp = dynamic_cast<CTCPSession*>(&session);
  struct Unwatch {
    X1Socket& socket;
    ~Unwatch() { socket.WatchWhileConnecting = {}; }
  } unwatch{socket};
  if (tcp != nullptr && tcp->ClientSocket.Socket != INVALID_SOCKET &&
      &tcp->ClientSocket != &socket) {
    socket.WatchWhileConnecting = {tcp->ClientSocket.Socket,
                                   [] { return MayWaitAfterClientEnd() == TRUE; }};
  }
  socket.ConnectAddress(X1SocketDoor::Key(), checked, port);
}

// A datagram the send door let through to a service of the gateway: its
// answers, from exactly there to exactly this socket, are the client's.
void NoteIfOwnService(CSession& session, X1Socket& socket, DWORD address, UINT port) {
  if (IsGatewayAddress(address)) session.NoteOwnServiceAsked(socket.Socket, address, port);
}

void ConnectDatagram(CSession& session, X1Socket& socket, const std::string& host, UINT port,
                     Chosen target) {
  const DWORD address = Resolve(host);
  if (!MaySend(session, address, port, target)) {
    WSASetLastError(WSAEACCES);
    throw X1SocketException(WSAEACCES);
  }
  NameFirstClient(session, socket);
  socket.ConnectAddress(X1SocketDoor::Key(), address, port);
}

}  // namespace

BOOL MaySendDatagramTo(CSession& session, DWORD address, UINT port, OutgoingTarget target) {
  return MaySend(session, address, port, ChosenBy(target));
}

BOOL MaySendDatagramTo(CSession& session, DWORD address, UINT port,
                       const ConfiguredTarget&) {
  return MaySend(session, address, port, Chosen::kConfigured);
}

ConfiguredTarget ConfiguredTarget::OwnListener(X1Socket& listener) {
  return ConfiguredTarget(X1SocketDoor::Key(), FormatDottedQuad(listener.GetLocalAddress()),
                          listener.GetLocalPort());
}

ConfiguredTarget ConfiguredTarget::LoadFromRegistry(const std::string& section,
                                                    const char* host_value,
                                                    const char* port_value) {
  return ConfiguredTarget(X1SocketDoor::Key(), GetRegString(section.c_str(), host_value, ""),
                          static_cast<UINT>(GetRegInt(section.c_str(), port_value, 0)));
}

ConfiguredTarget ConfiguredTarget::ReadFrom(CArchive& ar) {
  std::string host;
  UINT port = 0;
  ar >> host >> port;
  return ConfiguredTarget(X1SocketDoor::Key(), std::move(host), port);
}

void ConnectOutgoing(CSession& session, X1Socket& socket, const std::string& host, UINT port,
                     OutgoingTarget target) {
  ConnectAddress(session, socket, Resolve(host), port, ChosenBy(target));
}

void ConnectOutgoing(CSession& session, X1Socket& socket, const ConfiguredTarget& target) {
  ConnectAddress(session, socket, Resolve(target.Host()), target.Port(), Chosen::kConfigured);
}

void ConnectOutgoingAddress(CSession& session, X1Socket& socket, DWORD address, UINT port,
                            OutgoingTarget target) {
  ConnectAddress(session, socket, address, port, ChosenBy(target));
}

int ConnectOutgoingNonBlocking(CSession& session, X1Socket& socket, DWORD address, UINT port,
                               OutgoingTarget target) {
  const DWORD checked = CheckedAddress(session, address, port, ChosenBy(target));
  NameFirstClient(session, socket);
  return socket.ConnectNonBlocking(X1SocketDoor::Key(), FormatDottedQuad(checked).c_str(), port);
}

void ConnectDatagramOutgoing(CSession& session, X1Socket& socket, const std::string& host,
                             UINT port, OutgoingTarget target) {
  ConnectDatagram(session, socket, host, port, ChosenBy(target));
}

void ConnectDatagramOutgoing(CSession& session, X1Socket& socket, const ConfiguredTarget& target) {
  ConnectDatagram(session, socket, target.Host(), target.Port(), Chosen::kConfigured);
}

int SendDatagramOutgoing(CSession& session, X1Socket& socket, const void* data, int length,
                         UINT port, DWORD address, OutgoingTarget target) {
  if (length == 0) return 0;
  if (!MaySendDatagramTo(session, address, port, target)) return 0;
  NameFirstClient(session, socket);
  const int sent = socket.SendTo(X1SocketDoor::Key(), data, length, port, address);
  NoteIfOwnService(session, socket, address, port);
  return sent;
}

int SendDatagramOutgoing(CSession& session, X1Socket& socket, const void* data, int length,
                         const ConfiguredTarget& target) {
  if (length == 0) return 0;
  const DWORD address = Resolve(target.Host());
  if (!MaySend(session, address, target.Port(), Chosen::kConfigured)) return 0;
  NameFirstClient(session, socket);
  const int sent = socket.SendTo(X1SocketDoor::Key(), data, length, target.Port(), address);
  NoteIfOwnService(session, socket, address, target.Port());
  return sent;
}

int SendDatagramOutgoingToHost(CSession& session, X1Socket& socket, const void* data, int length,
                               UINT port, const std::string& host, OutgoingTarget target) {
  if (length == 0) return 0;
  return SendDatagramOutgoing(session, socket, data, length, port, Resolve(host), target);
}

int ReceiveDatagram(X1Socket& socket, void* buffer, int size, DatagramSource& from) {
  UINT port = 0;
  std::string address;
  const int n = socket.ReceiveFrom(buffer, size, port, address);
  from = address.empty() ? DatagramSource() : DatagramSource(ParseDottedQuad(address.c_str()), port);
  return n;
}

int ReceiveDatagramWithDestination(X1Socket& socket, void* buffer, int size,
                                   DatagramSource& from, DWORD& destination, UINT& index) {
  UINT port = 0;
  std::string address;
  const int n =
      socket.ReceiveFromWithDestination(buffer, size, port, address, destination, index);
  from = address.empty() ? DatagramSource() : DatagramSource(ParseDottedQuad(address.c_str()), port);
  return n;
}

ReplyTarget ReplyTarget::Sender(const DatagramSource& source) {
  return ReplyTarget(source.Address(), source.Port(), source.Known());
}

ReplyTarget ReplyTarget::SenderAt(const DatagramSource& source, FixedPort port) {
  return ReplyTarget(source.Address(), port.Value(), source.Known());
}

ReplyTarget ReplyTarget::LimitedBroadcast(FixedPort port) {
  return ReplyTarget(INADDR_BROADCAST, port.Value());
}

ReplyTarget ReplyTarget::Loopback(FixedPort port) {
  return ReplyTarget(INADDR_LOOPBACK, port.Value());
}

std::optional<ReplyTarget> ReplyTarget::BroadcastOf(CBinding& binding, FixedPort port) {
  DWORD local = binding.Interface.GetAddress();
  if (local == 0) local = binding.Socket->GetLocalAddress();
  if ((local >> 24) == 127) return Loopback(port);
  CMibAddressTable addresses;
  addresses.Refresh();
  CMibAddressEntry entry;
  if (!addresses.FindByAddress(local, entry)) return std::nullopt;
  return ReplyTarget(local | ~entry.ipAdEntNetMask, port.Value());
}

ReplyTarget ReplyTarget::BootpRelayAgent(DWORD agent) { return ReplyTarget(agent, 67); }

int SendDatagramReply(X1Socket& socket, const void* data, int length, const ReplyTarget& to) {
  if (!to.Known()) return 0;
  return socket.SendTo(X1SocketDoor::Key(), data, length, to.Port(), to.Address());
}

int SendDatagramReplies(X1Socket& socket, SessionReply* replies, int count,
                        std::vector<winsock::OutgoingDatagram>& scratch) {
  scratch.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    winsock::OutgoingDatagram& d = scratch[static_cast<std::size_t>(i)];
    d = winsock::OutgoingDatagram{};
    d.buffer = static_cast<const char*>(replies[i].data);
    d.length = replies[i].length;
    d.to.sin_family = AF_INET;
    d.to.sin_port = htons(static_cast<std::uint16_t>(replies[i].session->ClientPort));
    d.to.sin_addr.s_addr = htonl(replies[i].session->ClientAddress);
  }
  int sent = 0;
  try {
    sent = socket.SendBatch(X1SocketDoor::Key(), scratch.data(), count);
  } catch (...) {
    for (int i = 0; i < count; ++i) replies[i].sent = SOCKET_ERROR;
    throw;
  }
  for (int i = 0; i < count; ++i) replies[i].sent = scratch[static_cast<std::size_t>(i)].sent;
  return sent;
}

BOOL MayAnswerTo(DWORD asker, UINT asker_port, DWORD local, DWORD address, UINT port) {
  if (InZeroNetwork(address) || InZeroNetwork(asker)) return FALSE;
  if (address == asker) {
    if (IsGroupOrBroadcast(asker)) return FALSE;
    // The very socket that asked is only ever the asker, a relay's too;
    // another port of a relay's address is any local service.
    if (port == asker_port) return TRUE;
    // The question's destination is not known here: any datagram socket of
    // ours at the asker's end makes it a relay's.
    if (!IsGatewayAddress(asker)) return TRUE;
    return winsock::IsOwnDatagramEnd(asker, asker_port) ? FALSE : TRUE;
  }
  // The subnet's broadcast is one of the gateway's own addresses too: it is
  // the one own address an answer may go to, and only this way.
  if (IsGatewayAddress(asker) || local == 0 || InZeroNetwork(address) ||
      IsGroupOrBroadcast(address) || (address >> 24) == 127) {
    return FALSE;
  }
  // The broadcast of the asker's own subnet, which is the gateway's there.
  CMibAddressTable addresses;
  CMibAddressEntry entry;
  if (!addresses.FindByAddress(local, entry) || entry.ipAdEntNetMask == 0xFFFFFFFF) return FALSE;
  const DWORD mask = entry.ipAdEntNetMask;
  return (asker & mask) == (local & mask) && address == (local | ~mask) ? TRUE : FALSE;
}

int SendDatagramAnswer(CService& service, X1Socket& socket, const void* data, int length,
                       UINT port, DWORD address, DWORD asker, UINT asker_port, DWORD local) {
  if (!MayAnswerTo(asker, asker_port, local, address, port)) {
    service.Log(log_level::kFailedAuthorisation,
                "Answer to %s:%u for %s:%u, an address that did not ask, dropped - possible "
                "security breach attempt",
                FormatDottedQuad(address).c_str(), port, FormatDottedQuad(asker).c_str(),
                asker_port);
    return 0;
  }
  return socket.SendTo(X1SocketDoor::Key(), data, length, port, address);
}
