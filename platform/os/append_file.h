// Files that are only ever appended to: the service, session, user, dialer
// and scheduler logs. Each Write appends its bytes in one system call, so
// lines from one writer never interleave with each other.
#pragma once

#include <memory>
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

  // Appends the bytes; FALSE with the last error set when the system refused
  // or wrote only part of them.
  BOOL Write(const void* bytes, std::size_t count);
  BOOL Write(const std::string& text) { return Write(text.data(), text.size()); }

  const std::string& path() const { return path_; }

 private:
  AppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace trovane::platform
