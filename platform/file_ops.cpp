#include "platform/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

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
