// The system's one socket class: every listening, accepted, connected and
// datagram socket of the gateway.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/os/sockets.h"
#include "platform/os/win_types.h"

class X1Socket;

// Proof that a bind, a connect or a send-to comes through one of the
// engine's doors: engine/outgoing_connect.h for where a connection or a
// datagram goes, engine/client_bind.h for what the gateway binds and listens
// on. Only X1SocketDoor (engine/socket_door.h, which nothing above the
// engine includes) and the tests' X1SocketTestKey make one, so that a
// service family's raw call to those members does not compile, whatever
// address it names.
class X1SocketDoorKey {
 public:
  X1SocketDoorKey(const X1SocketDoorKey&) = default;

 private:
  constexpr X1SocketDoorKey() {}
  friend class X1Socket;
  friend class X1SocketDoor;
  friend struct X1SocketTestKey;
};

// Callback of a callback-owned socket: (user value, the socket, FD_* event).
// Runs on the notification window's thread.
using X1SocketCallback = void (*)(DWORD_PTR data, X1Socket* socket, long event);

// Resolves a host name that is not a dotted address to an IPv4 address (host
// order), or throws X1SocketException with code 10022.
using X1HostResolver = DWORD (*)(const char* host);

// Installs the resolver behind X1Socket::Connect and ConnectNonBlocking for
// the whole process (the engine's name resolution); nullptr restores the
// built-in one, which asks the system's resolver and throws 10022 without a
// text of its own. Set it before sockets connect.
void SetX1HostResolver(X1HostResolver resolver);

// One direction of the secure channel's stream cipher: two indexes and a
// permutation of the 256 byte values. The secure channel keys it; the
// socket only draws keystream from it.
struct X1CipherState {
  BYTE i = 0;
  BYTE j = 0;
  BYTE s[256] = {};

  // The next keystream byte.
  BYTE Next();
};

// A TCP or UDP socket whose every failing call throws X1SocketException with
// the Windows Sockets code, which counts the bytes that pass and arranges
// how its events are delivered: as thread messages to OwnerThread (a
// thread-owned socket) or as calls of Callback on the notification window's
// thread (a callback-owned socket).
//
// A socket belongs to one thread at a time: the thread that registered it
// (by Create or Attach) or, for a callback socket, the window's thread. No
// other thread calls its operations while it is in use; Create, Attach and
// Close may run on any thread. The byte counters are plain integers that
// the owner reads and resets.
// Decides whether a service's socket serves a client at all: a datagram it
// refuses is dropped before the service sees it, and a connection is closed
// as soon as it is accepted. Called on the thread that reads the socket;
// must not block for long.
class X1ClientGate {
 public:
  virtual ~X1ClientGate() = default;
  // `local`: the address the socket is bound to; both in host order.
  virtual bool Admits(DWORD local, DWORD client) = 0;
};

class X1Socket {
 public:
  X1Socket();
  X1Socket(const X1Socket&) = delete;
  X1Socket& operator=(const X1Socket&) = delete;
  // Closes the socket when it is open; a failing close is ignored.
  virtual ~X1Socket();

  // ---- life cycle ----

  // Makes an IPv4 socket of `type` (SOCK_STREAM or SOCK_DGRAM) and registers
  // it with the notification window; notifications start with EnableAsync.
  // The first Create of the process makes the window in the calling thread
  // (which must run a message loop) and then sleeps one second.
  void Create(int type);
  // Adopts an open handle (typically from Accept) and registers it like
  // Create; INVALID_SOCKET only clears the object's handle.
  virtual void Attach(SOCKET s);
  // Unregisters and closes. 0, or -1 when the socket was not open. A failing
  // close throws and leaves the handle as it was.
  int Close();
  // Closes the handle `s` from a thread that is not the owner of the socket
  // object holding it, through the socket layer: a call blocked on it in the
  // owner thread wakes and fails (WSAEINTR), no further event of it is
  // delivered, and the object is left to its owner: it keeps the stale
  // handle, which can never reach another socket (its Close fails with
  // WSAENOTSOCK, which its destructor ignores). The object itself is not
  // touched, so this is safe while the owner uses it. INVALID_SOCKET does
  // nothing.
  static void CloseFromAnyThread(SOCKET s);
  void ShutDown(int how);
  // `address` a dotted address or nullptr for any; other text throws 10022
  // without binding.
  void Bind(X1SocketDoorKey key, UINT port, const char* address = nullptr);
  void BindAddress(X1SocketDoorKey key, UINT port, DWORD address);
  // Binds to `address` for an outgoing connection: only the address is
  // taken now and the local port is chosen by the connect
  // (IP_BIND_ADDRESS_NO_PORT), so that many connections bound to one
  // interface do not run out of ports under load.
  void BindForConnect(X1SocketDoorKey key, DWORD address);
  int Listen(int backlog);
  // The new connection's handle, for the caller to Attach to a new socket.
  SOCKET Accept();
  // The same for a listener that is not blocking, but INVALID_SOCKET when
  // no connection is queued: a burst of accepts ends there every time, and
  // an exception (its text read from the settings) per burst costs more
  // than the accept. Throws for every other failure.
  SOCKET AcceptIfQueued();
  void SetBroadcast(BOOL on);
  // Ties the socket to the network interface `name` ("eth0"): it then
  // receives only what arrives there, broadcasts included when bound to any
  // address, and sends out of it. Call before Bind. Throws (10013 without
  // the right to configure the network).
  void BindToInterface(const std::string& name);
  // Makes ReceiveFromWithDestination tell each datagram's destination
  // address and arriving interface (IP_PKTINFO).
  void SetReceiveDestination(BOOL on);
  // Keeps at most `bytes` queued on this stream socket that the connection
  // has not sent yet: a send waits, and FD_WRITE waits, until the queue is
  // below it. A bulk answer then leaves in the pieces the peer's window
  // takes as it opens, rather than as megabytes held in the kernel per
  // session until the peer reads them. FALSE when the system refuses; the
  // socket works as before then. Never throws.
  BOOL LimitUnsentBytes(int bytes);
  // Makes the socket callback-owned from its next Create or Attach on.
  void SetCallback(X1SocketCallback callback, DWORD_PTR data);
  // Stores the event mask; selects again when notifications are on and the
  // mask changed.
  void SetAsyncEvents(long mask);
  // Switches notifications on (the socket becomes non-blocking).
  void EnableAsync();
  // Switches notifications off and makes the socket blocking again.
  void DisableAsync();

  // ---- connecting ----

  // `host` a dotted address or a name for the resolver; connects, waiting
  // when the socket is blocking.
  virtual void Connect(X1SocketDoorKey key, const char* host, UINT port);
  virtual void ConnectAddress(X1SocketDoorKey key, DWORD address, UINT port);
  // 0 when connected at once, WSAEWOULDBLOCK when the connection is under
  // way (its outcome arrives as the connect event); other failures throw.
  virtual int ConnectNonBlocking(X1SocketDoorKey key, const char* host, UINT port);
  // A socket whose end may cut a blocking connect short: the client of the
  // session that connects (winsock::ConnectWatchingClient says when).
  struct ConnectWatch {
    SOCKET socket = INVALID_SOCKET;
    bool (*keep_waiting)() = nullptr;
  };
  ConnectWatch WatchWhileConnecting;

  // ---- sending: each returns the bytes sent; a length of 0 sends nothing ----

  // With the cipher active the data go out in enciphered pieces of at most
  // 8192 bytes, each sent completely.
  virtual int Send(const void* data, int length, int flags);
  virtual int SendTo(X1SocketDoorKey key, const void* data, int length, UINT port, DWORD address);
  // The datagrams of `datagrams` in as few calls as the socket layer takes
  // them (winsock::sendto_batch: each gets its bytes sent, or SOCKET_ERROR
  // and its error, and a failed one does not stop the rest), counted.
  // Returns how many were sent. With the cipher active each goes as
  // SendTo sends it. Throws X1SocketException only when the socket itself
  // is unusable. None may be for 255.255.255.255 (see SendTo).
  int SendBatch(X1SocketDoorKey key, winsock::OutgoingDatagram* datagrams, int count);
  // A datagram to 255.255.255.255 turns SO_BROADCAST on first.
  // "0.0.0.0" sends to 255.255.255.255, out of the interface the socket is
  // tied to when it is (BindToInterface); a name that does not resolve throws
  // 10022 with the text "HostnameLookupFailed" of "ErrorStrings\SocketErrors"
  // (default "Host name lookup for '%s' failed", the name in place of %s).
  virtual int SendToHost(X1SocketDoorKey key, const void* data, int length, UINT port,
                         const char* host);
  // Flags 0 means DefaultSendFlags. With notifications on they are switched
  // off for the send (which then blocks until everything is sent) and on
  // again after it, whether it succeeded or not.
  int RawSend(const void* data, int length, int flags);
  int SendFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Sends `file` from its start to its end in blocks of 64 KiB. A read error
  // throws X1SocketException (code 0) instead of passing a truncated file
  // off as complete.
  int SendFile(std::FILE* file);

  // ---- receiving: none of these waits ----

  // The bytes read (at most what is pending), 0 when nothing is pending or
  // the peer has closed. With the cipher active at most 8192 bytes,
  // deciphered.
  virtual int Receive(void* buffer, int size, int flags);
  // One datagram and its sender; 0 when none is waiting (or it was empty).
  // A datagram larger than `size` throws 10040. A datagram from 0.0.0.0/8
  // is dropped, and reads as none waiting, unless AcceptsUnaddressedSenders
  // is on: no host sends from there but one that asks for its address,
  // and the system lets such a datagram in only to the limited broadcast,
  // where every socket bound to any address hears it. One the ClientGate
  // refuses is dropped the same way.
  virtual int ReceiveFrom(void* buffer, int size, UINT& port, std::string& address);
  // ReceiveFrom that also gives the address the datagram was sent to (host
  // order, 0xFFFFFFFF for a broadcast) and the index of the interface it
  // arrived on; both 0 unless SetReceiveDestination is on.
  int ReceiveFromWithDestination(void* buffer, int size, UINT& port, std::string& address,
                                 DWORD& destination, UINT& interface_index);
  // Up to `count` waiting datagrams in one call (winsock::recvfrom_batch:
  // fewer than `count` means none is left), counted; 0 when none was
  // waiting. A slot whose datagram was too long, or came from 0.0.0.0/8 or
  // a client the ClientGate refuses as ReceiveFrom drops it, has length -1. With the
  // cipher active one datagram at a time, deciphered. Throws X1SocketException.
  int ReceiveBatch(winsock::DatagramSlot* slots, int count);
  // What a Receive would return, left in the socket and not counted.
  virtual int Peek(void* buffer, int size);
  int RawReceive(void* buffer, int size, int flags);
  ULONG BytesAvailable();

  // ---- relaying ----
  //
  // A relay never waits for a destination that has no room: its peer may
  // itself be blocked sending back through the relay, which then has to go
  // on reading the other way. What the destination cannot take yet is held
  // in its backlog, the source's reads (FD_READ, FD_OOB and FD_CLOSE) are
  // switched off, and the destination selects FD_WRITE; the owner passes
  // that FD_WRITE to FlushRelayBacklog, which sends the backlog and, once it
  // is empty, switches the source's reads on again (pending data and a
  // close that came meanwhile are then reported at once). The other
  // direction keeps flowing meanwhile. When either socket has its
  // notifications off, the relay waits for room as a blocking send does.
  // An ordinary send or a shutdown of the sending side sends the backlog
  // first, waiting for room, so that the bytes keep their order. Closing
  // the destination drops its backlog: an owner that ends a relay normally
  // waits for HasRelayBacklog to turn FALSE (CRelayEnds does).

  // Whether RelayTo may hold bytes back (kNever) or waits for room as a
  // blocking send does (kForRoom: for an owner that closes the destination
  // as soon as the relay has moved the bytes).
  enum class RelayWait { kNever, kForRoom };

  // Moves up to `max` bytes that this socket has received on to `to`, with
  // the socket layer's splice relay through `pipe` (winsock::SpliceStream's
  // notification rules), and counts them as received here and sent there
  // (held bytes once they go). With the cipher on either side the bytes
  // pass through Receive instead. Returns the bytes taken from this
  // socket, 0 when nothing is pending, the peer has closed or `to` still
  // holds a backlog (nothing is read then); throws X1SocketException. The
  // owner thread of both sockets.
  int RelayTo(X1Socket& to, winsock::SplicePipe& pipe, int max,
              RelayWait wait = RelayWait::kNever);
  // Sends `length` bytes that were read from `from` as a relay sends them:
  // what finds no room is held (see above). Throws X1SocketException.
  void SendRelayed(X1Socket& from, const void* data, int length);
  // TRUE while relayed bytes wait for room; a relay must then not take
  // more from their source, and a relay end must wait for them.
  BOOL HasRelayBacklog() const { return relay_backlog_.empty() ? FALSE : TRUE; }
  // This socket's FD_WRITE: sends what the backlog holds, as far as there
  // is room, and once it is empty resumes the source's reads. Returns the
  // bytes sent; throws X1SocketException.
  int FlushRelayBacklog();

  // Reads one line ending in LF into `line`, waiting up to `timeout_ms` in
  // all (below 10 ms it reads nothing). Returns the bytes of the last read
  // that completed the line (at least 1), else the length of what was
  // collected when the time ran out, the peer closed or the line reached 64
  // KiB (the caller then sees a line without LF). Never throws.
  int ReadLine(std::string& line, DWORD timeout_ms);

  // Reads up to `count` bytes, waiting at most `timeout_ms` in all. Returns
  // what arrived: less than `count` means the time ran out or the peer
  // closed. Throws when the socket fails.
  int ReceiveWithin(void* buffer, int count, DWORD timeout_ms);

  // Reads `count` bytes, each pass of up to 512 bytes waiting up to a second
  // per full 100 bytes (plus 5 seconds in the first pass). Returns what
  // arrived: less than `count` means a wait expired or the peer closed.
  // Switches notifications off for the call and on (with EventMask) after.
  int ReceiveExact(void* buffer, int count, DWORD unused_timeout);

  // ---- addresses (host order) ----

  std::string GetLocalAddressString();
  DWORD GetLocalAddress();
  UINT GetLocalPort();
  std::string GetPeerAddressString();
  DWORD GetPeerAddress();
  UINT GetPeerPort();
  // TRUE with the name when the name cache knows `address`. Otherwise
  // starts a reverse look-up and returns FALSE; when it succeeds the name is
  // in the cache and the owner thread gets WM_X1SOCKET_HOSTLOOKUP with this
  // socket's handle in wParam.
  BOOL GetPeerHostName(DWORD address, std::string& name);

  // Called for a registered object socket without a callback; empty.
  virtual void OnAccept();
  virtual void OnRead();
  virtual void OnWrite();
  virtual void OnClose();

  // ---- the secure channel's cipher ----

  // WorkBuffer[i] = data[i] XOR the next send keystream byte.
  void Encrypt(const BYTE* data, int length);
  // buffer[i] = WorkBuffer[i] XOR the next receive keystream byte.
  void Decrypt(BYTE* buffer, int length);
  BYTE NextSendKeyByte() { return SendState.Next(); }
  BYTE NextReceiveKeyByte() { return ReceiveState.Next(); }

  static constexpr int kCipherPiece = 8192;

  // ---- the secure channel (x1_secure_channel.cpp) ----
  //
  // A login by challenge and response before any other byte, then the
  // stream cipher on everything in both directions. The client side runs
  // inside Connect and ConnectAddress once the channel is enabled; the
  // owner of an accepted socket runs the server side after Attach. Both
  // block the calling thread (up to 5 seconds for each awaited message)
  // and leave notifications on; a failure throws X1SocketException with a
  // login code (100 to 110) and leaves the cipher off.

  // Stores the login's parameters and enables the channel. `fixed_user`
  // 1: a server accepts only `user` with `password` (nobody when `user` is
  // empty); otherwise it asks AccountLookup for the user the client names.
  void EnableSecureChannel(BYTE client_type, BOOL port_check, int fixed_user,
                           const std::string& user, const std::string& password);
  void ClientHandshake();
  // After success LoginUser is the user who logged in and PeerComputerName
  // and PeerWindowsUser what the client reported.
  void ServerHandshake();
  // Prepare one direction's cipher from a 16-byte key.
  void SetSendKey(const BYTE key[16]);
  void SetReceiveKey(const BYTE key[16]);

  // What a server knows of the account a client names.
  struct LoginAccount {
    BOOL exists = FALSE;
    // FALSE: the account may not log in this way (the owner's login rule
    // refuses it, as for a built-in account without a password); the login
    // then fails as a wrong password does.
    BOOL usable = TRUE;
    std::string password;
  };
  // The server's user look-up, by exact name; without one every named user
  // is unknown. Called on the owner's thread during ServerHandshake.
  std::function<LoginAccount(const std::string& name)> AccountLookup;

  // The owner's count of failed logins, asked once per login after the
  // name and password have been compared (`password_right`), before the
  // answer: it may refuse even a right password (the client's address is
  // locked out) and lengthen the refusal's delay. Without one, only the
  // password decides. Called on the owner's thread; the delay is slept
  // there, with no lock held.
  struct LoginJudgement {
    BOOL accepted = TRUE;
    // Refused, or would have been, because the client's address is locked
    // out: the owner writes no line of its own for it.
    BOOL locked_out = FALSE;
    DWORD extra_delay_ms = 0;
  };
  std::function<LoginJudgement(BOOL password_right)> LoginJudge;
  // Set by ServerHandshake when the login met a lock-out.
  BOOL LoginLockedOut = FALSE;

  BOOL SecureEnabled = FALSE;
  // Takes datagrams from 0.0.0.0/8 (see ReceiveFrom): only a service that
  // answers machines without an address yet, as DHCP does, turns it on.
  BOOL AcceptsUnaddressedSenders = FALSE;
  // The gate every client of this socket passes (nullptr: every client is
  // served), and the bound address it is told; the gate must outlive the
  // socket's reads.
  X1ClientGate* ClientGate = nullptr;
  DWORD ClientGateLocal = 0;
  // Whether the gate lets `client` (host order) in; TRUE without a gate.
  bool AdmitsClient(DWORD client) {
    return ClientGate == nullptr || ClientGate->Admits(ClientGateLocal, client);
  }
  int FixedUser = 0;
  BOOL PortCheck = FALSE;
  std::string LoginUser;
  std::string LoginPassword;
  std::string LoginChallenge;
  BYTE ClientType = 0;
  // The user name the client sent in its response (server side), kept for
  // the owner's log line when the login fails.
  std::string LoginNameSent;
  // How long a server waits before it sends a refusal, so that passwords
  // cannot be tried at speed. Tests shorten it.
  DWORD RefusalDelayMs = 1000;

  SOCKET Socket = INVALID_SOCKET;
  DWORD OwnerThread = 0;  // 0: the thread that creates or attaches the socket
  X1SocketCallback Callback = nullptr;
  DWORD_PTR CallbackData = 0;
  long EventMask = 0;
  BOOL AsyncOn = FALSE;
  int DefaultSendFlags = 0;  // MSG_DONTROUTE on a socket bound to an outgoing interface
  // Counted by the socket's own thread, read by others while it runs (the
  // machine adds a session's traffic up when it ends the session from its
  // own thread), hence atomic; relaxed, as nothing else is ordered by them.
  std::atomic<DWORD> BytesSent = 0;
  std::atomic<DWORD> BytesReceived = 0;
  std::string PeerComputerName;
  std::string PeerWindowsUser;

  BOOL CipherActive = FALSE;
  std::unique_ptr<BYTE[]> WorkBuffer;  // kCipherPiece bytes once the cipher is used
  X1CipherState SendState;
  X1CipherState ReceiveState;

 private:
  void Register();
  void DoConnect(DWORD address, UINT port);
  DWORD ResolveForConnect(const char* host);
  BYTE* EnsureWorkBuffer();
  // Whether the socket is a datagram socket, asked once per handle.
  bool IsDatagram();
  // True when a datagram is waiting (an empty one included).
  bool DatagramWaiting();

  // The socket's own address and its peer's, once they can no longer
  // change: asked of the system once per handle and then kept until this
  // object binds, connects or listens again. A session asks for them
  // several times per request.
  sockaddr_in LocalOf();
  sockaddr_in PeerOf();
  void ForgetAddresses() { local_known_for_ = peer_known_for_ = INVALID_SOCKET; }

  // Whether a relay from this socket to `to` may hold bytes back.
  bool CanHoldRelay(const X1Socket& to) const;
  // Sends what the backlog holds as far as there is room; the bytes sent.
  int SendBacklogPart();
  // Sends the whole backlog, waiting for room as a blocking send does, and
  // resumes its source's reads (an ordinary send or a shutdown follows).
  void SendBacklogWaiting();
  // Switches this socket's reads off until `to` has sent its backlog.
  void HoldReadsFor(X1Socket& to);
  // Switches the reads of the socket held for this backlog on again.
  void ReleaseSource();
  // EventMask as a held relay changes it.
  long SelectedEvents() const;
  // Selects SelectedEvents again when notifications are on.
  void Reselect();
  // Drops the backlog and unties this socket from its relay partner, whose
  // reads go on (the socket is closing or takes a new handle).
  void ForgetRelay();

  // Relayed bytes that this socket had no room for, in order.
  std::string relay_backlog_;
  // The socket whose reads wait for relay_backlog_ to go; null when none.
  X1Socket* relay_source_ = nullptr;
  // The socket whose backlog holds this socket's reads; null when none.
  X1Socket* held_by_ = nullptr;

  SOCKET broadcast_on_for_ = INVALID_SOCKET;
  SOCKET type_known_for_ = INVALID_SOCKET;
  bool datagram_ = false;
  SOCKET local_known_for_ = INVALID_SOCKET;
  sockaddr_in local_{};
  SOCKET peer_known_for_ = INVALID_SOCKET;
  sockaddr_in peer_{};
};
