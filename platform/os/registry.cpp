// The registry functions (RegOpenKeyEx, RegSetValueEx, RegEnumKeyEx ...)
// over the SQLite store of registry_store.h: the handle table, the rules
// for key paths and names, and the calls themselves. The contract is in
// registry.h.
#include "platform/os/registry.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/os/registry_store.h"

namespace trovane::platform {
namespace {

using namespace registry_store;

constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;

// Names compare by their ASCII upper case, the order the enumeration shows.
std::string Fold(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ---- handles ----

struct KeyRef {
  std::shared_ptr<RegistryStore> store;
  sqlite3_int64 id = 0;
  REGSAM access = 0;
};

std::mutex g_handles_mu;  // guards g_handles and g_next_handle
std::unordered_map<std::uintptr_t, KeyRef>* g_handles = new std::unordered_map<std::uintptr_t, KeyRef>();
// Above every predefined root, and never reused, so a stale handle is
// always recognised as closed.
std::uintptr_t g_next_handle = std::uintptr_t{1} << 32;
static_assert(sizeof(std::uintptr_t) >= 8, "handle values need 64 bits");

HKEY NewHandle(KeyRef ref) {
  std::lock_guard<std::mutex> lock(g_handles_mu);
  std::uintptr_t h = g_next_handle++;
  g_handles->emplace(h, std::move(ref));
  return reinterpret_cast<HKEY>(h);
}

LONG ResolveHandle(HKEY key, KeyRef* out) {
  sqlite3_int64 root = 0;
  if (key == HKEY_LOCAL_MACHINE) root = kLocalMachineId;
  if (key == HKEY_CURRENT_USER) root = kCurrentUserId;
  if (key == HKEY_CURRENT_CONFIG) root = kCurrentConfigId;
  if (root != 0) {
    LONG error = ERROR_SUCCESS;
    out->store = RegistryStore::Current(&error);
    if (out->store == nullptr) return error;
    out->id = root;
    out->access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(g_handles_mu);
  auto it = g_handles->find(reinterpret_cast<std::uintptr_t>(key));
  if (it == g_handles->end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

// ---- names and paths ----

// Splits a key path into its names. NULL and "" give none; one trailing
// "\" is allowed.
LONG SplitPath(const char* path, std::vector<std::string_view>* parts) {
  parts->clear();
  if (path == nullptr || *path == '\0') return ERROR_SUCCESS;
  std::string_view rest(path);
  if (rest.back() == '\\') rest.remove_suffix(1);
  if (rest.empty()) return ERROR_BAD_PATHNAME;
  for (;;) {
    std::size_t slash = rest.find('\\');
    std::string_view part = rest.substr(0, slash);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
    parts->push_back(part);
    if (slash == std::string_view::npos) return ERROR_SUCCESS;
    rest.remove_prefix(slash + 1);
  }
}

LONG CheckValueName(const char* name, std::string_view* out) {
  *out = name == nullptr ? std::string_view() : std::string_view(name);
  return out->size() > kMaxValueName ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// The common start of the value calls: the name checked, the handle
// resolved, and the access the call needs held by the handle.
LONG PrepareValueCall(HKEY key, const char* value_name, REGSAM needed, std::string_view* name,
                      KeyRef* ref) {
  LONG error = CheckValueName(value_name, name);
  if (error != ERROR_SUCCESS) return error;
  error = ResolveHandle(key, ref);
  if (error != ERROR_SUCCESS) return error;
  return (ref->access & needed) == 0 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// The common start of the key calls: the path split and the handle
// resolved.
LONG PrepareKeyCall(HKEY key, const char* sub_key, std::vector<std::string_view>* parts,
                    KeyRef* ref) {
  LONG error = SplitPath(sub_key, parts);
  if (error != ERROR_SUCCESS) return error;
  return ResolveHandle(key, ref);
}

LONG KeyAlive(Lease& lease, sqlite3_int64 id) {
  Query q(*lease.conn(), kKeyAlive);
  q.Bind(1, id);
  int rc = q.Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  return lease.Failed(ErrorFromSqlite(rc, ERROR_CANTREAD));
}

// The error for a name that was not found below `id`: the key itself may
// be gone.
LONG NotFound(Lease& lease, sqlite3_int64 id, LONG missing) {
  LONG alive = KeyAlive(lease, id);
  return alive == ERROR_SUCCESS ? missing : alive;
}

// Looks up one row below key `id` with `stmt`, whose first parameter is
// the key and whose second `bind_second` binds: a row is `on_row`'s to
// copy out, and its result is the call's; no row is `missing`, or the
// key's own error when it has gone meanwhile.
template <typename BindSecond, typename OnRow>
LONG LookUpRow(Lease& lease, sqlite3_int64 id, Stmt stmt, BindSecond&& bind_second, LONG missing,
               OnRow&& on_row) {
  {
    Query q(*lease.conn(), stmt);
    q.Bind(1, id);
    bind_second(q);
    int rc = q.Step();
    if (rc == SQLITE_ROW) return on_row(q);
    if (rc != SQLITE_DONE) return lease.Failed(ErrorFromSqlite(rc, ERROR_CANTREAD));
  }
  return NotFound(lease, id, missing);
}

// The enumeration calls: the `index`th row of the listing below `key`,
// which must be open for `needed`; past the last one ERROR_NO_MORE_ITEMS.
// A walk through a listing asks for index after index: the connection's
// cursor remembers where the last call got to, so while the listing is
// unchanged the next row is found after it by the index instead of by
// counting the rows before it, and a whole walk costs its length, not its
// square. Any change that may move a row (see ListingGeneration, and the
// data version for other connections' commits) drops the cursor, and the
// row is counted from the start as before.
template <typename OnRow>
LONG EnumerateAt(HKEY key, REGSAM needed, Listing listing, DWORD index, OnRow&& on_row) {
  KeyRef ref;
  LONG error = ResolveHandle(key, &ref);
  if (error != ERROR_SUCCESS) return error;
  if ((ref.access & needed) == 0) return ERROR_ACCESS_DENIED;
  Lease lease(ref.store);
  if (lease.conn() == nullptr) return lease.error();
  const Connection& c = *lease.conn();
  // Both read before the row, so a change between them and the row's read
  // leaves a cursor that the next call finds out of date.
  const std::uint64_t generation = ListingGeneration(ref.id, listing);
  sqlite3_int64 data_version = 0;
  bool versioned = false;
  {
    Query q(c, kDataVersion);
    if (q.Step() == SQLITE_ROW) {
      data_version = q.Int(0);
      versioned = true;
    }
  }
  ListingCursor& cursor = c.CursorFor(ref.id, listing);
  const bool follows = versioned && cursor.valid && cursor.generation == generation &&
                       cursor.data_version == data_version &&
                       (index == cursor.index || index == cursor.index + 1);
  const bool same = follows && index == cursor.index;
  Stmt stmt = listing == kSubKeys ? kKeyAt : kValueAt;
  if (follows) {
    stmt = listing == kSubKeys ? (same ? kKeyFrom : kKeyAfter) : (same ? kValueFrom : kValueAfter);
  }
  const std::string fold = cursor.fold;
  const sqlite3_int64 row = cursor.row;
  cursor.valid = false;
  return LookUpRow(
      lease, ref.id, stmt,
      [&](Query& q) {
        if (!follows) {
          q.Bind(2, static_cast<sqlite3_int64>(index));
        } else if (listing == kSubKeys) {
          q.Bind(2, std::string_view(fold));
        } else {
          q.Bind(2, row);
        }
      },
      ERROR_NO_MORE_ITEMS,
      [&](Query& q) {
        if (versioned) {
          if (listing == kSubKeys) {
            cursor.fold = std::string(q.Text(1));
          } else {
            cursor.row = q.Int(3);
          }
          cursor.index = index;
          cursor.generation = generation;
          cursor.data_version = data_version;
          cursor.valid = true;
        }
        return on_row(q);
      });
}

// Follows `parts` from `base` as far as they exist: *found names how many
// did, *id the last key reached.
LONG Walk(Lease& lease, sqlite3_int64 base, const std::vector<std::string_view>& parts,
          std::size_t* found, sqlite3_int64* id) {
  *found = 0;
  *id = base;
  for (std::string_view part : parts) {
    std::string fold = Fold(part);
    Query q(*lease.conn(), kFindChild);
    q.Bind(1, *id);
    q.Bind(2, fold);
    int rc = q.Step();
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;
    if (rc != SQLITE_ROW) return lease.Failed(ErrorFromSqlite(rc, ERROR_CANTREAD));
    *id = q.Int(0);
    ++*found;
  }
  return ERROR_SUCCESS;
}

// The key `parts` name below `base`, into *id: ERROR_FILE_NOT_FOUND when
// one of them is missing, and with no parts the error of `base` itself
// when it has gone.
LONG FindKey(Lease& lease, sqlite3_int64 base, const std::vector<std::string_view>& parts,
             sqlite3_int64* id) {
  std::size_t found = 0;
  LONG error = Walk(lease, base, parts, &found, id);
  if (error != ERROR_SUCCESS) return error;
  if (found < parts.size()) return NotFound(lease, *id, ERROR_FILE_NOT_FOUND);
  return parts.empty() ? KeyAlive(lease, *id) : ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *size bytes.
LONG CopyName(std::string_view name, char* out, DWORD* size) {
  if (name.size() + 1 > *size) return ERROR_MORE_DATA;
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Hands out value data as RegQueryValueEx does.
LONG CopyData(std::string_view bytes, BYTE* data, DWORD* size) {
  if (size == nullptr) return ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(bytes.size());
  if (data != nullptr) {
    if (need > *size) {
      *size = need;
      return ERROR_MORE_DATA;
    }
    if (need > 0) std::memcpy(data, bytes.data(), need);
  }
  *size = need;
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace trovane::platform

// ---- the Win32 functions ----

LONG RegOpenKeyEx(HKEY key, const char* sub_key, DWORD options, REGSAM sam, HKEY* result) {
  using namespace trovane::platform;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (options != 0) return ERROR_INVALID_PARAMETER;
  std::vector<std::string_view> parts;
  KeyRef ref;
  LONG error = PrepareKeyCall(key, sub_key, &parts, &ref);
  if (error != ERROR_SUCCESS) return error;
  Lease lease(ref.store);
  if (lease.conn() == nullptr) return lease.error();
  sqlite3_int64 id = 0;
  error = FindKey(lease, ref.id, parts, &id);
  if (error != ERROR_SUCCESS) return error;
  *result = NewHandle(KeyRef{ref.store, id, sam});
  return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY key, const char* sub_key, DWORD /*reserved*/, const char* /*key_class*/,
                    DWORD options, REGSAM sam, void* /*security*/, HKEY* result,
                    DWORD* disposition) {
  using namespace trovane::platform;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (options != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
  std::vector<std::string_view> parts;
  KeyRef ref;
  LONG error = PrepareKeyCall(key, sub_key, &parts, &ref);
  if (error != ERROR_SUCCESS) return error;
  Lease lease(ref.store);
  if (lease.conn() == nullptr) return lease.error();

  // Most calls find the key already there: look without taking the write
  // lock first.
  std::size_t found = 0;
  sqlite3_int64 id = 0;
  error = Walk(lease, ref.id, parts, &found, &id);
  if (error != ERROR_SUCCESS) return error;
  DWORD how = REG_OPENED_EXISTING_KEY;
  if (found < parts.size() || parts.empty()) {
    if (found == 0) {
      error = KeyAlive(lease, ref.id);
      if (error != ERROR_SUCCESS) return error;
    }
  }
  if (found < parts.size()) {
    if ((ref.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    error = WriteStep(lease, [&]() -> LONG {
      LONG e = Walk(lease, ref.id, parts, &found, &id);
      if (e != ERROR_SUCCESS) return e;
      for (std::size_t i = found; i < parts.size(); ++i) {
        std::string fold = Fold(parts[i]);
        Query q(*lease.conn(), kAddKey);
        q.Bind(1, id);
        q.Bind(2, parts[i]);
        q.Bind(3, fold);
        int rc = q.Step();
        if (rc == SQLITE_CONSTRAINT_FOREIGNKEY) return ERROR_KEY_DELETED;
        if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, ERROR_CANTWRITE);
        id = sqlite3_last_insert_rowid(lease.conn()->db());
        how = REG_CREATED_NEW_KEY;
      }
      return ERROR_SUCCESS;
    });
    if (error != ERROR_SUCCESS) return error;
  }
  if (disposition != nullptr) *disposition = how;
  *result = NewHandle(KeyRef{ref.store, id, sam});
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  using namespace trovane::platform;
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CURRENT_CONFIG) {
    return ERROR_SUCCESS;
  }
  KeyRef gone;  // released outside the lock: it may hold the last reference to a store
  std::lock_guard<std::mutex> lock(g_handles_mu);
  auto it = g_handles->find(reinterpret_cast<std::uintptr_t>(key));
  if (it == g_handles->end()) return ERROR_INVALID_HANDLE;
  gone = std::move(it->second);
  g_handles->erase(it);
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const char* value_name, DWORD* reserved, DWORD* type, BYTE* data,
                     DWORD* data_size) {
  using namespace trovane::platform;
  if (reserved != nullptr || (data != nullptr && data_size == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string_view name;
  KeyRef ref;
  LONG error = PrepareValueCall(key, value_name, KEY_QUERY_VALUE, &name, &ref);
  if (error != ERROR_SUCCESS) return error;
  Lease lease(ref.store);
  if (lease.conn() == nullptr) return lease.error();
  std::string fold = Fold(name);
  return LookUpRow(
      lease, ref.id, kGetValue, [&fold](Query& q) { q.Bind(2, fold); }, ERROR_FILE_NOT_FOUND,
      [&](Query& q) {
        if (type != nullptr) *type = static_cast<DWORD>(q.Int(0));
        return CopyData(q.Blob(1), data, data_size);
      });
}

LONG RegSetValueEx(HKEY key, const char* value_name, DWORD /*reserved*/, DWORD type,
                   const BYTE* data, DWORD data_size) {
  using namespace trovane::platform;
  if (data == nullptr && data_size != 0) return ERROR_NOACCESS;
  std::string_view name;
  KeyRef ref;
  LONG error = PrepareValueCall(key, value_name, KEY_SET_VALUE, &name, &ref);
  if (error != ERROR_SUCCESS) return error;
  Lease lease(ref.store);
  if (lease.conn() == nullptr) return lease.error();
  std::string fold = Fold(name);
  Query q(*lease.conn(), kSetValue);
  q.Bind(1, ref.id);
  q.Bind(2, name);
  q.Bind(3, fold);
  q.Bind(4, static_cast<sqlite3_int64>(type));
  q.BindBlob(5, data, data_size);
  int rc = q.Step();
  if (rc == SQLITE_DONE) return ERROR_SUCCESS;
  if (rc == SQLITE_CONSTRAINT_FOREIGNKEY) return ERROR_KEY_DELETED;
  return lease.Failed(ErrorFromSqlite(rc, ERROR_CANTWRITE));
}

LONG RegDeleteValue(HKEY key, const char* value_name) {
  using namespace trovane::platform;
  std::string_view name;
  KeyRef ref;
  LONG error = PrepareValueCall(key, value_name, KEY_SET_VALUE, &name, &ref);
  if (error != ERROR_SUCCESS) return error;
  Lease lease(ref.store);
  if (lease.conn() == nullptr) return lease.error();
  std::string fold = Fold(name);
  {
    Query q(*lease.conn(), kDropValue);
    q.Bind(1, ref.id);
    q.Bind(2, fold);
    int rc = q.Step();
    if (rc != SQLITE_DONE) return lease.Failed(ErrorFromSqlite(rc, ERROR_CANTWRITE));
  }
  if (sqlite3_changes(lease.conn()->db()) > 0) return ERROR_SUCCESS;
  return NotFound(lease, ref.id, ERROR_FILE_NOT_FOUND);
}

LONG RegDeleteKey(HKEY key, const char* sub_key) {
  using namespace trovane::platform;
  if (sub_key == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::string_view> parts;
  KeyRef ref;
  LONG error = PrepareKeyCall(key, sub_key, &parts, &ref);
  if (error != ERROR_SUCCESS) return error;
  Lease lease(ref.store);
  if (lease.conn() == nullptr) return lease.error();
  return WriteStep(lease, [&]() -> LONG {
    sqlite3_int64 id = 0;
    LONG e = FindKey(lease, ref.id, parts, &id);
    if (e != ERROR_SUCCESS) return e;
    if (id <= kLastFixedKeyId) return ERROR_ACCESS_DENIED;
    {
      Query q(*lease.conn(), kHasChild);
      q.Bind(1, id);
      int rc = q.Step();
      if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
      if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, ERROR_CANTREAD);
    }
    Query q(*lease.conn(), kDropKey);
    q.Bind(1, id);
    int rc = q.Step();
    // A sub-key made by another writer in between is caught by the store's
    // own reference check.
    if (rc == SQLITE_CONSTRAINT_FOREIGNKEY) return ERROR_ACCESS_DENIED;
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(rc, ERROR_CANTWRITE);
  });
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                  std::nullptr_t, std::nullptr_t, std::nullptr_t) {
  using namespace trovane::platform;
  if (name == nullptr || name_size == nullptr || reserved != nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  return EnumerateAt(key, KEY_ENUMERATE_SUB_KEYS, kSubKeys, index,
                     [&](Query& q) { return CopyName(q.Text(0), name, name_size); });
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                  DWORD* type, BYTE* data, DWORD* data_size) {
  using namespace trovane::platform;
  if (name == nullptr || name_size == nullptr || reserved != nullptr ||
      (data != nullptr && data_size == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  return EnumerateAt(key, KEY_QUERY_VALUE, kValues, index, [&](Query& q) {
    LONG name_result = CopyName(q.Text(0), name, name_size);
    if (type != nullptr) *type = static_cast<DWORD>(q.Int(1));
    LONG data_result = CopyData(q.Blob(2), data, data_size);
    return name_result != ERROR_SUCCESS ? name_result : data_result;
  });
}

