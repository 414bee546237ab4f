// The process's descriptors, shared fairly among the gateway's clients.
//
// Every client of the gateway costs descriptors: its connections, the
// connections and datagram sockets opened on its behalf, a relay's pipe.
// Left alone, one client address that opens connections as fast as it can
// takes them all, and every other client, and the gateway's own
// listeners, console connections and log files, then fail for want of one.
// The budget keeps a reserve that no client may take, and gives each client
// address at most a share of the rest.
//
// A descriptor is charged to a client when the socket layer makes it on a
// thread that works for that client (a ClientDescriptorScope is open
// there), or accepts it on a thread that works for nobody (a service's
// listener): such a connection is its peer's, or, when the peer is one of
// the gateway's own relays, the first client's that the relay works for
// (SetOutgoingFirstClient in sockets.h). A charge lasts exactly as
// long as its descriptor. The sockets of the resolver's look-ups for a
// client are in what all clients together may hold, but in no client's
// share (the resolver bounds each client's look-ups itself; a look-up's
// client may be a forged datagram source). Descriptors made on other threads (the services'
// listeners, the log files, the registry) are never charged: they live on
// the reserve.
//
// Datagram sockets have an allowance of their own within the share, a
// quarter of it: a datagram's source is whatever its sender wrote, so a
// machine that forges another's address can spend that address's datagram
// allowance, but never the descriptors its TCP sessions need (a stream
// charge does not count the address's datagram sockets). All clients'
// datagram sockets together likewise take at most a quarter of what the
// clients may hold.
//
// The bound an accepted connection meets is the share itself; everything
// else a client asks for (a connection to a server, a listener, a datagram
// socket, a pipe) is refused a little before it, so that the client's next
// connections still reach their session and hear their protocol's refusal
// instead of being closed unanswered. The same holds for what all clients
// together may hold.
//
// Threads: every function may be called from any thread; the counts are
// kept per client address in stripes with their own locks, so clients
// never wait for each other. A stripe's lock is innermost: nothing else is
// taken while it is held (a charge may be made or released under the
// socket layer's own locks), and an observer is told with none held.
#pragma once

#include <cstdint>

namespace trovane::platform {

// What the clients may hold. 0 in `clients` or `per_client` means no
// bound of that kind.
struct DescriptorShares {
  std::uint64_t limit = 0;       // the open-files limit the shares were derived from
  std::uint64_t reserve = 0;     // kept for the gateway's own descriptors
  std::uint64_t clients = 0;     // all clients together: limit - reserve
  std::uint64_t per_client = 0;  // one client address
  std::uint64_t per_client_datagrams = 0;  // one client address's datagram sockets
  int client_percent = 0;        // per_client as a part of clients, in percent
};

// The shares of a process whose open-files limit is `limit`, one client
// address taking at most `client_percent` (1 to 100; outside, the nearest)
// of what the clients may hold. The reserve is a sixteenth of the limit,
// at least kDescriptorReserveFloor and at most 4096 descriptors, and never
// more than half the limit.
DescriptorShares DeriveDescriptorShares(std::uint64_t limit, int client_percent);

// The least the reserve keeps: an idle gateway with every service running
// holds some 80 descriptors of its own (listeners, logs, the registry, the
// event log, the threads' wake-up pipes), and consoles, log rotations and a
// service restarted by an administrator need room beside them.
inline constexpr std::uint64_t kDescriptorReserveFloor = 256;
// Below this limit the reserve cannot keep its floor (it never takes more
// than half the limit): the engine warns at start.
inline constexpr std::uint64_t kDescriptorLimitWarned = 2 * kDescriptorReserveFloor;

// Installs `shares` for every charge from now on; what is charged already
// stays. The shares start as none (no bound). Any thread.
void SetDescriptorShares(const DescriptorShares& shares);
DescriptorShares CurrentDescriptorShares();

// What a refused charge met.
struct DescriptorRefusal {
  std::uint32_t client = 0;  // the client address, host order
  std::uint64_t held = 0;    // what the bound's pool held at the time
  std::uint64_t bound = 0;   // the pool's bound (the share, or what all clients may hold)
  bool all_clients = false;  // the pool of all clients, not the client's own share
  bool datagrams = false;    // the datagram allowance, not the whole share
};

// Told of the refusals a thread meets while its scope is open. Called on
// that thread, with no lock of the budget held.
class DescriptorRefusalObserver {
 public:
  virtual void OnDescriptorRefused(const DescriptorRefusal& refusal) = 0;

 protected:
  ~DescriptorRefusalObserver() = default;
};

// While it lives, the descriptors the constructing thread opens are
// charged to `client` (host order), and `observer` (may be null; it must
// outlive the scope) hears of every refusal that a caller would see as a
// failed call. Scopes nest; each is ended on the thread that opened it.
class ClientDescriptorScope {
 public:
  // `connected`: the client reached the thread's session over a
  // connection, so its address is its own (no forger completes a TCP
  // handshake). Its datagram sockets (a SOCKS 5 association's) are then
  // charged as its connections are, within its share, and never meet the
  // datagram allowances a forger can fill.
  ClientDescriptorScope(std::uint32_t client, DescriptorRefusalObserver* observer,
                        bool connected = false);
  ClientDescriptorScope(const ClientDescriptorScope&) = delete;
  ClientDescriptorScope& operator=(const ClientDescriptorScope&) = delete;
  ~ClientDescriptorScope();

 private:
  std::uint32_t client_;
  DescriptorRefusalObserver* observer_;
  bool connected_;
  const ClientDescriptorScope* previous_;
  friend class DescriptorCharge;
  friend std::uint64_t DescriptorsHeldByScopeClient();
  friend std::uint64_t StreamDescriptorsHeldByScopeClient();
  friend std::uint32_t ClientOfThisThread();
  friend bool ClientOfThisThreadIsConnected();
};

// The client the calling thread's innermost ClientDescriptorScope names, 0
// without one: the thread's other costs (its name look-ups) are counted
// against the same client.
std::uint32_t ClientOfThisThread();
// Whether that scope's client came over a connection (false without one).
bool ClientOfThisThreadIsConnected();

// While it lives, a connection the constructing thread accepts without a
// client scope may pass the bound of all clients by a quarter of the
// reserve (its client's own share still holds): an administrator's console
// must get in when the clients have taken all they may. Only a peer that
// may be an administrator gets that room: 127.0.0.1 (a console on the
// gateway itself) and the addresses that have logged in as a console
// before (AdmitIntoReserve); anyone else could fill it with connections
// that never log in. Scopes nest; each is ended on the thread that opened
// it.
class ReserveAdmissionScope {
 public:
  explicit ReserveAdmissionScope(bool admit);
  ReserveAdmissionScope(const ReserveAdmissionScope&) = delete;
  ReserveAdmissionScope& operator=(const ReserveAdmissionScope&) = delete;
  ~ReserveAdmissionScope();

 private:
  bool previous_;
};

// Lets `client` (host order), whose console login succeeded, into the room
// of a ReserveAdmissionScope from now on. The most recent 256 addresses
// are kept. Any thread.
void AdmitIntoReserve(std::uint32_t client);

// Descriptors charged to one client, released when the object goes (or
// Release). Owned by whatever owns the descriptors; movable, not copyable.
class DescriptorCharge {
 public:
  DescriptorCharge() = default;
  DescriptorCharge(DescriptorCharge&& other) noexcept;
  DescriptorCharge& operator=(DescriptorCharge&& other) noexcept;
  DescriptorCharge(const DescriptorCharge&) = delete;
  DescriptorCharge& operator=(const DescriptorCharge&) = delete;
  ~DescriptorCharge() { Release(); }

  // Charges `count` descriptors the calling thread is about to open to the
  // client of its scope. TRUE with nothing charged on a thread without a
  // scope. FALSE when a bound refuses them: the thread's last refusal says
  // which, and with `report` the scope's observer hears of it.
  bool ChargeOpened(int count, bool report);
  // As ChargeOpened, for one datagram socket: it meets the datagram
  // allowances and leaves the address's share for streams untouched.
  bool ChargeOpenedDatagram(bool report);
  // Charges a connection just accepted from `peer` (host order): to the
  // scope's client on a thread with a scope, else to the peer. FALSE when
  // a bound refuses it, as above (reported to a scope's observer).
  bool ChargeAccepted(std::uint32_t peer);
  // Charges `count` descriptors to what all clients together may hold and
  // to no client's share: the sockets of the name look-ups the resolver
  // makes on the clients' behalf, whose clients its own places already
  // bound. They come out of the clients' pool, never out of the reserve.
  // FALSE when the pool is at its bound (as for a client's connection to a
  // server). Replaces what this charge held.
  bool ChargePooled(int count);
  void Release();
  bool Charged() const { return count_ != 0; }

 private:
  bool Charge(std::uint32_t client, int count, bool accepted, bool into_reserve,
              DescriptorRefusalObserver* observer);
  bool ChargeDatagram(std::uint32_t client, DescriptorRefusalObserver* observer);

  std::uint32_t client_ = 0;
  int count_ = 0;
  bool datagram_ = false;
  bool pooled_ = false;  // charged to no client's share
};

// The last refusal the calling thread met (all zero before its first).
DescriptorRefusal LastDescriptorRefusal();

// What `client` (host order) holds now, and what all clients hold.
std::uint64_t DescriptorsHeldBy(std::uint32_t client);
// The datagram sockets among them.
std::uint64_t DatagramSocketsHeldBy(std::uint32_t client);
// What the client of the calling thread's scope holds now; 0 on a thread
// without a scope.
std::uint64_t DescriptorsHeldByScopeClient();
// The same without its datagram sockets, which a forged source can make:
// what only the client itself can have opened.
std::uint64_t StreamDescriptorsHeldByScopeClient();
std::uint64_t DescriptorsHeldByClients();
// The datagram sockets all clients hold, and whether they hold all that
// they may together (a quarter of what the clients may hold).
std::uint64_t DatagramSocketsHeldByClients();
bool ClientsDatagramAllowanceFull();

}  // namespace trovane::platform
