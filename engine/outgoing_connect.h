// The one door through which a session's outgoing connections and
// datagrams leave the gateway. Every relay of every family connects and
// sends through it, so the own-address rule is written once, here, and is
// applied to the address actually connected or sent to: after the family's
// dial on demand and after the look-up of a name, right before the connect
// or the send. No family can call X1Socket's Connect or SendTo itself:
// they take a key only the engine makes (engine/socket_door.h).
//
// The rule: an address of this computer (all of 127/8 and 0/8, every
// interface address, and so every name that resolves to one) is reached by
// a client-named connection only on the address the client itself came in
// on (CSession::ClientLocalAddress); another own address is replaced by
// that one, so the connection meets only the services the client could
// reach without the gateway. A datagram to an own address other than that
// one is dropped, and nothing ever goes to 0.0.0.0/8. A client that is a
// program of this computer (its address is an own one, and its connection
// or datagrams do not come from one of the gateway's own sockets, which
// the socket layer knows) reaches every own address but 0.0.0.0/8: it
// could anyway, while a relay of the gateway to itself stays held to the
// rule, so that no chain of relays gets around it.
//
// Threads: the calling session's thread (the thread that owns `socket`).
// Every function throws X1SocketException as the socket would.
#pragma once

#include <string>

#include "foundation/x1_socket.h"
#include "platform/os/win_types.h"

class CSession;

// Who chose the destination.
enum class OutgoingTarget {
  // A client named it (a request line, a SOCKS request, a player's command,
  // a redirected application's connect): the own-address rule applies.
  kClientNamed,
  // The administrator configured it (a mapping's target, the non-proxy
  // request host, an upstream proxy, the DNS proxy's resolver, the
  // gateway's own helper on loopback): it passes as it is.
  kConfigured,
  // The session's own client, at a port it named for itself (a player's
  // data port, a redirected application's socket): anything but
  // ClientAddress is refused with WSAEACCES.
  kSessionClient,
};

// The address a connection of `session` to `address` (host order) goes to
// under the rule: `address` itself, or ClientLocalAddress in place of
// another own address (with a failed-authorisation line in the session
// log). An own address with ClientLocalAddress unknown throws WSAEACCES.
DWORD CheckedConnectAddress(CSession& session, DWORD address, UINT port, OutgoingTarget target);

// Whether a datagram of `session` may go to `address`.
BOOL MaySendDatagramTo(CSession& session, DWORD address, UINT port, OutgoingTarget target);

// `host` a dotted address or a name, resolved through the engine's name
// resolution (which may dial); the TCP connection then goes to the checked
// address, and the secure channel's client side runs when it is enabled.
void ConnectOutgoing(CSession& session, X1Socket& socket, const std::string& host, UINT port,
                     OutgoingTarget target);
void ConnectOutgoingAddress(CSession& session, X1Socket& socket, DWORD address, UINT port,
                            OutgoingTarget target);
// 0 when connected at once, WSAEWOULDBLOCK when under way (the connect
// event tells the outcome).
int ConnectOutgoingNonBlocking(CSession& session, X1Socket& socket, DWORD address, UINT port,
                               OutgoingTarget target);

// Connects a datagram socket (its later Sends go there): an own address
// that may not be sent to throws WSAEACCES.
void ConnectDatagramOutgoing(CSession& session, X1Socket& socket, const std::string& host,
                             UINT port, OutgoingTarget target);

// The bytes sent; 0 and nothing sent when the rule drops the datagram (with
// a failed-authorisation line in the session log).
int SendDatagramOutgoing(CSession& session, X1Socket& socket, const void* data, int length,
                         UINT port, DWORD address, OutgoingTarget target);
// `host` a dotted address or a name (resolved as for ConnectOutgoing).
int SendDatagramOutgoingToHost(CSession& session, X1Socket& socket, const void* data, int length,
                               UINT port, const std::string& host, OutgoingTarget target);

// An answer of a datagram service without a session (DHCP, discovery, the
// DNS proxy, the dial-up monitor) to the sender of the question, or to the
// broadcast address: the service decides where, no client names it.
int SendDatagramReply(X1Socket& socket, const void* data, int length, UINT port, DWORD address);
// The same for many answers in as few calls as the socket layer takes
// (X1Socket::SendBatch); how many were sent.
int SendDatagramReplies(X1Socket& socket, winsock::OutgoingDatagram* datagrams, int count);
