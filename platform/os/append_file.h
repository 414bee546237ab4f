// Files that are only ever appended to: the service, session, user, dialer
// and scheduler logs and the event log. Each Write appends its bytes in one
// system call, so lines from one writer never interleave with each other,
// and a write that finds no room for all of its lines leaves none of them
// half written.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/os/win_types.h"

namespace trovane::platform {

// An open log file. Shared: a line queued for a file keeps the file open
// until it is written, so a reopened (rolled-over) log never receives a
// line meant for its predecessor through a reused descriptor. Any thread
// may write; the descriptor closes with the last reference.
class AppendFile {
 public:
  // Opens `path` for appending, creating it (mode 0644) when missing. nullptr
  // with the last error set when it cannot be opened.
  static std::shared_ptr<AppendFile> Open(const std::string& path);

  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Appends the bytes, which are whole lines (each ending in "\n"). FALSE
  // with the last error set when the system refused or took only part of
  // them: the file is then cut back to the end of the last line that went
  // in whole, so a reader never meets half a line. A write that found no
  // room, and the first one that succeeds after it, are told to the
  // disk-full reporter (disk_full.h).
  BOOL Write(const void* bytes, std::size_t count);
  BOOL Write(const std::string& text) { return Write(text.data(), text.size()); }

  // Sees that at least `bytes` past the file's end are allocated on the
  // disk, so that that much can still be appended when the disk fills up
  // (the event log keeps room for saying so). Nothing when the disk has no
  // room for it or the file system cannot allocate ahead. Any thread.
  void KeepRoomAhead(std::size_t bytes);

  const std::string& path() const { return path_; }

 private:
  AppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  // Held for one Write: its cut back after a partial write must not take
  // another thread's line appended meanwhile.
  std::mutex write_mu_;
};

}  // namespace trovane::platform
