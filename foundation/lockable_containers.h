// The shared tables of the system (users and groups, services, machines,
// the cache, the DHCP data, the schedule and many smaller lists): the class
// library's collections with one mutex each, and archive images that travel
// to and from the administration program and are read back into existing
// objects.
//
// Locking: each container's mutex guards that container only; it is
// unnamed, belongs to the thread that holds it and may be taken again by
// that thread (each Lock needs its Unlock). It is always waited for without
// a time limit, so a thread that forgets an Unlock blocks every other user
// of the table. Apart from AddTail of the list and Serialize of the list and
// the maps, the collection interface does not lock: callers lock around
// iterations, look-ups and changes of shared tables. The order between the
// mutexes of different tables is fixed by their users.
//
// Ownership: a container owns its elements in that its Serialize and
// DeleteAll delete them; removing an element (RemoveKey, RemoveAll,
// RemoveAt) does not, so a caller that removes an element deletes it when
// the table owned it. The same classes also serve as second indexes over
// objects another table owns (the DHCP leases by name, for example), which
// is why they hold plain pointers and their destructors delete nothing.
//
// Element class: a container may be given the class of its elements;
// loading an image then refuses (CArchiveException::badClass) any element of
// another kind, so an image can never put an object of the wrong class
// where its users expect, say, a time slice.
#pragma once

#include "platform/classlib/archive.h"
#include "platform/classlib/collections.h"
#include "platform/classlib/runtime_class.h"
#include "platform/os/sync.h"
#include "platform/os/win_types.h"

// The one mutex of a container. Every session's start and end passes the
// machine table's and its machine's, so a waiter sleeps in the kernel at
// once rather than spinning against the holder (see RecursiveMutex).
class CLockableBase {
 public:
  CLockableBase();
  CLockableBase(const CLockableBase&) = delete;
  CLockableBase& operator=(const CLockableBase&) = delete;
  ~CLockableBase();

  // Waits for the mutex without a time limit and returns TRUE once the
  // calling thread holds it. `timeout_ms` is taken for the callers' sake
  // (they pass 30000) and not used: a table lock that gave up would leave
  // its user with no safe way on.
  BOOL Lock(DWORD timeout_ms = INFINITE);
  // Releases the mutex once; FALSE when the calling thread does not hold it.
  BOOL Unlock();

 private:
  trovane::platform::RecursiveMutex mutex_;
};

// Holds a container's lock for a scope.
class CScopedLock {
 public:
  explicit CScopedLock(CLockableBase& table) : table_(table) { table_.Lock(); }
  CScopedLock(const CScopedLock&) = delete;
  CScopedLock& operator=(const CScopedLock&) = delete;
  ~CScopedLock() { table_.Unlock(); }

 private:
  CLockableBase& table_;
};

// Deletes `object`, swallowing anything its destructor throws, so that a
// loop deleting many elements never stops half way.
void DeleteElement(CObject* object) noexcept;

// Serialize is the array's own (no lock; users that share the array lock
// around it): the count, then each element as a dynamic object; loading
// drops, without deleting, the elements held before (callers empty the
// array first). Archive exceptions pass to the caller.
class CLockableArray : public CObArray, public CLockableBase {
  DECLARE_SERIAL(CLockableArray)

 public:
  explicit CLockableArray(const CRuntimeClass* element_class = RUNTIME_CLASS(CObject))
      : CObArray(element_class) {}
};

class CLockableList : public CObList, public CLockableBase {
  DECLARE_SERIAL(CLockableList)

 public:
  explicit CLockableList(const CRuntimeClass* element_class = RUNTIME_CLASS(CObject))
      : CObList(element_class) {}

  // Locks, appends, unlocks.
  void AddTail(CObject* object);

  // Under the lock. Storing: the count, then each element as a dynamic
  // object. Loading: every element is deleted (a destructor that throws does
  // not stop the others), the list is emptied, then the count and the new
  // elements are read. Archive exceptions are caught here; the archive keeps
  // the failure (see CArchive), and the elements read before it stay.
  void Serialize(CArchive& ar) override;
};

// Keys compared exactly (case-sensitive).
class CLockableMap : public CMapStringToOb, public CLockableBase {
  DECLARE_SERIAL(CLockableMap)

 public:
  explicit CLockableMap(const CRuntimeClass* element_class = RUNTIME_CLASS(CObject))
      : CMapStringToOb(element_class) {}

  // Under the lock. Storing: the entry count (4 bytes), then per entry the
  // key, the element's class name (strings) and the element's own image.
  //
  // Loading merges the image into the objects the map holds, so that
  // pointers others keep to surviving objects stay valid: an entry whose key
  // the map holds is read into the existing object; any other entry gets a
  // new object of the named class; after the last entry, every key the
  // image did not name is removed and its object deleted. An entry naming
  // an unknown class, or a class other than that of the existing object
  // under its key, is refused with CArchiveException(badClass) before
  // anything is read into an object; the entries merged before it stay and
  // no key is removed. Archive exceptions leave after the lock is released.
  void Serialize(CArchive& ar) override;
};

class CLockableDWORDMap : public CMapDWORDToOb, public CLockableBase {
  DECLARE_SERIAL(CLockableDWORDMap)

 public:
  explicit CLockableDWORDMap(const CRuntimeClass* element_class = RUNTIME_CLASS(CObject))
      : CMapDWORDToOb(element_class) {}

  // Deletes every element and empties the map; a destructor that throws
  // does not stop the deleting of the others. Does not lock by itself.
  virtual void DeleteAll();

  // Under the lock. Storing: the entry count (4 bytes), then per entry the
  // key (4 bytes), the class name and the element's image. Loading:
  // DeleteAll, then each entry's key, class name and a new object of that
  // class stored under the key and read from its image. Archive exceptions
  // are caught here; the archive keeps the failure (see CArchive).
  void Serialize(CArchive& ar) override;
};

class CLockableStringMap : public CMapStringToString, public CLockableBase {
  DECLARE_SERIAL(CLockableStringMap)

 public:
  CLockableStringMap() = default;

  // Under the lock. Storing: the count, then key and value of each entry.
  // Loading empties the map, then reads the pairs. Archive exceptions are
  // caught here; the archive keeps the failure (see CArchive).
  void Serialize(CArchive& ar) override;
};
