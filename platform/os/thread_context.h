// Internal to the platform layer: the per-thread message queue shared by
// threads.cpp and timers.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os/win_types.h"

namespace trovane::platform::detail {

// Something else a thread's message wait listens to: the readiness of the
// sockets whose events the thread receives. While the thread looks for
// messages it collects that readiness itself and posts the resulting
// messages to its own queue, so the kernel wakes the thread straight from
// the peer's data instead of through another thread.
class MessageSource {
 public:
  MessageSource() = default;
  MessageSource(const MessageSource&) = delete;
  MessageSource& operator=(const MessageSource&) = delete;
  virtual ~MessageSource() = default;

  // Posts what is ready, waiting up to `timeout_ms` (-1: no limit, 0: not
  // at all) for something to be. Only the owner thread calls it, without
  // the context's lock.
  virtual void Collect(int timeout_ms) = 0;

  // Makes a Collect that waits return. Any thread, also with the lock held.
  virtual void Wake() = 0;

  // The owner thread has ended: what it listened to is handed back to the
  // rest of the layer. Called once, on the ending thread, without the lock.
  virtual void OwnerEnded() = 0;

  // After OwnerEnded: makes the source the one of the next thread that runs
  // on the same OS thread, `new_owner`, so that a pooled session thread
  // keeps its descriptors from one session to the next instead of making
  // and closing them each time. False when it cannot serve again (it is then
  // let go). Called on the OS thread, before the new thread's code runs.
  virtual bool Reuse(DWORD /*new_owner*/) { return false; }
};

struct TimerEntry {
  UINT_PTR id;
  std::uint64_t interval_ms;
  std::uint64_t next_due_ms;
};

// One thread's queue. `mu` guards every field below it; posters from any
// thread take it briefly, and only the owner thread waits on `cv`.
struct ThreadContext {
  explicit ThreadContext(DWORD thread_id) : id(thread_id) {}

  const DWORD id;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MSG> posted;
  std::uint64_t post_seq = 0;  // counts posts, so a waiter never misses one
  bool quit = false;
  int quit_code = 0;
  bool ended = false;
  std::vector<TimerEntry> timers;
  // Bumped by every SetTimer and KillTimer, so a waiting GetMessage
  // recomputes its deadline.
  std::uint64_t timer_epoch = 0;
  // Set once, by the socket layer, for a thread that receives socket events;
  // a post then wakes a waiting thread through it instead of `cv`. Whoever
  // sets it notifies `cv`, so that a thread already waiting moves over.
  std::shared_ptr<MessageSource> source;
  bool waiting_on_source = false;
  // Messages taken since the source was last collected: a queue that never
  // runs dry must not keep the socket events out.
  unsigned takes_since_collect = 0;
};

// The calling thread's context, made and registered on first use.
ThreadContext& CurrentContext();

// The registered context of a running thread, or nullptr.
std::shared_ptr<ThreadContext> FindContext(DWORD thread_id);

// Timers: removes every timer of an ending thread from the id table.
void ForgetTimers(const std::vector<TimerEntry>& timers);

}  // namespace trovane::platform::detail
