// The local control channel of services: sockets in run/ and their
// one-line protocol; the contract is in service_channel.h.
#include "platform/os/service_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os/home.h"

namespace trovane::platform::service_detail {
namespace {

// The address of `file` in the run folder `run`. A path too long for a
// socket address goes through /proc/self/fd and a descriptor of the folder,
// returned in *dir_fd for the caller to close after the call.
bool SocketAddress(const std::string& run, const std::string& file, sockaddr_un* addr,
                   int* dir_fd) {
  *dir_fd = -1;
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  std::string path = run + "/" + file;
  if (path.size() >= sizeof(addr->sun_path)) {
    *dir_fd = ::open(run.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dir_fd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(*dir_fd) + "/" + file;
    if (path.size() >= sizeof(addr->sun_path)) {
      ::close(*dir_fd);
      *dir_fd = -1;
      errno = ENAMETOOLONG;
      return false;
    }
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

int MsUntil(SteadyTime::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyTime::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

int ListenIn(const std::string& run, const std::string& file) {
  sockaddr_un addr;
  int dir_fd = -1;
  if (!SocketAddress(run, file, &addr, &dir_fd)) return -1;
  ::unlink((run + "/" + file).c_str());  // left by a process that died
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
                  ::listen(fd, 8) != 0)) {
    int err = errno;
    ::close(fd);
    fd = -1;
    errno = err;
  }
  if (dir_fd >= 0) ::close(dir_fd);
  return fd;
}

int ConnectIn(const std::string& run, const std::string& file) {
  sockaddr_un addr;
  int dir_fd = -1;
  if (!SocketAddress(run, file, &addr, &dir_fd)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    fd = -1;
    errno = err;
  }
  if (dir_fd >= 0) ::close(dir_fd);
  return fd;
}

bool SendLine(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadLine(int fd, std::string* line, int timeout_ms) {
  auto deadline = SteadyTime::now() + std::chrono::milliseconds(timeout_ms);
  line->clear();
  while (line->size() < 256) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, MsUntil(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (r < 0) return false;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    *line += c;
  }
  return false;
}

std::string StatusWords(const SERVICE_STATUS& s) {
  char buf[128];
  std::snprintf(buf, sizeof(buf), "%u %u %u %u %u %u", s.dwCurrentState, s.dwControlsAccepted,
                s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint);
  return buf;
}

DWORD ControlRefusal(DWORD control, const SERVICE_STATUS& status) {
  bool user_control = control >= 128 && control <= 255;
  if (control < SERVICE_CONTROL_STOP || (control > SERVICE_CONTROL_INTERROGATE && !user_control))
    return ERROR_INVALID_PARAMETER;
  DWORD state = status.dwCurrentState;
  if (state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (control == SERVICE_CONTROL_STOP && !(status.dwControlsAccepted & SERVICE_ACCEPT_STOP))
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
      !(status.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE))
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  return ERROR_SUCCESS;
}

void Report(const std::string& handshake, const std::string& line) {
  std::string run = RunFolder();
  if (run.empty()) return;
  int fd = ConnectIn(run, handshake);
  if (fd < 0) return;
  SendLine(fd, line);
  ::close(fd);
}

}  // namespace trovane::platform::service_detail
