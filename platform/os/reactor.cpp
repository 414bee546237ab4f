// The event rules of WSAAsyncSelect and the epoll thread that feeds them.
//
// Every selected socket sits in one edge-triggered epoll set. An edge tells
// the thread that readiness changed; the socket's lock then serialises the
// thread's view with the re-enabling calls. An event is posted when it is
// selected, armed (not yet reported since its last re-enabling call) and its
// condition holds. A re-enabling call arms its event again and, when the
// condition may still hold without a further edge to tell (data left
// behind, another datagram or connection waiting), checks readiness with a
// poll of its own. The checks are skipped where the socket's bookkeeping
// proves them needless, which keeps a request/response exchange at one
// system call per operation.
//
// A socket whose events go straight to a thread is waited for by that
// thread itself instead, with a poll of its own sockets while it looks for
// messages (see MessageSource). Waking a sleeping thread is the dearest step
// of a notification, and this way the kernel does it from the peer's send,
// as it would for a thread blocked in recv, instead of one epoll thread
// doing it for every session in turn; and the thread needs no descriptor of
// its own to wait with, so an idle session costs only its sockets. The
// poll asks only for the conditions of armed events, which turns its level
// reports into the edges the rules expect. The rules are the same code
// under the same lock whichever thread runs them. The epoll thread keeps
// the sockets of callbacks and windows, and those of owner threads that
// have ended.
#include "platform/os/reactor.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/os/socket_state.h"
#include "platform/os/thread_context.h"
#include "platform/os/threads.h"

namespace trovane::platform::detail {
namespace {

constexpr std::uint32_t kWatchedEvents = EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLRDHUP | EPOLLET;
constexpr short kPolledEvents = POLLIN | POLLOUT | POLLPRI | POLLRDHUP;
constexpr int kEventsPerWait = 256;
constexpr int kThreadEventsPerWait = 64;
// The key of a wait set's wake-up descriptor; socket handles stay below 2^31.
constexpr std::uint64_t kWakeKey = UINT64_MAX;
// How long a listener whose accept found no descriptor waits before
// FD_ACCEPT is armed again: long enough that the attempts cost nothing,
// short enough that a client queued meanwhile hardly notices.
constexpr std::chrono::milliseconds kAcceptPause{100};

using Clock = std::chrono::steady_clock;

// How long a thread's poll leaves out a socket whose report posted nothing
// (see SocketWaitSet::Quiet) before it asks again: a transition the rules
// did not foresee is then seen within this time.
constexpr std::uint64_t kQuietBoundMs = 1000;

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count());
}

// With o.mu held, after one of its events may have been armed again: the
// owner thread polling its sockets without it looks again (defined below).
void NoteRearmed(SocketObject& o);

// The epoll set and its thread; made on first use and never destroyed, so
// that no thread ever sees it go during process exit. The thread also arms
// FD_ACCEPT again for the listeners whose pause has ended; `mu_` guards
// that list and is never held together with a socket's lock.
class Reactor {
 public:
  static Reactor& Instance() {
    static Reactor* reactor = new Reactor;
    return *reactor;
  }

  int epoll_fd() const { return epoll_fd_; }

  // Arms FD_ACCEPT of `handle` again once kAcceptPause has passed. Any
  // thread.
  void ResumeAcceptLater(SOCKET handle) {
    const Clock::time_point due = Clock::now() + kAcceptPause;
    bool earliest;
    {
      std::lock_guard<std::mutex> lock(mu_);
      earliest = resumes_.empty() || due < resumes_.begin()->first;
      resumes_.emplace(due, handle);
    }
    if (earliest && wake_fd_ >= 0) {
      std::uint64_t one = 1;
      ssize_t r = ::write(wake_fd_, &one, sizeof one);
      (void)r;  // a full counter still wakes
    }
  }

 private:
  Reactor()
      : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (epoll_fd_ < 0) {
      std::perror("epoll_create1");
      std::abort();  // without it no socket could ever report an event
    }
    if (wake_fd_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeKey;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    }
    std::thread(&Reactor::Run, this).detach();
  }

  void Run();
  // How long the thread may wait for edges: until the next resume is due,
  // -1 when none is. Without a wake-up descriptor it never waits longer
  // than a pause, so that a resume added meanwhile is not missed.
  int WaitTimeoutMs();
  // Arms FD_ACCEPT again for the listeners whose pause has ended.
  void ResumeDue();

  const int epoll_fd_;
  const int wake_fd_;  // -1 when it could not be made
  std::mutex mu_;
  std::multimap<Clock::time_point, SOCKET> resumes_;
};

// Readiness of the descriptor right now, as poll reports it.
std::uint32_t PollNow(int fd) {
  pollfd p{fd, kPolledEvents, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 ? static_cast<std::uint32_t>(p.revents) : 0;
}

int PendingBytes(int fd) {
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) != 0) return 0;
  return pending;
}

int TakeSocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

bool HasPeer(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

UINT ThreadMessageFor(const winsock::ThreadDelivery& d, long event) {
  switch (event) {
    case FD_READ: return d.read_message;
    case FD_WRITE: return d.write_message;
    case FD_OOB: return d.oob_message;
    case FD_ACCEPT: return d.accept_message;
    case FD_CONNECT: return d.connect_message;
    case FD_CLOSE: return d.close_message;
    default: return 0;
  }
}

// With o.mu held. Delivers one notification; the caller's last error is
// left as it was, since a failed post must not disturb the call it runs in.
void Post(SocketObject& o, long event, int error) {
  DWORD saved_error = GetLastError();
  bool posted = false;
  if (o.delivery) {
    const winsock::ThreadDelivery& d = *o.delivery;
    UINT message = ThreadMessageFor(d, event);
    if (message == 0) {
      posted = true;  // the owner takes no message for this event
    } else {
      LPARAM lParam = (d.events_with_error & event) ? error : 0;
      // A failure means the owner thread has ended: the window's owner then
      // gets the notification and cleans up.
      posted = ::PostThreadMessage(d.thread_id, message, o.handle, lParam) != FALSE;
    }
  }
  if (!posted) ::PostMessage(o.hwnd, o.message, o.handle, WSAMAKESELECTREPLY(event, error));
  SetLastError(saved_error);
}

// With o.mu held: posts `event` when it is selected and armed, and disarms it.
void Fire(SocketObject& o, long event, int error = 0) {
  if ((o.events & event) == 0 || (o.armed & event) == 0) return;
  o.armed &= ~event;
  Post(o, event, error);
}

// What a thread's own poll asks of socket `o` (o.mu held): the conditions of
// its armed events only, so that a condition already reported (data not yet
// read, a connection always writable) does not end every wait at once; 0
// leaves the socket out of the poll.
short PollInterest(const SocketObject& o) {
  if (!o.watched || o.events == 0) return 0;
  const long live = o.events & o.armed;
  if (live == 0) return 0;
  short want = 0;
  if (o.type == SOCK_DGRAM) {
    if (live & FD_READ) want |= POLLIN;
    if (live & FD_WRITE) want |= POLLOUT;
    return want;
  }
  switch (o.state) {
    case StreamState::kIdle:
      return 0;
    case StreamState::kListening:
      return (live & FD_ACCEPT) ? POLLIN : 0;
    case StreamState::kConnecting:
      // The connection's end is what every later event waits for.
      return POLLOUT;
    case StreamState::kConnected:
      break;
  }
  // After the end of the stream has been read and its close reported,
  // nothing more can come to be read: only room to write is still news.
  const bool ended = o.peer_closed && !o.maybe_readable && (live & FD_CLOSE) == 0;
  if ((live & FD_READ) && !ended) want |= POLLIN | POLLRDHUP;
  if ((live & FD_OOB) && !ended) want |= POLLPRI;
  if (live & FD_WRITE) want |= POLLOUT;
  if (live & FD_CLOSE) want |= POLLRDHUP;
  return want;
}

void EvaluateRules(SocketObject& o, std::uint32_t rev);

// With o.mu held: brings the socket's state up to date with the readiness
// `rev` (poll bits; epoll's have the same values) and posts every event
// whose condition holds.
void Evaluate(SocketObject& o, std::uint32_t rev) {
  EvaluateRules(o, rev);
  NoteRearmed(o);
}

void EvaluateRules(SocketObject& o, std::uint32_t rev) {
  if (o.type == SOCK_DGRAM) {
    // An error (an ICMP report on a connected socket) is for recv to tell.
    o.maybe_readable = (rev & (POLLIN | POLLERR)) != 0;
    if (o.maybe_readable) Fire(o, FD_READ);
    if (rev & POLLOUT) Fire(o, FD_WRITE);
    return;
  }
  switch (o.state) {
    case StreamState::kIdle:
      return;  // an unconnected socket reports writable and hung up: no event
    case StreamState::kListening:
      if (rev & POLLIN) Fire(o, FD_ACCEPT);
      return;
    case StreamState::kConnecting: {
      // An edge may predate the connect call (an unconnected socket reports
      // writable and hung up), so ask afresh.
      rev = PollNow(o.fd);
      if ((rev & (POLLOUT | POLLERR | POLLHUP)) == 0) return;
      int err = TakeSocketError(o.fd);
      if (err == 0 && !HasPeer(o.fd)) {
        if ((rev & (POLLERR | POLLHUP)) == 0) return;  // still under way
        err = ECONNREFUSED;
      }
      if (err != 0) {
        o.state = StreamState::kIdle;
        Fire(o, FD_CONNECT, WsaErrorFromErrno(err));
        return;
      }
      o.state = StreamState::kConnected;
      o.maybe_readable = o.maybe_oob = true;
      Fire(o, FD_CONNECT, 0);
      break;  // then FD_WRITE and whatever came with the connection
    }
    case StreamState::kConnected:
      break;
  }
  if (rev & POLLERR) {
    int err = TakeSocketError(o.fd);
    int code = err != 0 ? WsaErrorFromErrno(err) : WSAECONNRESET;
    int expected = 0;
    o.stream_error.compare_exchange_strong(expected, code);
  }
  if (rev & (POLLRDHUP | POLLHUP | POLLERR)) o.peer_closed = true;
  bool readable = false;
  if (rev & POLLIN) readable = !o.peer_closed || PendingBytes(o.fd) > 0;
  o.maybe_readable = readable;
  o.maybe_oob = (rev & POLLPRI) != 0;
  if (readable) Fire(o, FD_READ);
  if (rev & POLLPRI) Fire(o, FD_OOB);
  if (rev & POLLOUT) Fire(o, FD_WRITE);
  // After a graceful close the data that came first is read before the
  // close is reported; a reset is reported at once.
  int stream_error = o.stream_error.load();
  if (o.peer_closed && (stream_error != 0 || !readable)) Fire(o, FD_CLOSE, stream_error);
}

}  // namespace

// The signal that wakes a thread waiting on its own sockets. It is blocked
// on that thread except inside ppoll, so a wake-up sent just before the
// wait begins stays pending and ends the wait at once: no wake-up
// descriptor per thread is needed.
int WakeSignal() { return SIGRTMIN + 4; }

void OnWakeSignal(int) {}

void InstallWakeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = OnWakeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait must end
    ::sigaction(WakeSignal(), &action, nullptr);
  });
}

// The sockets of one thread that receives socket events straight, which the
// thread polls itself while it looks for messages; a post to the thread, or
// an event armed again by another thread, while it waits there signals it
// (WakeSignal). `mu_` guards the handle list, the ended flag and the owner;
// it is taken after a socket's lock, never before one.
class SocketWaitSet : public MessageSource {
 public:
  static std::shared_ptr<SocketWaitSet> Make(DWORD owner) {
    InstallWakeSignal();
    return std::shared_ptr<SocketWaitSet>(new SocketWaitSet(owner));
  }

  // Records a socket watched here for thread `owner`; false once that
  // thread has ended (the set may serve another thread by then).
  bool Add(SOCKET handle, DWORD owner) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_ || owner != owner_) return false;
    handles_.emplace(handle, Quiet{});
    return true;
  }

  void Remove(SOCKET handle) {
    std::lock_guard<std::mutex> lock(mu_);
    handles_.erase(handle);
  }

  void Collect(int timeout_ms) override;

  // Called with the owner's context lock held while the owner waits in
  // Collect (or is about to), so the OS thread is alive and known.
  void Wake() override {
    if (waiter_known_.load(std::memory_order_acquire)) ::pthread_kill(waiter_, WakeSignal());
  }

  // With a socket's lock held, after one of its events was armed again: a
  // waiter that polls without that condition is made to look again. The
  // socket is in this set, so the owner has not ended and its OS thread
  // lives. Nothing to do on the waiter's own thread.
  void Rearmed() {
    if (!polling_.load(std::memory_order_seq_cst)) return;
    if (!waiter_known_.load(std::memory_order_acquire)) return;
    if (::pthread_equal(waiter_, ::pthread_self())) return;
    ::pthread_kill(waiter_, WakeSignal());
  }

  void OwnerEnded() override;

  // Every socket went back to the epoll thread in OwnerEnded; the set stays
  // with its OS thread.
  bool Reuse(DWORD new_owner) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_ || !handles_.empty()) return false;
    ended_ = false;
    owner_ = new_owner;
    return true;
  }

 private:
  // A socket whose last report posted nothing although it was polled for:
  // the conditions reported (`bits`: an end of stream nobody reads, a
  // hang-up) stay as they were until one of its events is armed again, so
  // the poll leaves them out until then, lest the same report come back at
  // once for ever; it still waits for the socket's other conditions (room to
  // write), or leaves the socket out when a hang-up or an error is among
  // them. The snapshot is what they were left out with; `since_ms` bounds
  // the leaving out.
  struct Quiet {
    bool quiet = false;
    short bits = 0;
    long armed = 0;
    long events = 0;
    int state = 0;
    std::uint64_t since_ms = 0;
  };

  explicit SocketWaitSet(DWORD owner) : owner_(owner) {}

  // The OS thread that collects: set on its first Collect, and the same
  // for the set's life (a reused set stays on its OS thread).
  pthread_t waiter_{};
  std::atomic<bool> waiter_known_{false};
  // Set from before the poll's conditions are read until the poll returns.
  std::atomic<bool> polling_{false};
  sigset_t wait_mask_{};  // the waiter's mask with WakeSignal let through
  std::mutex mu_;
  std::unordered_map<SOCKET, Quiet> handles_;
  bool ended_ = false;
  DWORD owner_;  // the thread it serves
  // The waiter's own, kept from one Collect to the next.
  std::vector<std::pair<SOCKET, Quiet>> watched_;
  std::vector<pollfd> fds_;
  std::vector<SOCKET> polled_;
};

namespace {


// The wait set of a live thread, made on first use; nullptr when the thread
// has ended (its sockets then stay with the epoll thread).
std::shared_ptr<SocketWaitSet> WaitSetOfThread(DWORD thread_id) {
  std::shared_ptr<ThreadContext> ctx = FindContext(thread_id);
  if (!ctx) return nullptr;
  std::lock_guard<std::mutex> lock(ctx->mu);
  if (ctx->ended) return nullptr;
  if (!ctx->source) {
    ctx->source = SocketWaitSet::Make(thread_id);
    ctx->cv.notify_all();  // a thread asleep in GetMessage starts waiting on the set
  }
  return std::static_pointer_cast<SocketWaitSet>(ctx->source);
}

// One epoll event of a socket, from whichever set reported it.
void Dispatch(SOCKET handle, std::uint32_t rev) {
  std::shared_ptr<SocketObject> o = SocketTable::Instance().Find(handle);
  if (!o) return;  // closed meanwhile
  std::lock_guard<std::mutex> lock(o->mu);
  o->event_seq.fetch_add(1);
  if (o->events == 0) {
    // Nobody listens: stop the edges until the next selection, which then
    // checks readiness itself.
    // (A thread's own poll leaves such a socket out by itself.)
    if (!o->paused && o->watched && !o->wait_set) {
      epoll_event ev{};
      ev.events = EPOLLET;
      ev.data.u64 = o->handle;
      ::epoll_ctl(Reactor::Instance().epoll_fd(), EPOLL_CTL_MOD, o->fd, &ev);
      o->paused = true;
    }
    return;
  }
  Evaluate(*o, rev);
}

// One report of a thread's own poll for `handle`: `rev` answered the
// conditions `asked`. False when it posted nothing; `armed`, `events` and
// `state` then get what the socket was left with.
bool DispatchPolled(SOCKET handle, std::uint32_t rev, short asked, long& armed, long& events,
                    int& state) {
  std::shared_ptr<SocketObject> o = SocketTable::Instance().Find(handle);
  if (!o) return true;  // closed meanwhile
  std::lock_guard<std::mutex> lock(o->mu);
  o->event_seq.fetch_add(1);
  if (o->events == 0) return true;
  // A close reported without a question about data: whether data is still
  // to be read decides whether the close may be reported yet.
  if ((rev & (POLLRDHUP | POLLHUP | POLLERR)) && (asked & POLLIN) == 0 &&
      PendingBytes(o->fd) > 0) {
    rev |= POLLIN;
  }
  const long armed_before = o->armed;
  EvaluateRules(*o, rev);
  // Posting an event disarms it: an unchanged mask means nothing went out.
  if (o->armed != armed_before) return true;
  armed = o->armed;
  events = o->events;
  state = static_cast<int>(o->state);
  return false;
}

void NoteRearmed(SocketObject& o) {
  if (o.wait_set) o.wait_set->Rearmed();
}

int Reactor::WaitTimeoutMs() {
  const int bound = wake_fd_ >= 0 ? -1 : static_cast<int>(kAcceptPause.count());
  std::lock_guard<std::mutex> lock(mu_);
  if (resumes_.empty()) return bound;
  const auto left = resumes_.begin()->first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: waking a little early would only come round again.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return bound < 0 ? static_cast<int>(ms) : std::min(bound, static_cast<int>(ms));
}

void Reactor::ResumeDue() {
  std::vector<SOCKET> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    while (!resumes_.empty() && resumes_.begin()->first <= now) {
      due.push_back(resumes_.begin()->second);
      resumes_.erase(resumes_.begin());
    }
  }
  for (SOCKET handle : due) {
    std::shared_ptr<SocketObject> o = SocketTable::Instance().Find(handle);
    if (!o) continue;  // closed meanwhile
    std::lock_guard<std::mutex> lock(o->mu);
    if ((o->events & FD_ACCEPT) == 0 || o->state != StreamState::kListening) continue;
    o->armed |= FD_ACCEPT;
    Evaluate(*o, PollNow(o->fd));
  }
}

void Reactor::Run() {
  epoll_event ready[kEventsPerWait];
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, ready, kEventsPerWait, WaitTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("epoll_wait");
      std::abort();
    }
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.u64 == kWakeKey) {
        std::uint64_t count;
        ssize_t r = ::read(wake_fd_, &count, sizeof count);
        (void)r;
        continue;
      }
      Dispatch(static_cast<SOCKET>(ready[i].data.u64), ready[i].events);
    }
    ResumeDue();
  }
}

}  // namespace

void SocketWaitSet::Collect(int timeout_ms) {
  if (!waiter_known_.load(std::memory_order_relaxed)) {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WakeSignal());
    ::pthread_sigmask(SIG_BLOCK, &wake, &wait_mask_);
    sigdelset(&wait_mask_, WakeSignal());
    waiter_ = ::pthread_self();
    waiter_known_.store(true, std::memory_order_release);
    // A post made before the waiter was known sent no signal: this first
    // pass only collects, and the caller looks at its queue again.
    timeout_ms = 0;
  }
  // Before the conditions are read: an event armed from now on by another
  // thread signals the poll (Rearmed), one armed before is read here.
  polling_.store(true, std::memory_order_seq_cst);
  std::vector<std::pair<SOCKET, Quiet>>& watched = watched_;
  std::vector<pollfd>& fds = fds_;
  std::vector<SOCKET>& polled = polled_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    watched.assign(handles_.begin(), handles_.end());
  }
  const std::uint64_t now = NowMs();
  fds.clear();
  polled.clear();
  bool left_out = false;
  for (const auto& [handle, quiet] : watched) {
    std::shared_ptr<SocketObject> o = SocketTable::Instance().Find(handle);
    if (!o) continue;
    std::lock_guard<std::mutex> lock(o->mu);
    if (o->wait_set.get() != this) continue;
    short want = PollInterest(*o);
    if (want == 0) continue;
    if (quiet.quiet && quiet.armed == o->armed && quiet.events == o->events &&
        quiet.state == static_cast<int>(o->state) && now - quiet.since_ms < kQuietBoundMs) {
      left_out = true;
      // A hang-up or an error is reported whatever the poll asks.
      if (quiet.bits & (POLLHUP | POLLERR | POLLNVAL)) continue;
      want = static_cast<short>(want & ~quiet.bits);
      if (want == 0) continue;
    }
    fds.push_back(pollfd{o->fd, want, 0});
    polled.push_back(handle);
  }
  if (left_out && (timeout_ms < 0 || timeout_ms > static_cast<int>(kQuietBoundMs))) {
    timeout_ms = static_cast<int>(kQuietBoundMs);
  }
  timespec wait{};
  if (timeout_ms > 0) {
    wait.tv_sec = timeout_ms / 1000;
    wait.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  }
  // A wake-up (or any signal) ends the wait with EINTR: the caller looks at
  // its queue again. The thread sleeps at once, with no look again before:
  // polling and yielding in a loop won a few per cent on an idle machine but
  // took the processor from the answer it waited for on a loaded one (half
  // the throughput with the gateway's processors shared), and cost a client
  // alone more processor time per request than the sleep and wake-up it saved.
  const int n = ::ppoll(fds.data(), fds.size(), timeout_ms < 0 ? nullptr : &wait, &wait_mask_);
  polling_.store(false, std::memory_order_relaxed);
  if (n <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    Quiet quiet;
    if (!DispatchPolled(polled[i], static_cast<std::uint32_t>(fds[i].revents), fds[i].events,
                        quiet.armed, quiet.events, quiet.state)) {
      quiet.quiet = true;
      quiet.bits = fds[i].revents;
      quiet.since_ms = now;
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handles_.find(polled[i]);
    if (it != handles_.end()) it->second = quiet;
  }
}

void SocketWaitSet::OwnerEnded() {
  std::vector<SOCKET> handles;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    for (const auto& entry : handles_) handles.push_back(entry.first);
  }
  // Back to the epoll thread, which posts to the window once the owner
  // cannot take a message; the window then closes the socket.
  for (SOCKET h : handles) {
    std::shared_ptr<SocketObject> o = SocketTable::Instance().Find(h);
    if (!o) continue;
    std::lock_guard<std::mutex> lock(o->mu);
    if (o->wait_set.get() != this) continue;
    Unwatch(*o);
    if (!Watch(*o) || o->events == 0) continue;
    o->maybe_readable = o->maybe_oob = true;
    Evaluate(*o, PollNow(o->fd));
  }
}

bool Watch(SocketObject& o) {
  std::shared_ptr<SocketWaitSet> target;
  if (o.delivery) target = WaitSetOfThread(o.delivery->thread_id);
  epoll_event ev{};
  ev.events = kWatchedEvents;
  ev.data.u64 = o.handle;
  if (o.watched && o.wait_set == target) {
    if (!target && ::epoll_ctl(Reactor::Instance().epoll_fd(), EPOLL_CTL_MOD, o.fd, &ev) != 0) {
      return false;
    }
    o.paused = false;
    NoteRearmed(o);
    return true;
  }
  if (o.watched) Unwatch(o);
  if (target && !target->Add(o.handle, o.delivery->thread_id)) target.reset();
  // A thread's own sockets need no registration: its poll reads them.
  if (!target && ::epoll_ctl(Reactor::Instance().epoll_fd(), EPOLL_CTL_ADD, o.fd, &ev) != 0) {
    return false;
  }
  o.wait_set = std::move(target);
  o.watched = true;
  o.paused = false;
  NoteRearmed(o);
  return true;
}

void Unwatch(SocketObject& o) {
  if (o.wait_set) {
    o.wait_set->Remove(o.handle);
  } else {
    ::epoll_ctl(Reactor::Instance().epoll_fd(), EPOLL_CTL_DEL, o.fd, nullptr);
  }
  o.wait_set.reset();
  o.watched = false;
  o.paused = false;
}

void AfterReceive(SocketObject& o, int n, int len, bool peek, std::uint64_t seq_before,
                  bool end_of_stream) {
  std::lock_guard<std::mutex> lock(o.mu);
  std::optional<std::pair<ULONG, std::uint64_t>> hint;
  if (!peek) hint.swap(o.pending_hint);
  if (o.events == 0) return;
  o.armed |= FD_READ | FD_OOB;
  // The call read the end of the stream: nothing is pending and nothing
  // more can come, so the close is all there is to report, without asking
  // the system. (A reset fails the call instead.) Only a selection that
  // also waits for room or urgent data needs the poll.
  if (end_of_stream && !peek && o.type == SOCK_STREAM && o.state == StreamState::kConnected &&
      (o.events & o.armed & (FD_WRITE | FD_OOB)) == 0) {
    o.peer_closed = true;
    o.maybe_readable = o.maybe_oob = false;
    Fire(o, FD_CLOSE, o.stream_error.load());
    NoteRearmed(o);
    return;
  }
  if (o.type == SOCK_STREAM && !peek && n >= 0 && o.state == StreamState::kConnected) {
    // Drained: this call took everything that was there when it started (or
    // when FIONREAD counted), and no edge has come since, so any later data
    // is still to raise one.
    std::uint64_t seq_now = o.event_seq.load();
    bool drained = (n < len && seq_now == seq_before) ||
                   (hint && static_cast<ULONG>(n) >= hint->first && hint->second == seq_now);
    if (drained) {
      o.maybe_readable = false;
      if (!o.peer_closed && !o.maybe_oob) {
        NoteRearmed(o);
        return;
      }
    }
  }
  Evaluate(o, PollNow(o.fd));
}

void AfterReceiveBatch(SocketObject& o, int got, int count, std::uint64_t seq_before) {
  std::lock_guard<std::mutex> lock(o.mu);
  if (o.events == 0) return;
  o.armed |= FD_READ | FD_OOB;
  // Fewer than asked for: the call found the socket empty, and with no edge
  // since, the next datagram raises one of its own. This spares the query
  // of a lone client a readiness check of its own.
  if (got < count && o.event_seq.load() == seq_before) {
    o.maybe_readable = false;
    NoteRearmed(o);
    return;
  }
  Evaluate(o, PollNow(o.fd));
}

void AfterAccept(SocketObject& o, SocketObject* accepted) {
  HWND hwnd;
  UINT message;
  long events;
  bool nonblocking;
  {
    std::lock_guard<std::mutex> lock(o.mu);
    hwnd = o.hwnd;
    message = o.message;
    events = o.events;
    nonblocking = o.nonblocking;
    if (events != 0) {
      o.armed |= FD_ACCEPT;
      Evaluate(o, PollNow(o.fd));
    }
  }
  if (accepted == nullptr) return;
  // The new socket takes over the listener's selection, and reports at once
  // what holds for it (FD_WRITE at least) when that selection asks for it.
  std::lock_guard<std::mutex> lock(accepted->mu);
  accepted->nonblocking = nonblocking;
  accepted->hwnd = hwnd;
  accepted->message = message;
  accepted->events = events;
  if (events == 0) return;
  accepted->armed = FD_ALL_EVENTS;
  // A listener's own selection (FD_ACCEPT alone) can never fire on a
  // connection: the socket is left unwatched until it is selected for
  // something that can, and that selection then checks readiness itself,
  // in the epoll set of whoever takes its events by then. This spares every
  // accepted connection a trip into the epoll thread's set and out again.
  if ((events & ~FD_ACCEPT) == 0) return;
  if (Watch(*accepted)) Evaluate(*accepted, PollNow(accepted->fd));
}

namespace {

// Arms `event` of `o` again after a call that found it not ready: an edge
// that came while the call ran found the event disarmed, so only then is the
// system asked; otherwise the next edge reports it.
void RearmAfterNotReady(SocketObject& o, long event, std::uint64_t seq_before) {
  std::lock_guard<std::mutex> lock(o.mu);
  if (o.events == 0) return;
  o.armed |= event;
  if (o.event_seq.load() != seq_before) {
    Evaluate(o, PollNow(o.fd));
  } else {
    NoteRearmed(o);
  }
}

}  // namespace

void AfterAcceptFoundNone(SocketObject& o, std::uint64_t seq_before) {
  RearmAfterNotReady(o, FD_ACCEPT, seq_before);
}

void AfterAcceptOutOfDescriptors(SocketObject& o) {
  {
    std::lock_guard<std::mutex> lock(o.mu);
    if (o.events == 0) return;  // nothing selected: no notification to hold back
  }
  // FD_ACCEPT stays disarmed, as the notification that led here left it.
  Reactor::Instance().ResumeAcceptLater(o.handle);
}

void AfterSendWouldBlock(SocketObject& o, std::uint64_t seq_before) {
  RearmAfterNotReady(o, FD_WRITE, seq_before);
}

void AfterConnect(SocketObject& o, int error) {
  std::lock_guard<std::mutex> lock(o.mu);
  if (o.type == SOCK_DGRAM) {
    if (error == 0 && o.events != 0) {
      o.armed |= FD_CONNECT;
      Fire(o, FD_CONNECT, 0);
    }
    return;
  }
  o.maybe_readable = o.maybe_oob = true;
  if (error == WSAEWOULDBLOCK) {
    o.state = StreamState::kConnecting;
    if (o.events != 0) {
      o.armed |= FD_CONNECT;
      Evaluate(o, 0);  // it may have finished already
    }
    return;
  }
  if (error != 0) return;
  o.state = StreamState::kConnected;
  if (o.events == 0) return;
  o.armed |= FD_CONNECT;
  Fire(o, FD_CONNECT, 0);
  Evaluate(o, PollNow(o.fd));
}

void AfterListen(SocketObject& o) {
  std::lock_guard<std::mutex> lock(o.mu);
  o.state = StreamState::kListening;
  if (o.events != 0) Evaluate(o, PollNow(o.fd));
}

}  // namespace trovane::platform::detail

namespace winsock {

using trovane::platform::detail::SocketObject;
using trovane::platform::detail::SocketTable;
using trovane::platform::detail::StreamState;

int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT message, long events) {
  std::shared_ptr<SocketObject> o = SocketTable::Instance().Find(s);
  if (!o || o->closed.load()) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  if ((events & ~FD_ALL_EVENTS) != 0) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  std::lock_guard<std::mutex> lock(o->mu);
  if (events != 0 && (hwnd == nullptr || (hwnd != o->hwnd && !::IsWindow(hwnd)))) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  o->nonblocking = true;
  o->hwnd = hwnd;
  o->message = message;
  o->events = events;
  if (events == 0) {
    o->armed = 0;
    return 0;
  }
  o->armed = FD_ALL_EVENTS;
  if (!o->watched || o->paused) {
    // Edges were not followed until now, so nothing is known.
    if (!trovane::platform::detail::Watch(*o)) {
      o->events = 0;
      WSASetLastError(WSAENOBUFS);
      return SOCKET_ERROR;
    }
    o->maybe_readable = o->maybe_oob = true;
  } else if (o->type == SOCK_STREAM && o->state == StreamState::kConnected &&
             (events & ~(FD_READ | FD_OOB | FD_CLOSE | FD_CONNECT)) == 0 && !o->maybe_readable &&
             !o->maybe_oob && !o->peer_closed) {
    // Nothing that was selected holds, and anything that comes will raise an
    // edge: no need to ask. This is the reselection after every send of a
    // connection that selects reads.
    trovane::platform::detail::NoteRearmed(*o);
    return 0;
  }
  trovane::platform::detail::Evaluate(*o, trovane::platform::detail::PollNow(o->fd));
  return 0;
}

int SetThreadDelivery(SOCKET s, const ThreadDelivery* delivery) {
  std::shared_ptr<SocketObject> o = SocketTable::Instance().Find(s);
  if (!o || o->closed.load()) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  std::lock_guard<std::mutex> lock(o->mu);
  if (delivery != nullptr) {
    o->delivery = *delivery;
  } else {
    o->delivery.reset();
  }
  if (o->watched) {
    // Into the new receiver's epoll set; what holds now is reported there.
    trovane::platform::detail::Watch(*o);
    o->maybe_readable = o->maybe_oob = true;
    if (o->events != 0) {
      trovane::platform::detail::Evaluate(*o, trovane::platform::detail::PollNow(o->fd));
    }
  }
  return 0;
}

}  // namespace winsock
