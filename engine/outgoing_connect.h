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
// one is dropped, and nothing ever goes to 0.0.0.0/8.
//
// Who the client is decides the rest (StandingOfClient). A program of this
// computer (an own address other than 0.0.0.0/8, come over loopback, not
// from one of the gateway's own sockets) reaches every own address but
// 0.0.0.0/8: it could anyway. A client that comes from one of the gateway's
// own sockets is a relay of some other client's request (an upstream proxy,
// a mapping target or a non-proxy host that is one of the gateway's own
// services), and a client whose source is 0.0.0.0/8, a group or the
// broadcast sent a forged datagram (the services' sockets drop those from
// 0.0.0.0/8 already, but DHCP's): neither reaches any own address at all,
// not even the one it came in on, whatever route or configured target led
// to it. A relay's own address is reached only at the very socket it sent
// from, so that its answers go back; a forged one is never answered.
// However many of the gateway's relays a request passes through, the last
// one meets the rule as the first client would have, or stricter, so no
// chain of relays gets around it. An answer of a service without a
// session that the question may send elsewhere (discovery) passes the same
// door (SendDatagramAnswer): to the asker, or its network's broadcast.
//
// Threads: the calling session's thread (the thread that owns `socket`).
// Every function throws X1SocketException as the socket would.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/x1_socket.h"
#include "platform/os/win_types.h"

class CArchive;
class CBinding;
class CService;
class CSession;

// Who a session's client is, for the rule above.
enum class ClientStanding {
  // An address of another computer.
  kOutside,
  // A program of this computer.
  kLocalProgram,
  // One of the gateway's own outgoing sockets, or a source no program
  // sends from (0.0.0.0/8, a group, the broadcast).
  kOwnRelay,
};

// Asks the socket layer, which knows the gateway's own outgoing ends, where
// each went and which first client each works for: a relay is judged by
// protocol (`datagram`), both addresses and both ports exactly, so no other
// socket of the engine makes a program's connection look like one (a
// service bound to any address passes `local_address` 0, which for a
// datagram matches by port). `first_client`, when not null, receives who
// the client stands for: `address` itself, or for a relay the first client
// that relay's socket named, 0 when that is not known (a forged source, a
// socket that named none). Any thread.
ClientStanding StandingOfClient(const CSession& session, DWORD* first_client = nullptr);
ClientStanding StandingOfSource(bool datagram, DWORD address, UINT port, DWORD local_address,
                                UINT local_port, DWORD* first_client = nullptr);

// Who chose the destination, for a destination a session names itself (a
// destination the configuration names is a ConfiguredTarget).
enum class OutgoingTarget {
  // A client named it (a request line, a SOCKS request, a player's command,
  // a redirected application's connect): the own-address rule applies.
  kClientNamed,
  // The session's own client, at a port it named for itself (a player's
  // data port, a redirected application's socket): anything but
  // ClientAddress is refused with WSAEACCES, and so is ClientAddress of a
  // relay's session, but for a datagram to the relay's own ClientPort.
  kSessionClient,
};

// A destination the administrator configured (a mapping's target, the
// non-proxy request host, an upstream proxy) or the gateway's own listener
// (a CGI program's end of its pair): it passes the own-address rule as it
// is. Made only where the configuration is read (a stored setting as it is
// loaded, which a mapping's CHostPort holds), by the engine with its key
// (engine/socket_door.h: the session's upstream proxy and non-proxy host),
// or from a listener of the gateway's own: nothing makes one from a host or
// a port a client named, so a configured connect to one does not compile
// in family code. A default one names no host (its connect fails as a name
// that does not resolve).
class ConfiguredTarget {
 public:
  ConfiguredTarget() = default;
  ConfiguredTarget(X1SocketDoorKey, std::string host, UINT port)
      : host_(std::move(host)), port_(port) {}
  // The local end of `listener`, one of the gateway's own listening
  // sockets (bound through GatewayBinding).
  static ConfiguredTarget OwnListener(X1Socket& listener);
  // A stored setting as it is loaded: the values `host_value` (a string)
  // and `port_value` (a DWORD) of `section` ("" and 0 when missing), or a
  // host (string) and a port (uint32) read from a loading archive (a
  // console's image).
  static ConfiguredTarget LoadFromRegistry(const std::string& section, const char* host_value,
                                           const char* port_value);
  static ConfiguredTarget ReadFrom(CArchive& ar);

  const std::string& Host() const { return host_; }
  UINT Port() const { return port_; }

 private:
  std::string host_;
  UINT port_ = 0;
};

// The address a connection of `session` to `address` (host order) goes to
// under the rule: `address` itself, or ClientLocalAddress in place of
// another own address (with a failed-authorisation line in the session
// log). An own address with ClientLocalAddress unknown throws WSAEACCES.
DWORD CheckedConnectAddress(CSession& session, DWORD address, UINT port, OutgoingTarget target);
// The same for `address`, what `target`'s host resolved to: as it is.
DWORD CheckedConnectAddress(CSession& session, DWORD address, UINT port,
                            const ConfiguredTarget& target);

// For a proxy that puts the address its client came in on in place of an
// own target before it connects, with a breach line of its own: throws
// WSAEACCES, with `breach_line` in the session log, when the client may
// reach no own address at all (a relay, a forged source), so that no such
// replacement opens one to it.
void RefuseOwnTargetOfRelay(CSession& session, const char* breach_line);

// Whether a datagram of `session` may go to `address`.
BOOL MaySendDatagramTo(CSession& session, DWORD address, UINT port, OutgoingTarget target);
// The same for `address`, what `target`'s host resolved to: anywhere but
// 0.0.0.0/8.
BOOL MaySendDatagramTo(CSession& session, DWORD address, UINT port,
                       const ConfiguredTarget& target);

// `host` a dotted address or a name, resolved through the engine's name
// resolution (which may dial); the TCP connection then goes to the checked
// address, and the secure channel's client side runs when it is enabled.
void ConnectOutgoing(CSession& session, X1Socket& socket, const std::string& host, UINT port,
                     OutgoingTarget target);
void ConnectOutgoing(CSession& session, X1Socket& socket, const ConfiguredTarget& target);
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
void ConnectDatagramOutgoing(CSession& session, X1Socket& socket, const ConfiguredTarget& target);

// The bytes sent; 0 and nothing sent when the rule drops the datagram (with
// a failed-authorisation line in the session log).
int SendDatagramOutgoing(CSession& session, X1Socket& socket, const void* data, int length,
                         UINT port, DWORD address, OutgoingTarget target);
// `target`'s host resolved as for ConnectOutgoing.
int SendDatagramOutgoing(CSession& session, X1Socket& socket, const void* data, int length,
                         const ConfiguredTarget& target);
// `host` a dotted address or a name (resolved as for ConnectOutgoing).
int SendDatagramOutgoingToHost(CSession& session, X1Socket& socket, const void* data, int length,
                               UINT port, const std::string& host, OutgoingTarget target);

// Where a datagram came from, as the socket layer read it off the socket.
// Only the receiving doors below make one that holds an address, so an
// answer built from it goes back to what arrived, never to an address or
// port a client wrote in its message. A default one is no datagram's: an
// answer to it sends nothing.
class DatagramSource {
 public:
  DatagramSource() = default;
  bool Known() const { return known_; }
  DWORD Address() const { return address_; }  // host order
  UINT Port() const { return port_; }

 private:
  DatagramSource(DWORD address, UINT port) : address_(address), port_(port), known_(true) {}
  friend int ReceiveDatagram(X1Socket& socket, void* buffer, int size, DatagramSource& from);
  friend int ReceiveDatagramWithDestination(X1Socket& socket, void* buffer, int size,
                                            DatagramSource& from, DWORD& destination,
                                            UINT& index);
  DWORD address_ = 0;
  UINT port_ = 0;
  bool known_ = false;
};

// X1Socket::ReceiveFrom and ReceiveFromWithDestination with the sender as a
// DatagramSource (not Known when the socket layer gave no sender). Throw as
// those do. The socket's thread.
int ReceiveDatagram(X1Socket& socket, void* buffer, int size, DatagramSource& from);
int ReceiveDatagramWithDestination(X1Socket& socket, void* buffer, int size,
                                   DatagramSource& from, DWORD& destination, UINT& index);

// A port written as a constant in the service's code (a protocol's own
// port): only a constant expression converts to one, so a port read from
// the network does not compile where a FixedPort is asked for.
class FixedPort {
 public:
  consteval FixedPort(UINT port) : port_(port) {}  // NOLINT: a constant converts
  UINT Value() const { return port_; }

 private:
  UINT port_;
};

// Where an answer of a datagram service without a session (DHCP, the
// dial-up monitor) goes: what arrived (the sender, or the sender's address
// at the protocol's own port), the broadcast, loopback, a binding's own
// subnet, or the relay agent a BOOTP message names. Nothing makes one from
// an address or port a client chose, but the relay agent, which a BOOTP
// server answers by the protocol's rule and only at its server port (the
// DHCP service answers it only where a scope serves the agent's network).
class ReplyTarget {
 public:
  // The datagram's sender at the very port it sent from.
  static ReplyTarget Sender(const DatagramSource& source);
  // The sender's address at the protocol's own port (a DHCP client's 68).
  static ReplyTarget SenderAt(const DatagramSource& source, FixedPort port);
  static ReplyTarget LimitedBroadcast(FixedPort port);
  static ReplyTarget Loopback(FixedPort port);
  // The broadcast of the network of `binding` (its interface's address, or
  // its socket's when it has none): loopback for a binding on loopback,
  // else the subnet's directed broadcast by the address table's mask;
  // nothing when the address is not in the table.
  static std::optional<ReplyTarget> BroadcastOf(CBinding& binding, FixedPort port);
  // A BOOTP relay agent (a message's giaddr) at the BOOTP server port, 67.
  static ReplyTarget BootpRelayAgent(DWORD agent);

  bool Known() const { return known_; }
  DWORD Address() const { return address_; }  // host order
  UINT Port() const { return port_; }

 private:
  ReplyTarget(DWORD address, UINT port, bool known = true)
      : address_(address), port_(port), known_(known) {}
  DWORD address_;
  UINT port_;
  bool known_;
};

// Sends an answer of a datagram service without a session to `to`: the
// bytes sent; 0 and nothing sent when `to` is no datagram's. Throws as
// X1Socket::SendTo does.
int SendDatagramReply(X1Socket& socket, const void* data, int length, const ReplyTarget& to);

// An answer of a datagram service to the client end of one of its
// sessions (CSession::ClientAddress and ClientPort), which the service
// has let pass (MaySendDatagramTo with kSessionClient). `sent` receives the
// bytes sent, or SOCKET_ERROR.
struct SessionReply {
  const CSession* session = nullptr;
  const void* data = nullptr;
  int length = 0;
  int sent = 0;
};
// Sends `count` answers in as few calls as the socket layer takes
// (X1Socket::SendBatch), using `scratch` (kept by the caller so that a
// burst needs no allocation); how many were sent. Throws as SendBatch does
// (then none went).
int SendDatagramReplies(X1Socket& socket, SessionReply* replies, int count,
                        std::vector<winsock::OutgoingDatagram>& scratch);

// Whether the answer to a question that came from `asker`:`asker_port` may
// go to `address`:`port`, which the question named: the asker's very
// socket; another port of the asker's address when that is no own address
// (or the asker is a program of this computer); the broadcast of the
// subnet of `local`, the gateway's address the question came in on, when
// the asker is on it. Never another address, and never 0.0.0.0/8.
BOOL MayAnswerTo(DWORD asker, UINT asker_port, DWORD local, DWORD address, UINT port);

// Sends an answer where MayAnswerTo lets it go; 0 and nothing sent, with a
// failed-authorisation line in the service's log, where it does not.
int SendDatagramAnswer(CService& service, X1Socket& socket, const void* data, int length,
                       UINT port, DWORD address, DWORD asker, UINT asker_port, DWORD local);
