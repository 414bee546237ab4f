#include "platform/os/threads.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/os/clock.h"
#include "platform/os/errors.h"
#include "platform/os/handles.h"
#include "platform/os/thread_context.h"

namespace trovane::platform::detail {
// Defined by the synchronisation facility: releases, as abandoned, every
// mutex the calling thread still owns.
void AbandonMutexesOfCurrentThread();
}  // namespace trovane::platform::detail

namespace trovane::platform::detail {
namespace {

std::atomic<DWORD> g_next_thread_id{100};

DWORD NewThreadId() {
  DWORD id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return id;
}

// Every thread start and end writes here and every post to a thread reads
// here: the table is split by id so that session threads starting, ending
// and posting at once rarely meet on one lock.
constexpr std::size_t kRegistryShards = 32;

struct RegistryShard {
  std::shared_mutex mu;
  std::unordered_map<DWORD, std::shared_ptr<ThreadContext>> threads;
};

struct ThreadRegistry {
  RegistryShard shards[kRegistryShards];
  RegistryShard& For(DWORD id) { return shards[id % kRegistryShards]; }
};

ThreadRegistry& Registry() {
  static ThreadRegistry* r = new ThreadRegistry;  // outlives every thread
  return *r;
}

void Register(const std::shared_ptr<ThreadContext>& ctx) {
  RegistryShard& r = Registry().For(ctx->id);
  std::unique_lock lock(r.mu);
  r.threads.emplace(ctx->id, ctx);
}

// Marks a context ended: later posts fail, queued messages and timers go.
void EndContext(const std::shared_ptr<ThreadContext>& ctx) {
  {
    RegistryShard& r = Registry().For(ctx->id);
    std::unique_lock lock(r.mu);
    r.threads.erase(ctx->id);
  }
  std::vector<TimerEntry> timers;
  std::shared_ptr<MessageSource> source;
  {
    std::lock_guard<std::mutex> lock(ctx->mu);
    ctx->ended = true;
    ctx->posted.clear();
    timers.swap(ctx->timers);
    source = ctx->source;
  }
  ForgetTimers(timers);
  if (source) source->OwnerEnded();
}

struct CurrentHolder {
  std::shared_ptr<ThreadContext> ctx;
  ~CurrentHolder() {
    if (ctx) EndContext(ctx);
  }
};

thread_local CurrentHolder t_current;

}  // namespace

ThreadContext& CurrentContext() {
  if (!t_current.ctx) {
    t_current.ctx = std::make_shared<ThreadContext>(NewThreadId());
    Register(t_current.ctx);
  }
  return *t_current.ctx;
}

std::shared_ptr<ThreadContext> FindContext(DWORD thread_id) {
  RegistryShard& r = Registry().For(thread_id);
  std::shared_lock lock(r.mu);
  auto it = r.threads.find(thread_id);
  if (it == r.threads.end()) return nullptr;
  return it->second;
}

namespace {

// ---- windows ----

struct Window {
  DWORD owner_id;
  std::weak_ptr<ThreadContext> owner;
  WNDPROC proc;
  void* user_data;
  std::string title;
};

struct WindowTable {
  std::shared_mutex mu;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Window>> windows;
  std::uintptr_t next = 0x10000;
};

WindowTable& Windows() {
  static WindowTable* t = new WindowTable;
  return *t;
}

std::shared_ptr<Window> FindWindow(HWND hwnd) {
  WindowTable& t = Windows();
  std::shared_lock lock(t.mu);
  auto it = t.windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
  if (it == t.windows.end()) return nullptr;
  return it->second;
}

// ---- retrieval ----

bool Matches(const MSG& m, HWND hwnd, UINT min, UINT max) {
  if (hwnd == HWND_THREAD_ONLY) {
    if (m.hwnd != nullptr) return false;
  } else if (hwnd != nullptr && m.hwnd != hwnd) {
    return false;
  }
  if (min == 0 && max == 0) return true;
  return m.message >= min && m.message <= max;
}

bool InRange(UINT message, UINT min, UINT max) {
  return (min == 0 && max == 0) || (message >= min && message <= max);
}

enum class Got { kMessage, kQuit, kNothing };

// With ctx.mu held: takes (or peeks) the first matching message. Sets
// *next_timer_due to the earliest timer deadline that could match.
Got TryTake(ThreadContext& ctx, MSG* out, HWND hwnd, UINT min, UINT max, bool remove,
            std::uint64_t* next_timer_due) {
  for (auto it = ctx.posted.begin(); it != ctx.posted.end(); ++it) {
    if (Matches(*it, hwnd, min, max)) {
      *out = *it;
      if (remove) ctx.posted.erase(it);
      return out->message == WM_QUIT ? Got::kQuit : Got::kMessage;
    }
  }
  if (ctx.quit && InRange(WM_QUIT, min, max)) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(ctx.quit_code), 0, GetTickCount()};
    if (remove) ctx.quit = false;
    return Got::kQuit;
  }
  *next_timer_due = UINT64_MAX;
  if ((hwnd == nullptr || hwnd == HWND_THREAD_ONLY) && InRange(WM_TIMER, min, max) &&
      !ctx.timers.empty()) {
    std::uint64_t now = CurrentClock().NowMs();
    TimerEntry* due = nullptr;
    for (TimerEntry& t : ctx.timers) {
      if (t.next_due_ms <= now && (due == nullptr || t.next_due_ms < due->next_due_ms)) due = &t;
      *next_timer_due = std::min(*next_timer_due, t.next_due_ms);
    }
    if (due != nullptr) {
      *out = MSG{nullptr, WM_TIMER, due->id, 0, static_cast<DWORD>(now)};
      // The next one is counted from now, so a thread that fell behind gets
      // one WM_TIMER rather than a burst of them.
      if (remove) due->next_due_ms = now + due->interval_ms;
      return Got::kMessage;
    }
  }
  return Got::kNothing;
}

}  // namespace
}  // namespace trovane::platform::detail

using trovane::platform::detail::ThreadContext;

// ---- thread objects ----

namespace {

using namespace trovane::platform;

class ThreadObject : public KernelObject {
 public:
  explicit ThreadObject(DWORD id) : id_(id) {}

  DWORD Wait(DWORD timeout_ms) override {
    std::unique_lock<std::mutex> lock(mu_);
    bool done = WaitUntil(lock, cv_, DeadlineAfter(timeout_ms), [&] { return done_; });
    return done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }

  void Finish(DWORD code) {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    exit_code_ = code;
    cv_.notify_all();
  }

  DWORD ExitCode() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_ ? exit_code_ : STILL_ACTIVE;
  }

  DWORD Resume() {
    std::function<void()> start;
    DWORD previous;
    {
      std::lock_guard<std::mutex> lock(mu_);
      previous = suspended_ ? 1 : 0;
      suspended_ = false;
      start.swap(deferred_start_);
      if (!start) cv_.notify_all();
    }
    if (start) start();
    return previous;
  }

  void SetSuspended() { suspended_ = true; }

  // A thread made suspended that has an OS thread set aside for it starts
  // there only when resumed, instead of running up to its first wait and
  // being woken again by the resume.
  void DeferStart(std::function<void()> start) { deferred_start_ = std::move(start); }

  void WaitWhileSuspended() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !suspended_; });
  }

  DWORD id() const { return id_; }

 private:
  const DWORD id_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool suspended_ = false;
  std::function<void()> deferred_start_;
  DWORD exit_code_ = STILL_ACTIVE;
};

struct ThreadStart {
  std::shared_ptr<ThreadContext> ctx;
  std::shared_ptr<ThreadObject> object;
  LPTHREAD_START_ROUTINE start;
  void* parameter;
};

// The message source the last platform thread on this OS thread left
// behind, kept for the next one (see MessageSource::Reuse).
thread_local std::shared_ptr<trovane::platform::detail::MessageSource> t_spare_source;

// Runs one platform thread on the calling OS thread, from start to its end
// as the layer sees it.
void RunPlatformThread(std::unique_ptr<ThreadStart> s) {
  trovane::platform::detail::t_current.ctx = s->ctx;
  if (t_spare_source && t_spare_source->Reuse(s->ctx->id)) {
    std::lock_guard<std::mutex> lock(s->ctx->mu);
    // A selection made between CreateThread and now may have made one.
    if (!s->ctx->source) {
      s->ctx->source = std::move(t_spare_source);
      s->ctx->cv.notify_all();
    }
  }
  SetLastError(ERROR_SUCCESS);
  s->object->WaitWhileSuspended();
  DWORD code = 0;
  try {
    code = s->start(s->parameter);
  } catch (const std::exception& e) {
    // A thread function must not take the process down with it.
    std::fprintf(stderr, "thread %u ended by an uncaught exception: %s\n", s->ctx->id, e.what());
    code = static_cast<DWORD>(-1);
  } catch (...) {
    std::fprintf(stderr, "thread %u ended by an uncaught exception\n", s->ctx->id);
    code = static_cast<DWORD>(-1);
  }
  trovane::platform::detail::AbandonMutexesOfCurrentThread();
  // End the queue before signalling the handle, so that a thread that waited
  // for this one and then posts to it reliably gets ERROR_INVALID_THREAD_ID.
  trovane::platform::detail::EndContext(s->ctx);
  trovane::platform::detail::t_current.ctx.reset();
  {
    std::lock_guard<std::mutex> lock(s->ctx->mu);
    if (!t_spare_source) t_spare_source = std::move(s->ctx->source);
  }
  s->object->Finish(code);
}

// ---- the pool of parked OS threads ----
//
// Making and unmapping an OS thread per connection costs more than the
// connection itself on a busy gateway (stack mapping, TLB shootdowns), so an
// OS thread whose platform thread ended parks for a while and runs the next
// platform thread of the same stack size. Each platform thread still gets a
// fresh queue and a new id; the layer resets its own per-thread state
// between uses, and code above the layer keeps no thread_local state.

constexpr std::size_t kMaxParked = 256;
constexpr auto kParkedIdle = std::chrono::seconds(30);
// A parked thread sleeps at once on its condition variable: watching for
// the next start (spinning or yielding) spared the accepting thread a
// wake-up on an idle machine, but on one whose processors are shared it
// took their time from the sessions and halved the gateway's throughput,
// and with one client it cost more processor time than the wake-up.

struct Worker {
  std::size_t stack_size;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<ThreadStart> next;
  // Under `mu`: the thread sleeps on `cv` and needs a notification.
  bool sleeping = false;
};

struct Pool {
  std::mutex mu;
  std::vector<Worker*> parked;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // parked threads may outlive main
  return *pool;
}

// Takes a parked OS thread of the same stack size out of the pool, or
// nullptr when none is parked. The most recently parked thread is taken
// first: its stack is the one most likely still in the caches.
Worker* TakeParked(std::size_t stack_size) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mu);
  for (auto it = pool.parked.rbegin(); it != pool.parked.rend(); ++it) {
    if ((*it)->stack_size == stack_size) {
      Worker* w = *it;
      pool.parked.erase(std::next(it).base());
      return w;
    }
  }
  return nullptr;
}

// Gives `s` to `w`, taken from the pool; a thread not yet asleep finds it
// when it goes to wait.
void Give(Worker* w, std::unique_ptr<ThreadStart> s) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(w->mu);
    w->next = std::move(s);
    wake = w->sleeping;
  }
  if (wake) w->cv.notify_one();
}

// Hands `s` to a parked OS thread of the same stack size; false when none
// is parked.
bool HandToParked(std::unique_ptr<ThreadStart>& s, std::size_t stack_size) {
  Worker* w = TakeParked(stack_size);
  if (w == nullptr) return false;
  Give(w, std::move(s));
  return true;
}

void* WorkerMain(void* arg) {
  std::unique_ptr<Worker> w(static_cast<Worker*>(arg));
  for (;;) {
    std::unique_ptr<ThreadStart> s;
    {
      std::lock_guard<std::mutex> lock(w->mu);
      s = std::move(w->next);
    }
    RunPlatformThread(std::move(s));

    Pool& pool = ThePool();
    {
      std::lock_guard<std::mutex> lock(pool.mu);
      if (pool.parked.size() >= kMaxParked) return nullptr;
      pool.parked.push_back(w.get());
    }
    std::unique_lock<std::mutex> lock(w->mu);
    w->sleeping = true;
    const bool handed = w->cv.wait_for(lock, kParkedIdle, [&] { return w->next != nullptr; });
    w->sleeping = false;
    if (!handed) {
      lock.unlock();
      std::lock_guard<std::mutex> pool_lock(pool.mu);
      auto it = std::find(pool.parked.begin(), pool.parked.end(), w.get());
      if (it != pool.parked.end()) {
        pool.parked.erase(it);
        return nullptr;
      }
      // Taken just as the wait ended: the work is on its way.
      lock.lock();
      w->sleeping = true;
      w->cv.wait(lock, [&] { return w->next != nullptr; });
      w->sleeping = false;
    }
  }
}

}  // namespace

std::size_t trovane::platform::ParkedThreadCount() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mu);
  return pool.parked.size();
}

HANDLE CreateThread(void* /*security*/, std::size_t stack_size, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD flags, DWORD* thread_id) {
  using namespace trovane::platform::detail;
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto ctx = std::make_shared<ThreadContext>(NewThreadId());
  auto object = std::make_shared<ThreadObject>(ctx->id);
  if (flags & CREATE_SUSPENDED) object->SetSuspended();
  // The queue exists before the creator learns the id.
  Register(ctx);

  std::unique_ptr<ThreadStart> s(new ThreadStart{ctx, object, start, parameter});
  Worker* reserved = (flags & CREATE_SUSPENDED) ? TakeParked(stack_size) : nullptr;
  if (reserved != nullptr) {
    object->DeferStart([reserved, start_of = std::shared_ptr<ThreadStart>(std::move(s))] {
      Give(reserved, std::make_unique<ThreadStart>(*start_of));
    });
  } else if (!HandToParked(s, stack_size)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size != 0) {
      long page = sysconf(_SC_PAGESIZE);
      std::size_t size = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
      size = (size + page - 1) / page * page;
      pthread_attr_setstacksize(&attr, size);
    }
    auto* w = new Worker{stack_size, {}, {}, std::move(s)};
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, WorkerMain, w);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete w;
      EndContext(ctx);
      SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : trovane::platform::Win32ErrorFromErrno(rc));
      return nullptr;
    }
  }
  if (thread_id != nullptr) *thread_id = ctx->id;
  return RegisterHandle(object);
}

DWORD ResumeThread(HANDLE thread) {
  auto object = LookupHandleAs<ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  return object->Resume();
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  auto object = LookupHandleAs<ThreadObject>(thread);
  if (!object || exit_code == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exit_code = object->ExitCode();
  return TRUE;
}

DWORD GetCurrentThreadId() { return trovane::platform::detail::CurrentContext().id; }

DWORD GetThreadId(HANDLE thread) {
  auto object = LookupHandleAs<ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return object->id();
}

// ---- messages ----

namespace {

BOOL PostTo(const std::shared_ptr<ThreadContext>& ctx, HWND hwnd, UINT message, WPARAM wParam,
            LPARAM lParam) {
  std::shared_ptr<trovane::platform::detail::MessageSource> source;
  {
    std::lock_guard<std::mutex> lock(ctx->mu);
    if (ctx->ended) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    ctx->posted.push_back(MSG{hwnd, message, wParam, lParam, GetTickCount()});
    ++ctx->post_seq;
    // A thread posting to itself (its source collecting) is awake already.
    if (ctx->waiting_on_source && trovane::platform::detail::t_current.ctx != ctx) {
      source = ctx->source;
    }
  }
  if (source) {
    source->Wake();
  } else {
    ctx->cv.notify_one();
  }
  return TRUE;
}

// With ctx.mu held (through `lock`): lets the thread's message source post
// what is ready, waiting up to `timeout_ms`.
void CollectSource(trovane::platform::detail::ThreadContext& ctx,
                   std::unique_lock<std::mutex>& lock, int timeout_ms) {
  std::shared_ptr<trovane::platform::detail::MessageSource> source = ctx.source;
  ctx.takes_since_collect = 0;
  if (timeout_ms != 0) ctx.waiting_on_source = true;
  lock.unlock();
  source->Collect(timeout_ms);
  lock.lock();
  ctx.waiting_on_source = false;
}

// Milliseconds from now until `deadline_ms` on the current clock, for a
// wait: -1 for none; on a manual clock at most 2, so that a test that moves
// the clock is seen promptly.
int WaitMs(std::uint64_t deadline_ms) {
  trovane::platform::Clock& clock = trovane::platform::CurrentClock();
  std::uint64_t now = clock.NowMs();
  std::int64_t ms = deadline_ms == UINT64_MAX
                        ? -1
                        : static_cast<std::int64_t>(deadline_ms > now ? deadline_ms - now : 0);
  if (clock.IsManual() && (ms < 0 || ms > 2)) ms = 2;
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

// A thread that keeps finding messages collects its source now and then
// anyway.
constexpr unsigned kTakesBetweenCollects = 16;

}  // namespace

BOOL PostThreadMessage(DWORD thread_id, UINT message, WPARAM wParam, LPARAM lParam) {
  // A thread posting to itself (as it does for its own sockets' events)
  // needs no look-up in the registry that every thread shares.
  const auto& self = trovane::platform::detail::t_current.ctx;
  if (self && self->id == thread_id) return PostTo(self, nullptr, message, wParam, lParam);
  auto ctx = trovane::platform::detail::FindContext(thread_id);
  if (!ctx) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return PostTo(ctx, nullptr, message, wParam, lParam);
}

BOOL GetMessage(MSG* msg, HWND hwnd, UINT min, UINT max) {
  using namespace trovane::platform::detail;
  ThreadContext& ctx = CurrentContext();
  std::unique_lock<std::mutex> lock(ctx.mu);
  for (;;) {
    if (ctx.source && ++ctx.takes_since_collect > kTakesBetweenCollects) {
      CollectSource(ctx, lock, 0);
    }
    std::uint64_t next_due = UINT64_MAX;
    Got got = TryTake(ctx, msg, hwnd, min, max, true, &next_due);
    if (got == Got::kMessage) return TRUE;
    if (got == Got::kQuit) return FALSE;
    if (ctx.source) {
      // The source's wait also ends for a post (PostTo wakes it); a timer
      // set meanwhile is seen on the next pass.
      CollectSource(ctx, lock, WaitMs(next_due));
      continue;
    }
    // Wake for a post (notify), a timer that falls due, a timer set or
    // killed meanwhile (SetTimer and KillTimer notify as well), or a message
    // source installed by another thread (which notifies too).
    std::uint64_t seq = ctx.post_seq;
    std::uint64_t epoch = ctx.timer_epoch;
    bool quit = ctx.quit;
    trovane::platform::WaitUntil(lock, ctx.cv, next_due, [&] {
      return ctx.post_seq != seq || ctx.timer_epoch != epoch || ctx.quit != quit ||
             ctx.source != nullptr;
    });
  }
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove) {
  using namespace trovane::platform::detail;
  ThreadContext& ctx = CurrentContext();
  std::unique_lock<std::mutex> lock(ctx.mu);
  std::uint64_t next_due = UINT64_MAX;
  const bool take = (remove & PM_REMOVE) != 0;
  if (TryTake(ctx, msg, hwnd, min, max, take, &next_due) != Got::kNothing) return TRUE;
  if (!ctx.source) return FALSE;
  CollectSource(ctx, lock, 0);
  return TryTake(ctx, msg, hwnd, min, max, take, &next_due) != Got::kNothing;
}

void PostQuitMessage(int exit_code) {
  using namespace trovane::platform::detail;
  ThreadContext& ctx = CurrentContext();
  std::lock_guard<std::mutex> lock(ctx.mu);
  ctx.quit = true;
  ctx.quit_code = exit_code;
}

// ---- windows ----

HWND CreateMessageWindow(const char* title, WNDPROC proc, void* user_data) {
  using namespace trovane::platform::detail;
  if (proc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ThreadContext& ctx = CurrentContext();
  auto w = std::make_shared<Window>(
      Window{ctx.id, t_current.ctx, proc, user_data, title != nullptr ? title : ""});
  WindowTable& t = Windows();
  std::unique_lock lock(t.mu);
  std::uintptr_t value = t.next;
  t.next += 2;
  t.windows.emplace(value, std::move(w));
  return reinterpret_cast<HWND>(value);
}

BOOL DestroyWindow(HWND hwnd) {
  using namespace trovane::platform::detail;
  std::shared_ptr<Window> w;
  {
    WindowTable& t = Windows();
    std::unique_lock lock(t.mu);
    auto it = t.windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
    if (it == t.windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    w = std::move(it->second);
    t.windows.erase(it);
  }
  if (auto owner = w->owner.lock()) {
    std::lock_guard<std::mutex> lock(owner->mu);
    auto& q = owner->posted;
    q.erase(std::remove_if(q.begin(), q.end(), [&](const MSG& m) { return m.hwnd == hwnd; }),
            q.end());
  }
  return TRUE;
}

BOOL IsWindow(HWND hwnd) { return trovane::platform::detail::FindWindow(hwnd) ? TRUE : FALSE; }

void* GetWindowUserData(HWND hwnd) {
  auto w = trovane::platform::detail::FindWindow(hwnd);
  return w ? w->user_data : nullptr;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id) {
  auto w = trovane::platform::detail::FindWindow(hwnd);
  if (process_id != nullptr) *process_id = static_cast<DWORD>(::getpid());
  return w ? w->owner_id : 0;
}

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (hwnd == nullptr) {
    // As on the original platform: a NULL window posts to the calling thread.
    return PostThreadMessage(GetCurrentThreadId(), message, wParam, lParam);
  }
  auto w = trovane::platform::detail::FindWindow(hwnd);
  std::shared_ptr<ThreadContext> owner = w ? w->owner.lock() : nullptr;
  if (!owner) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return PostTo(owner, hwnd, message, wParam, lParam);
}

LRESULT DispatchMessage(const MSG* msg) {
  if (msg == nullptr || msg->hwnd == nullptr) return 0;
  auto w = trovane::platform::detail::FindWindow(msg->hwnd);
  if (!w) return 0;
  return w->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}
