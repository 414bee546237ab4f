#include "platform/os/sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/errors.h"
#include "platform/os/handles.h"
#include "platform/os/home.h"
#include "platform/os/threads.h"

namespace trovane::platform {
namespace {

// ---- the lock file behind a named object ----
//
// Byte 0 of the file holds the kind ('M' mutex, 'E' event), byte 1 an
// event's state ('0' or '1'), byte 2 whether an event resets by hand ('m')
// or by the wait it releases ('a'). Record locks (open file description locks,
// so they belong to one open file, not to the process, and vanish with it):
//   byte 0  read-locked by every process that has the object open; a
//           conflicting write-lock probe tells that the object exists;
//   byte 1  write-locked by the process whose thread owns the mutex;
//   byte 2  write-locked briefly while the file is set up or an event's
//           state is read and changed.
constexpr off_t kPresenceByte = 0;
constexpr off_t kOwnerByte = 1;
constexpr off_t kGuardByte = 2;

bool SetLock(int fd, short type, off_t byte, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool HeldElsewhere(int fd, off_t byte) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

std::string EscapeName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class LockFile {
 public:
  // Opens (and with `create`, makes) the file of `name`. On success *existed
  // tells whether another process already had the object open.
  static std::unique_ptr<LockFile> Open(const std::string& name, char kind, bool create,
                                        char initial_state, char mode, bool* existed) {
    std::string dir = RunFolder();
    if (dir.empty()) return nullptr;
    std::string path = dir + "/" + EscapeName(name) + ".lock";
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
      SetLastErrorFromErrno();
      return nullptr;
    }
    std::unique_ptr<LockFile> file(new LockFile(fd));
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);

    SetLock(fd, F_WRLCK, kGuardByte, true);
    *existed = HeldElsewhere(fd, kPresenceByte);
    if (*existed) {
      char stored = 0;
      if (::pread(fd, &stored, 1, 0) != 1 || stored != kind) {
        SetLock(fd, F_UNLCK, kGuardByte, false);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
    } else if (!create) {
      SetLock(fd, F_UNLCK, kGuardByte, false);
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    } else {
      // Nobody has it open: whatever a dead process left is stale.
      char init[3] = {kind, initial_state, mode};
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, init, 3, 0) != 3) {
        SetLastErrorFromErrno();
        SetLock(fd, F_UNLCK, kGuardByte, false);
        return nullptr;
      }
    }
    SetLock(fd, F_RDLCK, kPresenceByte, true);
    SetLock(fd, F_UNLCK, kGuardByte, false);
    return file;
  }

  ~LockFile() { ::close(fd_); }

  // True when the event was made manual-reset by its creator.
  bool ManualReset() {
    char mode = 'm';
    return ::pread(fd_, &mode, 1, 2) != 1 || mode != 'a';
  }

  bool TryOwn() { return SetLock(fd_, F_WRLCK, kOwnerByte, false); }
  void Disown() { SetLock(fd_, F_UNLCK, kOwnerByte, false); }

  // Reads the event state and, when `consume` and it is set, clears it, as
  // one step against other processes.
  bool TestState(bool consume) {
    SetLock(fd_, F_WRLCK, kGuardByte, true);
    char state = '0';
    bool set = ::pread(fd_, &state, 1, 1) == 1 && state == '1';
    if (set && consume) {
      char zero = '0';
      (void)::pwrite(fd_, &zero, 1, 1);
    }
    SetLock(fd_, F_UNLCK, kGuardByte, false);
    return set;
  }

  void WriteState(bool set) {
    SetLock(fd_, F_WRLCK, kGuardByte, true);
    char c = set ? '1' : '0';
    (void)::pwrite(fd_, &c, 1, 1);
    SetLock(fd_, F_UNLCK, kGuardByte, false);
  }

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_;
};

// How long a waiter sleeps between tries of another process's lock.
constexpr int kCrossProcessPollMs = 2;

// ---- mutex ----

class MutexObject;

// Mutexes the calling thread owns, so that they can be abandoned when it
// ends without releasing them.
struct OwnedMutexes {
  std::vector<std::weak_ptr<MutexObject>> list;
  ~OwnedMutexes();
};
thread_local OwnedMutexes t_owned;

class MutexObject : public KernelObject, public std::enable_shared_from_this<MutexObject> {
 public:
  explicit MutexObject(std::unique_ptr<LockFile> file) : file_(std::move(file)) {}

  DWORD Wait(DWORD timeout_ms) override {
    DWORD me = GetCurrentThreadId();
    std::uint64_t deadline = DeadlineAfter(timeout_ms);
    std::unique_lock<std::mutex> lock(mu_);
    if (owner_ == me) {
      ++count_;
      return WAIT_OBJECT_0;
    }
    if (owner_ != 0) {
      ++waiters_;
      const bool free = WaitUntil(lock, cv_, deadline, [&] { return owner_ == 0; });
      --waiters_;
      if (!free) return WAIT_TIMEOUT;
    }
    owner_ = me;
    count_ = 1;
    if (file_) {
      // Other threads of this process now wait on owner_; this one waits
      // for other processes.
      lock.unlock();
      bool owned = file_->TryOwn();
      while (!owned && CurrentClock().NowMs() < deadline) {
        ::usleep(kCrossProcessPollMs * 1000);
        owned = file_->TryOwn();
      }
      lock.lock();
      if (!owned) {
        owner_ = 0;
        count_ = 0;
        if (waiters_ > 0) cv_.notify_one();
        return WAIT_TIMEOUT;
      }
    }
    t_owned.list.push_back(weak_from_this());
    if (abandoned_) {
      abandoned_ = false;
      return WAIT_ABANDONED;
    }
    return WAIT_OBJECT_0;
  }

  void TakeInitialOwnership() {
    std::lock_guard<std::mutex> lock(mu_);
    owner_ = GetCurrentThreadId();
    count_ = 1;
    if (file_) file_->TryOwn();  // a fresh object: nobody else can hold it
    t_owned.list.push_back(weak_from_this());
  }

  // The caller holds a reference, so the object outlives the wake-up that
  // follows the unlock. Waking after the unlock spares the woken thread an
  // immediate block on mu_.
  bool Release() {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (owner_ != GetCurrentThreadId()) return false;
      if (--count_ != 0) return true;
      if (file_) file_->Disown();
      owner_ = 0;
      wake = waiters_ > 0;
    }
    Forget();
    if (wake) cv_.notify_one();
    return true;
  }

  // The owner thread is ending.
  void Abandon(DWORD thread_id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (owner_ != thread_id) return;
    if (file_) file_->Disown();
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
    if (waiters_ > 0) cv_.notify_one();
  }

 private:
  void Forget() {
    auto& v = t_owned.list;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const std::weak_ptr<MutexObject>& w) {
                             auto p = w.lock();
                             return !p || p.get() == this;
                           }),
            v.end());
  }

  std::unique_ptr<LockFile> file_;
  std::mutex mu_;
  std::condition_variable cv_;
  // A waiter sleeps on cv_ at once: a spin only takes CPU from the holder
  // when many threads queue on one lock.
  DWORD owner_ = 0;  // under mu_
  std::uint32_t count_ = 0;
  std::uint32_t waiters_ = 0;  // threads asleep in cv_ (under mu_)
  bool abandoned_ = false;
};

OwnedMutexes::~OwnedMutexes() {
  // Threads not made by CreateThread end here; ours end through
  // AbandonMutexesOfCurrentThread before their handle is signalled.
  DWORD me = GetCurrentThreadId();
  for (auto& w : list)
    if (auto m = w.lock()) m->Abandon(me);
}

// ---- event ----

class EventObject : public KernelObject {
 public:
  EventObject(bool manual, bool initial, std::unique_ptr<LockFile> file)
      : manual_(manual), state_(initial), file_(std::move(file)) {}

  DWORD Wait(DWORD timeout_ms) override {
    std::uint64_t deadline = DeadlineAfter(timeout_ms);
    std::unique_lock<std::mutex> lock(mu_);
    if (!file_) {
      if (!WaitUntil(lock, cv_, deadline, [&] { return state_; })) return WAIT_TIMEOUT;
      if (!manual_) state_ = false;
      return WAIT_OBJECT_0;
    }
    // The state lives in the file; a setter in this process also wakes us
    // at once through cv_.
    for (;;) {
      if (file_->TestState(!manual_)) return WAIT_OBJECT_0;
      std::uint64_t now = CurrentClock().NowMs();
      if (now >= deadline) return WAIT_TIMEOUT;
      std::uint64_t seq = set_seq_;
      WaitUntil(lock, cv_, std::min(deadline, now + kCrossProcessPollMs),
                [&] { return set_seq_ != seq; });
    }
  }

  void Set() {
    std::lock_guard<std::mutex> lock(mu_);
    if (file_) {
      file_->WriteState(true);
      ++set_seq_;
      cv_.notify_all();
      return;
    }
    state_ = true;
    if (manual_)
      cv_.notify_all();
    else
      cv_.notify_one();
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    if (file_)
      file_->WriteState(false);
    else
      state_ = false;
  }

  bool manual() const { return manual_; }

 private:
  const bool manual_;
  bool state_;
  std::unique_ptr<LockFile> file_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t set_seq_ = 0;
};

// ---- the process's table of named objects ----
// One object per name in the process, so that every handle to a name shares
// one owner count and one lock file.

struct NamedTable {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<KernelObject>> objects;
};

NamedTable& Named() {
  static NamedTable* t = new NamedTable;
  return *t;
}

bool IsNamed(const char* name) { return name != nullptr && *name != '\0'; }

// Creates or opens the named object of `kind` ('M' or 'E'). `make` builds a
// new object from its lock file and reports it back.
template <class T, class Make>
HANDLE CreateOrOpenNamed(const char* name, char kind, bool create, char initial_state, char mode,
                         Make make, bool* fresh) {
  NamedTable& t = Named();
  std::lock_guard<std::mutex> lock(t.mu);
  *fresh = false;
  auto it = t.objects.find(name);
  if (it != t.objects.end()) {
    if (auto existing = it->second.lock()) {
      if (!std::dynamic_pointer_cast<T>(existing)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      HANDLE h = RegisterHandle(existing);
      SetLastError(ERROR_ALREADY_EXISTS);
      return h;
    }
  }
  bool existed = false;
  auto file = LockFile::Open(name, kind, create, initial_state, mode, &existed);
  if (!file) return nullptr;
  std::shared_ptr<T> object = make(std::move(file));
  t.objects[name] = object;
  HANDLE h = RegisterHandle(object);
  *fresh = !existed;
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

}  // namespace

namespace detail {
void AbandonMutexesOfCurrentThread() {
  DWORD me = GetCurrentThreadId();
  std::vector<std::weak_ptr<MutexObject>> list;
  list.swap(t_owned.list);
  for (auto& w : list)
    if (auto m = w.lock()) m->Abandon(me);
}
}  // namespace detail

}  // namespace trovane::platform

using namespace trovane::platform;

HANDLE CreateMutex(void* /*security*/, BOOL initial_owner, const char* name) {
  if (!IsNamed(name)) {
    auto m = std::make_shared<MutexObject>(nullptr);
    if (initial_owner) m->TakeInitialOwnership();
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(m);
  }
  std::shared_ptr<MutexObject> made;
  bool fresh = false;
  HANDLE h = CreateOrOpenNamed<MutexObject>(
      name, 'M', true, '0', '-',
      [&](std::unique_ptr<LockFile> f) { return made = std::make_shared<MutexObject>(std::move(f)); },
      &fresh);
  // Only a mutex that no process had open may start out owned.
  if (h != nullptr && made && initial_owner && fresh) {
    DWORD last = GetLastError();
    made->TakeInitialOwnership();
    SetLastError(last);
  }
  return h;
}

HANDLE OpenMutex(DWORD /*access*/, BOOL /*inherit*/, const char* name) {
  if (!IsNamed(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool fresh = false;
  HANDLE h = CreateOrOpenNamed<MutexObject>(
      name, 'M', false, '0', '-',
      [](std::unique_ptr<LockFile> f) { return std::make_shared<MutexObject>(std::move(f)); },
      &fresh);
  if (h != nullptr) SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto m = LookupHandleAs<MutexObject>(mutex);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!m->Release()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateEvent(void* /*security*/, BOOL manual_reset, BOOL initial_state, const char* name) {
  if (!IsNamed(name)) {
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(std::make_shared<EventObject>(manual_reset, initial_state, nullptr));
  }
  bool fresh = false;
  return CreateOrOpenNamed<EventObject>(
      name, 'E', true, initial_state ? '1' : '0', manual_reset ? 'm' : 'a',
      [&](std::unique_ptr<LockFile> f) {
        // An event that another process made keeps that process's kind.
        bool manual = f->ManualReset();
        return std::make_shared<EventObject>(manual, initial_state, std::move(f));
      },
      &fresh);
}

HANDLE OpenEvent(DWORD /*access*/, BOOL /*inherit*/, const char* name) {
  if (!IsNamed(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool fresh = false;
  HANDLE h = CreateOrOpenNamed<EventObject>(
      name, 'E', false, '0', '-',
      [](std::unique_ptr<LockFile> f) {
        bool manual = f->ManualReset();
        return std::make_shared<EventObject>(manual, false, std::move(f));
      },
      &fresh);
  if (h != nullptr) SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL trovane::platform::IsNamedObjectOpen(const char* name) {
  if (!IsNamed(name)) return FALSE;
  {
    NamedTable& t = Named();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.objects.find(name);
    if (it != t.objects.end() && !it->second.expired()) return TRUE;
  }
  std::string dir = RunFolder();
  if (dir.empty()) return FALSE;
  std::string path = dir + "/" + EscapeName(name) + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return FALSE;
  // A probe of the presence byte: every holder keeps a read lock there, and
  // this descriptor takes none, so nobody can see the question.
  bool open = HeldElsewhere(fd, kPresenceByte);
  ::close(fd);
  return open ? TRUE : FALSE;
}

std::vector<DWORD> trovane::platform::NamedObjectHolders(const char* name) {
  std::vector<DWORD> holders;
  if (!IsNamed(name)) return holders;
  const std::string dir = RunFolder();
  if (dir.empty()) return holders;
  struct stat lock_file;
  if (::stat((dir + "/" + EscapeName(name) + ".lock").c_str(), &lock_file) != 0) return holders;
  const pid_t self = ::getpid();
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return holders;
  while (const dirent* process = ::readdir(processes)) {
    char* end = nullptr;
    const long pid = std::strtol(process->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string fds = std::string("/proc/") + process->d_name + "/fd";
    DIR* open_files = ::opendir(fds.c_str());
    if (open_files == nullptr) continue;  // gone meanwhile, or not ours to see
    while (const dirent* fd = ::readdir(open_files)) {
      struct stat st;
      if (fd->d_name[0] == '.' || ::stat((fds + "/" + fd->d_name).c_str(), &st) != 0) continue;
      if (st.st_dev == lock_file.st_dev && st.st_ino == lock_file.st_ino) {
        holders.push_back(static_cast<DWORD>(pid));
        break;
      }
    }
    ::closedir(open_files);
  }
  ::closedir(processes);
  std::sort(holders.begin(), holders.end());
  return holders;
}

BOOL SetEvent(HANDLE event) {
  auto e = LookupHandleAs<EventObject>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = LookupHandleAs<EventObject>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Reset();
  return TRUE;
}
