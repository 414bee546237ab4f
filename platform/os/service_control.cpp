#include "platform/os/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/debug_output.h"
#include "platform/os/errors.h"
#include "platform/os/event_log.h"
#include "platform/os/handles.h"
#include "platform/os/home.h"
#include "platform/os/registry.h"
#include "platform/os/threads.h"

extern char** environ;

namespace trovane::platform {
namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr const char* kHandshakeEnv = "TROVANE_SERVICE_HANDSHAKE";
constexpr const char* kNameEnv = "TROVANE_SERVICE_NAME";
constexpr int kStartTimeoutMs = 30000;
constexpr int kControlTimeoutMs = 30000;
// A service that reported SERVICE_STOPPED gets this long for its main
// function to return before the dispatcher returns anyway.
constexpr DWORD kMainFunctionGraceMs = 10000;
// A freshly started process waits this long for a predecessor that is still
// on its way out to free the service's lock.
constexpr int kLockTakeoverMs = 5000;
constexpr std::size_t kMaxNameLength = 256;

using SteadyTime = std::chrono::steady_clock;

int MsUntil(SteadyTime::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyTime::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The file-name form of a service name: lower case (names ignore case),
// with every byte that is not a letter, digit, '-', '_' or '.' escaped.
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

// ---- the entry in the registry store ----

struct Entry {
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
  std::string image_path;
  std::string display_name;
  bool delete_flag = false;
};

std::string EntryPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

bool ReadDword(HKEY key, const char* value, DWORD* out) {
  DWORD data = 0, size = sizeof(data), type = 0;
  if (RegQueryValueEx(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          ERROR_SUCCESS ||
      size != sizeof(data)) {
    return false;
  }
  *out = data;
  return true;
}

bool ReadText(HKEY key, const char* value, std::string* out) {
  DWORD size = 0, type = 0;
  if (RegQueryValueEx(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  std::string data(size, '\0');
  if (size > 0 &&
      RegQueryValueEx(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
          ERROR_SUCCESS) {
    return false;
  }
  data.resize(strnlen(data.data(), size));
  *out = data;
  return true;
}

LONG SetDword(HKEY key, const char* value, DWORD data) {
  return RegSetValueEx(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                       sizeof(data));
}

LONG SetText(HKEY key, const char* value, DWORD type, const std::string& text) {
  return RegSetValueEx(key, value, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
}

// ERROR_SUCCESS with *entry filled, ERROR_SERVICE_DOES_NOT_EXIST, or a store
// error. A key without "Type" is not a service (the event-log sources, for
// one, live below the same key).
LONG ReadEntry(const std::string& name, Entry* entry) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, EntryPath(name).c_str(), 0, KEY_READ, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  Entry e;
  bool ok = ReadDword(key, "Type", &e.type);
  if (ok) {
    ReadDword(key, "Start", &e.start);
    ReadDword(key, "ErrorControl", &e.error_control);
    ReadText(key, "ImagePath", &e.image_path);
    if (!ReadText(key, "DisplayName", &e.display_name)) e.display_name = name;
    DWORD flag = 0;
    e.delete_flag = ReadDword(key, "DeleteFlag", &flag) && flag != 0;
  }
  RegCloseKey(key);
  if (!ok) return ERROR_SERVICE_DOES_NOT_EXIST;
  *entry = e;
  return ERROR_SUCCESS;
}

LONG WriteEntry(const std::string& name, const Entry& e) {
  RegistryTransaction transaction;
  HKEY key = nullptr;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, EntryPath(name).c_str(), 0, nullptr,
                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  if (rc == ERROR_SUCCESS) rc = SetDword(key, "Type", e.type);
  if (rc == ERROR_SUCCESS) rc = SetDword(key, "Start", e.start);
  if (rc == ERROR_SUCCESS) rc = SetDword(key, "ErrorControl", e.error_control);
  if (rc == ERROR_SUCCESS) rc = SetText(key, "ImagePath", REG_EXPAND_SZ, e.image_path);
  if (rc == ERROR_SUCCESS) rc = SetText(key, "DisplayName", REG_SZ, e.display_name);
  if (rc == ERROR_SUCCESS && e.delete_flag) rc = SetDword(key, "DeleteFlag", 1);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return rc;
  return transaction.Commit();
}

LONG DeleteTree(HKEY parent, const std::string& sub_key) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(parent, sub_key.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return rc;
  for (;;) {
    char name[300];
    DWORD size = sizeof(name);
    rc = RegEnumKeyEx(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_SUCCESS) rc = DeleteTree(key, std::string(name, size));
    if (rc != ERROR_SUCCESS) {
      RegCloseKey(key);
      return rc;
    }
  }
  RegCloseKey(key);
  return RegDeleteKey(parent, sub_key.c_str());
}

LONG RemoveEntry(const std::string& name) {
  RegistryTransaction transaction;
  LONG rc = DeleteTree(HKEY_LOCAL_MACHINE, EntryPath(name));
  if (rc != ERROR_SUCCESS) return rc;
  return transaction.Commit();
}

// ERROR_DUPLICATE_SERVICE_NAME when `text` is the name or display name of
// an installed service other than `self`.
LONG CheckNameUnused(const std::string& text, const std::string& self) {
  HKEY services = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  for (DWORD i = 0;; ++i) {
    char name[300];
    DWORD size = sizeof(name);
    if (RegEnumKeyEx(services, i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    std::string other(name, size);
    if (EqualsNoCase(other, self)) continue;
    Entry e;
    if (ReadEntry(other, &e) != ERROR_SUCCESS) continue;
    if (EqualsNoCase(text, other) || EqualsNoCase(text, e.display_name)) {
      RegCloseKey(services);
      return ERROR_DUPLICATE_SERVICE_NAME;
    }
  }
  RegCloseKey(services);
  return ERROR_SUCCESS;
}

bool ValidName(const char* name) {
  if (name == nullptr || *name == '\0' || std::strlen(name) > kMaxNameLength) return false;
  return std::strpbrk(name, "/\\") == nullptr;
}
bool ValidType(DWORD type) {
  DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
  return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}
bool ValidStart(DWORD start) {
  return start == SERVICE_AUTO_START || start == SERVICE_DEMAND_START || start == SERVICE_DISABLED;
}
bool ValidErrorControl(DWORD error_control) { return error_control <= SERVICE_ERROR_CRITICAL; }

// The program of an image path: the quoted part when it starts with a
// quote (arguments may follow), else the whole text.
std::string ProgramOf(const std::string& image_path) {
  if (!image_path.empty() && image_path[0] == '"') {
    std::size_t end = image_path.find('"', 1);
    return image_path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return image_path;
}

// ---- the files of a running service in run/ ----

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

// Replaces the status file in one step, so a reader sees the old line or
// the new one, never a part.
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

// The status every reader sees (see the header).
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

// Removes an entry that was deleted while its service ran, once the
// service is stopped. True when the entry went.
bool ReapDeletedEntry(const std::string& name, const Entry& e) {
  if (!e.delete_flag || CurrentStatus(name).dwCurrentState != SERVICE_STOPPED) return false;
  return RemoveEntry(name) == ERROR_SUCCESS;
}

// ---- Unix sockets in run/ ----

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

// Reads one line (without its LF) of at most 256 bytes. False on time-out,
// end of stream or error; errno is ETIMEDOUT for a time-out.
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

SERVICE_STATUS StatusOf(const SERVICE_STATUS_PROCESS& s) {
  return SERVICE_STATUS{s.dwServiceType,   s.dwCurrentState,           s.dwControlsAccepted,
                        s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
                        s.dwWaitHint};
}

std::string StatusWords(const SERVICE_STATUS& s) {
  char buf[128];
  std::snprintf(buf, sizeof(buf), "%u %u %u %u %u %u", s.dwCurrentState, s.dwControlsAccepted,
                s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint);
  return buf;
}

// ---- handles ----

struct ScObject {
  bool manager;
  DWORD access;
  std::string name;
};

struct HandleTable {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, std::shared_ptr<ScObject>> objects;
  std::uintptr_t next = 0x5C0000;
};

HandleTable& Handles() {
  static HandleTable* t = new HandleTable;
  return *t;
}

SC_HANDLE NewHandle(std::shared_ptr<ScObject> object) {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> lock(t.mu);
  std::uintptr_t value = t.next;
  t.next += 8;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<SC_HANDLE>(value);
}

// The object behind `h` when it is of the wanted kind and was opened with
// every right in `needed`; else nullptr with the last error set.
std::shared_ptr<ScObject> Lookup(SC_HANDLE h, bool manager, DWORD needed) {
  std::shared_ptr<ScObject> object;
  {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(h));
    if (it != t.objects.end()) object = it->second;
  }
  if (!object || object->manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((object->access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return object;
}

DWORD MapManagerAccess(DWORD access) {
  if (access & GENERIC_ALL) access |= SC_MANAGER_ALL_ACCESS;
  if (access & GENERIC_READ) access |= SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
  if (access & GENERIC_WRITE) access |= SC_MANAGER_CREATE_SERVICE;
  if (access & GENERIC_EXECUTE) access |= SC_MANAGER_CONNECT;
  return access;
}

DWORD MapServiceAccess(DWORD access) {
  if (access & GENERIC_ALL) access |= SERVICE_ALL_ACCESS;
  if (access & GENERIC_READ)
    access |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
              SERVICE_ENUMERATE_DEPENDENTS;
  if (access & GENERIC_WRITE) access |= SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE)
    access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  return access;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// ---- starting a service's process ----

struct SpawnResult {
  pid_t pid = -1;
  int exec_errno = 0;
};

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

// True once `pid` has ended, also while it waits as a zombie for a parent
// that reaps it late.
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

// ---- the dispatcher of this process ----

struct Dispatcher {
  std::mutex mu;  // guards every field below
  bool active = false;
  std::uintptr_t token = 0;
  std::uintptr_t generation = 0;
  std::string name;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS status{};
  bool endpoint = false;  // this process serves the service's controls and status
  bool stopped = false;
  bool main_ended = false;
  int wake_write = -1;
};

Dispatcher& Dispatch() {
  static Dispatcher* d = new Dispatcher;
  return *d;
}

// The write end of the dispatcher's wake pipe, for the signal handler.
std::atomic<int> g_signal_write{-1};

void OnStopSignal(int) {
  int saved = errno;
  int fd = g_signal_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char c = 's';
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

void Wake(Dispatcher& d, char why) {
  if (d.wake_write >= 0) (void)!::write(d.wake_write, &why, 1);
}

void RecordStatus(Dispatcher& d) {
  if (!d.endpoint) return;
  const SERVICE_STATUS& s = d.status;
  SERVICE_STATUS_PROCESS p{s.dwServiceType,
                           s.dwCurrentState,
                           s.dwControlsAccepted,
                           s.dwWin32ExitCode,
                           s.dwServiceSpecificExitCode,
                           s.dwCheckPoint,
                           s.dwWaitHint,
                           static_cast<DWORD>(::getpid()),
                           0};
  WriteStatusFile(d.name, p);
}

struct MainStart {
  LPSERVICE_MAIN_FUNCTION main;
  std::string name;
};

DWORD RunServiceMain(void* parameter) {
  std::unique_ptr<MainStart> start(static_cast<MainStart*>(parameter));
  std::vector<char*> argv{start->name.data(), nullptr};
  start->main(1, argv.data());
  Dispatcher& d = Dispatch();
  std::lock_guard<std::mutex> lock(d.mu);
  d.main_ended = true;
  Wake(d, 'w');
  return 0;
}

// Hands a stop (from a signal) to the handler. False while there is no
// handler yet, so the stop waits for one.
bool DeliverSignalledStop(Dispatcher& d) {
  LPHANDLER_FUNCTION handler;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.handler == nullptr) return false;
    DWORD state = d.status.dwCurrentState;
    if (state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED) return true;
    handler = d.handler;
  }
  handler(SERVICE_CONTROL_STOP);
  return true;
}

// ERROR_SUCCESS when a service in `status` takes `control`; else why not.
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

void ServeControl(Dispatcher& d, int listener) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string request;
  unsigned control = 0;
  if (ReadLine(fd, &request, 2000) && std::sscanf(request.c_str(), "control %u", &control) == 1) {
    LPHANDLER_FUNCTION handler;
    DWORD refused = ERROR_SUCCESS;
    {
      std::lock_guard<std::mutex> lock(d.mu);
      handler = d.handler;
      // Checked here too: any process of the user can reach the socket.
      refused = ControlRefusal(control, d.status);
      if (refused == ERROR_SUCCESS && handler == nullptr) refused = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    if (refused != ERROR_SUCCESS) {
      SendLine(fd, "error " + std::to_string(refused) + "\n");
    } else {
      handler(control);
      SERVICE_STATUS s;
      {
        std::lock_guard<std::mutex> lock(d.mu);
        s = d.status;
      }
      SendLine(fd, "ok " + StatusWords(s) + "\n");
    }
  }
  ::close(fd);
}

// Takes the service's lock file for this process: the sign, for every
// reader, that the service's process lives. -1 when another holds it.
int TakeServiceLock(const std::string& name, int wait_ms) {
  std::string path = RunPath(name, ".lock");
  if (path.empty()) return -1;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  auto deadline = SteadyTime::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return fd;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) break;
    if (SteadyTime::now() >= deadline) break;
    ::usleep(50 * 1000);
  }
  ::close(fd);
  return -1;
}

void Report(const std::string& handshake, const std::string& line) {
  std::string run = RunFolder();
  if (run.empty()) return;
  int fd = ConnectIn(run, handshake);
  if (fd < 0) return;
  SendLine(fd, line);
  ::close(fd);
}

}  // namespace
}  // namespace trovane::platform

using namespace trovane::platform;

// ---- manager side ----

SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD access) {
  if (machine != nullptr && *machine != '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);  // only this machine's services are managed
    return nullptr;
  }
  if (database != nullptr && *database != '\0' && !EqualsNoCase(database, "ServicesActive")) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  HKEY key = nullptr;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_READ, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  RegCloseKey(key);
  return NewHandle(std::make_shared<ScObject>(ScObject{true, MapManagerAccess(access), ""}));
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* name, DWORD access) {
  if (!Lookup(manager, true, SC_MANAGER_CONNECT)) return nullptr;
  if (!ValidName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  Entry e;
  LONG rc = ReadEntry(name, &e);
  if (rc == ERROR_SUCCESS && ReapDeletedEntry(name, e)) rc = ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  return NewHandle(std::make_shared<ScObject>(ScObject{false, MapServiceAccess(access), name}));
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* name, const char* display_name,
                        DWORD access, DWORD type, DWORD start, DWORD error_control,
                        const char* path, const char* /*load_order_group*/, DWORD* tag,
                        const char* /*dependencies*/, const char* /*account*/,
                        const char* /*password*/) {
  if (!Lookup(manager, true, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  if (!ValidName(name) || (display_name != nullptr && std::strlen(display_name) > kMaxNameLength)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (!ValidType(type) || !ValidStart(start) || !ValidErrorControl(error_control) ||
      path == nullptr || *path == '\0' || tag != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Entry existing;
  LONG rc = ReadEntry(name, &existing);
  if (rc == ERROR_SUCCESS && ReapDeletedEntry(name, existing)) rc = ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc == ERROR_SUCCESS) {
    SetLastError(existing.delete_flag ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  if (rc != ERROR_SERVICE_DOES_NOT_EXIST) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  Entry e;
  e.type = type;
  e.start = start;
  e.error_control = error_control;
  e.image_path = path;
  e.display_name = display_name != nullptr && *display_name != '\0' ? display_name : name;
  rc = CheckNameUnused(name, name);
  if (rc == ERROR_SUCCESS) rc = CheckNameUnused(e.display_name, name);
  if (rc == ERROR_SUCCESS) rc = WriteEntry(name, e);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  return NewHandle(std::make_shared<ScObject>(ScObject{false, MapServiceAccess(access), name}));
}

BOOL DeleteService(SC_HANDLE service) {
  auto object = Lookup(service, false, DELETE);
  if (!object) return FALSE;
  Entry e;
  LONG rc = ReadEntry(object->name, &e);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  if (e.delete_flag) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (CurrentStatus(object->name).dwCurrentState == SERVICE_STOPPED) {
    rc = RemoveEntry(object->name);
  } else {
    e.delete_flag = true;
    rc = WriteEntry(object->name, e);
    // The service may have stopped meanwhile, too late to see the mark.
    if (rc == ERROR_SUCCESS) ReapDeletedEntry(object->name, e);
  }
  return rc == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(rc));
}

BOOL StartService(SC_HANDLE service, DWORD /*argc*/, const char** /*argv*/) {
  auto object = Lookup(service, false, SERVICE_START);
  if (!object) return FALSE;
  const std::string& name = object->name;
  Entry e;
  LONG rc = ReadEntry(name, &e);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  if (e.delete_flag) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (e.start == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  if (CurrentStatus(name).dwCurrentState != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  std::string program = ProgramOf(e.image_path);
  if (program.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  std::string run = RunFolder();
  if (run.empty()) return FALSE;

  static std::atomic<unsigned> counter{0};
  std::string handshake = FileStem(name) + ".start." + std::to_string(::getpid()) + "." +
                          std::to_string(counter.fetch_add(1)) + ".sock";
  int listener = ListenIn(run, handshake);
  if (listener < 0) return Fail(Win32ErrorFromErrno(errno));
  auto cleanup = [&] {
    ::close(listener);
    ::unlink((run + "/" + handshake).c_str());
  };

  std::error_code ec;
  std::string home = std::filesystem::absolute(HomeFolder(), ec).string();
  std::vector<std::string> env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string var = *p;
    if (var.rfind("TROVANE_HOME=", 0) == 0 || var.rfind(std::string(kHandshakeEnv) + "=", 0) == 0 ||
        var.rfind(std::string(kNameEnv) + "=", 0) == 0) {
      continue;
    }
    env.push_back(var);
  }
  env.push_back("TROVANE_HOME=" + home);
  env.push_back(std::string(kNameEnv) + "=" + name);
  env.push_back(std::string(kHandshakeEnv) + "=" + handshake);

  SpawnResult spawned;
  if (!SpawnDetached(program, env, &spawned)) {
    DWORD err = Win32ErrorFromErrno(errno);
    cleanup();
    return Fail(err);
  }
  if (spawned.exec_errno != 0) {
    cleanup();
    return Fail(Win32ErrorFromErrno(spawned.exec_errno));
  }

  auto deadline = SteadyTime::now() + std::chrono::milliseconds(kStartTimeoutMs);
  int conn = -1;
  while (conn < 0) {
    pollfd p{listener, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r > 0) conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) break;
    if (ProcessGone(spawned.pid) || SteadyTime::now() >= deadline) {
      cleanup();
      return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
  }
  std::string line;
  bool got = ReadLine(conn, &line, 5000);
  ::close(conn);
  cleanup();
  unsigned code = 0;
  if (!got) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  if (std::sscanf(line.c_str(), "fail %u", &code) == 1) return Fail(code);
  if (line.rfind("ok", 0) != 0) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  DWORD needed;
  if (control == SERVICE_CONTROL_STOP) {
    needed = SERVICE_STOP;
  } else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) {
    needed = SERVICE_PAUSE_CONTINUE;
  } else if (control == SERVICE_CONTROL_INTERROGATE) {
    needed = SERVICE_INTERROGATE;
  } else if (control >= 128 && control <= 255) {
    needed = SERVICE_USER_DEFINED_CONTROL;
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto object = Lookup(service, false, needed);
  if (!object) return FALSE;
  SERVICE_STATUS_PROCESS current = CurrentStatus(object->name);
  *status = StatusOf(current);
  DWORD refused = ControlRefusal(control, *status);
  if (refused != ERROR_SUCCESS) return Fail(refused);
  std::string run = RunFolder();
  if (run.empty()) return FALSE;
  int fd = ConnectIn(run, FileStem(object->name) + ".sock");
  if (fd < 0) return Fail(ERROR_SERVICE_NOT_ACTIVE);  // its process is gone
  std::string line;
  bool sent = SendLine(fd, "control " + std::to_string(control) + "\n");
  bool got = sent && ReadLine(fd, &line, kControlTimeoutMs);
  int read_errno = errno;
  ::close(fd);
  if (!got) {
    return Fail(sent && read_errno == ETIMEDOUT ? ERROR_SERVICE_REQUEST_TIMEOUT
                                                : ERROR_SERVICE_NOT_ACTIVE);
  }
  unsigned code = 0;
  if (std::sscanf(line.c_str(), "error %u", &code) == 1) return Fail(code);
  SERVICE_STATUS s{};
  s.dwServiceType = current.dwServiceType;
  if (std::sscanf(line.c_str(), "ok %u %u %u %u %u %u", &s.dwCurrentState, &s.dwControlsAccepted,
                  &s.dwWin32ExitCode, &s.dwServiceSpecificExitCode, &s.dwCheckPoint,
                  &s.dwWaitHint) != 6) {
    return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  *status = s;
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  auto object = Lookup(service, false, SERVICE_QUERY_STATUS);
  if (!object) return FALSE;
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  SERVICE_STATUS_PROCESS s = CurrentStatus(object->name);
  *status = StatusOf(s);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD level, BYTE* buffer, DWORD size,
                          DWORD* needed) {
  auto object = Lookup(service, false, SERVICE_QUERY_STATUS);
  if (!object) return FALSE;
  if (level != SC_STATUS_PROCESS_INFO || needed == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *needed = sizeof(SERVICE_STATUS_PROCESS);
  if (buffer == nullptr || size < sizeof(SERVICE_STATUS_PROCESS))
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  SERVICE_STATUS_PROCESS s = CurrentStatus(object->name);
  std::memcpy(buffer, &s, sizeof(s));
  return TRUE;
}

BOOL QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config, DWORD size,
                        DWORD* needed) {
  auto object = Lookup(service, false, SERVICE_QUERY_CONFIG);
  if (!object) return FALSE;
  if (needed == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  Entry e;
  LONG rc = ReadEntry(object->name, &e);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  static const char kAccount[] = "LocalSystem";
  // Behind the structure: path, group, dependencies (double NUL), account,
  // display name.
  std::size_t strings = e.image_path.size() + 1 + 1 + 2 + sizeof(kAccount) +
                        e.display_name.size() + 1;
  *needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIG) + strings);
  if (config == nullptr || size < *needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  char* p = reinterpret_cast<char*>(config) + sizeof(QUERY_SERVICE_CONFIG);
  auto put = [&](const char* text, std::size_t length) {
    char* start = p;
    std::memcpy(p, text, length);
    p += length;
    return start;
  };
  config->dwServiceType = e.type;
  config->dwStartType = e.start;
  config->dwErrorControl = e.error_control;
  config->lpBinaryPathName = put(e.image_path.c_str(), e.image_path.size() + 1);
  config->lpLoadOrderGroup = put("", 1);
  config->dwTagId = 0;
  config->lpDependencies = put("\0", 2);
  config->lpServiceStartName = put(kAccount, sizeof(kAccount));
  config->lpDisplayName = put(e.display_name.c_str(), e.display_name.size() + 1);
  return TRUE;
}

BOOL ChangeServiceConfig(SC_HANDLE service, DWORD type, DWORD start, DWORD error_control,
                         const char* path, const char* /*load_order_group*/, DWORD* tag,
                         const char* /*dependencies*/, const char* /*account*/,
                         const char* /*password*/, const char* display_name) {
  auto object = Lookup(service, false, SERVICE_CHANGE_CONFIG);
  if (!object) return FALSE;
  Entry e;
  LONG rc = ReadEntry(object->name, &e);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  if (e.delete_flag) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if ((type != SERVICE_NO_CHANGE && !ValidType(type)) ||
      (start != SERVICE_NO_CHANGE && !ValidStart(start)) ||
      (error_control != SERVICE_NO_CHANGE && !ValidErrorControl(error_control)) ||
      (path != nullptr && *path == '\0') || tag != nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (display_name != nullptr && std::strlen(display_name) > kMaxNameLength)
    return Fail(ERROR_INVALID_NAME);
  if (type != SERVICE_NO_CHANGE) e.type = type;
  if (start != SERVICE_NO_CHANGE) e.start = start;
  if (error_control != SERVICE_NO_CHANGE) e.error_control = error_control;
  if (path != nullptr) e.image_path = path;
  if (display_name != nullptr && *display_name != '\0') {
    rc = CheckNameUnused(display_name, object->name);
    if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
    e.display_name = display_name;
  }
  rc = WriteEntry(object->name, e);
  return rc == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(rc));
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.objects.erase(reinterpret_cast<std::uintptr_t>(handle)) == 0)
    return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

DWORD RunningServiceProcessId(const char* name) {
  if (!ValidName(name)) return 0;
  return CurrentStatus(name).dwProcessId;
}

// ---- service side ----

BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  Dispatcher& d = Dispatch();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.active) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }

  const char* handshake_env = std::getenv(kHandshakeEnv);
  const char* name_env = std::getenv(kNameEnv);
  const bool managed = handshake_env != nullptr && name_env != nullptr;
  std::string handshake = managed ? handshake_env : "";
  std::string started = managed ? name_env : "";
  // Processes the service starts must not take themselves for it.
  ::unsetenv(kHandshakeEnv);
  ::unsetenv(kNameEnv);

  const SERVICE_TABLE_ENTRY* entry = &table[0];
  if (managed && (handshake.empty() || handshake.find('/') != std::string::npos)) {
    // Not a socket of our run/ folder: nobody this process could answer.
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  if (managed) {
    entry = nullptr;
    for (const SERVICE_TABLE_ENTRY* t = table; t->lpServiceName != nullptr; ++t)
      if (EqualsNoCase(t->lpServiceName, started)) entry = t;
    if (entry == nullptr) {
      Report(handshake, "fail " + std::to_string(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) + "\n");
      return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
  } else {
    SetDebugOutputToStderr(true);
    SetEventLogEcho(true);
  }
  const std::string name = managed ? started : entry->lpServiceName;

  int lock_fd = TakeServiceLock(name, managed ? kLockTakeoverMs : 0);
  if (managed && lock_fd < 0) {
    Report(handshake, "fail " + std::to_string(ERROR_SERVICE_ALREADY_RUNNING) + "\n");
    return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  // Without the lock (a foreground run beside a running service) this
  // process serves no controls and records no status: those belong to the
  // process that holds it.
  std::string run = RunFolder();
  int listener = -1;
  if (lock_fd >= 0) {
    listener = ListenIn(run, FileStem(name) + ".sock");
    if (listener < 0 && managed) {
      DWORD err = Win32ErrorFromErrno(errno);
      ::close(lock_fd);
      Report(handshake, "fail " + std::to_string(err) + "\n");
      return Fail(err);
    }
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    DWORD err = Win32ErrorFromErrno(errno);
    if (listener >= 0) ::close(listener);
    if (lock_fd >= 0) ::close(lock_fd);
    if (managed) Report(handshake, "fail " + std::to_string(err) + "\n");
    return Fail(err);
  }
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.active = true;
    d.token = (++d.generation << 4) | 0x5C00000u;
    d.name = name;
    d.handler = nullptr;
    d.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    d.endpoint = lock_fd >= 0;
    d.stopped = false;
    d.main_ended = false;
    d.wake_write = wake[1];
    RecordStatus(d);
  }
  g_signal_write.store(wake[1]);
  struct sigaction on_stop {}, old_int {}, old_term {};
  on_stop.sa_handler = OnStopSignal;
  sigemptyset(&on_stop.sa_mask);
  on_stop.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &on_stop, &old_term);
  if (!managed) ::sigaction(SIGINT, &on_stop, &old_int);

  if (managed) Report(handshake, "ok " + std::to_string(::getpid()) + "\n");

  HANDLE main_thread =
      ::CreateThread(nullptr, 0, RunServiceMain, new MainStart{entry->lpServiceProc, name}, 0, nullptr);
  if (main_thread == nullptr) {
    std::lock_guard<std::mutex> lock(d.mu);
    d.main_ended = true;
  }

  bool stop_waiting = false;  // a signalled stop that has no handler yet
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(d.mu);
      if (d.stopped || d.main_ended) break;
    }
    if (stop_waiting && DeliverSignalledStop(d)) stop_waiting = false;
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
    int r = ::poll(fds, listener >= 0 ? 2 : 1, stop_waiting ? 100 : 1000);
    if (r < 0) continue;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      ssize_t n;
      while ((n = ::read(wake[0], buf, sizeof(buf))) > 0)
        for (ssize_t i = 0; i < n; ++i)
          if (buf[i] == 's') stop_waiting = true;
    }
    if (stop_waiting && DeliverSignalledStop(d)) stop_waiting = false;
    if (listener >= 0 && (fds[1].revents & POLLIN)) ServeControl(d, listener);
  }

  if (main_thread != nullptr) {
    WaitForSingleObject(main_thread, kMainFunctionGraceMs);
    CloseHandle(main_thread);
  }
  ::sigaction(SIGTERM, &old_term, nullptr);
  if (!managed) ::sigaction(SIGINT, &old_int, nullptr);
  g_signal_write.store(-1);
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (!d.stopped) {
      // The main function returned without reporting it: stopped all the same.
      d.status.dwCurrentState = SERVICE_STOPPED;
      d.status.dwControlsAccepted = 0;
      d.status.dwCheckPoint = 0;
      d.status.dwWaitHint = 0;
      RecordStatus(d);
    }
    d.active = false;
    d.handler = nullptr;
    d.wake_write = -1;
  }
  if (listener >= 0) {
    ::close(listener);
    ::unlink((run + "/" + FileStem(name) + ".sock").c_str());
  }
  if (lock_fd >= 0) {
    Entry e;
    if (ReadEntry(name, &e) == ERROR_SUCCESS) ReapDeletedEntry(name, e);
    ::close(lock_fd);
  }
  ::close(wake[0]);
  ::close(wake[1]);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, LPHANDLER_FUNCTION handler) {
  Dispatcher& d = Dispatch();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.active || name == nullptr || !EqualsNoCase(name, d.name) || handler == nullptr) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  d.handler = handler;
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(d.token);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  Dispatcher& d = Dispatch();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.active || reinterpret_cast<std::uintptr_t>(handle) != d.token)
    return Fail(ERROR_INVALID_HANDLE);
  // A report that comes late, from another thread, cannot revive a service
  // that has already reported itself stopped.
  if (d.stopped && status->dwCurrentState != SERVICE_STOPPED) return TRUE;
  d.status = *status;
  RecordStatus(d);
  if (status->dwCurrentState == SERVICE_STOPPED) {
    d.stopped = true;
    Wake(d, 'w');
  }
  return TRUE;
}
