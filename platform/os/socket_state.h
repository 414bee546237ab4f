// Internal to the platform layer: the socket object behind a SOCKET handle,
// the handle table, and the hooks between the calls (sockets.cpp) and the
// event rules (reactor.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/os/descriptor_budget.h"
#include "platform/os/reactor.h"
#include "platform/os/sockets.h"
#include "platform/os/win_types.h"

namespace trovane::platform::detail {

// The epoll set of one thread that receives socket events (reactor.cpp).
class SocketWaitSet;

enum class StreamState : std::uint8_t {
  kIdle,        // made or bound, not connected
  kConnecting,  // a non-blocking connect is under way
  kConnected,
  kListening,
};

// One open socket. The descriptor lives as long as the object: a call in
// flight holds a reference, so a close from another thread never releases
// the descriptor under it. Fields after `mu` are guarded by it; the epoll
// thread and any calling thread take it briefly and may post messages while
// holding it (the queues' locks are always taken after it).
struct SocketObject {
  SocketObject(int fd_in, int type_in) : fd(fd_in), type(type_in) {}
  SocketObject(const SocketObject&) = delete;
  SocketObject& operator=(const SocketObject&) = delete;
  ~SocketObject();  // leaves epoll and closes the descriptor

  const int fd;
  const int type;  // SOCK_STREAM or SOCK_DGRAM
  SOCKET handle = INVALID_SOCKET;
  // The client the descriptor is charged to, if any; released after the
  // descriptor is closed.
  DescriptorCharge charge;

  // Calls between their handle check and their return. A close that finds
  // calls in flight shuts the socket down so that a blocked one wakes.
  std::atomic<int> in_flight{0};
  std::atomic<bool> closed{false};
  // Bumped by the epoll thread for every event of this socket, so that a
  // re-enabling call can tell whether readiness changed while it ran.
  std::atomic<std::uint64_t> event_seq{0};
  // A connection error that the epoll thread took from SO_ERROR (which
  // clears it in the kernel), so that later calls still report it.
  std::atomic<int> stream_error{0};
  // The local end of the connection this socket started (address << 16 |
  // port, host order; 0 when none), in the outgoing endpoint set until the
  // descriptor closes.
  std::atomic<std::uint64_t> outgoing_endpoint{0};
  // Where that connection went (the same form; 0 for datagrams sent to
  // anyone with sendto), entered with it.
  std::atomic<std::uint64_t> outgoing_peer{0};
  // The first client this socket connects or sends for (host order; 0 when
  // nobody said), entered with its end (SetOutgoingFirstClient).
  std::atomic<std::uint32_t> first_client{0};

  std::mutex mu;
  bool nonblocking = false;
  StreamState state = StreamState::kIdle;
  HWND hwnd = nullptr;
  UINT message = 0;
  long events = 0;  // selected events; 0 when none
  long armed = 0;   // selected events that may be posted now
  std::optional<winsock::ThreadDelivery> delivery;
  bool watched = false;  // followed for edges (the epoll thread's or an owner's poll)
  bool paused = false;   // in the epoll thread's set but not listening (nothing selected)
  // Who watches it: the owner thread's own poll when events go straight to
  // a thread that is alive, else (nullptr) the epoll thread's set.
  std::shared_ptr<SocketWaitSet> wait_set;
  // What the socket may have, as far as the events seen tell. True means
  // "unknown or yes"; false is only set when a call proved the condition
  // gone, so a selection may skip its readiness check.
  bool maybe_readable = true;
  bool maybe_oob = true;
  bool peer_closed = false;  // FIN or reset seen: permanent
  // FIONREAD's last answer and the event count at that time: a recv that
  // then takes at least that much, with no event in between, has drained
  // the socket.
  std::optional<std::pair<ULONG, std::uint64_t>> pending_hint;
  // The two ends of a connected stream socket, which never change once it
  // is connected: filled by accept and connect, or by the first question,
  // so that getsockname and getpeername need not ask the system again.
  std::optional<sockaddr_in> local_end;
  std::optional<sockaddr_in> peer_end;
  // The listener's own bound address, which its accepted connections
  // share unless it is bound to any address.
  std::optional<sockaddr_in> listening_at;
  // A stream socket takes SO_REUSEADDR at its bind, where it matters, unless
  // the caller has chosen for itself; a socket that only connects never
  // needs the call.
  bool reuse_address_pending = false;
};

// The handle table: slots in chunks that never move, each with its own
// lock, so that a handle check costs one uncontended lock. A free slot is
// reused only after a long queue of others, and its generation changes each
// time, so a stale handle stays stale. The free slots wait in several
// queues with their own locks, which each thread takes in turn: every
// session makes and closes sockets, and one queue had them all wait there.
class SocketTable {
 public:
  static SocketTable& Instance();

  // Enters `object` and sets its handle. INVALID_SOCKET when full.
  SOCKET Insert(const std::shared_ptr<SocketObject>& object);

  // The object of a live handle, or nullptr for a stale or bad one.
  std::shared_ptr<SocketObject> Find(SOCKET s);

  // Takes the object out; the handle is stale from here on. nullptr when it
  // was not live.
  std::shared_ptr<SocketObject> Remove(SOCKET s);

 private:
  struct Slot;
  struct FreeRing;
  SocketTable();
  Slot* SlotOf(SOCKET s);
  // Adds a chunk of slots, spread over the rings, unless `ring` has enough
  // free ones again or the table is full.
  void Grow(FreeRing& ring);

  std::mutex grow_mu_;  // guards capacity_ and growth; taken before a ring's lock
  std::uint32_t capacity_ = 0;
  std::unique_ptr<FreeRing[]> rings_;  // the free slot indexes, by index
  std::unique_ptr<std::atomic<Slot*>[]> chunks_;
};

// ---- hooks from the calls into the event rules (reactor.cpp) ----
// Each takes the socket's lock itself.

// Registers the socket for edges, with `o.mu` held: in its owner thread's
// set when its events go straight to a live thread, else in the epoll
// thread's; moves it when that changed. False when epoll refuses.
bool Watch(SocketObject& o);

// Takes the socket out of whatever watches it; before its descriptor is
// closed.
void Unwatch(SocketObject& o);

// After a recv or recvfrom (result `n` of a request for `len`, `peek` for
// MSG_PEEK, `seq_before` the event count before the call; `end_of_stream`
// when a stream's call read its end).
void AfterReceive(SocketObject& o, int n, int len, bool peek, std::uint64_t seq_before,
                  bool end_of_stream = false);

// After a recvfrom_batch on datagram socket `o` that took `got` of the
// `count` asked for.
void AfterReceiveBatch(SocketObject& o, int got, int count, std::uint64_t seq_before);

// After an accept on listener `o`, successful or not; `accepted` is the new
// socket or nullptr.
void AfterAccept(SocketObject& o, SocketObject* accepted);

// After an accept on non-blocking listener `o` that found no connection
// queued. With no edge since `seq_before` (read before the accept), the
// next connection raises one of its own: FD_ACCEPT is armed again without
// asking the system. A burst of accepts ends here every time.
void AfterAcceptFoundNone(SocketObject& o, std::uint64_t seq_before);

// After an accept on listener `o` that failed because the process (or the
// system, or the handle table) is out of descriptors: FD_ACCEPT is armed
// again only once a short pause has passed. The connection stays queued,
// and reporting it again at once would spin for as long as nothing frees a
// descriptor.
void AfterAcceptOutOfDescriptors(SocketObject& o);

// After a send or sendto that failed with WSAEWOULDBLOCK.
void AfterSendWouldBlock(SocketObject& o, std::uint64_t seq_before);

// After a non-blocking connect that returned `error` (0 for at once,
// WSAEWOULDBLOCK for under way, else the failure).
void AfterConnect(SocketObject& o, int error);

// After listen succeeded.
void AfterListen(SocketObject& o);

}  // namespace trovane::platform::detail
