// Starting a service's process detached; the contract is in
// process_spawner.h.
#include "platform/os/process_spawner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/os/service_channel.h"

namespace trovane::platform::service_detail {

// Starts `program` detached: the first child makes a new session and
// forks the service's process, which execs. Only async-signal-safe calls
// run between fork and exec. The service's process reports its pid, then
// either closes the pipe by exec or reports why exec failed.
bool SpawnDetached(const std::string& program, const std::vector<std::string>& env,
                   SpawnResult* result) {
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    ::setsid();
    pid_t service = ::fork();
    if (service != 0) ::_exit(service < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    (void)!::chdir("/");
    pid_t me = ::getpid();
    (void)!::write(report[1], &me, sizeof(me));
    // Descriptors the starter had open must not live on in the service.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execve(argv[0], argv.data(), envp.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof(err));
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  auto read_int = [&](int* out) {
    std::size_t got = 0;
    char* p = reinterpret_cast<char*>(out);
    auto deadline = SteadyTime::now() + std::chrono::seconds(10);
    while (got < sizeof(int)) {
      pollfd pfd{report[0], POLLIN, 0};
      int r = ::poll(&pfd, 1, MsUntil(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      ssize_t n = ::read(report[0], p + got, sizeof(int) - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  int pid = -1;
  bool ok = read_int(&pid);
  if (ok) {
    int err = 0;
    result->pid = pid;
    result->exec_errno = read_int(&err) ? err : 0;
  }
  ::close(report[0]);
  if (!ok) errno = ECHILD;
  return ok;
}

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return true;
  char state = '?';
  // The command name is in parentheses and may hold spaces: the state
  // follows the last ')'.
  char buf[512];
  std::size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  if (close != nullptr && close[1] == ' ') state = close[2];
  return state == 'Z' || state == 'X';
}

}  // namespace trovane::platform::service_detail
