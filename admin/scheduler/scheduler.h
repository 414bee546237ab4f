// CScheduler: the thread that runs the schedule. It wakes on every whole
// minute of local time, asks each event whether it is due in that minute
// and runs the due ones; it owns the events, keyed by "%010u" of their IDs,
// and writes a log of its own ("Scheduler.<date>.log" in the log folder).
// Made by the composition root by its class name and installed as the
// engine's scheduler link.
//
// A minute is run at most once: a tick whose minute is not later than the
// last minute run (daylight saving time ended, or the clock was nudged back
// a little) runs nothing, and minutes skipped by a clock set forward are not
// made up. A clock set back by more than a few minutes of universal time (a
// battery clock that ran ahead, corrected by the time server) starts the
// count again: otherwise nothing would run until local time caught up with
// the last minute run, which may be days away.
//
// Threads: the tick runs on the scheduler thread; a forced event runs there
// too, queued by the console that forces it (or on the forcing thread when
// no scheduler thread runs). Both copy the event under the event map's lock
// and run the copy after letting go, so a console never waits on the
// schedule while an action writes the registry or waits for a service's
// thread; the save copies the events likewise and writes them without the
// lock.
//
// The forced queue holds each event at most once and at most kMaxForced
// of them: a console that forces faster than the actions run is refused
// rather than queueing work that would go on long after it stopped, push
// the minute's events late, or keep the stop waiting. The thread runs one
// forced run at a time and looks at the clock after each, so a minute's
// events wait for one run at most; it looks at its stop after each too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "admin/scheduler/schedule_event.h"
#include "engine/scheduler_link.h"
#include "foundation/local_time.h"
#include "foundation/lockable_containers.h"
#include "platform/os/append_file.h"

namespace scheduler_log {
inline constexpr int kException = 1;
inline constexpr int kEvent = 2;
inline constexpr int kDebug = 4;
inline constexpr int kConfig = 8;
inline constexpr int kError = 16;
inline constexpr int kThread = 32;
}  // namespace scheduler_log

class CScheduler : public CObject, public CSchedulerLink, public CScheduleLog {
  DECLARE_SERIAL(CScheduler)

 public:
  // How long the scheduler's end waits for its thread: first as a stop
  // does, then once more for a thread an earlier stop gave up on.
  static constexpr DWORD kEndWaitMs = 2000;
  // How many forced runs may wait for the scheduler's thread.
  static constexpr std::size_t kMaxForced = 16;

  CScheduler();
  // Stops the thread. One that an action still holds after the waits is
  // left behind with a log line, and the events with it.
  ~CScheduler() noexcept override;

  // ---- CSchedulerLink ----
  // ForceEvent hands the copy to the scheduler's thread when it runs, and
  // runs it on the caller's thread otherwise.
  void StartScheduler() override;
  void StopScheduler(DWORD timeout_ms) override;
  void LoadFromRegistry(const std::string& section) override;
  BOOL SaveToRegistry(const std::string& section) override;
  BOOL SerializeSchedule(CArchive& ar) override;
  void LogConfigChanged() override { Log(scheduler_log::kConfig, ""); }
  // Runs the event on the calling thread; FALSE when no event has that ID.
  BOOL ForceEvent(DWORD id) override;
  ForcedRun QueueForcedEvent(DWORD id) override;
  BOOL WaitForQueuedRuns(unsigned what, DWORD timeout_ms) override;

  // ---- CScheduleLog ----
  void Log(int level, const std::string& text) override;
  void OpenLogFile() override;

  void Serialize(CArchive& ar) override;

  // The minute tick for local time `now`, `bias` minutes behind universal
  // time (GetTimeZoneBias): runs the due events of its minute unless that
  // minute (or a later one) was already run since the clock last went back.
  void OnTimer(const COleDateTime& now, LONG bias);
  void OnTimer(const COleDateTime& now) { OnTimer(now, GetTimeZoneBias()); }
  void AddEvent(CScheduleEvent* event);
  DWORD GetNextEventID();
  void RemoveAllEvents();
  static std::string EventKey(DWORD id);

  // The schedule lock (lock order: trovane_engine.h): held only to read or
  // change the events in memory, never across a registry write or a wait.
  CLockableMap EventMap;
  std::atomic<BOOL> LoggingEnabled{1};
  std::atomic<int> LogOptions{47};

 private:
  void ThreadMain();
  void RunForced(CScheduleEvent& event);
  // Takes the first queued run off the queue and runs it, with thread_mu_
  // (held by `lock`) let go meanwhile.
  void RunFirstQueued(std::unique_lock<std::mutex>& lock);
  // The kActsOn... bits of the event's actions.
  static unsigned ActsOn(CScheduleEvent& event);
  // The event of that key as it is now, or nullptr.
  std::unique_ptr<CScheduleEvent> CopyEvent(DWORD id);

  std::mutex log_mu_;
  std::shared_ptr<trovane::platform::AppendFile> log_file_;
  // The local and the universal minute of the last minute run; guarded by
  // EventMap's lock.
  double last_minute_ = -1e18;
  double last_universal_minute_ = -1e18;

  std::mutex thread_mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Set when a stop has waited long enough for the queued runs: the thread
  // leaves the rest (guarded by thread_mu_).
  bool abandon_ = false;
  bool thread_ended_ = false;  // guarded by thread_mu_
  // The IDs of the events forced while the thread runs, run by it in turn
  // (guarded by thread_mu_): a console's next command never waits for the
  // actions. The event is copied when its turn comes, so a run uses the
  // schedule as it is then. queued_ numbers the runs as they are queued
  // (an event forced again while queued moves to the end, with a new
  // number), done_ is the number of the last run ended: the queue is in
  // number order, so a run has ended once done_ reaches its number.
  struct Forced {
    DWORD id;
    std::uint64_t number;  // the value queued_ took for it
    unsigned acts_on;      // kActsOn... bits of its actions
  };
  std::deque<Forced> forced_;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  Forced running_{0, 0, 0};  // the run in hand (acts_on 0: none)
  std::thread thread_;
  // A thread that had not ended within a stop's time limit (an action that
  // hangs): joined only by the destructor, at the end of the process.
  std::thread stuck_;
};
