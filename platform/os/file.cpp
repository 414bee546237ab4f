#include "platform/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/disk_full.h"

namespace {

int CauseFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return CFileException::fileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return CFileException::accessDenied;
    case ENOSPC:
    case EDQUOT:
      return CFileException::diskFull;
    default:
      return CFileException::genericException;
  }
}

std::string FileErrorText(int err, const std::string& file_name) {
  std::string text = "file error on \"" + file_name + "\": ";
  text += std::strerror(err);
  return text;
}

}  // namespace

CFileException::CFileException(int cause, int os_error, std::string file_name)
    : CException(FileErrorText(os_error, file_name)),
      m_cause(cause),
      m_lOsError(os_error),
      m_strFileName(std::move(file_name)) {}

CFile::~CFile() {
  if (fd_ >= 0) ::close(fd_);
}

BOOL CFile::Open(const std::string& path, UINT flags, CFileException* error) {
  if (fd_ >= 0) Close();
  int oflags = O_CLOEXEC;
  switch (flags & 3) {
    case modeWrite:
      oflags |= O_WRONLY;
      break;
    case modeReadWrite:
      oflags |= O_RDWR;
      break;
    default:
      oflags |= O_RDONLY;
      break;
  }
  if (flags & modeCreate) {
    oflags |= O_CREAT;
    if (!(flags & modeNoTruncate)) oflags |= O_TRUNC;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), oflags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (error != nullptr) *error = CFileException(CauseFromErrno(errno), errno, path);
    return FALSE;
  }
  // A directory opens for reading on Linux but is no file: it fails, as it
  // does on the platform the callers were written for.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    if (error != nullptr) *error = CFileException(CauseFromErrno(EISDIR), EISDIR, path);
    errno = EISDIR;
    return FALSE;
  }
  fd_ = fd;
  path_ = path;
  return TRUE;
}

void CFile::ThrowOsError(int err) const { throw CFileException(CauseFromErrno(err), err, path_); }

UINT CFile::Read(void* buffer, UINT count) {
  auto* out = static_cast<char*>(buffer);
  UINT done = 0;
  while (done < count) {
    ssize_t n = ::read(fd_, out + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowOsError(errno);
    }
    if (n == 0) break;
    done += static_cast<UINT>(n);
  }
  return done;
}

void CFile::Write(const void* buffer, UINT count) {
  const auto* in = static_cast<const char*>(buffer);
  UINT done = 0;
  while (done < count) {
    ssize_t n = ::write(fd_, in + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowWriteError(errno);
    }
    done += static_cast<UINT>(n);
  }
  trovane::platform::NoteWriteSucceeded(RoomReportName());
}

void CFile::ReportRoomAs(std::string name) { room_name_ = std::move(name); }

const std::string& CFile::RoomReportName() const {
  return room_name_.empty() ? path_ : room_name_;
}

void CFile::ThrowWriteError(int err) const {
  trovane::platform::NoteWriteFailed(RoomReportName(), err);
  ThrowOsError(err);
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from) {
  int whence = from == current ? SEEK_CUR : from == end ? SEEK_END : SEEK_SET;
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) ThrowOsError(errno);
  return static_cast<ULONGLONG>(pos);
}

ULONGLONG CFile::GetPosition() const {
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) ThrowOsError(errno);
  return static_cast<ULONGLONG>(pos);
}

ULONGLONG CFile::GetLength() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) ThrowOsError(errno);
  return static_cast<ULONGLONG>(st.st_size);
}

void CFile::SetLength(ULONGLONG length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) ThrowOsError(errno);
}

void CFile::Flush() {
  // A file system that allocates late finds out at the sync that it has no
  // room for what was written.
  if (fd_ >= 0 && ::fsync(fd_) != 0 && errno != EINVAL) ThrowWriteError(errno);
}

void CFile::Close() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) ThrowOsError(errno);
}
