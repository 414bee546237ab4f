// Thread timers: kept in the owner thread's queue, where GetMessage turns a
// due timer into a WM_TIMER when no posted message is waiting.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/os/clock.h"
#include "platform/os/errors.h"
#include "platform/os/thread_context.h"
#include "platform/os/timers.h"

namespace trovane::platform::detail {
namespace {

// The original platform raises intervals below this to it.
constexpr UINT kMinimumElapseMs = 10;

struct TimerTable {
  std::mutex mu;
  std::unordered_map<UINT_PTR, std::weak_ptr<ThreadContext>> owners;
};

TimerTable& Timers() {
  static TimerTable* t = new TimerTable;
  return *t;
}

std::atomic<UINT_PTR> g_next_timer_id{1};

}  // namespace

void ForgetTimers(const std::vector<TimerEntry>& timers) {
  if (timers.empty()) return;
  TimerTable& t = Timers();
  std::lock_guard<std::mutex> lock(t.mu);
  for (const TimerEntry& e : timers) t.owners.erase(e.id);
}

}  // namespace trovane::platform::detail

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
  using namespace trovane::platform::detail;
  if (hwnd != nullptr || proc != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  elapse_ms = std::max(elapse_ms, kMinimumElapseMs);
  ThreadContext& ctx = CurrentContext();
  std::uint64_t due = trovane::platform::CurrentClock().NowMs() + elapse_ms;
  {
    std::lock_guard<std::mutex> lock(ctx.mu);
    for (TimerEntry& e : ctx.timers) {
      if (id != 0 && e.id == id) {
        e.interval_ms = elapse_ms;
        e.next_due_ms = due;
        ++ctx.timer_epoch;
        ctx.cv.notify_one();
        return id;
      }
    }
  }
  UINT_PTR new_id = g_next_timer_id.fetch_add(1, std::memory_order_relaxed);
  {
    TimerTable& t = Timers();
    std::lock_guard<std::mutex> lock(t.mu);
    std::shared_ptr<ThreadContext> self = FindContext(ctx.id);
    t.owners.emplace(new_id, self);
  }
  {
    std::lock_guard<std::mutex> lock(ctx.mu);
    ctx.timers.push_back(TimerEntry{new_id, elapse_ms, due});
    ++ctx.timer_epoch;
  }
  ctx.cv.notify_one();
  return new_id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  using namespace trovane::platform::detail;
  if (hwnd != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<ThreadContext> owner;
  {
    TimerTable& t = Timers();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.owners.find(id);
    if (it == t.owners.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    owner = it->second.lock();
    t.owners.erase(it);
  }
  if (!owner) return TRUE;  // the thread ended meanwhile; its timers went with it
  {
    std::lock_guard<std::mutex> lock(owner->mu);
    auto& v = owner->timers;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const TimerEntry& e) { return e.id == id; }),
            v.end());
    ++owner->timer_epoch;
  }
  owner->cv.notify_one();
  return TRUE;
}
