#include "platform/os/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/errors.h"

namespace trovane::platform {

std::shared_ptr<AppendFile> AppendFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  return std::shared_ptr<AppendFile>(new AppendFile(fd, path));
}

AppendFile::~AppendFile() { ::close(fd_); }

BOOL AppendFile::Write(const void* bytes, std::size_t count) {
  ssize_t n;
  do {
    n = ::write(fd_, bytes, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  if (static_cast<std::size_t>(n) != count) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return TRUE;
}

}  // namespace trovane::platform
