#include "platform/os/disk_full.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/os/event_log.h"

namespace trovane::platform {
namespace {

// The source the reports carry in the event log.
constexpr const char* kEventSource = "Trovane Storage";
constexpr DWORD kEventNoRoom = 1;
constexpr DWORD kEventRoomAgain = 2;

// Free space a disk needs before a file on it counts as having room again.
// A full disk still takes a write that fits the unused end of a file's last
// block; that must not end the state, or a full disk would be reported
// again at every such write.
constexpr unsigned long long kRoomAgainBytes = 64 * 1024;

struct Reporter {
  std::mutex mu;
  std::set<std::string> short_of_room;  // guarded by mu
  std::atomic<int> count{0};            // short_of_room.size(), read without mu
};

Reporter& State() {
  static Reporter* r = new Reporter;  // used by threads that outlive main
  return *r;
}

bool HasRoom(const std::string& file) {
  struct statvfs fs {};
  if (::statvfs(file.c_str(), &fs) != 0) return true;  // gone: nothing holds the state
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize >= kRoomAgainBytes;
}

void Report(WORD type, DWORD id, const std::string& text) {
  static HANDLE source = RegisterEventSource(nullptr, kEventSource);
  const char* strings[] = {text.c_str()};
  if (source != nullptr) ReportEvent(source, type, 0, id, nullptr, 1, 0, strings, nullptr);
  // A foreground run echoes every event to standard error already.
  if (!EventLogEchoOn()) {
    std::string line = std::string("trovane: ") + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
}

}  // namespace

bool IsNoRoomError(int error) { return error == ENOSPC || error == EDQUOT; }

void NoteWriteFailed(const std::string& file, int error) {
  if (!IsNoRoomError(error)) return;
  Reporter& r = State();
  try {
    {
      std::lock_guard<std::mutex> lock(r.mu);
      if (!r.short_of_room.insert(file).second) return;
      r.count.fetch_add(1, std::memory_order_relaxed);
    }
    // The state is set before the report: the report's own write failing
    // for the same reason (the event log on the same disk) finds it set.
    Report(EVENTLOG_ERROR_TYPE, kEventNoRoom,
           "No room to write " + file + ": " + std::strerror(error) +
               "; what is written to it is lost until there is room again");
  } catch (...) {
    // Out of memory as well: the write's failure stands unreported.
  }
}

void NoteWriteSucceeded(const std::string& file) {
  Reporter& r = State();
  if (r.count.load(std::memory_order_relaxed) == 0) return;
  try {
    {
      std::lock_guard<std::mutex> lock(r.mu);
      if (r.short_of_room.count(file) == 0) return;
    }
    if (!HasRoom(file)) return;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      if (r.short_of_room.erase(file) == 0) return;  // another thread reported it
      r.count.fetch_sub(1, std::memory_order_relaxed);
    }
    Report(EVENTLOG_INFORMATION_TYPE, kEventRoomAgain,
           "There is room again to write " + file + "; its writes are kept again");
  } catch (...) {
  }
}

}  // namespace trovane::platform
