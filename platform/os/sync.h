// Mutexes and events, unnamed or named.
//
// A mutex is owned by one thread at a time and its owner may take it again
// (each wait needs its ReleaseMutex). A mutex whose owner thread ended
// without releasing it is "abandoned": the next waiter gets it with
// WAIT_ABANDONED. Named mutexes and events are seen by every process of the
// same user through lock files in the home folder's run/ directory (mode
// 0600); a mutex left held by a process that died is simply taken over
// (WAIT_OBJECT_0), because the kernel drops a dead process's file locks.
//
// Creating a named object that already exists (in this or another process)
// returns a handle to it with the last error ERROR_ALREADY_EXISTS; naming a
// mutex that exists as an event, or the reverse, fails with
// ERROR_INVALID_HANDLE.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/win_types.h"

inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;

// `name` nullptr or "" makes an unnamed mutex. With `initial_owner` the
// calling thread owns a newly made mutex (not one that already existed).
HANDLE CreateMutex(void* security, BOOL initial_owner, const char* name);

// Opens an existing named mutex; NULL with ERROR_FILE_NOT_FOUND when no
// process has it open.
HANDLE OpenMutex(DWORD access, BOOL inherit, const char* name);

// FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE mutex);

// A manual-reset event stays set until ResetEvent; an auto-reset event is
// cleared by the one wait it releases.
HANDLE CreateEvent(void* security, BOOL manual_reset, BOOL initial_state, const char* name);
HANDLE OpenEvent(DWORD access, BOOL inherit, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

namespace trovane::platform {

// An unnamed mutex that its holder may take again (each Lock needs its
// Unlock), for the tables every session touches. A waiter blocks in the
// kernel at once (std::mutex is a futex): a spin only burns the CPU that
// the holder needs to finish when hundreds of session threads queue on one
// lock. Unlike the handle mutexes it has no time limit and no abandonment:
// a thread that ends holding it leaves it held. Any thread.
class RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() {
    const std::thread::id me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++count_;
      return;
    }
    mu_.lock();
    owner_.store(me, std::memory_order_relaxed);
    count_ = 1;
  }
  // FALSE (and nothing changes) when the calling thread does not hold it.
  bool Unlock() {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
    if (--count_ != 0) return true;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
    return true;
  }
  bool HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mu_;
  // Only the holder stores its own id here, so a thread that reads its own
  // id knows it holds the mutex; any other value means it does not.
  std::atomic<std::thread::id> owner_{};
  unsigned count_ = 0;  // the holder's depth; touched only by the holder
};

// TRUE when some process (this one included) has the named object `name`
// open, of either kind. Unlike CreateMutex or OpenMutex it opens nothing
// that others can see, so asking never makes a process that creates the
// object at the same moment believe it already existed. Any thread; FALSE
// for an empty name or when the run/ folder cannot be read.
BOOL IsNamedObjectOpen(const char* name);

// The ids of the other processes that have the named object `name` open,
// in increasing order: the holders a tool names when it refuses to work
// beside them. Found through /proc, so a process of another user is seen
// only by root; empty when there is none to be seen. Any thread.
std::vector<DWORD> NamedObjectHolders(const char* name);

}  // namespace trovane::platform
