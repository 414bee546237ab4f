#include "admin/scheduler/scheduler.h"

#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "engine/log_manager.h"
#include "foundation/local_time.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/text.h"
#include "platform/os/directory.h"
#include "platform/os/home.h"
#include "platform/os/registry.h"
#include "platform/os/registry_key.h"

IMPLEMENT_SERIAL(CScheduler, CObject, 1)

namespace {

constexpr std::size_t kMaxKeyName = 512;

std::vector<std::string> EventSubKeys(const std::string& section) {
  std::vector<std::string> names;
  trovane::platform::RegistryKey app(OpenAppKey());
  if (!app) return names;
  trovane::platform::RegistryKey key = app.OpenSubKey(section.c_str(), KEY_READ);
  if (!key) return names;
  for (const std::string& name : key.SubKeys()) {
    if (name.size() <= kMaxKeyName) names.push_back(name);
  }
  return names;
}

// The local time's minute as a whole count, so that comparisons are exact.
double MinuteNumber(const COleDateTime& t) { return std::floor(t.m_dt * 24 * 60 + 1e-6); }

// How far universal time may go back before the minutes already run are
// forgotten: small corrections of a drifting clock only delay the next run.
constexpr double kClockStepBackMinutes = 5;

}  // namespace

CScheduler::CScheduler() : EventMap(RUNTIME_CLASS(CScheduleEvent)) { InstallScheduleLog(this); }

CScheduler::~CScheduler() noexcept {
  StopScheduler(kEndWaitMs);
  if (stuck_.joinable()) {
    // A thread an earlier stop gave up on gets as long again. One whose
    // action still holds it is left behind: the scheduler ends with the
    // process, and an end that waited for such an action would never come.
    bool ended = false;
    {
      std::unique_lock lock(thread_mu_);
      ended = wake_.wait_for(lock, std::chrono::milliseconds(kEndWaitMs),
                             [this] { return thread_ended_; });
    }
    if (!ended) {
      Log(scheduler_log::kError,
          cstr::Format("Scheduler thread did not end within %u ms - not waiting any longer",
                       static_cast<unsigned>(kEndWaitMs)));
      stuck_.detach();
      // The thread runs an event's action under the events' lock: the
      // events stay as they are, for it.
      UninstallScheduleLog(this);
      return;
    }
    stuck_.join();
  }
  UninstallScheduleLog(this);
  RemoveAllEvents();
}

std::string CScheduler::EventKey(DWORD id) {
  return cstr::Format("%010u", static_cast<unsigned>(id));
}

void CScheduler::StartScheduler() {
  std::unique_lock lock(thread_mu_);
  if (thread_.joinable()) return;
  if (stuck_.joinable()) {
    // A loop must not run beside one a stop gave up on: that one would go
    // on once its action returned.
    if (!thread_ended_) {
      lock.unlock();
      Log(scheduler_log::kError, "Previous scheduler thread has not ended - not started again");
      return;
    }
    stuck_.join();
  }
  stopping_ = false;
  thread_ended_ = false;
  thread_ = std::thread([this] { ThreadMain(); });
}

void CScheduler::StopScheduler(DWORD timeout_ms) {
  std::thread thread;
  bool ended = true;
  {
    std::unique_lock lock(thread_mu_);
    stopping_ = true;
    abandon_ = false;
    thread = std::move(thread_);
    wake_.notify_all();
    // The thread first runs what consoles queued before the stop (they
    // were told it would run), one run at a time. Most of the time limit
    // goes to that; then the thread is told to leave the rest, which it
    // sees after the run in hand, and the remainder of the limit is for
    // that run. An action may hang (a command line, a service that does
    // not answer): the stop waits for the thread only so long.
    if (thread.joinable()) {
      const auto drain = std::chrono::milliseconds(timeout_ms - timeout_ms / 4);
      ended = wake_.wait_for(lock, drain, [this] { return thread_ended_; });
      if (!ended) {
        abandon_ = true;
        wake_.notify_all();
        ended = wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms / 4),
                               [this] { return thread_ended_; });
      }
    }
  }
  if (!thread.joinable()) return;
  if (ended) {
    thread.join();
    return;
  }
  Log(scheduler_log::kError,
      cstr::Format("Scheduler thread did not end within %u ms - not waiting any longer",
                   static_cast<unsigned>(timeout_ms)));
  if (stuck_.joinable()) stuck_.detach();
  stuck_ = std::move(thread);
}

void CScheduler::ThreadMain() {
  OpenLogFile();
  Log(scheduler_log::kThread, "Scheduler thread started");
  std::unique_lock lock(thread_mu_);
  while (!stopping_) {
    // To the next whole minute of local time (a full minute on the minute),
    // in steps, so that a wake a moment early waits out the rest. Forced
    // runs are taken one at a time, the clock looked at after each: the
    // minute's events are never kept waiting behind the queue.
    const double next_minute = MinuteNumber(GetLocalNow()) + 1;
    for (;;) {
      if (stopping_) break;
      const COleDateTime now = GetLocalNow();
      const double ms_left = (next_minute / (24 * 60) - now.m_dt) * 86400000.0;
      if (ms_left <= 0) break;
      if (!forced_.empty()) {
        RunFirstQueued(lock);
        continue;
      }
      const auto wait = std::chrono::milliseconds(static_cast<long long>(ms_left) + 1);
      wake_.wait_for(lock, wait, [this] { return stopping_ || !forced_.empty(); });
    }
    if (stopping_) break;
    lock.unlock();
    OnTimer(GetLocalNow());
    lock.lock();
  }
  // What was queued before the stop runs now, unless the stop has given up
  // waiting for it; the stop is looked at after every run.
  while (!forced_.empty() && !abandon_) RunFirstQueued(lock);
  const std::size_t left = forced_.size();
  forced_.clear();
  done_ = queued_;
  wake_.notify_all();
  lock.unlock();
  if (left != 0) {
    Log(scheduler_log::kError, cstr::Format("%u forced events not run: the scheduler is stopping",
                                            static_cast<unsigned>(left)));
  }
  Log(scheduler_log::kThread, "Scheduler thread stopping");
  {
    std::lock_guard ended(thread_mu_);
    thread_ended_ = true;
  }
  wake_.notify_all();
}

void CScheduler::RunFirstQueued(std::unique_lock<std::mutex>& lock) {
  running_ = forced_.front();
  forced_.pop_front();
  const DWORD id = running_.id;
  lock.unlock();
  if (std::unique_ptr<CScheduleEvent> event = CopyEvent(id)) RunForced(*event);
  lock.lock();
  done_ = running_.number;
  running_ = Forced{0, 0, 0};
  wake_.notify_all();
}

unsigned CScheduler::ActsOn(CScheduleEvent& event) {
  unsigned acts_on = 0;
  CScopedLock lock(event.Actions);
  for (INT_PTR i = 0; i < event.Actions.GetSize(); ++i) {
    auto* action = dynamic_cast<CScheduleEventAction*>(event.Actions.GetAt(i));
    if (action == nullptr) continue;
    switch (action->EventAction) {
      case schedule_action::kServiceStop:
      case schedule_action::kServiceStart:
      case schedule_action::kServiceStopAll:
      case schedule_action::kServiceStartAll:
        acts_on |= kActsOnServices;
        break;
      case schedule_action::kDialProfile:
      case schedule_action::kHangUpProfile:
        acts_on |= kActsOnDialer;
        break;
      case schedule_action::kAuditFilesRollOver:
      case schedule_action::kAccountsExport:
      case schedule_action::kAccountsReset:
      case schedule_action::kAccountsResetAll:
        acts_on |= kActsOnUsers;
        break;
      case schedule_action::kCachePurge:
        acts_on |= kActsOnCache;
        break;
      default:
        break;  // logs, sessions, a program, the history: no console change undoes them
    }
  }
  return acts_on;
}

std::unique_ptr<CScheduleEvent> CScheduler::CopyEvent(DWORD id) {
  CScopedLock lock(EventMap);
  CObject* object = nullptr;
  if (!EventMap.Lookup(EventKey(id), object)) return nullptr;
  auto* found = dynamic_cast<CScheduleEvent*>(object);
  return found == nullptr ? nullptr : found->Copy();
}

void CScheduler::OnTimer(const COleDateTime& now, LONG bias) {
  // The due events are copied under the map's lock and run after it is let
  // go: an action takes its owner's locks, writes the registry and may wait
  // for a service's thread, and none of that may happen while the
  // schedule's lock keeps consoles (150, 151, 152, a save) waiting.
  std::vector<std::unique_ptr<CScheduleEvent>> due;
  try {
    CScopedLock lock(EventMap);
    const double minute = MinuteNumber(now);
    // Daylight saving time moves local time only; a clock set back moves
    // universal time too.
    const double universal = minute + bias;
    if (universal < last_universal_minute_ - kClockStepBackMinutes) last_minute_ = -1e18;
    if (minute <= last_minute_) return;  // already run, or the clock went back a little
    last_minute_ = minute;
    last_universal_minute_ = universal;
    COleDateTime t(now.GetYear(), now.GetMonth(), now.GetDay(), now.GetHour(), now.GetMinute(), 0);
    for (auto& [key, object] : EventMap) {
      auto* event = dynamic_cast<CScheduleEvent*>(object);
      if (event == nullptr || !event->IsDue(t)) continue;
      due.push_back(event->Copy());
    }
  } catch (...) {
    due.clear();
  }
  try {
    for (const std::unique_ptr<CScheduleEvent>& event : due) {
      event->DoEvent();
      Log(scheduler_log::kEvent, "Event processed: " + event->Description);
    }
  } catch (...) {
    const char* text = "Caught unknown exception in CScheduler::OnTimer() - ignoring";
    Log(scheduler_log::kDebug, text);
    Log(scheduler_log::kException, text);
  }
}

BOOL CScheduler::ForceEvent(DWORD id) {
  std::unique_ptr<CScheduleEvent> event = CopyEvent(id);
  if (!event) return FALSE;
  RunForced(*event);
  return TRUE;
}

CSchedulerLink::ForcedRun CScheduler::QueueForcedEvent(DWORD id) {
  std::unique_ptr<CScheduleEvent> event = CopyEvent(id);
  if (!event) return ForcedRun::kNoSuchEvent;
  const unsigned acts_on = ActsOn(*event);
  std::lock_guard lock(thread_mu_);
  // Once stopping, nothing more is taken: what is queued then is what the
  // stop runs before the thread ends.
  if (stopping_) return ForcedRun::kRefused;
  if (!thread_.joinable()) return ForcedRun::kNotRunning;
  for (auto it = forced_.begin(); it != forced_.end(); ++it) {
    if (it->id == id) {
      // That run has yet to start, and copies the event when it does: it
      // covers this one. It moves to the end, so that the events run in the
      // order they were last forced ("stop all" then "start all" leaves
      // the services running, whatever was queued before).
      forced_.erase(it);
      forced_.push_back(Forced{id, ++queued_, acts_on});
      wake_.notify_all();
      return ForcedRun::kQueued;
    }
  }
  if (forced_.size() >= kMaxForced) return ForcedRun::kRefused;
  forced_.push_back(Forced{id, ++queued_, acts_on});
  wake_.notify_all();
  return ForcedRun::kQueued;
}

BOOL CScheduler::WaitForQueuedRuns(unsigned what, DWORD timeout_ms) {
  std::unique_lock lock(thread_mu_);
  // The runs end in the order they were queued: the last one that acts on
  // `what` is the one to wait for.
  std::uint64_t target = 0;
  if ((running_.acts_on & what) != 0) target = running_.number;
  for (const Forced& queued : forced_) {
    if ((queued.acts_on & what) != 0) target = queued.number;
  }
  return wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [this, target] { return done_ >= target; })
             ? TRUE
             : FALSE;
}

void CScheduler::RunForced(CScheduleEvent& event) {
  // Outside the lock, as the tick runs its events.
  try {
    event.DoEvent();
    Log(scheduler_log::kEvent, "Event forced: " + event.Description);
  } catch (...) {
  }
}

void CScheduler::AddEvent(CScheduleEvent* event) {
  CScopedLock lock(EventMap);
  if (event->ID == 0) event->ID = GetNextEventID();
  const std::string key = EventKey(event->ID);
  CObject* old = nullptr;
  if (EventMap.Lookup(key, old) && old != event) delete old;
  EventMap.SetAt(key, event);
}

DWORD CScheduler::GetNextEventID() {
  CScopedLock lock(EventMap);
  DWORD largest = 0;
  for (auto& [key, object] : EventMap) {
    if (auto* event = dynamic_cast<CScheduleEvent*>(object)) {
      if (event->ID > largest) largest = event->ID;
    }
  }
  return largest + 1;
}

void CScheduler::RemoveAllEvents() {
  CScopedLock lock(EventMap);
  try {
    for (auto& [key, object] : EventMap) delete object;
  } catch (...) {
  }
  EventMap.RemoveAll();
}

BOOL CScheduler::SaveToRegistry(const std::string& section) {
  // Copied under the lock, written after it: the registry's write
  // transaction may wait for another writer, and no console may wait on the
  // schedule for that long.
  std::vector<std::pair<std::string, std::unique_ptr<CScheduleEvent>>> events;
  {
    CScopedLock lock(EventMap);
    for (auto& [key, object] : EventMap) {
      if (auto* event = dynamic_cast<CScheduleEvent*>(object)) events.emplace_back(key, event->Copy());
    }
  }
  trovane::platform::RegistryTransaction transaction;
  DeleteRegTree(section.c_str());
  WriteRegInt(section.c_str(), "LoggingEnabled", LoggingEnabled);
  WriteRegInt(section.c_str(), "LogOptions", LogOptions);
  for (auto& [key, event] : events) event->SaveToRegistry(section + "\\Events\\" + key);
  // The scope fails as a whole when any of its writes did not reach the
  // store, and then keeps none of them.
  return transaction.Commit() == ERROR_SUCCESS ? TRUE : FALSE;
}

void CScheduler::LoadFromRegistry(const std::string& section) {
  LoggingEnabled = GetRegInt(section.c_str(), "LoggingEnabled", 1);
  LogOptions = GetRegInt(section.c_str(), "LogOptions", 47);
  const std::string events = section + "\\Events";
  for (const std::string& name : EventSubKeys(events)) {
    auto* event = new CScheduleEvent;
    event->LoadFromRegistry(events + "\\" + name);
    AddEvent(event);
  }
}

void CScheduler::Serialize(CArchive& ar) {
  CScopedLock lock(EventMap);
  if (ar.IsStoring()) {
    ar << static_cast<UINT>(LoggingEnabled.load()) << static_cast<UINT>(LogOptions.load());
    EventMap.Serialize(ar);
    return;
  }
  // Read whole into a scratch map first: an image that breaks off or names
  // a wrong class leaves the schedule as it was.
  UINT enabled = 0;
  UINT options = 0;
  ar >> enabled >> options;
  CLockableMap loaded(RUNTIME_CLASS(CScheduleEvent));
  try {
    loaded.Serialize(ar);
  } catch (...) {
    for (auto& [key, object] : loaded) delete object;
    Log(scheduler_log::kError, "Caught exception in CScheduler::Serialize");
    throw;
  }
  LoggingEnabled = static_cast<BOOL>(enabled);
  LogOptions = static_cast<int>(options);
  RemoveAllEvents();
  for (auto& [key, object] : loaded) EventMap.SetAt(key, object);
}

BOOL CScheduler::SerializeSchedule(CArchive& ar) {
  Serialize(ar);
  return TRUE;
}

void CScheduler::OpenLogFile() {
  std::shared_ptr<trovane::platform::AppendFile> file;
  try {
    if (LoggingEnabled) {
      std::string dir = GetRegString("Settings", "LogFileDirectory", "Logs");
      if (dir.empty() || dir[0] != '/') dir = trovane::platform::HomeFolder() + "/" + dir;
      CreateDirectory(dir.c_str(), nullptr);
      file = trovane::platform::AppendFile::Open(dir + "/Scheduler." +
                                                 GetLocalNow().Format("%d%b%y") + ".log");
      if (!file) LoggingEnabled = 0;
    }
  } catch (...) {
    file.reset();
    LoggingEnabled = 0;
  }
  std::lock_guard lock(log_mu_);
  log_file_ = std::move(file);
}

void CScheduler::Log(int level, const std::string& text) {
  try {
    std::shared_ptr<trovane::platform::AppendFile> file;
    {
      std::lock_guard lock(log_mu_);
      file = log_file_;
    }
    if (!file || (LogOptions.load() & level) == 0) return;
    const std::string time = GetLocalNow().Format("%c");
    switch (level) {
      case scheduler_log::kException:
      case scheduler_log::kEvent:
      case scheduler_log::kThread:
        GetLogManager().LogWrite(file, "%s\t%s\r\n", time, text);
        break;
      case scheduler_log::kDebug:
        GetLogManager().LogWrite(file, "%s\tDebug:\t%s\r\n", time, text);
        break;
      case scheduler_log::kConfig:
        GetLogManager().LogWrite(file, "%s\tConfig changed\r\n", time);
        break;
      case scheduler_log::kError:
        GetLogManager().LogWrite(file, "%s\tError:\t%s\r\n", time, text);
        break;
      default:
        break;
    }
  } catch (...) {
  }
}
