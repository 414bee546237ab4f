// Kernel-object handles: the one table through which threads, mutexes and
// events are reached by HANDLE.
#pragma once

#include <memory>

#include "platform/os/win_types.h"

namespace trovane::platform {

// Base of every object a HANDLE can name. An object lives while a handle or
// an internal reference (a running thread, a named-object table entry) holds
// it, so closing the last handle never frees an object another thread is
// waiting on.
class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject() = default;

  // Waits up to `timeout_ms` (INFINITE for no limit) for the object to be
  // signalled. Returns WAIT_OBJECT_0, WAIT_ABANDONED or WAIT_TIMEOUT.
  virtual DWORD Wait(DWORD timeout_ms) = 0;
};

// Enters `object` into the handle table and returns its new handle. Handle
// values are never reused within the process, so a stale handle can never
// reach another object.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);

// The object behind `handle`, or nullptr for a closed or unknown handle.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// A second handle to the object behind `handle` (the caller closes it), or
// NULL with ERROR_INVALID_HANDLE. Lets one thread keep waiting on an object
// whose owner closes its own handle.
HANDLE DuplicateLocalHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

}  // namespace trovane::platform

// Closes one handle; the object goes when its last reference does. FALSE with
// ERROR_INVALID_HANDLE for a handle that is not open.
BOOL CloseHandle(HANDLE handle);

// Waits for a thread to end, a mutex to be free (and takes it) or an event to
// be set. WAIT_FAILED with ERROR_INVALID_HANDLE for a handle that is not open.
DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);
