#include "platform/os/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/disk_full.h"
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
  const auto* in = static_cast<const char*>(bytes);
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    std::size_t done = 0;
    while (done < count) {
      ssize_t n = ::write(fd_, in + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A regular file takes nothing only when it has no room.
        error = n < 0 ? errno : ENOSPC;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (error != 0 && done > 0) {
      // What went in ends with a line cut short (or with whole lines and
      // then part of one): the file is cut back to its last whole line.
      // The descriptor's offset is the end of what this write appended.
      std::size_t whole = done;
      while (whole > 0 && in[whole - 1] != '\n') --whole;
      const off_t end = ::lseek(fd_, 0, SEEK_CUR);
      if (end >= 0 && whole < done) {
        (void)::ftruncate(fd_, end - static_cast<off_t>(done - whole));
      }
    }
  }
  if (error == 0) {
    NoteWriteSucceeded(path_);
    return TRUE;
  }
  NoteWriteFailed(path_, error);
  errno = error;
  SetLastErrorFromErrno();
  return FALSE;
}

void AppendFile::KeepRoomAhead(std::size_t bytes) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  const long long allocated = static_cast<long long>(st.st_blocks) * 512;
  const long long wanted = static_cast<long long>(st.st_size) + static_cast<long long>(bytes);
  // Topped up only once half of it is used, so that most appends cost no
  // allocation call.
  if (allocated >= static_cast<long long>(st.st_size) + static_cast<long long>(bytes / 2)) return;
  (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, st.st_size, wanted - st.st_size);
}

}  // namespace trovane::platform
