#include "engine/log_manager.h"

#include <algorithm>
#include <cstdarg>
#include <vector>

#include "foundation/remote_message.h"
#include "foundation/resource_strings.h"
#include "platform/os/clock.h"
#include "platform/os/threads.h"
#include "platform/os/timers.h"

IMPLEMENT_DYNAMIC(CLogManager, CWinThread)

namespace {
constexpr UINT kWakeMessage = WM_USER + 8;
constexpr UINT kPollMs = 1000;
// How long the writer lets a wake-up gather company before its pass: a busy
// gateway posts a few lines and a record for every session, and one pass for
// many sessions spares each session's thread the wake-up of this one and the
// file a write and a sync per session. Short enough that nobody waits for a
// line.
constexpr DWORD kGatherMs = 2;
}  // namespace

void trovane::engine_detail::AppendLineV(std::string& out, const char* format, va_list args) {
  // Most lines fit here, and are then formatted once.
  va_list copy;
  va_copy(copy, args);
  char line[512];
  int n = std::vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  if (n <= 0) return;
  if (static_cast<std::size_t>(n) < sizeof line) {
    out.append(line, static_cast<std::size_t>(n));
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n) + 1);
  std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, args);
  out.resize(at + static_cast<std::size_t>(n));
}

namespace {
// The batch open on this thread (the innermost one), whatever writer it is
// for.
thread_local CLogManager::Batch* t_batch = nullptr;
}  // namespace

CLogManager::Batch::Batch(CLogManager& manager) : manager_(manager), outer_(t_batch) {
  t_batch = this;
}

CLogManager::Batch::~Batch() {
  t_batch = outer_;
  // A nested scope for the same writer hands what it holds outward, so
  // that the lines of one file keep their order.
  for (Batch* b = outer_; b != nullptr; b = b->outer_) {
    if (&b->manager_ != &manager_) continue;
    for (Lines& l : lines_) {
      auto it = std::find_if(b->lines_.begin(), b->lines_.end(),
                             [&](const Lines& o) { return o.file == l.file; });
      if (it == b->lines_.end()) {
        b->lines_.push_back(std::move(l));
      } else {
        it->text += l.text;
      }
    }
    b->records_.insert(b->records_.end(), records_.begin(), records_.end());
    return;
  }
  std::vector<CMessage*> out;
  try {
    out.reserve(lines_.size() + records_.size());
    for (Lines& l : lines_) out.push_back(new CLogEntry(std::move(l.text), std::move(l.file)));
    out.insert(out.end(), records_.begin(), records_.end());
    manager_.Queue.PostBatch(out);
  } catch (...) {
    // What could not be queued is lost, as a line that could not be made.
  }
}

CLogManager::Batch* CLogManager::OpenBatch() {
  for (Batch* b = t_batch; b != nullptr; b = b->outer_) {
    if (&b->manager_ == this) return b;
  }
  return nullptr;
}

void CLogManager::PostLine(std::shared_ptr<trovane::platform::AppendFile> file,
                           const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (Batch* batch = OpenBatch()) {
    auto it = std::find_if(batch->lines_.begin(), batch->lines_.end(),
                           [&](const Batch::Lines& l) { return l.file == file; });
    if (it == batch->lines_.end()) {
      batch->lines_.push_back(Batch::Lines{std::move(file), {}});
      it = batch->lines_.end() - 1;
    }
    trovane::engine_detail::AppendLineV(it->text, format, args);
    va_end(args);
    return;
  }
  std::string text;
  trovane::engine_detail::AppendLineV(text, format, args);
  va_end(args);
  PostLogMessage(new CLogEntry(std::move(text), std::move(file)));
}

CLogManager::CLogManager() { m_bAutoDelete = FALSE; }

CLogManager::~CLogManager() {
  CScopedLock lock(PendingEvents);
  while (CObject* e = PendingEvents.RemoveHead()) DeleteElement(e);
}

void CLogManager::SetAdministratorNotifier(AdministratorNotifier notifier) {
  std::lock_guard<std::mutex> lock(hooks_mu_);
  notifier_ = std::move(notifier);
}

void CLogManager::SetHistorySink(CHistorySink* sink) {
  std::lock_guard<std::mutex> lock(hooks_mu_);
  history_ = sink;
}

void CLogManager::PostLogMessage(CMessage* message) {
  if (message != nullptr && message->Type == message_type::kHistoryRecord) {
    if (Batch* batch = OpenBatch()) {
      try {
        batch->records_.push_back(message);
        return;
      } catch (...) {
        // Queued on its own instead.
      }
    }
  }
  Queue.Post(message);
}

DWORD CLogManager::PostSystemEvent(int category, int code, const char* source, const char* text,
                                   const char* user) {
  auto* event = new CSysLogMessage;
  event->Category = category;
  event->Code = code;
  event->Source = source != nullptr ? source : "";
  event->Text = text != nullptr ? text : "";
  event->User = user != nullptr ? user : "";
  event->Time = COleDateTime::GetCurrentTime();
  // A system event is not auto-deleting, so one the queue refused (before
  // the log writer started) is ours to free.
  if (!Queue.Post(event)) delete event;
  return 0;
}

DWORD CLogManager::PostSystemEventRes(int category, int code, UINT source_id, UINT text_id,
                                      const char* user) {
  std::string source = LoadStringText(source_id);
  std::string text = LoadStringText(text_id);
  return PostSystemEvent(category, code, source.c_str(), text.c_str(), user);
}

void CLogManager::KeepEvent(CSysLogMessage* event) {
  CScopedLock lock(PendingEvents);
  while (PendingEvents.GetCount() >= kMaxPendingEvents) {
    DeleteElement(PendingEvents.RemoveHead());
    ++dropped_events_;
  }
  PendingEvents.CObList::AddTail(event);
}

void CLogManager::SendPendingSystemEvents() {
  AdministratorNotifier notifier;
  {
    std::lock_guard<std::mutex> lock(hooks_mu_);
    notifier = notifier_;
  }
  CScopedLock lock(PendingEvents);
  try {
    while (!PendingEvents.IsEmpty()) {
      auto* event = static_cast<CSysLogMessage*>(PendingEvents.GetHead());
      CSysLogMessage offered;
      offered.Category = event->Category;
      offered.Code = event->Code;
      offered.User = event->User;
      offered.Source = event->Source;
      offered.Text = event->Text;
      offered.Time = event->Time;
      if (dropped_events_ > 0) {
        offered.Text += " (" + std::to_string(dropped_events_) +
                        " earlier system events were dropped while no administrator was connected)";
      }
      CRemoteMessage message;
      message.SetType(92);
      message.WriteSerialized(offered);
      if (!notifier || !notifier(message)) break;
      dropped_events_ = 0;
      PendingEvents.RemoveHead();
      DeleteElement(event);
    }
  } catch (...) {
    // The events stay; they are offered again with the next one.
  }
}

BOOL CLogManager::Start() {
  if (!CreateThread()) return FALSE;
  // Messages posted to a thread that has not run yet wait in its queue.
  Queue.Init(m_nThreadID, kWakeMessage);
  return TRUE;
}

void CLogManager::Quit() { ::PostThreadMessage(m_nThreadID, WM_QUIT, 0, 0); }

BOOL CLogManager::InitInstance() {
  Queue.Init(0, kWakeMessage);
  timer_id_ = ::SetTimer(nullptr, 0, kPollMs, nullptr);
  return TRUE;
}

int CLogManager::Run() {
  for (;;) {
    try {
      if (!PumpMessage()) break;
    } catch (...) {
      // A failing message is one lost message, never a dead log writer.
    }
  }
  return ExitInstance();
}

int CLogManager::ExitInstance() {
  if (timer_id_ != 0) ::KillTimer(nullptr, timer_id_);
  timer_id_ = 0;
  m_bAutoDelete = FALSE;  // the object is a global one
  ProcessQueue();         // what was queued before the quit still goes out
  return 0;
}

BOOL CLogManager::OnThreadMessage(const MSG& msg) {
  if (msg.message == kWakeMessage || msg.message == WM_TIMER) {
    // Posts meanwhile find the wake-up outstanding and wake no one. A test's
    // manual clock would hold the pause until the test moves it: none then.
    if (msg.message == kWakeMessage && !trovane::platform::CurrentClock().IsManual()) {
      Sleep(kGatherMs);
    }
    ProcessQueue();
    return TRUE;
  }
  return FALSE;
}

void CLogManager::ProcessQueue() {
  CHistorySink* history;
  {
    std::lock_guard<std::mutex> lock(hooks_mu_);
    history = history_;
  }
  // Lines gather per file and go out with one write each at the end of the
  // pass; records gather for one batch. Messages still wait in the queue
  // while a pass runs, so a pass is bounded by what was posted before it.
  struct Pending {
    std::shared_ptr<trovane::platform::AppendFile> file;
    std::string text;
  };
  std::vector<Pending> lines;
  std::vector<CMessage*> records;
  std::vector<CMessage*> done;
  auto write_lines = [&] {
    for (Pending& p : lines) {
      try {
        p.file->Write(p.text);  // a failed write is lost
      } catch (...) {
      }
    }
    lines.clear();
  };
  auto append_records = [&] {
    if (records.empty()) return;
    std::vector<const CHistoryMessage*> batch;
    batch.reserve(records.size());
    for (CMessage* m : records) batch.push_back(static_cast<const CHistoryMessage*>(m));
    try {
      history->AppendBatch(batch);
    } catch (...) {
    }
    for (CMessage* m : records)
      if (m->AutoDelete) DeleteElement(m);
    records.clear();
  };
  constexpr std::size_t kMaxBatch = 4096;
  // Taken from the queue some at a time, each handful in one hold of its
  // lock; the posting threads append meanwhile.
  constexpr std::size_t kFetchAtOnce = 256;
  std::vector<CMessage*> fetched;
  fetched.reserve(kFetchAtOnce);
  std::size_t next = 0;
  auto fetch = [&]() -> CMessage* {
    if (next == fetched.size()) {
      fetched.clear();
      next = 0;
      if (Queue.FetchBatch(fetched, kFetchAtOnce) == 0) return nullptr;
    }
    return fetched[next++];
  };
  std::size_t taken = 0;
  while (CMessage* message = fetch()) {
    bool keep = false;
    try {
      switch (message->Type) {
        case message_type::kLogLine: {
          auto* entry = static_cast<CLogEntry*>(message);
          if (entry->File) {
            auto it = std::find_if(lines.begin(), lines.end(),
                                   [&](const Pending& p) { return p.file == entry->File; });
            if (it == lines.end()) {
              lines.push_back(Pending{entry->File, std::move(entry->Text)});
            } else {
              it->text += entry->Text;
            }
          }
          break;
        }
        case message_type::kHistoryRecord:
          if (history != nullptr) {
            records.push_back(message);
            keep = true;  // deleted once the batch is written
          }
          break;
        case message_type::kSystemEvent:
          KeepEvent(static_cast<CSysLogMessage*>(message));
          keep = true;
          SendPendingSystemEvents();
          break;
        default:
          break;
      }
    } catch (...) {
      // Dropped; the rest of the batch goes on.
    }
    if (!keep && message->AutoDelete) DeleteElement(message);
    // A queue that never runs dry still gets its writes out now and then.
    if (++taken % kMaxBatch == 0) {
      write_lines();
      append_records();
    }
  }
  write_lines();
  append_records();
}
