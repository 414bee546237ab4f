// CLogManager: the log-writer thread. Every log line, history record and
// system event of the gateway is handed to its queue by the thread that
// makes it; only this thread touches the log files and the history table,
// so no posting thread ever waits for the disk.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "engine/message_queue.h"
#include "foundation/lockable_containers.h"
#include "foundation/system_event_sink.h"
#include "platform/os/append_file.h"
#include "platform/classlib/win_thread.h"

class CRemoteMessage;

// Where history records go (the history table). Called on the log-writer
// thread only.
class CHistorySink {
 public:
  virtual ~CHistorySink() = default;
  virtual void AppendRecord(const CHistoryMessage& record) = 0;
  // Once per drained batch that appended at least one record.
  virtual void Flush() = 0;
  // The records of one drained batch, in order, then the flush: a sink
  // that can writes them with one lock, one write and one sync.
  virtual void AppendBatch(const std::vector<const CHistoryMessage*>& records) {
    for (const CHistoryMessage* record : records) {
      try {
        AppendRecord(*record);
      } catch (...) {
        // That record is lost; the others still go in.
      }
    }
    Flush();
  }
};

// The log writer is also the process's system-event sink (see
// foundation/system_event_sink.h): GetLogManager() installs it when it
// creates it. Log-line fields pass through LogField, from the same header.
class CLogManager : public CWinThread, public CSystemEventSink {
  DECLARE_DYNAMIC(CLogManager)

 public:
  // System events kept for administrators; older ones are dropped beyond
  // this and the next delivered event says how many.
  static constexpr INT_PTR kMaxPendingEvents = 1000;

  CLogManager();
  ~CLogManager() override;

  // Offers a notification to the administrators; TRUE when one took it.
  using AdministratorNotifier = std::function<BOOL(CRemoteMessage& message)>;
  void SetAdministratorNotifier(AdministratorNotifier notifier);
  void SetHistorySink(CHistorySink* sink);

  // Formats a line and queues it for `file` (lines for one file are written
  // in the order they were posted). Every text argument is a field and
  // passes through LogField; the format itself is the system's own and keeps
  // its tabs and CR LF. A null file drops the line.
  template <class... Args>
  void LogWrite(std::shared_ptr<trovane::platform::AppendFile> file, const char* format,
                const Args&... args);

  // Queues any message; the queue takes it.
  void PostLogMessage(CMessage* message);

  // While it lives, the log lines and history records that its thread
  // hands to `manager` are gathered instead of queued one by one, and its
  // end queues them together: the lines for one file as one entry (in the
  // order they were written), the records behind them, in one hold of the
  // queue's lock. For a thread that serves a burst of requests at once (a
  // datagram service that read many queries in one call), whose every
  // request writes several lines: they reach the writer a few microseconds
  // later and cost no allocation and no lock each. Other messages (system
  // events) are queued at once. Scopes on one thread may nest; the
  // outermost one posts. Only on the stack of the thread that made it.
  class Batch {
   public:
    explicit Batch(CLogManager& manager);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    friend class CLogManager;
    struct Lines {
      std::shared_ptr<trovane::platform::AppendFile> file;
      std::string text;
    };
    CLogManager& manager_;
    Batch* outer_;
    std::vector<Lines> lines_;
    std::vector<CMessage*> records_;
  };

  // Queues a system event made now; returns 0.
  DWORD PostSystemEvent(int category, int code, const char* source, const char* text,
                        const char* user) override;
  // The same with source and text from the string table.
  DWORD PostSystemEventRes(int category, int code, UINT source_id, UINT text_id, const char* user);

  // Offers the pending events, oldest first, until one is not taken. Called
  // on the log-writer thread and by an administration session when it
  // registers for notifications.
  void SendPendingSystemEvents();

  // Starts the log-writer thread with its queue already taking messages:
  // what is posted right after the start is kept even while the new thread
  // has not run yet (a loaded machine can keep it waiting well past the
  // start-up's pause). FALSE when the thread could not be made.
  BOOL Start();

  // Ends the log-writer thread's loop.
  void Quit();

  BOOL InitInstance() override;
  int Run() override;
  int ExitInstance() override;
  BOOL OnThreadMessage(const MSG& msg) override;

  // Drains the queue: writes lines (the lines of one file in one write per
  // pass, in the order they were posted), appends history records (one
  // batch, one lock and one flush per pass), keeps system events. A message
  // whose handling throws is dropped and the pass goes on.
  void ProcessQueue();

  CMessageQueue Queue;
  CLockableList PendingEvents{RUNTIME_CLASS(CSysLogMessage)};

 private:
  void KeepEvent(CSysLogMessage* event);
  // A formatted line for `file`: into the thread's batch when one is open
  // for this writer, else queued as a CLogEntry of its own.
  void PostLine(std::shared_ptr<trovane::platform::AppendFile> file, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // The calling thread's open batch for this writer, or nullptr.
  Batch* OpenBatch();

  UINT_PTR timer_id_ = 0;
  INT_PTR dropped_events_ = 0;  // guarded by PendingEvents' lock
  std::mutex hooks_mu_;
  AdministratorNotifier notifier_;
  CHistorySink* history_ = nullptr;
};

// The process's one log writer, created on the first call and installed
// then as the process's system-event sink.
CLogManager& GetLogManager();

// ---- implementation ----

namespace trovane::engine_detail {

// A text argument as the line shows it: the caller's own text when it has
// nothing LogField would change (most have not, and a line is made for
// every step of every session), else LogField's copy. Lives only for the
// one LogWrite call, as the caller's argument does.
struct Field {
  const char* text;
  std::string cleaned;
};

inline bool NeedsCleaning(std::string_view s) {
  for (char c : s)
    if (c == '\t' || c == '\r' || c == '\n') return true;
  return false;
}
inline Field AsArg(const char* s) {
  if (s == nullptr) return Field{"", {}};
  if (!NeedsCleaning(s)) return Field{s, {}};
  return Field{nullptr, LogField(s)};
}
inline Field AsArg(char* s) { return AsArg(static_cast<const char*>(s)); }
inline Field AsArg(const std::string& s) {
  // Text past an embedded NUL never reached the line through %s anyway.
  if (!NeedsCleaning(s)) return Field{s.c_str(), {}};
  return Field{nullptr, LogField(s)};
}
template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
T AsArg(T v) {
  return v;
}

inline const char* Pass(const Field& f) { return f.text != nullptr ? f.text : f.cleaned.c_str(); }
template <class T>
T Pass(T v) {
  return v;
}

// The line of `format` and `args` appended to `out`.
void AppendLineV(std::string& out, const char* format, va_list args);

}  // namespace trovane::engine_detail

template <class... Args>
void CLogManager::LogWrite(std::shared_ptr<trovane::platform::AppendFile> file, const char* format,
                           const Args&... args) {
  using namespace trovane::engine_detail;
  if (!file || format == nullptr) return;
  auto converted = std::make_tuple(AsArg(args)...);
  std::apply(
      [&](const auto&... a) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        PostLine(std::move(file), format, Pass(a)...);
#pragma GCC diagnostic pop
      },
      converted);
}
