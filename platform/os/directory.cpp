#include "platform/os/directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/os/errors.h"

BOOL CreateDirectory(const char* path, void* /*security_attributes*/) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (::mkdir(path, 0755) != 0) {
    // A missing parent is a missing path here, as callers of this call
    // expect, not a missing file.
    if (errno == ENOENT) {
      SetLastError(ERROR_PATH_NOT_FOUND);
    } else {
      trovane::platform::SetLastErrorFromErrno();
    }
    return FALSE;
  }
  return TRUE;
}

namespace trovane::platform {

bool EnsureFolder(const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directory(path, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  if (!fs::is_directory(path, ec)) {
    error = "it is not a folder";
    return false;
  }
  return true;
}

}  // namespace trovane::platform
