// Internal to the platform layer: the per-thread message queue shared by
// threads.cpp and timers.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win_types.h"

namespace trovane::platform::detail {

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
};

// The calling thread's context, made and registered on first use.
ThreadContext& CurrentContext();

// The registered context of a running thread, or nullptr.
std::shared_ptr<ThreadContext> FindContext(DWORD thread_id);

// Timers: removes every timer of an ending thread from the id table.
void ForgetTimers(const std::vector<TimerEntry>& timers);

}  // namespace trovane::platform::detail
