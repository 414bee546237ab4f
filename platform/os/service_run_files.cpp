// The lock and status files of running services in run/; the contract is
// in service_run_files.h.
#include "platform/os/service_run_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/os/home.h"

namespace trovane::platform::service_detail {
namespace {

bool ReadStatusFile(const std::string& name, SERVICE_STATUS_PROCESS* s) {
  std::string path = RunPath(name, ".status");
  if (path.empty()) return false;
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  unsigned v[7];
  int n = std::fscanf(f, "%u %u %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
  std::fclose(f);
  if (n != 7) return false;
  *s = SERVICE_STATUS_PROCESS{SERVICE_WIN32_OWN_PROCESS, v[0], v[1], v[2], v[3], v[4], v[5],
                              v[6], 0};
  return true;
}

}  // namespace

std::string FileStem(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    c = static_cast<unsigned char>(std::tolower(c));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + ".svc";
}

std::string RunPath(const std::string& name, const char* suffix) {
  std::string run = RunFolder();
  if (run.empty()) return std::string();
  return run + "/" + FileStem(name) + suffix;
}

bool LockHeld(const std::string& name) {
  std::string path = RunPath(name, ".lock");
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Takes the service's lock file for this process: the sign, for every
// reader, that the service's process lives. -1 when another holds it.
int TakeServiceLock(const std::string& name, int wait_ms) {
  std::string path = RunPath(name, ".lock");
  if (path.empty()) return -1;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return fd;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(50 * 1000);
  }
  ::close(fd);
  return -1;
}

bool WriteStatusFile(const std::string& name, const SERVICE_STATUS_PROCESS& s) {
  std::string path = RunPath(name, ".status");
  if (path.empty()) return false;
  std::string temp = path + ".tmp" + std::to_string(::getpid());
  char line[128];
  int n = std::snprintf(line, sizeof(line), "%u %u %u %u %u %u %u\n", s.dwCurrentState,
                        s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
                        s.dwCheckPoint, s.dwWaitHint, s.dwProcessId);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, line, static_cast<std::size_t>(n)) == n;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

SERVICE_STATUS_PROCESS CurrentStatus(const std::string& name) {
  SERVICE_STATUS_PROCESS s{};
  if (!ReadStatusFile(name, &s)) {
    s = SERVICE_STATUS_PROCESS{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = SERVICE_STOPPED;
    s.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
    return s;
  }
  if (s.dwCurrentState != SERVICE_STOPPED && !LockHeld(name)) {
    s.dwCurrentState = SERVICE_STOPPED;
    s.dwControlsAccepted = 0;
    s.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    s.dwServiceSpecificExitCode = 0;
    s.dwCheckPoint = 0;
    s.dwWaitHint = 0;
    s.dwProcessId = 0;
    WriteStatusFile(name, s);
  }
  if (s.dwCurrentState == SERVICE_STOPPED) s.dwProcessId = 0;
  return s;
}

SERVICE_STATUS StatusOf(const SERVICE_STATUS_PROCESS& s) {
  return SERVICE_STATUS{s.dwServiceType,   s.dwCurrentState,           s.dwControlsAccepted,
                        s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
                        s.dwWaitHint};
}

}  // namespace trovane::platform::service_detail
