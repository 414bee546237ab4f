// The registry store: hierarchical keys holding typed values, kept in one
// SQLite database ("registry.db", WAL journal) in the home folder.
//
// Three roots exist, HKEY_LOCAL_MACHINE (with "SOFTWARE"), HKEY_CURRENT_USER
// (with "Software") and HKEY_CURRENT_CONFIG; those five keys cannot be
// deleted. Paths below a key name one level per "\"-separated component; a
// single trailing "\" is ignored, any other empty component is refused with
// ERROR_BAD_PATHNAME. Key and value names compare without regard to ASCII
// case and keep the case they were first created with. A key name component
// holds at most 255 bytes, a value name at most 16383; longer names are
// refused with ERROR_INVALID_PARAMETER.
//
// Sub-keys enumerate in case-insensitive name order, values in the order
// they were first set. Enumeration is by index against the stored state at
// the time of each call, so deleting the key at index i and asking for index
// i again gives the key that followed it. Each connection remembers where
// its last walk through a listing got to, so that asking for the index
// after (or again) the last one read finds the row without counting those
// before it: a whole walk costs its length. What it remembers is only
// used while nothing has changed that listing since (a write of any handle
// or thread of this process, or a commit of any other connection, this
// process's or another's); otherwise the index is counted afresh. So the
// answer is always that of the stored state at the time of the call.
//
// Every call reads and writes the database itself; no value, name or key is
// cached in the process, so another process (the registry tool, the maintenance command
// line, a test) may read and write the same store at any time. Each
// committed change is in the store's files (the kernel's page cache) before
// the call returns, so a process killed at any moment leaves every committed
// change and no half of any other; a power loss can lose the changes since
// the last checkpoint (CheckpointRegistryStore), never the store's
// consistency. Writers of different threads and processes take turns; a
// call that cannot get its turn within a few seconds fails with ERROR_BUSY.
//
// A missing registry.db is made anew, empty. One that exists is checked
// whole when a process first opens it; a store that is not whole (not a
// database, cut short, emptied, failing SQLite's integrity check) is
// refused: every call fails with ERROR_REGISTRY_CORRUPT and nothing writes
// to it, so that a damaged store is never taken for a fresh installation
// and overwritten.
//
// Every function may be called from any thread. Like their Win32 models
// they return the error code (ERROR_SUCCESS on success) and leave the
// thread's last error alone. A child made by fork must not call them before
// it execs: the parent's open database connections cannot be shared with
// it. The store keeps no key classes, volatile keys or write times: the
// class given to RegCreateKeyEx is ignored, and RegEnumKeyEx takes only NULL
// for the class and time it would return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/os/errors.h"
#include "platform/os/win_types.h"

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;

#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000005u)))

// Value types. Any other type number may be stored too; its bytes are kept
// as given.
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;

// Access rights of an open key. A handle may do only what it was opened for:
// reading values needs KEY_QUERY_VALUE, writing or deleting them
// KEY_SET_VALUE, creating a missing sub-key KEY_CREATE_SUB_KEY, enumerating
// sub-keys KEY_ENUMERATE_SUB_KEYS; otherwise ERROR_ACCESS_DENIED. Deleting a
// sub-key does not depend on the handle's rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0000;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens the key `sub_key` below `key` (NULL or "": a new handle to `key`
// itself) with the rights `sam`. `options` must be 0. On success *result is
// a handle the caller closes with RegCloseKey; on failure it is NULL and the
// result is ERROR_FILE_NOT_FOUND for a missing key, ERROR_KEY_DELETED when
// `key` itself was deleted, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER,
// or a store error (ERROR_CANTOPEN, ERROR_REGISTRY_CORRUPT, ERROR_BUSY).
LONG RegOpenKeyEx(HKEY key, const char* sub_key, DWORD options, REGSAM sam, HKEY* result);

// Opens `sub_key` below `key` like RegOpenKeyEx, creating every missing
// level in one step (all or none). *disposition, when given, tells
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. `key_class` and `security`
// are ignored; `options` must be REG_OPTION_NON_VOLATILE. Creating needs
// KEY_CREATE_SUB_KEY on `key`.
LONG RegCreateKeyEx(HKEY key, const char* sub_key, DWORD reserved, const char* key_class,
                    DWORD options, REGSAM sam, void* security, HKEY* result,
                    DWORD* disposition);

// Closes a handle from RegOpenKeyEx or RegCreateKeyEx; the roots need no
// closing (ERROR_SUCCESS). ERROR_INVALID_HANDLE for a handle that is not
// open, so closing twice is caught.
LONG RegCloseKey(HKEY key);

// Reads the value `value_name` (NULL or "": the key's default value).
// *type receives its type when `type` is given. With `data` NULL and
// `data_size` given only the size is reported; with `data`, *data_size is
// the buffer's size on entry and the value's size on return, and a buffer
// too small gives ERROR_MORE_DATA (buffer untouched, *data_size the size
// needed). The bytes are returned as stored; strings are not terminated
// unless they were stored with their NUL. ERROR_FILE_NOT_FOUND for a
// missing value.
LONG RegQueryValueEx(HKEY key, const char* value_name, DWORD* reserved, DWORD* type, BYTE* data,
                     DWORD* data_size);

// Stores `data_size` bytes of `data` as the value `value_name` of type
// `type`, replacing the value of that name (which keeps its place in the
// enumeration order and its first spelling). ERROR_KEY_DELETED when the key
// was deleted meanwhile.
LONG RegSetValueEx(HKEY key, const char* value_name, DWORD reserved, DWORD type, const BYTE* data,
                   DWORD data_size);

// Deletes one value. ERROR_FILE_NOT_FOUND when there is none of that name.
LONG RegDeleteValue(HKEY key, const char* value_name);

// Deletes the key `sub_key` below `key` with its values ("": `key` itself).
// A key that has sub-keys is not deleted (ERROR_ACCESS_DENIED, as are the
// roots and their "SOFTWARE"/"Software" keys). Handles still open on a
// deleted key fail with ERROR_KEY_DELETED from then on. `sub_key` NULL gives
// ERROR_INVALID_PARAMETER.
LONG RegDeleteKey(HKEY key, const char* sub_key);

// Copies the name of the `index`th sub-key (case-insensitive name order)
// into `name`, whose size in bytes, terminating NUL included, is *name_size
// on entry; on success *name_size is the name's length without the NUL.
// ERROR_MORE_DATA when the name does not fit, ERROR_NO_MORE_ITEMS past the
// last sub-key.
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                  std::nullptr_t key_class, std::nullptr_t class_size,
                  std::nullptr_t last_write_time);

// Copies the `index`th value (first-set order): its name into `name` (sizes
// as for RegEnumKeyEx), its type and data as RegQueryValueEx does.
// ERROR_MORE_DATA when the name or the data does not fit (*data_size then is
// the data size needed), ERROR_NO_MORE_ITEMS past the last value.
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                  DWORD* type, BYTE* data, DWORD* data_size);

namespace trovane::platform {

class RegistryStore;

// A scope whose registry changes, made by the thread that opened it, become
// visible to others all at once when it commits, or not at all. Used where
// code deletes a section and writes it again (numbered lists,
// whole-configuration saves), so that no reader and no crash ever sees the
// section half written.
//
// Scopes nest: an inner scope that commits joins the enclosing one, an
// inner scope left without Commit undoes only its own changes, and nothing
// is stored until the outermost scope commits. Destroying a scope without
// Commit undoes its changes. A scope belongs to the thread that made it and
// must end on that thread, innermost first. It covers the store of the home
// folder current at its construction. While the outermost scope is open,
// writes of other threads and processes wait for it, so keep it short.
//
// A scope that could not begin, or inside which the store itself had to give
// up the transaction (disk full, I/O error), is broken: every registry call
// of its thread on its store fails with that error until the outermost scope
// ends, so that no part of the intended step is stored on its own.
// Lock order: the store's write lock, held by a scope from its first
// change, is a lock too: begin the scope before taking the locks of the
// tables it writes, never while holding a lock that another writer holds
// while it waits for the store.
class RegistryTransaction {
 public:
  RegistryTransaction();
  ~RegistryTransaction();
  RegistryTransaction(const RegistryTransaction&) = delete;
  RegistryTransaction& operator=(const RegistryTransaction&) = delete;

  // Ends the scope keeping its changes. Returns ERROR_SUCCESS, or the error
  // that made the scope fail (it could not begin, a change inside it failed
  // at the store level, or the final commit failed), in which case nothing
  // of the scope is kept. Once called, the scope is over.
  LONG Commit();

  // ERROR_SUCCESS while the scope is usable, else the error that broke it.
  LONG status() const;

  // Whether this open scope is its thread's outermost on its store, so that
  // its commit is what stores the changes.
  bool outermost() const;

 private:
  std::shared_ptr<RegistryStore> store_;
  LONG status_;
  bool open_;
};

// How many scopes of this thread could not begin or failed their commit
// since the thread began: a caller that compares it before and after a
// step knows whether the step failed because the store refused it.
std::uint64_t RegistryRefusalsOfThisThread();

// Runs `write` with every registry call of this thread going to a private
// copy of the store taken as the call begins, held in this process's
// memory (it needs no room on the disk and leaves no file behind), then
// stores what `write` changed in that copy (keys added and deleted, values
// set and deleted) in one transaction of the real store; when it changed
// nothing, no transaction is taken at all. So `write` may take other locks
// while it writes, as a whole-configuration save does owner by owner, and
// no writer of another thread waits for those locks: the store's write
// lock is held only while the changes are copied in, with no lock of the
// caller's taken meanwhile. A value or key that another thread stored or
// deleted after the copy was taken is newer than what `write` copied, and
// is kept as that thread left it. Inside an open
// RegistryTransaction of the thread, `write` runs in that scope directly
// (*own_commit false). Returns ERROR_SUCCESS when the changes were
// stored, else the error (nothing of `write` is then stored). Handles
// opened inside `write` must be closed inside it. Any thread.
LONG WriteRegistryStaged(const std::function<void()>& write, bool* own_commit = nullptr);

// Path of the database file of the current home folder.
std::string RegistryStorePath();

// Opens the store of the current home folder as the first registry call of
// a process does, and returns ERROR_SUCCESS or the error every registry
// call on it would meet: ERROR_REGISTRY_CORRUPT for a store that is not
// whole (not a database, cut short, emptied, failing SQLite's integrity
// check, or a write-ahead log left without its database), ERROR_CANTOPEN,
// ERROR_BUSY. A missing store is made, empty, as on any first use; an
// existing one that fails is only read, never written, by this call and by
// every other. Any thread.
LONG CheckRegistryStore();

// Copies every committed change from the store's write-ahead log
// (registry.db-wal) into registry.db and empties the log, so that
// registry.db alone holds the committed state: for a backup, and so that a
// lost log loses nothing. Waits for other writers as a write does.
// ERROR_SUCCESS, or ERROR_BUSY when a reader of another thread or process
// still holds an older state (some changes then stay in the log only, and
// a later checkpoint copies them), or when the calling thread has a
// RegistryTransaction open; else the store's error. Any thread.
LONG CheckpointRegistryStore();

// Writes a copy of the whole store of the current home folder to `file`,
// taken in one read of the store (SQLite's online backup), so that it is
// consistent while other threads and processes change the store. The copy
// is one file with no write-ahead log of its own, private to its owner,
// and put in place whole (written aside, then renamed): an existing `file`
// is replaced only by a complete copy. ERROR_SUCCESS, ERROR_FILE_NOT_FOUND
// when the home folder has no store (none is made), ERROR_CANTWRITE when
// `file` cannot be written (the thread's last error then says why:
// ERROR_FILE_NOT_FOUND when its folder does not exist, ERROR_ACCESS_DENIED,
// ERROR_DISK_FULL, ...), else the store's error. Any thread.
LONG SaveRegistryStore(const std::string& file);

// Replaces the whole store of the current home folder with the copy in
// `file` (as SaveRegistryStore writes it, or a copy of a registry.db that
// was whole on its own), after checking that it is a whole store of this
// build. The store and its write-ahead log change together: the copy is
// written into the store as one transaction and checkpointed, so no log
// left from before can be replayed over it. A store that is damaged, or a
// log left without its database, is moved aside (to registry.db.damaged
// and registry.db.damaged-wal) and the copy put in its place.
// ERROR_SUCCESS; ERROR_FILE_NOT_FOUND when `file` cannot be read,
// ERROR_REGISTRY_CORRUPT when it is not a whole store (the store is then
// left as it was), else the store's error. Only while no engine runs on
// the home folder: the caller makes sure of that. Any thread.
LONG RestoreRegistryStore(const std::string& file);

}  // namespace trovane::platform
