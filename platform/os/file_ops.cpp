#include "platform/os/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/os/errors.h"

BOOL DeleteFile(const char* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (::unlink(path) != 0) {
    SetLastError(trovane::platform::Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileReplacing(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (::rename(from, to) != 0) {
    SetLastError(trovane::platform::Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL FileExists(const char* path) {
  struct stat st {};
  return path != nullptr && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

BOOL ListFiles(const char* directory, std::vector<std::string>& names) {
  names.clear();
  if (directory == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DIR* dir = ::opendir(directory);
  if (dir == nullptr) {
    SetLastError(trovane::platform::Win32ErrorFromErrno(errno));
    return FALSE;
  }
  const int dir_fd = ::dirfd(dir);
  while (const dirent* item = ::readdir(dir)) {
    bool regular = item->d_type == DT_REG;
    if (item->d_type == DT_UNKNOWN) {
      // Some file systems do not fill in the kind; ask without following a
      // link.
      struct stat st {};
      regular = ::fstatat(dir_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode);
    }
    if (regular) names.emplace_back(item->d_name);
  }
  ::closedir(dir);
  return TRUE;
}

namespace trovane::platform {

bool ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  out = text.str();
  return true;
}

bool WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  return static_cast<bool>(out);
}

StdioFile OpenFileForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return StdioFile(f);
}

bool ListDirectory(const std::string& directory, std::vector<DirectoryEntry>& entries) {
  entries.clear();
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return false;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* item = ::readdir(dir)) {
    DirectoryEntry entry;
    entry.name = item->d_name;
    struct stat st {};
    // The kind and size of what a link leads to, as a reader of the entry
    // meets it; a dangling link is listed as a file of size 0.
    if (::fstatat(dir_fd, item->d_name, &st, 0) != 0 &&
        ::fstatat(dir_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    entry.is_directory = S_ISDIR(st.st_mode);
    entry.size = S_ISREG(st.st_mode) ? static_cast<std::uintmax_t>(st.st_size) : 0;
    entry.write_time = st.st_mtime;
    entry.read_only = (st.st_mode & S_IWUSR) == 0;
    entry.hidden = entry.name.size() > 1 && entry.name[0] == '.' && entry.name != "..";
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return true;
}

std::string CanonicalPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  return error ? std::string() : real.string();
}

bool IsRegularFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

std::uintmax_t FileSizeOf(const std::string& path) {
  std::error_code error;
  return std::filesystem::file_size(path, error);
}

std::time_t FileWriteTimeOf(const std::string& path) {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(path, error);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(written).time_since_epoch());
  return static_cast<std::time_t>(seconds.count());
}

}  // namespace trovane::platform
