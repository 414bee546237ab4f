#include "platform/os/event_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/os/append_file.h"
#include "platform/os/errors.h"
#include "platform/os/home.h"

namespace trovane::platform {
namespace {

struct EventSource {
  std::string name;
};

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct EventLogState {
  std::mutex mu;
  std::set<EventSource*> sources;
  // Lower-cased source name to its table; source names ignore case as the
  // registry keys that name them do.
  std::map<std::string, std::map<DWORD, const char*>> tables;
};

EventLogState& State() {
  static EventLogState* s = new EventLogState;  // used by threads that outlive main
  return *s;
}

std::atomic<bool> g_echo{false};

// Kept allocated past the log's end, so that the events that say the disk
// is full (and what else goes wrong meanwhile) still reach the log when it
// shares that disk: some hundreds of lines.
constexpr std::size_t kRoomAhead = 64 * 1024;

const char* TypeName(WORD type, char* buffer, std::size_t size) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "Success";
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    case EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
    case EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
    default: std::snprintf(buffer, size, "%u", type); return buffer;
  }
}

std::string FillInserts(const char* text, const std::vector<std::string>& inserts) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      ++p;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(p[1])) && p[1] != '0') {
      int n = p[1] - '0';
      int digits = 1;
      if (std::isdigit(static_cast<unsigned char>(p[2]))) {
        n = n * 10 + (p[2] - '0');
        digits = 2;
      }
      if (static_cast<std::size_t>(n) <= inserts.size()) {
        out += inserts[static_cast<std::size_t>(n - 1)];
        p += digits;
        continue;
      }
    }
    out += '%';  // not an insert this event has: kept as written
  }
  return out;
}

std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return text;
}

// The log file stays open from one event to the next, so that an event is
// still written when the process has run out of descriptors (when a
// warning of that matters most). It is opened again whenever its path
// names another file by now: another home folder, a log removed or rolled
// over. stat needs no descriptor.
std::shared_ptr<AppendFile> OpenLogFile(const std::string& path) {
  static std::mutex* mu = new std::mutex;
  static std::shared_ptr<AppendFile>* open = new std::shared_ptr<AppendFile>;
  static dev_t open_device = 0;
  static ino_t open_inode = 0;
  std::lock_guard<std::mutex> lock(*mu);
  struct stat now {};
  const bool exists = ::stat(path.c_str(), &now) == 0;
  if (*open && (*open)->path() == path && exists && now.st_dev == open_device &&
      now.st_ino == open_inode) {
    return *open;
  }
  open->reset();
  std::shared_ptr<AppendFile> file = AppendFile::Open(path);
  if (file && ::stat(path.c_str(), &now) == 0) {
    *open = file;
    open_device = now.st_dev;
    open_inode = now.st_ino;
  }
  return file;
}

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

}  // namespace

void RegisterEventMessageTable(const char* source, const EventMessage* messages,
                               std::size_t count) {
  if (source == nullptr) return;
  std::map<DWORD, const char*> table;
  for (std::size_t i = 0; i < count; ++i) table[messages[i].id] = messages[i].text;
  EventLogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.tables[Lower(source)] = std::move(table);
}

void SetEventLogEcho(bool on) { g_echo.store(on, std::memory_order_relaxed); }

bool EventLogEchoOn() { return g_echo.load(std::memory_order_relaxed); }

std::string EventLogPath() { return HomeFolder() + "/EventLog/Application.log"; }

}  // namespace trovane::platform

using namespace trovane::platform;

HANDLE RegisterEventSource(const char* server, const char* source) {
  if ((server != nullptr && *server != '\0') || source == nullptr || *source == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new EventSource{source};
  EventLogState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  state.sources.insert(s);
  return static_cast<HANDLE>(s);
}

BOOL DeregisterEventSource(HANDLE event_source) {
  auto* s = static_cast<EventSource*>(event_source);
  {
    EventLogState& state = State();
    std::lock_guard<std::mutex> lock(state.mu);
    if (state.sources.erase(s) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete s;
  return TRUE;
}

BOOL ReportEvent(HANDLE event_source, WORD type, WORD /*category*/, DWORD event_id,
                 void* /*user_sid*/, WORD num_strings, DWORD /*data_size*/, const char** strings,
                 void* /*raw_data*/) {
  std::vector<std::string> inserts;
  for (WORD i = 0; i < num_strings && strings != nullptr; ++i)
    inserts.emplace_back(strings[i] != nullptr ? strings[i] : "");

  std::string source;
  const char* message = nullptr;
  {
    EventLogState& state = State();
    std::lock_guard<std::mutex> lock(state.mu);
    auto* s = static_cast<EventSource*>(event_source);
    if (state.sources.count(s) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    source = s->name;
    auto table = state.tables.find(Lower(source));
    if (table != state.tables.end()) {
      auto it = table->second.find(event_id);
      if (it != table->second.end()) message = it->second;
    }
  }

  std::string text;
  if (message != nullptr) {
    text = FillInserts(message, inserts);
  } else {
    for (const std::string& insert : inserts) {
      if (!text.empty()) text += ' ';
      text += insert;
    }
  }
  char type_buffer[16];
  std::string line = Timestamp() + "\t" + OneLine(source) + "\t" +
                     TypeName(type, type_buffer, sizeof(type_buffer)) + "\t" +
                     std::to_string(event_id) + "\t" + OneLine(text) + "\n";

  if (g_echo.load(std::memory_order_relaxed)) {
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }

  std::string home = HomeFolder();
  ::mkdir(home.c_str(), 0755);  // a missing home folder is made, as the registry store does
  ::mkdir((home + "/EventLog").c_str(), 0755);
  std::shared_ptr<AppendFile> file = OpenLogFile(EventLogPath());
  if (!file) return FALSE;
  BOOL written = file->Write(line);
  file->KeepRoomAhead(kRoomAhead);
  return written;
}
