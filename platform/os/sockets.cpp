#include "platform/os/sockets.h"

#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <unordered_map>
#include <unordered_set>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/os/socket_state.h"

namespace trovane::platform::detail {

// ---- the handle table ----

namespace {

// A handle is (generation << kIndexBits) | index. Generations run from 1 to
// kMaxGeneration, so no handle is 0 and every handle is below 2^31.
constexpr std::uint32_t kIndexBits = 17;
constexpr std::uint32_t kMaxSlots = 1u << kIndexBits;
constexpr std::uint32_t kChunkBits = 10;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kMaxChunks = kMaxSlots / kChunkSize;
constexpr std::uint32_t kMaxGeneration = (1u << (31 - kIndexBits)) - 1;
// A freed slot waits behind about this many others before it is used
// again, so a generation comes round only after millions of sockets.
constexpr std::uint32_t kReuseDistance = 1024;
// Slot i waits in ring i % kFreeRings, behind at least its share of the
// distance; the rings are taken in turn, so about kReuseDistance sockets are
// made before it comes round.
constexpr std::uint32_t kFreeRings = 8;
constexpr std::uint32_t kRingSize = kMaxSlots / kFreeRings;
constexpr std::uint32_t kRingReuseDistance = kReuseDistance / kFreeRings;
static_assert(kChunkSize % kFreeRings == 0, "a chunk gives every ring the same share");

}  // namespace

struct SocketTable::Slot {
  std::mutex mu;
  SOCKET handle = INVALID_SOCKET;
  std::uint32_t generation = 0;
  std::shared_ptr<SocketObject> object;
};

SocketTable& SocketTable::Instance() {
  static SocketTable* table = new SocketTable;  // outlives every thread
  return *table;
}

// One queue of free slots, those whose index falls in it; it has a place
// for each of them and so is never full.
struct alignas(64) SocketTable::FreeRing {
  std::mutex mu;
  std::unique_ptr<std::uint32_t[]> indexes{new std::uint32_t[kRingSize]};
  std::uint32_t head = 0;
  std::uint32_t count = 0;

  void Push(std::uint32_t index) {
    std::lock_guard<std::mutex> lock(mu);
    indexes[(head + count) % kRingSize] = index;
    ++count;
  }
  bool Take(std::uint32_t* index) {
    std::lock_guard<std::mutex> lock(mu);
    if (count == 0) return false;
    *index = indexes[head];
    head = (head + 1) % kRingSize;
    --count;
    return true;
  }
  bool Low() {
    std::lock_guard<std::mutex> lock(mu);
    return count <= kRingReuseDistance;
  }
};

SocketTable::SocketTable()
    : rings_(new FreeRing[kFreeRings]), chunks_(new std::atomic<Slot*>[kMaxChunks]) {
  for (std::uint32_t i = 0; i < kMaxChunks; ++i) chunks_[i].store(nullptr);
}

SocketTable::Slot* SocketTable::SlotOf(SOCKET s) {
  if (s == 0 || s >= (static_cast<SOCKET>(1) << 31)) return nullptr;
  std::uint32_t index = static_cast<std::uint32_t>(s) & (kMaxSlots - 1);
  Slot* chunk = chunks_[index >> kChunkBits].load(std::memory_order_acquire);
  if (chunk == nullptr) return nullptr;
  return &chunk[index & (kChunkSize - 1)];
}

void SocketTable::Grow(FreeRing& ring) {
  std::lock_guard<std::mutex> lock(grow_mu_);
  if (capacity_ >= kMaxSlots || !ring.Low()) return;
  Slot* chunk = new Slot[kChunkSize];
  chunks_[capacity_ >> kChunkBits].store(chunk, std::memory_order_release);
  for (std::uint32_t i = 0; i < kChunkSize; ++i) {
    rings_[(capacity_ + i) % kFreeRings].Push(capacity_ + i);
  }
  capacity_ += kChunkSize;
}

SOCKET SocketTable::Insert(const std::shared_ptr<SocketObject>& object) {
  // Each thread goes round the rings from its own starting point.
  static std::atomic<std::uint32_t> next_start{0};
  thread_local std::uint32_t turn = next_start.fetch_add(1, std::memory_order_relaxed);
  const std::uint32_t first = turn++ % kFreeRings;
  if (rings_[first].Low()) Grow(rings_[first]);
  std::uint32_t index = 0;
  bool found = false;
  // Once the table is full a ring may run dry while others still hold
  // free slots.
  for (std::uint32_t k = 0; k < kFreeRings && !found; ++k) {
    found = rings_[(first + k) % kFreeRings].Take(&index);
  }
  if (!found) return INVALID_SOCKET;
  Slot* chunk = chunks_[index >> kChunkBits].load(std::memory_order_acquire);
  Slot* slot = &chunk[index & (kChunkSize - 1)];
  std::lock_guard<std::mutex> lock(slot->mu);
  slot->generation = slot->generation % kMaxGeneration + 1;
  SOCKET handle = (static_cast<SOCKET>(slot->generation) << kIndexBits) | index;
  slot->handle = handle;
  slot->object = object;
  object->handle = handle;
  return handle;
}

std::shared_ptr<SocketObject> SocketTable::Find(SOCKET s) {
  Slot* slot = SlotOf(s);
  if (slot == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(slot->mu);
  if (slot->handle != s) return nullptr;
  return slot->object;
}

std::shared_ptr<SocketObject> SocketTable::Remove(SOCKET s) {
  Slot* slot = SlotOf(s);
  if (slot == nullptr) return nullptr;
  std::shared_ptr<SocketObject> object;
  {
    std::lock_guard<std::mutex> lock(slot->mu);
    if (slot->handle != s) return nullptr;
    slot->handle = INVALID_SOCKET;
    object = std::move(slot->object);
  }
  const std::uint32_t index = static_cast<std::uint32_t>(s) & (kMaxSlots - 1);
  rings_[index % kFreeRings].Push(index);
  return object;
}

// The local ends of the connections and datagram sockets this process
// started, each with where it went and the first client it works for; a
// multimap, since a port reused after a close may meet a stale entry of a
// descriptor still held by a call in flight. The key holds the protocol, so
// a datagram socket never stands for a stream of the same port. Split by
// key into shards with their own locks: every session's connect enters its
// end and every close takes it out, and one lock for all of them had the
// sessions queue behind it.
class OutgoingEndpoints {
 public:
  struct End {
    std::uint64_t peer = 0;
    std::uint32_t first_client = 0;
  };
  void Insert(std::uint64_t key, End end) {
    Shard& shard = ShardOf(key);
    std::lock_guard<std::mutex> lock(shard.mu);
    shard.ends.emplace(key, end);
  }
  void Erase(std::uint64_t key, std::uint64_t peer) {
    Shard& shard = ShardOf(key);
    std::lock_guard<std::mutex> lock(shard.mu);
    auto [first, last] = shard.ends.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second.peer == peer) {
        shard.ends.erase(it);
        return;
      }
    }
  }
  // An entry of `key` that `matches` its peer; its first client into
  // `first_client` when found.
  template <typename Match>
  bool Find(std::uint64_t key, Match matches, std::uint32_t* first_client) {
    Shard& shard = ShardOf(key);
    std::lock_guard<std::mutex> lock(shard.mu);
    auto [first, last] = shard.ends.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (!matches(it->second.peer)) continue;
      if (first_client != nullptr) *first_client = it->second.first_client;
      return true;
    }
    return false;
  }

 private:
  static constexpr unsigned kShardBits = 5;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_multimap<std::uint64_t, End> ends;
  };
  Shard& ShardOf(std::uint64_t key) {
    // The port is in the low bits; Fibonacci hashing spreads the ends of
    // one address over every shard.
    return shards_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)];
  }
  Shard shards_[kShards];
};

OutgoingEndpoints& Outgoing() {
  static OutgoingEndpoints* set = new OutgoingEndpoints;  // sockets may outlive main
  return *set;
}

std::uint64_t EndKey(const sockaddr* end) {
  if (end == nullptr || end->sa_family != AF_INET) return 0;
  sockaddr_in in;
  std::memcpy(&in, end, sizeof in);
  return (static_cast<std::uint64_t>(ntohl(in.sin_addr.s_addr)) << 16) | ntohs(in.sin_port);
}

// address << 16 | port, with the protocol above them.
std::uint64_t ProtocolKey(int type, std::uint64_t end) {
  return (static_cast<std::uint64_t>(type == SOCK_STREAM ? 1 : 2) << 48) | end;
}

void RememberOutgoingEndpoint(SocketObject& o, const sockaddr* peer) {
  if (o.outgoing_endpoint.load() != 0) return;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(o.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
  if (o.type == SOCK_DGRAM && local.sin_port == 0) {
    // Bound now, as the send would bind it, so that the port is in the set
    // before the first datagram can reach a service of this computer.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(o.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return;
    length = sizeof local;
    if (::getsockname(o.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
  }
  if (local.sin_port == 0) return;
  const std::uint64_t key =
      ProtocolKey(o.type, (static_cast<std::uint64_t>(ntohl(local.sin_addr.s_addr)) << 16) |
                              ntohs(local.sin_port));
  const std::uint64_t peer_key = EndKey(peer);
  Outgoing().Insert(key, {peer_key, o.first_client.load()});
  o.outgoing_peer.store(peer_key);
  o.outgoing_endpoint.store(key);
}

SocketObject::~SocketObject() {
  if (watched) Unwatch(*this);
  if (const std::uint64_t key = outgoing_endpoint.load(); key != 0) {
    Outgoing().Erase(key, outgoing_peer.load());
  }
  ::close(fd);
}

// The gateway's stream connects whose local end is not in the set yet, by
// the port they go to: a service of this computer may accept such a
// connection (and ask who its peer is) before the connecting thread has
// entered its end. The question then waits for those connects, which enter
// their end as soon as the system call returns.
class PendingConnects {
 public:
  void Begin(UINT port) {
    Shard& shard = ShardOf(port);
    std::lock_guard<std::mutex> lock(shard.mu);
    ++shard.count[port];
  }
  void End(UINT port) {
    Shard& shard = ShardOf(port);
    {
      std::lock_guard<std::mutex> lock(shard.mu);
      auto it = shard.count.find(port);
      if (it != shard.count.end() && --it->second == 0) shard.count.erase(it);
    }
    shard.cv.notify_all();
  }
  // Waits, at most `timeout`, until no connect to `port` is under way;
  // whether one was.
  bool WaitNone(UINT port, std::chrono::milliseconds timeout) {
    Shard& shard = ShardOf(port);
    std::unique_lock<std::mutex> lock(shard.mu);
    if (shard.count.find(port) == shard.count.end()) return false;
    shard.cv.wait_for(lock, timeout, [&] { return shard.count.find(port) == shard.count.end(); });
    return true;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_map<UINT, int> count;
  };
  Shard& ShardOf(UINT port) { return shards_[port % kShards]; }
  Shard shards_[kShards];
};

PendingConnects& Pending() {
  static PendingConnects* set = new PendingConnects;  // sockets may outlive main
  return *set;
}

// A connect's hold on its destination port while its end is unknown.
class PendingConnect {
 public:
  PendingConnect(const SocketObject& o, const sockaddr* to) {
    if (o.type != SOCK_STREAM || o.outgoing_endpoint.load() != 0) return;
    sockaddr_in in;
    std::memcpy(&in, to, sizeof in);
    port_ = ntohs(in.sin_port);
    Pending().Begin(port_);
  }
  ~PendingConnect() {
    if (port_ != 0) Pending().End(port_);
  }
  PendingConnect(const PendingConnect&) = delete;
  PendingConnect& operator=(const PendingConnect&) = delete;

 private:
  UINT port_ = 0;
};

bool IsOutgoingEndpoint(int type, DWORD address, UINT port, DWORD peer_address, UINT peer_port,
                        std::uint32_t* first_client) {
  if ((port & 0xFFFF) == 0 || (peer_port & 0xFFFF) == 0) return false;
  const std::uint64_t end = (static_cast<std::uint64_t>(address) << 16) | (port & 0xFFFF);
  const std::uint64_t peer =
      (static_cast<std::uint64_t>(peer_address) << 16) | (peer_port & 0xFFFF);
  if (type == SOCK_STREAM) {
    // A connection has both its ends: only the very same pair is ours.
    if (address == 0 || peer_address == 0) return false;
    auto find = [&] {
      return Outgoing().Find(
          ProtocolKey(SOCK_STREAM, end), [&](std::uint64_t p) { return p == peer; },
          first_client);
    };
    if (find()) return true;
    // Not yet, perhaps: a connect of ours to that port may still be
    // entering its end.
    constexpr std::chrono::milliseconds kEnteringTime{200};
    return Pending().WaitNone(peer_port & 0xFFFF, kEnteringTime) && find();
  }
  if (type != SOCK_DGRAM) return false;
  // A datagram socket that sends with sendto goes to anyone, and one bound
  // to any address sends from every one of them. A service bound to any
  // address does not know which of its addresses a datagram came to
  // (peer_address 0): the port must still be its own.
  auto matches = [&](std::uint64_t p) {
    if (p == 0) return true;
    if ((p & 0xFFFF) != (peer_port & 0xFFFF)) return false;
    return peer_address == 0 || (p >> 16) == peer_address;
  };
  return Outgoing().Find(ProtocolKey(SOCK_DGRAM, end), matches, first_client) ||
         Outgoing().Find(ProtocolKey(SOCK_DGRAM, port & 0xFFFF), matches, first_client);
}

// Who a connection accepted from `peer` on `fd`, at a listener of
// `listen_port`, is charged to: the first client of the gateway's own
// socket at its other end, when it is one that names its client, else the
// peer. A chain of the gateway's relays costs its first client, never the
// gateway's own address, where a console must still get in.
std::uint32_t ChargedPeer(int fd, const sockaddr_in& peer, UINT listen_port) {
  const DWORD address = ntohl(peer.sin_addr.s_addr);
  const UINT port = ntohs(peer.sin_port);
  const std::uint64_t end = (static_cast<std::uint64_t>(address) << 16) | port;
  // Most peers are other computers: a look-up or two, no system call.
  if (!Outgoing().Find(ProtocolKey(SOCK_STREAM, end), [](std::uint64_t) { return true; }, nullptr) &&
      !Pending().WaitNone(listen_port, std::chrono::milliseconds(0))) {
    return address;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return address;
  std::uint32_t first_client = 0;
  if (!IsOutgoingEndpoint(SOCK_STREAM, address, port, ntohl(local.sin_addr.s_addr),
                          ntohs(local.sin_port), &first_client) ||
      first_client == 0) {
    return address;
  }
  return first_client;
}

}  // namespace trovane::platform::detail

namespace {

using trovane::platform::WsaErrorFromErrno;
using trovane::platform::detail::SocketObject;
using trovane::platform::detail::SocketTable;
using trovane::platform::detail::StreamState;

int Fail(int code) {
  WSASetLastError(code);
  return SOCKET_ERROR;
}

int FailErrno(int err) { return Fail(WsaErrorFromErrno(err)); }

// A call's hold on a live socket: the object stays alive and counts as in
// flight until the call returns. A close racing with the call either sees
// it in flight (and wakes it) or is seen by it (and it fails with
// WSAENOTSOCK).
class Held {
 public:
  explicit Held(SOCKET s) : o_(SocketTable::Instance().Find(s)) {
    if (!o_) return;
    o_->in_flight.fetch_add(1);
    if (o_->closed.load()) {
      o_->in_flight.fetch_sub(1);
      o_.reset();
    }
  }
  ~Held() {
    if (o_) o_->in_flight.fetch_sub(1);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  explicit operator bool() const { return o_ != nullptr; }
  SocketObject* operator->() const { return o_.get(); }
  SocketObject& operator*() const { return *o_; }

 private:
  std::shared_ptr<SocketObject> o_;
};

bool IsNonblocking(SocketObject& o) {
  std::lock_guard<std::mutex> lock(o.mu);
  return o.nonblocking;
}

// Waits until the descriptor reports one of `events` (what it reported in
// `reported`, when given). False when the socket was closed meanwhile (the
// caller fails with WSAEINTR).
bool WaitReady(SocketObject& o, short events, short* reported = nullptr) {
  pollfd p{o.fd, events, 0};
  for (;;) {
    if (o.closed.load()) return false;
    int r = ::poll(&p, 1, -1);
    if (r > 0 || (r < 0 && errno != EINTR)) {
      if (reported != nullptr) *reported = r > 0 ? p.revents : POLLERR;
      return !o.closed.load();
    }
  }
}

// The error of a failed data call: WSAEINTR once the socket is closed, the
// connection error the epoll thread took over, or errno's code.
int DataError(SocketObject& o, int err) {
  if (o.closed.load()) return WSAEINTR;
  // A connected datagram socket learns of a closed port from the ICMP
  // report, which the platform the gateway was designed for gives as a
  // reset; its protocols treat 10054 as "the peer is gone".
  if (o.type == SOCK_DGRAM && err == ECONNREFUSED) return WSAECONNRESET;
  int stream_error = o.stream_error.load();
  if (stream_error != 0 && (err == EPIPE || err == ECONNRESET || err == ENOTCONN)) {
    return stream_error;
  }
  return WsaErrorFromErrno(err);
}

bool ValidAddress(const sockaddr* name, socklen_t namelen) {
  return name != nullptr && namelen >= static_cast<socklen_t>(sizeof(sockaddr_in));
}

int SendCommon(SOCKET s, const char* buf, int len, int flags, const sockaddr* to,
               socklen_t tolen) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  if ((flags & ~(MSG_OOB | MSG_DONTROUTE)) != 0) return Fail(WSAEOPNOTSUPP);
  if (len < 0) return Fail(WSAEINVAL);
  if (buf == nullptr && len > 0) return Fail(WSAEFAULT);
  if (to != nullptr && o->type == SOCK_DGRAM) {
    if (!ValidAddress(to, tolen)) return Fail(WSAEFAULT);
    if (to->sa_family != AF_INET) return Fail(WSAEAFNOSUPPORT);
  } else {
    to = nullptr;  // a stream socket sends to its peer, whatever the caller names
    tolen = 0;
  }
  if (to != nullptr) trovane::platform::detail::RememberOutgoingEndpoint(*o, nullptr);
  // MSG_DONTROUTE is dropped on purpose (see the header).
  const int linux_flags = (flags & MSG_OOB) | MSG_NOSIGNAL | MSG_DONTWAIT;
  const bool nonblocking = IsNonblocking(*o);
  int sent = 0;
  for (;;) {
    std::uint64_t seq_before = o->event_seq.load();
    ssize_t n = ::sendto(o->fd, buf + sent, static_cast<std::size_t>(len - sent), linux_flags, to,
                         tolen);
    if (n >= 0) {
      sent += static_cast<int>(n);
      // A datagram goes in one piece; a blocking stream send takes everything.
      if (nonblocking || o->type == SOCK_DGRAM || sent >= len) return sent;
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(DataError(*o, err));
    if (nonblocking) {
      if (sent > 0) return sent;
      trovane::platform::detail::AfterSendWouldBlock(*o, seq_before);
      return Fail(WSAEWOULDBLOCK);
    }
    if (!WaitReady(*o, POLLOUT)) return Fail(WSAEINTR);
  }
}

// The datagram's destination and arriving interface, when IP_PKTINFO is on.
struct Destination {
  in_addr* address = nullptr;
  unsigned* interface_index = nullptr;
};

// recvfrom through recvmsg, which also gives the IP_PKTINFO ancillary data.
ssize_t ReceiveMessage(int fd, char* buf, int len, int linux_flags, sockaddr* from,
                       socklen_t* fromlen, const Destination& destination) {
  iovec iov{buf, static_cast<std::size_t>(len)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_name = from;
  m.msg_namelen = from != nullptr ? *fromlen : 0;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &m, linux_flags);
  if (n < 0) return n;
  if (from != nullptr) *fromlen = m.msg_namelen;
  if (destination.address != nullptr) destination.address->s_addr = 0;
  if (destination.interface_index != nullptr) *destination.interface_index = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    if (destination.address != nullptr) *destination.address = info.ipi_addr;
    if (destination.interface_index != nullptr) {
      *destination.interface_index = static_cast<unsigned>(info.ipi_ifindex);
    }
  }
  return n;
}

int ReceiveCommon(SOCKET s, char* buf, int len, int flags, sockaddr* from, socklen_t* fromlen,
                  const Destination& destination = {}) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  if ((flags & ~(MSG_PEEK | MSG_OOB)) != 0) return Fail(WSAEOPNOTSUPP);
  if (len < 0) return Fail(WSAEINVAL);
  if (buf == nullptr && len > 0) return Fail(WSAEFAULT);
  if (from != nullptr && fromlen == nullptr) return Fail(WSAEFAULT);
  const bool peek = (flags & MSG_PEEK) != 0;
  const bool datagram = o->type == SOCK_DGRAM;
  // MSG_TRUNC makes Linux report a datagram's real length, so that one too
  // large for the buffer fails instead of arriving cut short.
  const int linux_flags = flags | MSG_DONTWAIT | (datagram ? MSG_TRUNC : 0);
  const bool nonblocking = IsNonblocking(*o);
  for (;;) {
    std::uint64_t seq_before = o->event_seq.load();
    ssize_t n = ReceiveMessage(o->fd, buf, len, linux_flags, datagram ? from : nullptr,
                               datagram ? fromlen : nullptr, destination);
    if (n >= 0) {
      if (datagram && n > len) {
        trovane::platform::detail::AfterReceive(*o, len, len, peek, seq_before);
        return Fail(WSAEMSGSIZE);
      }
      trovane::platform::detail::AfterReceive(*o, static_cast<int>(n), len, peek, seq_before,
                                              n == 0 && len > 0 && !datagram);
      if (n == 0 && len > 0 && !datagram) {
        // End of stream: after a close from another thread, or after a reset
        // whose error the epoll thread has already taken.
        if (o->closed.load()) return Fail(WSAEINTR);
        int stream_error = o->stream_error.load();
        if (stream_error != 0) return Fail(stream_error);
      }
      return static_cast<int>(n);
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == ECONNRESET) {
      int expected = 0;
      o->stream_error.compare_exchange_strong(expected, WSAECONNRESET);
    }
    if (err != EAGAIN && err != EWOULDBLOCK) {
      trovane::platform::detail::AfterReceive(*o, -1, len, peek, seq_before);
      return Fail(DataError(*o, err));
    }
    if (nonblocking) {
      trovane::platform::detail::AfterReceive(*o, -1, len, peek, seq_before);
      return Fail(WSAEWOULDBLOCK);
    }
    short wait_for = (flags & MSG_OOB) ? POLLPRI : POLLIN;
    if (!WaitReady(*o, wait_for)) return Fail(WSAEINTR);
  }
}

// Sets the SO_REUSEADDR that a stream socket takes by default (see the
// header), right before the call that binds it.
void ApplyPendingReuse(SocketObject& o) {
  {
    std::lock_guard<std::mutex> lock(o.mu);
    if (!o.reuse_address_pending) return;
    o.reuse_address_pending = false;
  }
  int one = 1;
  ::setsockopt(o.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// With o.mu held, once a blocking connect of stream socket `o` to `peer`
// has succeeded: its local end is the one the connect recorded.
void KnowConnectedEnds(SocketObject& o, const sockaddr* peer) {
  sockaddr_in to;
  std::memcpy(&to, peer, sizeof to);
  o.peer_end = to;
  const std::uint64_t key = o.outgoing_endpoint.load();
  if (key == 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(key >> 16));
  local.sin_port = htons(static_cast<std::uint16_t>(key & 0xFFFF));
  o.local_end = local;
}

// getsockname or getpeername (`ask`), answered from `known` when the end is
// known, else by the system; a connected stream socket keeps the answer.
template <typename Ask>
int AnswerEnd(SocketObject& o, std::optional<sockaddr_in> SocketObject::*known, Ask ask,
              sockaddr* name, socklen_t* namelen) {
  {
    std::lock_guard<std::mutex> lock(o.mu);
    if (const std::optional<sockaddr_in>& end = o.*known; end) {
      std::memcpy(name, &*end, std::min<std::size_t>(*namelen, sizeof *end));
      *namelen = sizeof *end;
      return 0;
    }
  }
  if (ask(o.fd, name, namelen) != 0) return FailErrno(errno);
  std::lock_guard<std::mutex> lock(o.mu);
  if (o.type == SOCK_STREAM && o.state == StreamState::kConnected &&
      *namelen == sizeof(sockaddr_in)) {
    sockaddr_in end;
    std::memcpy(&end, name, sizeof end);
    o.*known = end;
  }
  return 0;
}

}  // namespace

namespace winsock {

SOCKET socket(int af, int type, int protocol) {
  if (af != AF_INET) {
    Fail(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (type != SOCK_STREAM && type != SOCK_DGRAM) {
    Fail(WSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (protocol != 0 && !(type == SOCK_STREAM && protocol == IPPROTO_TCP) &&
      !(type == SOCK_DGRAM && protocol == IPPROTO_UDP)) {
    Fail(WSAEPROTONOSUPPORT);
    return INVALID_SOCKET;
  }
  // A thread that works for a client spends that client's share.
  trovane::platform::DescriptorCharge charge;
  if (!(type == SOCK_DGRAM ? charge.ChargeOpenedDatagram(true) : charge.ChargeOpened(1, true))) {
    Fail(WSAEUSERS);
    return INVALID_SOCKET;
  }
  int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailErrno(errno);
    return INVALID_SOCKET;
  }
  auto object = std::make_shared<SocketObject>(fd, type);
  object->charge = std::move(charge);
  object->reuse_address_pending = type == SOCK_STREAM;
  SOCKET s = SocketTable::Instance().Insert(object);
  if (s == INVALID_SOCKET) {
    Fail(WSAEMFILE);
    return INVALID_SOCKET;  // the object closes the descriptor
  }
  return s;
}

int closesocket(SOCKET s) {
  std::shared_ptr<SocketObject> o = SocketTable::Instance().Remove(s);
  if (!o) return Fail(WSAENOTSOCK);
  {
    std::lock_guard<std::mutex> lock(o->mu);
    o->events = 0;
    o->armed = 0;
    o->delivery.reset();
  }
  o->closed.store(true);
  // A call still in flight may be blocked in poll: shutting the socket down
  // wakes it. The descriptor itself goes with the last reference.
  if (o->in_flight.load() > 0) ::shutdown(o->fd, SHUT_RDWR);
  return 0;
}

int bind(SOCKET s, const sockaddr* name, socklen_t namelen) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  if (!ValidAddress(name, namelen)) return Fail(WSAEFAULT);
  if (name->sa_family != AF_INET) return Fail(WSAEAFNOSUPPORT);
  ApplyPendingReuse(*o);
  if (::bind(o->fd, name, sizeof(sockaddr_in)) != 0) return FailErrno(errno);
  return 0;
}

int listen(SOCKET s, int backlog) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  if (o->type != SOCK_STREAM) return Fail(WSAEOPNOTSUPP);
  ApplyPendingReuse(*o);  // a listener bound by listen itself
  if (::listen(o->fd, backlog) != 0) return FailErrno(errno);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(o->fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      local.sin_addr.s_addr != htonl(INADDR_ANY)) {
    std::lock_guard<std::mutex> lock(o->mu);
    o->listening_at = local;
  }
  trovane::platform::detail::AfterListen(*o);
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, socklen_t* addrlen) {
  Held o(s);
  if (!o) {
    Fail(WSAENOTSOCK);
    return INVALID_SOCKET;
  }
  if (o->type != SOCK_STREAM) {
    Fail(WSAEOPNOTSUPP);
    return INVALID_SOCKET;
  }
  if (addr != nullptr && addrlen == nullptr) {
    Fail(WSAEFAULT);
    return INVALID_SOCKET;
  }
  const bool nonblocking = IsNonblocking(*o);
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    const std::uint64_t seq_before = o->event_seq.load();
    int fd = ::accept4(o->fd, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // A connection past its client's share is closed unanswered, before
      // anything else is spent on it.
      UINT listen_port = 0;
      {
        std::lock_guard<std::mutex> lock(o->mu);
        if (o->listening_at) listen_port = ntohs(o->listening_at->sin_port);
      }
      trovane::platform::DescriptorCharge charge;
      if (!charge.ChargeAccepted(trovane::platform::detail::ChargedPeer(fd, peer, listen_port))) {
        ::close(fd);
        trovane::platform::detail::AfterAccept(*o, nullptr);
        Fail(WSAEUSERS);
        return INVALID_SOCKET;
      }
      if (addr != nullptr) {
        std::memcpy(addr, &peer, std::min<std::size_t>(*addrlen, sizeof peer));
        *addrlen = peer_length;
      }
      auto accepted = std::make_shared<SocketObject>(fd, SOCK_STREAM);
      accepted->charge = std::move(charge);
      accepted->state = StreamState::kConnected;
      if (peer_length == sizeof peer && peer.sin_family == AF_INET) accepted->peer_end = peer;
      {
        std::lock_guard<std::mutex> lock(o->mu);
        accepted->local_end = o->listening_at;
      }
      SOCKET handle = SocketTable::Instance().Insert(accepted);
      if (handle == INVALID_SOCKET) {
        trovane::platform::detail::AfterAcceptOutOfDescriptors(*o);
        Fail(WSAEMFILE);
        return INVALID_SOCKET;
      }
      trovane::platform::detail::AfterAccept(*o, accepted.get());
      return handle;
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (err == EMFILE || err == ENFILE) {
        trovane::platform::detail::AfterAcceptOutOfDescriptors(*o);
      } else {
        trovane::platform::detail::AfterAccept(*o, nullptr);
      }
      Fail(o->closed.load() ? WSAEINTR : WsaErrorFromErrno(err));
      return INVALID_SOCKET;
    }
    if (nonblocking) {
      trovane::platform::detail::AfterAcceptFoundNone(*o, seq_before);
      Fail(WSAEWOULDBLOCK);
      return INVALID_SOCKET;
    }
    if (!WaitReady(*o, POLLIN)) {
      Fail(WSAEINTR);
      return INVALID_SOCKET;
    }
  }
}

// Waits as WaitReady does for the connect of `o`, while the peer of
// `client` (a connection of the client it connects for) has not gone; see
// ConnectWatchingClient. False when `o` was closed meanwhile; WSAECONNABORTED
// in `aborted` when the client went.
bool WaitConnectWatching(SocketObject& o, SocketObject& client, bool (*keep_waiting)(),
                         short* reported, bool* aborted) {
  pollfd p[2] = {{o.fd, POLLOUT, 0}, {client.fd, POLLRDHUP, 0}};
  for (;;) {
    if (o.closed.load()) return false;
    if (client.closed.load()) {
      *aborted = true;
      return true;
    }
    p[0].revents = p[1].revents = 0;
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[0].revents != 0) {
      *reported = r > 0 ? p[0].revents : POLLERR;
      return !o.closed.load();
    }
    const short gone = p[1].revents;
    if (gone == 0) continue;
    // A reset, or a close of our own handle (which shuts it down), is a
    // client gone; a close of the peer's may be a half-close.
    if ((gone & (POLLHUP | POLLERR | POLLNVAL)) != 0 || client.closed.load() ||
        keep_waiting == nullptr || !keep_waiting()) {
      *aborted = true;
      return true;
    }
    // It may wait for the answer; a reset, or a close of our handle, still
    // ends it (poll reports those whatever it is asked).
    p[1].events = 0;
  }
}

int ConnectCommon(SOCKET s, const sockaddr* name, socklen_t namelen, SOCKET client,
                  bool (*keep_waiting)()) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  if (!ValidAddress(name, namelen)) return Fail(WSAEFAULT);
  if (name->sa_family != AF_INET) return Fail(WSAEAFNOSUPPORT);
  const bool nonblocking = IsNonblocking(*o);
  int r;
  {
    trovane::platform::detail::PendingConnect pending(*o, name);
    do {
      r = ::connect(o->fd, name, sizeof(sockaddr_in));
    } while (r != 0 && errno == EINTR);
    // The local end is chosen by the connect, finished or under way; it is
    // known before the peer can have a byte of this connection.
    if (r == 0 || errno == EINPROGRESS) {
      const int saved = errno;
      trovane::platform::detail::RememberOutgoingEndpoint(*o, name);
      errno = saved;
    }
  }
  if (r == 0) {
    if (nonblocking) {
      trovane::platform::detail::AfterConnect(*o, 0);
    } else if (o->type == SOCK_STREAM) {
      std::lock_guard<std::mutex> lock(o->mu);
      o->state = StreamState::kConnected;
      KnowConnectedEnds(*o, name);
    }
    return 0;
  }
  int err = errno;
  if (err != EINPROGRESS) return FailErrno(err);
  if (nonblocking) {
    trovane::platform::detail::AfterConnect(*o, WSAEWOULDBLOCK);
    return Fail(WSAEWOULDBLOCK);
  }
  short reported = 0;
  Held watched(client);
  if (watched && watched->type == SOCK_STREAM && &*watched != &*o) {
    bool aborted = false;
    if (!WaitConnectWatching(*o, *watched, keep_waiting, &reported, &aborted)) {
      return Fail(WSAEINTR);
    }
    // The connect under way goes with the socket, which its caller closes.
    if (aborted) return Fail(WSAECONNABORTED);
  } else if (!WaitReady(*o, POLLOUT, &reported)) {
    return Fail(WSAEINTR);
  }
  // Room to write without an error or a hang-up: the connection stands. A
  // failed one reports an error, and its code is the socket's.
  if ((reported & (POLLERR | POLLHUP)) != 0 || (reported & POLLOUT) == 0) {
    int so_error = 0;
    socklen_t optlen = sizeof so_error;
    ::getsockopt(o->fd, SOL_SOCKET, SO_ERROR, &so_error, &optlen);
    if (so_error != 0) return FailErrno(so_error);
  }
  std::lock_guard<std::mutex> lock(o->mu);
  o->state = StreamState::kConnected;
  if (o->type == SOCK_STREAM) KnowConnectedEnds(*o, name);
  return 0;
}

int connect(SOCKET s, const sockaddr* name, socklen_t namelen) {
  return ConnectCommon(s, name, namelen, INVALID_SOCKET, nullptr);
}

int ConnectWatchingClient(SOCKET s, const sockaddr* name, socklen_t namelen, SOCKET client,
                          bool (*keep_waiting)()) {
  return ConnectCommon(s, name, namelen, client, keep_waiting);
}

bool FindOwnOutgoingEnd(int type, DWORD address, UINT port, DWORD peer_address, UINT peer_port,
                        DWORD* first_client) {
  std::uint32_t found = 0;
  const bool own = trovane::platform::detail::IsOutgoingEndpoint(type, address, port, peer_address,
                                                                 peer_port, &found);
  if (first_client != nullptr) *first_client = own ? found : 0;
  return own;
}

bool IsOwnDatagramEnd(DWORD address, UINT port) {
  using trovane::platform::detail::Outgoing;
  using trovane::platform::detail::ProtocolKey;
  if ((port & 0xFFFF) == 0) return false;
  auto any = [](std::uint64_t) { return true; };
  const std::uint64_t end = (static_cast<std::uint64_t>(address) << 16) | (port & 0xFFFF);
  return Outgoing().Find(ProtocolKey(SOCK_DGRAM, end), any, nullptr) ||
         Outgoing().Find(ProtocolKey(SOCK_DGRAM, port & 0xFFFF), any, nullptr);
}

int SetOutgoingFirstClient(SOCKET s, DWORD client) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  o->first_client.store(client);
  return 0;
}

void ForgetOwnOutgoingEndpointForTesting(SOCKET s) {
  Held o(s);
  if (!o) return;
  // Not 0, and no key (those have their protocol above the address): the
  // socket's later connect or send enters nothing.
  constexpr std::uint64_t kNeverOurs = 1;
  if (const std::uint64_t key = o->outgoing_endpoint.exchange(kNeverOurs);
      key != 0 && key != kNeverOurs) {
    trovane::platform::detail::Outgoing().Erase(key, o->outgoing_peer.load());
  }
}

int shutdown(SOCKET s, int how) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  static constexpr int kHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
  if (how < SD_RECEIVE || how > SD_BOTH) return Fail(WSAEINVAL);
  if (::shutdown(o->fd, kHow[how]) != 0) return FailErrno(errno);
  return 0;
}

int send(SOCKET s, const char* buf, int len, int flags) {
  return SendCommon(s, buf, len, flags, nullptr, 0);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, socklen_t tolen) {
  return SendCommon(s, buf, len, flags, to, tolen);
}

int recv(SOCKET s, char* buf, int len, int flags) {
  return ReceiveCommon(s, buf, len, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, socklen_t* fromlen) {
  return ReceiveCommon(s, buf, len, flags, from, fromlen);
}

int recvfrom_destination(SOCKET s, char* buf, int len, int flags, sockaddr* from,
                         socklen_t* fromlen, in_addr* destination, unsigned* interface_index) {
  return ReceiveCommon(s, buf, len, flags, from, fromlen, Destination{destination, interface_index});
}

int recvfrom_batch(SOCKET s, DatagramSlot* slots, int count) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  if (o->type != SOCK_DGRAM) return Fail(WSAEOPNOTSUPP);
  if (slots == nullptr || count <= 0) return Fail(WSAEFAULT);
  constexpr int kMostPerCall = 64;
  count = std::min(count, kMostPerCall);
  iovec iov[kMostPerCall];
  mmsghdr messages[kMostPerCall];
  for (int i = 0; i < count; ++i) {
    iov[i] = iovec{slots[i].buffer, static_cast<std::size_t>(std::max(slots[i].size, 0))};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &slots[i].from;
    messages[i].msg_hdr.msg_namelen = sizeof slots[i].from;
  }
  for (;;) {
    std::uint64_t seq_before = o->event_seq.load();
    int n = ::recvmmsg(o->fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC,
                       nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;
      trovane::platform::detail::AfterReceive(*o, -1, 1, false, seq_before);
      return Fail(DataError(*o, err));
    }
    const int got = n < 0 ? 0 : n;
    for (int i = 0; i < got; ++i) {
      const unsigned length = messages[i].msg_len;
      slots[i].length =
          length > static_cast<unsigned>(std::max(slots[i].size, 0)) ? -1 : static_cast<int>(length);
    }
    trovane::platform::detail::AfterReceiveBatch(*o, got, count, seq_before);
    return got;
  }
}

int sendto_batch(SOCKET s, OutgoingDatagram* datagrams, int count) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  if (o->type != SOCK_DGRAM) return Fail(WSAEOPNOTSUPP);
  if (datagrams == nullptr || count < 0) return Fail(WSAEFAULT);
  if (count == 0) return 0;
  for (int i = 0; i < count; ++i) {
    if (datagrams[i].length < 0 || (datagrams[i].buffer == nullptr && datagrams[i].length > 0))
      return Fail(WSAEFAULT);
    if (datagrams[i].to.sin_family != AF_INET) return Fail(WSAEAFNOSUPPORT);
  }
  trovane::platform::detail::RememberOutgoingEndpoint(*o, nullptr);
  constexpr int kMostPerCall = 64;
  iovec iov[kMostPerCall];
  mmsghdr messages[kMostPerCall];
  int total = 0;
  for (int base = 0; base < count; base += kMostPerCall) {
    const int n = std::min(kMostPerCall, count - base);
    for (int i = 0; i < n; ++i) {
      OutgoingDatagram& d = datagrams[base + i];
      iov[i] = iovec{const_cast<char*>(d.buffer), static_cast<std::size_t>(d.length)};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &d.to;
      messages[i].msg_hdr.msg_namelen = sizeof d.to;
    }
    int at = 0;
    while (at < n) {
      std::uint64_t seq_before = o->event_seq.load();
      int sent = ::sendmmsg(o->fd, messages + at, static_cast<unsigned>(n - at),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        for (int i = at; i < at + sent; ++i) {
          datagrams[base + i].sent = static_cast<int>(messages[i].msg_len);
          datagrams[base + i].error = 0;
        }
        at += sent;
        total += sent;
        continue;
      }
      const int err = sent < 0 ? errno : EIO;
      if (err == EINTR) continue;
      // The first datagram left is the one the kernel refused: it is
      // skipped as a failed sendto, and the next call starts after it.
      OutgoingDatagram& failed = datagrams[base + at];
      failed.sent = SOCKET_ERROR;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        trovane::platform::detail::AfterSendWouldBlock(*o, seq_before);
        failed.error = WSAEWOULDBLOCK;
      } else {
        failed.error = DataError(*o, err);
      }
      ++at;
    }
  }
  return total;
}

unsigned if_index_of_name(const char* name) {
  if (name == nullptr) return 0;
  return ::if_nametoindex(name);
}

int ioctlsocket(SOCKET s, long cmd, ULONG* argp) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  if (argp == nullptr) return Fail(WSAEFAULT);
  if (cmd == FIONBIO) {
    std::lock_guard<std::mutex> lock(o->mu);
    if (*argp == 0 && o->events != 0) return Fail(WSAEINVAL);
    o->nonblocking = *argp != 0;
    return 0;
  }
  if (cmd == FIONREAD) {
    std::uint64_t seq = o->event_seq.load();
    int pending = 0;
    if (::ioctl(o->fd, FIONREAD, &pending) != 0) return FailErrno(errno);
    *argp = static_cast<ULONG>(pending < 0 ? 0 : pending);
    std::lock_guard<std::mutex> lock(o->mu);
    o->pending_hint.emplace(*argp, seq);
    return 0;
  }
  return Fail(WSAEINVAL);
}

namespace {

bool SupportedOption(int level, int optname, bool for_reading) {
  if (level == SOL_SOCKET) {
    switch (optname) {
      case SO_BROADCAST:
      case SO_REUSEADDR:
      case SO_KEEPALIVE:
      case SO_LINGER:
      case SO_OOBINLINE:
      case SO_RCVBUF:
      case SO_SNDBUF:
      case SO_BINDTODEVICE: return true;
      case SO_RCVLOWAT:
      case SO_SNDLOWAT:
      case SO_ERROR:
      case SO_TYPE:
      case SO_ACCEPTCONN: return for_reading;
      default: return false;
    }
  }
  if (level == IPPROTO_IP) return optname == IP_BIND_ADDRESS_NO_PORT || optname == IP_PKTINFO;
  return level == IPPROTO_TCP && (optname == TCP_NODELAY || optname == TCP_NOTSENT_LOWAT);
}

}  // namespace

int setsockopt(SOCKET s, int level, int optname, const char* optval, socklen_t optlen) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  if (!SupportedOption(level, optname, false)) return Fail(WSAENOPROTOOPT);
  if (optval == nullptr) return Fail(WSAEFAULT);
  if (level == SOL_SOCKET && optname == SO_REUSEADDR) {
    std::lock_guard<std::mutex> lock(o->mu);
    o->reuse_address_pending = false;
  }
  if (::setsockopt(o->fd, level, optname, optval, optlen) != 0) return FailErrno(errno);
  return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, socklen_t* optlen) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  if (!SupportedOption(level, optname, true)) return Fail(WSAENOPROTOOPT);
  if (optval == nullptr || optlen == nullptr) return Fail(WSAEFAULT);
  if (level == SOL_SOCKET && optname == SO_TYPE &&
      *optlen >= static_cast<socklen_t>(sizeof(int))) {
    const int type = o->type;  // fixed at its making
    std::memcpy(optval, &type, sizeof type);
    *optlen = sizeof type;
    return 0;
  }
  if (::getsockopt(o->fd, level, optname, optval, optlen) != 0) return FailErrno(errno);
  if (level == SOL_SOCKET && optname == SO_REUSEADDR &&
      *optlen >= static_cast<socklen_t>(sizeof(int))) {
    std::lock_guard<std::mutex> lock(o->mu);
    if (o->reuse_address_pending) {
      const int one = 1;
      std::memcpy(optval, &one, sizeof one);  // what the bind will set
    }
  }
  if (level == SOL_SOCKET && optname == SO_ERROR &&
      *optlen >= static_cast<socklen_t>(sizeof(int))) {
    int err;
    std::memcpy(&err, optval, sizeof err);
    err = WsaErrorFromErrno(err);
    std::memcpy(optval, &err, sizeof err);
  }
  return 0;
}

int store_timeout_option(SOCKET s, int optname, const timeval& value) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  if (optname != SO_RCVTIMEO && optname != SO_SNDTIMEO) return Fail(WSAEINVAL);
  if (::setsockopt(o->fd, SOL_SOCKET, optname, &value, sizeof value) != 0) return FailErrno(errno);
  return 0;
}

int stored_timeout_option(SOCKET s, int optname, timeval& value) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  if (optname != SO_RCVTIMEO && optname != SO_SNDTIMEO) return Fail(WSAEINVAL);
  socklen_t len = sizeof value;
  if (::getsockopt(o->fd, SOL_SOCKET, optname, &value, &len) != 0) return FailErrno(errno);
  return 0;
}

int getsockname(SOCKET s, sockaddr* name, socklen_t* namelen) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  if (name == nullptr || namelen == nullptr) return Fail(WSAEFAULT);
  return AnswerEnd(*o, &SocketObject::local_end, ::getsockname, name, namelen);
}

int getpeername(SOCKET s, sockaddr* name, socklen_t* namelen) {
  Held o(s);
  if (!o) return Fail(WSAENOTSOCK);
  if (name == nullptr || namelen == nullptr) return Fail(WSAEFAULT);
  return AnswerEnd(*o, &SocketObject::peer_end, ::getpeername, name, namelen);
}

int WSAPoll(WSAPOLLFD* fds, ULONG nfds, INT timeout_ms) {
  if (nfds == 0) return Fail(WSAEINVAL);
  if (fds == nullptr) return Fail(WSAEFAULT);
  std::vector<std::unique_ptr<Held>> held;
  std::vector<pollfd> polled(nfds);
  held.reserve(nfds);
  int invalid = 0;
  for (ULONG i = 0; i < nfds; ++i) {
    fds[i].revents = 0;
    held.push_back(std::make_unique<Held>(fds[i].fd));
    if (*held.back()) {
      polled[i] = pollfd{(*held.back())->fd, fds[i].events, 0};
    } else {
      polled[i] = pollfd{-1, 0, 0};
      fds[i].revents = POLLNVAL;
      ++invalid;
    }
  }
  int r;
  do {
    r = ::poll(polled.data(), nfds, invalid > 0 ? 0 : timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return FailErrno(errno);
  for (ULONG i = 0; i < nfds; ++i) {
    if (polled[i].fd >= 0) fds[i].revents = polled[i].revents;
  }
  return r + invalid;
}

// ---- relaying without copies ----

namespace {

// The copying relay's piece, when no pipe can be had: small enough for a
// session thread's stack.
constexpr int kCopyPiece = 16 * 1024;
// What one splice may move at most.
constexpr int kPipeSize = 256 * 1024;

void BlockSigpipeInThisThread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

// A splice into a connection the peer has closed left SIGPIPE pending on
// this thread, where it is blocked: it is taken, so that it never reaches
// a later unblocking.
void TakePendingSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{0, 0};
  while (::sigtimedwait(&set, nullptr, &zero) > 0) {
  }
}

// The error of a write into `to` that failed with `err`.
int WriteError(SocketObject& to, int err) {
  if (err == EPIPE) TakePendingSigpipe();
  return DataError(to, err);
}

// Writes `held` bytes from the pipe's read end into `to`, waiting for room
// as a blocking send does, or, with `unsent` given, never waiting: what `to`
// has no room for is read out of the pipe onto the end of `unsent`, so that
// the pipe is empty again for the other direction. 0, or the Windows Sockets
// code of the failure.
int EmptyPipeInto(SocketObject& to, int read_fd, int held, std::string* unsent) {
  while (held > 0) {
    ssize_t n = ::splice(read_fd, nullptr, to.fd, nullptr, static_cast<std::size_t>(held),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      held -= static_cast<int>(n);
      continue;
    }
    int err = n == 0 ? EPIPE : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (unsent != nullptr) {
        const std::size_t start = unsent->size();
        unsent->resize(start + static_cast<std::size_t>(held));
        std::size_t got = 0;
        while (got < static_cast<std::size_t>(held)) {
          ssize_t r = ::read(read_fd, unsent->data() + start + got,
                             static_cast<std::size_t>(held) - got);
          if (r > 0) {
            got += static_cast<std::size_t>(r);
          } else if (r < 0 && errno == EINTR) {
            continue;
          } else {
            unsent->resize(start + got);
            return WSAENOBUFS;  // the pipe lost what it held: cannot happen
          }
        }
        return 0;
      }
      if (!WaitReady(to, POLLOUT)) return WSAEINTR;
      continue;
    }
    return WriteError(to, err);
  }
  return 0;
}

// The copying relay's write: every byte into `to`, waiting for room, or with
// `unsent` given, what finds no room onto the end of `unsent`.
int SendAllInto(SocketObject& to, const char* data, int length, std::string* unsent) {
  while (length > 0) {
    ssize_t n = ::send(to.fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data += n;
      length -= static_cast<int>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (unsent != nullptr) {
        unsent->append(data, static_cast<std::size_t>(length));
        return 0;
      }
      if (!WaitReady(to, POLLOUT)) return WSAEINTR;
      continue;
    }
    return WriteError(to, err);
  }
  return 0;
}

}  // namespace

// The splice relay's access to a pipe.
struct SpliceAccess {
  // SpliceStream, or with `unsent` SpliceStreamHolding.
  static int Move(SOCKET from, SOCKET to, SplicePipe& pipe, int len, std::string* unsent);
};

SplicePipe::~SplicePipe() { Reset(); }

void SplicePipe::Reset() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  read_fd_ = write_fd_ = -1;
  capacity_ = 0;
  charge_.Release();
}

int SpliceStream(SOCKET from, SOCKET to, SplicePipe& pipe, int len) {
  return SpliceAccess::Move(from, to, pipe, len, nullptr);
}

int SpliceStreamHolding(SOCKET from, SOCKET to, SplicePipe& pipe, int len, std::string& unsent) {
  return SpliceAccess::Move(from, to, pipe, len, &unsent);
}

int SpliceAccess::Move(SOCKET from, SOCKET to, SplicePipe& pipe, int len, std::string* unsent) {
  Held in(from);
  Held out(to);
  if (!in || !out) return Fail(WSAENOTSOCK);
  if (in->type != SOCK_STREAM || out->type != SOCK_STREAM) return Fail(WSAEOPNOTSUPP);
  if (len < 0) return Fail(WSAEINVAL);
  if (len == 0) return 0;
  BlockSigpipeInThisThread();
  // A pipe costs five system calls over its life: a relay's first piece is
  // copied, and the pipe is made only when more follows it, so a short
  // exchange never needs one.
  auto make_pipe = [&pipe] {
    // A client whose share is spent relays by copying, as without a pipe.
    if (!pipe.charge_.ChargeOpened(2, false)) {
      pipe.unavailable_ = true;
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      pipe.charge_.Release();
      pipe.unavailable_ = true;
      return;
    }
    pipe.read_fd_ = fds[0];
    pipe.write_fd_ = fds[1];
    // A larger pipe moves a busy relay's bytes in fewer calls; where the
    // system refuses (limits of unprivileged users), the default stays.
    ::fcntl(pipe.write_fd_, F_SETPIPE_SZ, kPipeSize);
    const int size = ::fcntl(pipe.write_fd_, F_GETPIPE_SZ);
    pipe.capacity_ = size > 0 ? size : 4096;
  };
  std::unique_ptr<char[]> copy;
  const std::uint64_t seq_before = in->event_seq.load();
  const std::uint64_t out_seq_before = out->event_seq.load();
  const std::size_t unsent_before = unsent != nullptr ? unsent->size() : 0;
  int moved = 0;
  bool drained = false;  // `from` had nothing more to give
  bool end_of_stream = false;
  int error = 0;
  bool full_piece = false;  // the last copied piece filled its buffer: more may follow
  while (moved < len) {
    if (pipe.read_fd_ < 0 && !pipe.unavailable_ && full_piece) make_pipe();
    const bool copying = pipe.read_fd_ < 0;
    if (copying && !copy) copy.reset(new char[kCopyPiece]);
    const int want = std::min(len - moved, copying ? kCopyPiece : pipe.capacity_);
    ssize_t n = copying ? ::recv(in->fd, copy.get(), static_cast<std::size_t>(want), MSG_DONTWAIT)
                        : ::splice(in->fd, nullptr, pipe.write_fd_, nullptr,
                                   static_cast<std::size_t>(want), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      // The pipe is always empty here, so only the socket can be dry.
      if (err == EAGAIN || err == EWOULDBLOCK) {
        drained = true;
        break;
      }
      if (err == ECONNRESET) {
        int expected = 0;
        in->stream_error.compare_exchange_strong(expected, WSAECONNRESET);
      }
      error = DataError(*in, err);
      break;
    }
    if (n == 0) {
      end_of_stream = true;
      break;
    }
    error = copying ? SendAllInto(*out, copy.get(), static_cast<int>(n), unsent)
                    : EmptyPipeInto(*out, pipe.read_fd_, static_cast<int>(n), unsent);
    if (error != 0) {
      if (!copying) pipe.Reset();  // what it still holds belongs to a failed connection
      break;
    }
    moved += static_cast<int>(n);
    // `to` is full: nothing more is taken from `from` until it has room.
    if (unsent != nullptr && unsent->size() > unsent_before) break;
    full_piece = copying && n == want;
    // A copy that took less than it asked for took all there was, as the
    // recv rule of the reactor has it.
    if (copying && n < want) {
      drained = true;
      break;
    }
  }
  // FD_READ and FD_OOB as a recv leaves them: a call that found the socket
  // dry (or at its end) counts as one that took less than it asked for, one
  // that stopped at `len` as one that may have left data behind.
  if (error != 0) {
    trovane::platform::detail::AfterReceive(*in, -1, len, false, seq_before);
    return Fail(error);
  }
  const int asked = (drained || end_of_stream) ? moved + 1 : moved;
  trovane::platform::detail::AfterReceive(*in, moved, asked, false, seq_before, end_of_stream);
  if (unsent != nullptr && unsent->size() > unsent_before) {
    // As a send that found no room: FD_WRITE tells when there is.
    trovane::platform::detail::AfterSendWouldBlock(*out, out_seq_before);
  }
  if (moved == 0 && end_of_stream) {
    if (in->closed.load()) return Fail(WSAEINTR);
    int stream_error = in->stream_error.load();
    if (stream_error != 0) return Fail(stream_error);
  }
  return moved;
}

in_addr_t inet_addr(const char* cp) {
  if (cp == nullptr) return INADDR_NONE;
  return ::inet_addr(cp);
}

char* inet_ntoa(in_addr in) {
  thread_local char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

}  // namespace winsock
