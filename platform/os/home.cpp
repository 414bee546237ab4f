#include "platform/os/home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/os/errors.h"

namespace trovane::platform {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDirectory() {
  std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string HomeFolder() {
  const char* env = std::getenv("TROVANE_HOME");
  if (env != nullptr && *env != '\0') return env;
  return ExecutableDirectory();
}

void PinHomeFolder() {
  const char* env = std::getenv("TROVANE_HOME");
  if (env == nullptr || *env == '\0' || *env == '/') return;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return;
  std::string absolute = std::string(cwd) + "/" + env;
  ::setenv("TROVANE_HOME", absolute.c_str(), 1);
}

std::string RunFolder() {
  std::string home = HomeFolder();
  ::mkdir(home.c_str(), 0755);  // a missing home folder is made; errors show below
  std::string run = home + "/run";
  if (::mkdir(run.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno();
    return std::string();
  }
  struct stat st;
  if (::lstat(run.c_str(), &st) != 0) {
    SetLastErrorFromErrno();
    return std::string();
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);  // as the open of a path through a file fails
    return std::string();
  }
  if (st.st_uid != ::geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::string();
  }
  if ((st.st_mode & 077) != 0 && ::chmod(run.c_str(), 0700) != 0) {
    SetLastErrorFromErrno();
    return std::string();
  }
  return run;
}

}  // namespace trovane::platform
