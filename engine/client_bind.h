// The one door for every socket the gateway binds or listens on because a
// client asked: the redirector's BIND and LISTEN, SOCKS BIND and UDP
// ASSOCIATE, the FTP proxy's data listener, the streaming proxies' datagram
// ports. The gateway runs as root, so a bind for a client is a privileged
// call made for someone else; it meets the rule an unprivileged program of
// this computer would meet, and what reaches the socket from the gateway
// itself is refused, so that no program of the gateway ever talks to a
// client's socket in place of the local service it meant to reach.
//
// The bind rule: no address of 127.0.0.0/8 (WSAEADDRNOTAVAIL, as for an
// address the computer does not have) and no port from 1 to 1023
// (WSAEACCES, as for a program without root); nor the port of one of the
// gateway's own services of that protocol, running or not, on any address
// (WSAEADDRINUSE, as the services' bindings own them). Any address
// (0.0.0.0) and the gateway's other addresses stay allowed. A port 0 takes
// a free port.
//
// The receive rule, for every connection accepted and every datagram read
// on such a socket: one whose source is an address of this computer
// (loopback above all; a socket bound to 0.0.0.0 also hears a local program
// that connects to the gateway's LAN address) is closed or dropped with a
// failed-authorisation line in the session log. The one exception is a
// client that is itself a program of this computer (not one of the
// gateway's own relays): it could meet a local program without the gateway.
//
// The gateway's own sockets that name no client's address or port (the
// services' configured bindings, helpers on loopback, the other end of a
// relay) bind through BindGatewaySocket.
//
// Threads: the thread that owns the socket. Every function throws
// X1SocketException as the socket would.
#pragma once

#include "foundation/x1_socket.h"
#include "platform/os/sockets.h"
#include "platform/os/win_types.h"

class CSession;

// What a bind for a client does with a port the rule refuses.
enum class ClientPortRefusal {
  // Refuses the bind (WSAEACCES): the client named that port and learns
  // the refusal.
  kRefuse,
  // Binds a free port instead: the client learns the port from the reply.
  kTakeFreePort,
};

// Binds `socket` (created, not yet bound) to `address`:`port` (host order;
// 0 for any address, port 0 for a free one) for `session`'s client, under
// the bind rule. A refusal writes a failed-authorisation line in the
// session log and throws before anything is bound.
void BindForClient(CSession& session, X1Socket& socket, DWORD address, UINT port,
                   ClientPortRefusal refusal = ClientPortRefusal::kRefuse);

// Listens on a socket of `session`'s client. One that was never bound (a
// client may listen on a socket it only connected) is first bound, through
// the rule, to any address at a free port, which the system would pick too.
void ListenForClient(CSession& session, X1Socket& socket, int backlog);

// Accepts the next connection on a listening socket of `session`'s client.
// One from the gateway itself (see the receive rule) is closed at once,
// reset, with a failed-authorisation line; the result is then
// INVALID_SOCKET.
SOCKET AcceptForClient(CSession& session, X1Socket& listener);

// Whether a datagram from `sender`:`port` (host order) read on `socket`, a
// socket of `session`'s client, may go on to the client; FALSE with a
// failed-authorisation line when it came from the gateway itself, unless
// it is the answer of a service of the gateway that the client's datagrams
// reached from that very socket through the send door.
BOOL MayReceiveForClient(CSession& session, const X1Socket& socket, DWORD sender, UINT port);

// Whether a session that waits for a peer on its client's listener (a
// SOCKS BIND, the FTP data listener) may go on waiting once its client has
// ended its side of the connection, on the session's thread. A client that
// only half-closed still hears the peer, but one that has gone looks the
// same; so the wait goes on only while the client holds less than a
// quarter of its descriptor share in streams (its datagram sockets, which a
// forger of its address could make, do not count). Past that, a waiting session whose
// client has ended ends at once and gives back what it held: waits that no
// one hears never keep the client's address out.
BOOL MayWaitAfterClientEnd();

// Whether a connection or datagram from `address` comes from the gateway
// itself as the receive rule reads it for `session` (no log line).
BOOL ComesFromGateway(const CSession& session, DWORD address);

// 127.0.0.1, host order: where the gateway's own helpers listen.
inline constexpr DWORD kLoopbackAddress = 0x7F000001;

// Ties an outgoing connection of `session` to the session's fixed outgoing
// interface when it has one (InterfaceMethod other than any address): the
// interface's address is bound, the port is left to the connect, and sends
// do not follow the routes. Nothing when the session has none.
void BindToOutgoingInterface(CSession& session, X1Socket& socket);

// Where one of the gateway's own sockets binds when a family binds it: a
// free port the system picks, on loopback, on every address, or on the
// gateway's address that a connected socket's far end reached (read from
// the socket, never from what a client sent). Nothing makes one from a
// port or an address a client named, so such a bind does not compile in
// family code; a port a client chooses goes through BindForClient.
class GatewayBinding {
 public:
  static GatewayBinding Loopback() { return GatewayBinding(kLoopbackAddress); }
  static GatewayBinding AnyAddress() { return GatewayBinding(0); }
  // The local address of `connected` (a session's control connection).
  static GatewayBinding LocalEndOf(X1Socket& connected);
  DWORD Address() const { return address_; }

 private:
  explicit GatewayBinding(DWORD address) : address_(address) {}
  DWORD address_;
};

// Binds one of the gateway's own sockets at a free port of `where`. The
// engine's own binds at an administrator's address and port (a service's
// binding) use the form of engine/socket_door.h, which no family reaches.
void BindGatewaySocket(X1Socket& socket, GatewayBinding where);
