#include "platform/os/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
