// Windows Sockets 1.1 over Linux sockets: handles and calls.
//
// A SOCKET is a handle of this layer, a slot of its socket table plus a
// generation, never a Linux descriptor. Once a socket is closed its handle
// is stale for good: every call, event or close on it fails with
// WSAENOTSOCK and reaches no other socket, even when Linux has given the
// descriptor number to a new socket meanwhile. Handle values stay below
// 2^31, so they travel unchanged in 32-bit fields and in wParam.
//
// Sockets are blocking until WSAAsyncSelect or FIONBIO makes them
// non-blocking, as on the platform the gateway was designed for; behind the
// handle the descriptor is always non-blocking and a blocking call waits
// with poll. A socket may be closed from any thread: a call blocked on it in
// another thread then returns SOCKET_ERROR with WSAEINTR, and the descriptor
// is released once no call on it is in flight.
//
// Differences from Linux that the layer absorbs: sends never raise SIGPIPE;
// stream sockets have SO_REUSEADDR (set at their bind, unless the caller
// chose for itself), so a listener can be bound again while connections of
// its last run linger in TIME_WAIT; MSG_DONTROUTE is
// accepted and ignored, because on Linux it bypasses the routing table and
// fails for every destination that is not on a local subnet; a datagram
// larger than the receive buffer fails with WSAEMSGSIZE instead of arriving
// silently truncated; a connected datagram socket whose peer's port is
// closed (an ICMP report, ECONNREFUSED on Linux) fails its next call with
// WSAECONNRESET, as the designed-for platform reports it.
//
// Broadcasts: on Linux a socket bound to a unicast address never receives a
// datagram sent to 255.255.255.255. A service that must hear broadcasts on
// one interface binds to INADDR_ANY, ties the socket to the interface with
// SO_BINDTODEVICE (before the bind, so that one such socket per interface
// may share a port) and turns IP_PKTINFO on, which lets
// recvfrom_destination tell the arriving interface and the address the
// datagram was sent to. A socket tied to an interface also sends out of it,
// broadcasts included (SO_BROADCAST must be on for those).
//
// Every call returns SOCKET_ERROR (or INVALID_SOCKET, or a null pointer)
// on failure and records the Windows Sockets code as the calling thread's
// last error (WSAGetLastError).
//
// Sockets are IPv4 only (AF_INET). Addresses are Linux sockaddr_in
// structures; flags, levels and option names are the Linux constants
// (MSG_PEEK, SOL_SOCKET, SO_BROADCAST, FIONREAD, ...).
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>

#include "platform/os/descriptor_budget.h"
#include "platform/os/errors.h"
#include "platform/os/win_types.h"

using SOCKET = UINT_PTR;
inline constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
inline constexpr int SOCKET_ERROR = -1;

// Network events of WSAAsyncSelect.
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;
inline constexpr long FD_ALL_EVENTS = 0x3F;

// The lParam of a notification: event in the low word, error in the high.
inline constexpr LPARAM WSAMAKESELECTREPLY(long event, int error) {
  return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(event), static_cast<WORD>(error)));
}
inline constexpr long WSAGETSELECTEVENT(LPARAM lParam) {
  return LOWORD(static_cast<DWORD>(lParam));
}
inline constexpr int WSAGETSELECTERROR(LPARAM lParam) {
  return HIWORD(static_cast<DWORD>(lParam));
}

// The lParam of a look-up completion: needed buffer length in the low word,
// error in the high.
inline constexpr LPARAM WSAMAKEASYNCREPLY(int buflen, int error) {
  return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(buflen), static_cast<WORD>(error)));
}
inline constexpr int WSAGETASYNCBUFLEN(LPARAM lParam) { return LOWORD(static_cast<DWORD>(lParam)); }
inline constexpr int WSAGETASYNCERROR(LPARAM lParam) { return HIWORD(static_cast<DWORD>(lParam)); }

inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// The size a look-up buffer must have to be sure to hold any answer.
inline constexpr int MAXGETHOSTSTRUCT = 1024;

using HOSTENT = struct hostent;

struct WSAPOLLFD {
  SOCKET fd;
  short events;
  short revents;
};

namespace winsock {

// ---- life cycle ----

// Makes an IPv4 socket: `type` SOCK_STREAM or SOCK_DGRAM, `protocol` 0 or
// the type's own. The new socket is blocking and selects no events. Any
// thread. INVALID_SOCKET on failure (WSAEAFNOSUPPORT, WSAESOCKTNOSUPPORT,
// WSAEMFILE when the table or the process is out of descriptors, WSAEUSERS
// when the client the calling thread works for has spent its share, see
// descriptor_budget.h).
SOCKET socket(int af, int type, int protocol);

// Closes the socket and makes its handle stale; messages already posted for
// it still arrive. Any thread: a call blocked on the socket in another
// thread is woken and fails with WSAEINTR. WSAENOTSOCK for a stale handle.
int closesocket(SOCKET s);

int bind(SOCKET s, const sockaddr* name, socklen_t namelen);
int listen(SOCKET s, int backlog);

// Takes a waiting connection. The new socket inherits the listener's
// blocking mode and its WSAAsyncSelect selection (window, message and
// events), and reports FD_WRITE at once when that selection holds it.
// WSAEWOULDBLOCK on a non-blocking listener with nothing waiting; WSAEMFILE
// when the process or the system is out of descriptors (the connection
// stays queued, and FD_ACCEPT comes again only after a pause, see
// reactor.h); WSAEUSERS when the connection's client has spent its share
// (descriptor_budget.h): the connection has then been closed, and the next
// one may be taken at once.
SOCKET accept(SOCKET s, sockaddr* addr, socklen_t* addrlen);

// A blocking socket waits for the connection. A non-blocking one returns
// SOCKET_ERROR with WSAEWOULDBLOCK and reports FD_CONNECT with the outcome
// (0 or the error code, e.g. WSAECONNREFUSED) when it is known.
int connect(SOCKET s, const sockaddr* name, socklen_t namelen);
// connect for a blocking socket made on behalf of a client connection
// `client`, which it watches while it waits: a server that never answers
// keeps a connect waiting for the kernel's retries (two minutes), and a
// client that asked and left would hold its descriptors all that time. Once
// the peer of `client` has reset it, or `client` is closed, or its peer has
// closed it and `keep_waiting` (asked on the connecting thread; null is no)
// says no, the connect fails with WSAECONNABORTED. A client that only
// half-closed may still want the answer, hence the question. A non-blocking
// `s`, or a `client` that is not a socket, connects as connect does.
int ConnectWatchingClient(SOCKET s, const sockaddr* name, socklen_t namelen, SOCKET client,
                          bool (*keep_waiting)());

// Whether a connection (`type` SOCK_STREAM) or datagram (SOCK_DGRAM) from
// `address`:`port` to `peer_address`:`peer_port`, host order, came from a
// socket this process connected (TCP or UDP) or sent a datagram from with
// sendto and has not yet closed. A service that trusts this computer asks
// it of its peer: such a peer is one of the gateway's own relays, on behalf
// of whoever asked for it, not a program of this computer. Judged exactly:
// the protocol, both addresses and both ports. A connection matches only
// the socket whose connection went to that very peer; a datagram socket
// never matches a connection. For datagrams only, a socket bound to any
// address sends from every one of them, one that sends with sendto goes to
// any peer, and `peer_address` 0 (a service bound to any address, which
// does not know where the datagram came in) matches by port. A port of 0
// and a connection's missing address match nothing. `first_client`, when
// not null, receives the client that socket named (SetOutgoingFirstClient),
// 0 when it named none or nothing matched. Any thread.
bool FindOwnOutgoingEnd(int type, DWORD address, UINT port, DWORD peer_address, UINT peer_port,
                        DWORD* first_client);
// Whether a datagram socket of this process sends from `address`:`port`
// (bound to it, or to any address), wherever it sent: for an answer whose
// question's destination is not known, which must not go to another port
// of a relay. Any thread.
bool IsOwnDatagramEnd(DWORD address, UINT port);
// Names the first client (host order) that `s` connects or sends for: the
// one a relay's session at its other end stands for (FindOwnOutgoingEnd),
// and the one a connection it makes to a service of this computer is
// charged to (descriptor_budget.h). Takes effect when the socket's local
// end enters the set (its connect, or its first sendto); call it before
// those. WSAENOTSOCK for a stale handle. Any thread.
int SetOutgoingFirstClient(SOCKET s, DWORD client);
// Takes the local end of `s` out of that set, and keeps it out of it when
// called before the connect: a test's client then stands for a program of
// this computer other than the gateway. Tests only.
void ForgetOwnOutgoingEndpointForTesting(SOCKET s);

int shutdown(SOCKET s, int how);

// ---- data ----

// `flags` may hold MSG_OOB and MSG_DONTROUTE; others fail with
// WSAEOPNOTSUPP. A blocking socket sends everything before returning; a
// non-blocking one sends what fits and fails with WSAEWOULDBLOCK when
// nothing does (which re-enables FD_WRITE).
int send(SOCKET s, const char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, socklen_t tolen);

// `flags` may hold MSG_PEEK and MSG_OOB. Returns the bytes read, 0 when a
// stream's peer has closed (or for a zero-length datagram). A datagram
// larger than `len` is consumed: its first `len` bytes are copied and the
// call fails with WSAEMSGSIZE. Every call, even a failing one, re-enables
// FD_READ and FD_OOB.
int recv(SOCKET s, char* buf, int len, int flags);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, socklen_t* fromlen);

// recvfrom that also fills `destination` (network order; may be null) with
// the address the datagram was sent to, 255.255.255.255 for a broadcast,
// and `interface_index` (may be null) with the index of the interface it
// arrived on. Both are 0 when IP_PKTINFO is off on the socket or for a
// stream socket.
int recvfrom_destination(SOCKET s, char* buf, int len, int flags, sockaddr* from,
                         socklen_t* fromlen, in_addr* destination, unsigned* interface_index);

// One datagram of a recvfrom_batch: the caller's buffer of `size` bytes;
// the call fills `length` (-1 for a datagram longer than the buffer, which
// is lost as recvfrom's WSAEMSGSIZE loses it) and `from`.
struct DatagramSlot {
  char* buffer = nullptr;
  int size = 0;
  int length = 0;
  sockaddr_in from{};
};

// Takes up to `count` datagrams waiting on the datagram socket `s` in one
// call, never waiting, into `slots` in arrival order. Returns how many came
// (0 when none was waiting) or SOCKET_ERROR. FD_READ is re-enabled as by
// recvfrom; a batch that took fewer than `count` found the socket empty, so
// the next datagram is reported by its arrival and the caller needs no
// further call to learn that nothing is left. Any thread.
int recvfrom_batch(SOCKET s, DatagramSlot* slots, int count);

// One datagram of a sendto_batch: `length` bytes of `buffer` for `to`. The
// call sets `sent` to the bytes sent, or to SOCKET_ERROR with `error` the
// WSA code that sendto would have failed with (WSAEWOULDBLOCK when the
// socket's send buffer was full).
struct OutgoingDatagram {
  const char* buffer = nullptr;
  int length = 0;
  sockaddr_in to{};
  int sent = 0;
  int error = 0;
};

// Sends `count` datagrams from the datagram socket `s` in as few calls as
// the kernel takes them, never waiting, each as sendto would send it with
// no flags. A datagram that fails is skipped and the ones after it are
// still sent. Returns how many were sent, or SOCKET_ERROR (nothing sent)
// for a bad socket or arguments. Any thread.
int sendto_batch(SOCKET s, OutgoingDatagram* datagrams, int count);

// The index of the interface named `name` ("eth0"), 0 when there is none.
// Any thread.
unsigned if_index_of_name(const char* name);

// FIONBIO (argp: 0 blocking, else non-blocking; making a socket blocking
// fails with WSAEINVAL while it selects events) and FIONREAD (argp: bytes
// pending, for a datagram socket the size of the next datagram).
int ioctlsocket(SOCKET s, long cmd, ULONG* argp);

// Options: SOL_SOCKET SO_BROADCAST, SO_REUSEADDR, SO_KEEPALIVE, SO_LINGER,
// SO_OOBINLINE, SO_RCVBUF, SO_SNDBUF, SO_BINDTODEVICE (optval the
// interface's name, optlen its length; needs the right to configure the
// network, which the gateway has and an ordinary user may lack: WSAEACCES),
// and for reading also SO_ERROR, SO_TYPE, SO_ACCEPTCONN, SO_RCVLOWAT,
// SO_SNDLOWAT; IPPROTO_TCP TCP_NODELAY, TCP_NOTSENT_LOWAT (an int: a send
// waits, and FD_WRITE is not reported, while more than that many bytes are
// queued that the connection has not sent yet); IPPROTO_IP
// IP_BIND_ADDRESS_NO_PORT (a bind to port 0 then takes only the address and
// leaves the port to the connect, so that many sockets bound to one local
// address before they connect do not run out of ephemeral ports) and
// IP_PKTINFO (see recvfrom_destination). Others
// fail with WSAENOPROTOOPT.
int setsockopt(SOCKET s, int level, int optname, const char* optval, socklen_t optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, socklen_t* optlen);

// SO_RCVTIMEO or SO_SNDTIMEO (`optname`), kept in the socket for a later
// read only: this layer's blocking calls wait by their own rules and never
// use them, which is why setsockopt refuses them. The Windows option
// translation (windows_socket_options.h) stores and reports through these
// what an application set. Any thread. WSAENOTSOCK for a stale handle,
// WSAEINVAL for another option.
int store_timeout_option(SOCKET s, int optname, const timeval& value);
int stored_timeout_option(SOCKET s, int optname, timeval& value);

int getsockname(SOCKET s, sockaddr* name, socklen_t* namelen);
int getpeername(SOCKET s, sockaddr* name, socklen_t* namelen);

// Waits up to `timeout_ms` (-1: no limit) for the events of the entries
// (POLLIN, POLLOUT, POLLPRI, ...). Returns the number of entries with
// revents set, 0 on time-out. A stale handle gets POLLNVAL. A socket closed
// from another thread meanwhile ends the wait.
int WSAPoll(WSAPOLLFD* fds, ULONG nfds, INT timeout_ms);

// ---- relaying without copies ----

// The kernel pipe through which SpliceStream moves a relay's bytes: made on
// first use, closed with the object. One pipe serves both directions of a
// session, since every call empties it before it returns. It belongs to the
// thread that relays through it.
class SplicePipe {
 public:
  SplicePipe() = default;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  // Closes the pipe (bytes still in it are dropped); the next use makes a
  // new one.
  void Reset();

 private:
  friend struct SpliceAccess;  // the splice relay's own, in sockets.cpp
  int read_fd_ = -1;
  int write_fd_ = -1;
  int capacity_ = 0;
  bool unavailable_ = false;  // no pipe could be made: the copying relay
  trovane::platform::DescriptorCharge charge_;  // the pipe's two descriptors
};

// Moves up to `len` bytes that the stream socket `from` has received into
// the stream socket `to`, with splice(2) through `pipe`, so that the bytes
// never pass through the caller's memory. The notification rules are those
// of a recv on `from` followed by a blocking send on `to`: FD_READ and
// FD_OOB of `from` are re-enabled as a recv re-enables them (and reported
// again at once while data is still pending); `to` takes every byte before
// the call returns, waiting for room whatever its mode, and FD_WRITE is not
// re-enabled, since no send failed. Never waits for `from`.
// Returns the bytes moved, 0 when `from` has nothing pending or its peer has
// closed (FD_CLOSE tells which), or SOCKET_ERROR: WSAENOTSOCK for a stale
// handle, WSAEINTR when a socket was closed from another thread meanwhile,
// or the connection's error (WSAECONNRESET, ...); after a failure the bytes
// still in the pipe are dropped. The first piece of a relay (16 KiB) is
// copied through a buffer and the pipe is made only when more follows, so a
// short exchange costs no pipe; without a pipe (the process is out of
// descriptors) every piece is copied, with the same result.
// A splice into a connection the peer has closed would raise SIGPIPE: the
// calling thread blocks SIGPIPE from its first call on (the process
// spawner clears the mask of the programs it starts). Any thread, one pipe
// per thread.
int SpliceStream(SOCKET from, SOCKET to, SplicePipe& pipe, int len);

// SpliceStream for a relay that must never wait for `to`, whose peer may
// itself be waiting for the relay to read what it sends back: `to` takes
// what it has room for, the rest of the piece that found it full is
// appended to `unsent` (the caller sends it once `to` reports FD_WRITE),
// and nothing more is taken from `from` meanwhile. FD_WRITE of `to` is then
// re-enabled, as by a send that failed with WSAEWOULDBLOCK. Returns the
// bytes taken from `from`, those appended to `unsent` included; the other
// results and rules are SpliceStream's. The pipe is empty on return.
int SpliceStreamHolding(SOCKET from, SOCKET to, SplicePipe& pipe, int len, std::string& unsent);

// ---- addresses ----

// Dotted text to an address in network order; INADDR_NONE for text that is
// not an address (note that "255.255.255.255" also gives INADDR_NONE).
in_addr_t inet_addr(const char* cp);

// Dotted text of an address, in a buffer of the calling thread that the next
// call overwrites.
char* inet_ntoa(in_addr in);

}  // namespace winsock
