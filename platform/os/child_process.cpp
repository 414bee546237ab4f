// Programs started over a connected socket; the contract is in
// child_process.h.
#include "platform/os/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/os/socket_state.h"

namespace trovane::platform {

namespace {

bool ValidName(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The child's environment: `variables` and nothing else.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& variables) {
  std::vector<std::string> env;
  for (const auto& v : variables) {
    if (ValidName(v.first) && v.second.find('\0') == std::string::npos) {
      env.push_back(v.first + "=" + v.second);
    }
  }
  return env;
}

// The ids of the account `options` names, looked up before the fork (the
// look-up is not async-signal-safe). False with errno set when a name does
// not resolve.
struct Account {
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

bool ResolveAccount(const ChildProcessOptions& options, Account& account) {
  account = Account{};
  if (::geteuid() != 0 || (options.user.empty() && options.group.empty())) return true;
  if (options.user.empty() || options.group.empty()) {
    errno = EINVAL;
    return false;
  }
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found_user = nullptr;
  if (::getpwnam_r(options.user.c_str(), &pw, buffer.data(), buffer.size(), &found_user) != 0 ||
      found_user == nullptr) {
    errno = ENOENT;
    return false;
  }
  account.uid = pw.pw_uid;
  struct group gr {};
  struct group* found_group = nullptr;
  if (::getgrnam_r(options.group.c_str(), &gr, buffer.data(), buffer.size(), &found_group) != 0 ||
      found_group == nullptr) {
    errno = ENOENT;
    return false;
  }
  account.gid = gr.gr_gid;
  if (account.uid == 0 || account.gid == 0) {
    errno = EPERM;
    return false;
  }
  account.change = true;
  return true;
}

void Reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::Start(ChildProcessKey, const ChildProcessOptions& options) {
  if (Running()) {
    errno = EBUSY;
    return false;
  }
  std::shared_ptr<detail::SocketObject> socket = detail::SocketTable::Instance().Find(options.stdio);
  if (!socket || socket->type != SOCK_STREAM) {
    errno = EBADF;
    return false;
  }
  // Everything the child needs is made before the fork: after it only
  // async-signal-safe calls may run.
  Account account;
  if (!ResolveAccount(options, account)) return false;
  std::vector<std::string> env = ChildEnvironment(options.variables);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{options.program};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* folder = options.working_directory.empty() ? nullptr : options.working_directory.c_str();
  const int socket_fd = socket->fd;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    errno = err;
    return false;
  }
  if (child == 0) {
    auto fail = [&](int err) {
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    // Its own process group, so that ending the program ends what it
    // started too.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    // The report pipe and the socket move above the standard descriptors
    // before those are replaced.
    const int out = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    if (out < 0) fail(errno);
    report[1] = out;
    const int stdio = ::fcntl(socket_fd, F_DUPFD, 3);
    if (stdio < 0) fail(errno);
    // The socket layer keeps its descriptors non-blocking; the program
    // reads and writes its end as an ordinary blocking stream. The parent
    // closes its copy once the program runs.
    const int flags = ::fcntl(stdio, F_GETFL);
    if (flags >= 0) ::fcntl(stdio, F_SETFL, flags & ~O_NONBLOCK);
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(stdio, fd) < 0) fail(errno);
    }
    // Every other descriptor of this process closes: the program may not
    // reach the gateway's sockets, logs or registry store.
    if (out > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(out - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(out + 1), ~0u, 0u);
    // The account last but one, so that the folder is entered with the
    // program's own rights; a change that does not hold runs nothing.
    if (account.change) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 ||
          ::setuid(account.uid) != 0) {
        fail(errno);
      }
      if (::getuid() != account.uid || ::geteuid() != account.uid) fail(EPERM);
    }
    if (folder != nullptr && ::chdir(folder) != 0) fail(errno);
    ::execve(argv[0], argv.data(), envp.data());
    fail(errno);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    // exec failed: the child has ended (or is about to); reap it.
    int status = 0;
    Reap(child, &status);
    errno = err != 0 ? err : ECHILD;
    return false;
  }
  pid_ = child;
  status_ = -1;
  return true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  if (r == pid_) status_ = status;
  pid_ = -1;  // reaped, or not our child to wait for
  return false;
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  if (Running()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    Reap(pid_, &status);
    status_ = status;
    pid_ = -1;
  }
}

}  // namespace trovane::platform
