// The SQLite store under the registry functions (internal to platform/os;
// callers include registry.h): the database file of a home folder, its
// schema, its pooled connections, and the transactions a call or a
// RegistryTransaction scope works in. registry.cpp builds the key and value
// calls on it.
//
// A RegistryStore is shared by every handle opened on it and every thread
// using it; a Connection is used by one thread at a time. Errors are the
// registry's own codes (ErrorFromSqlite): ERROR_BUSY when another writer
// held the store past the busy timeout, ERROR_REGISTRY_CORRUPT for a store
// that is not whole, ERROR_CANTOPEN, ERROR_DISK_FULL and so on. Nothing
// here caches keys or values: every call reads the database.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/registry.h"

namespace trovane::platform::registry_store {

// Fixed rows made with the store: the three roots and the two "SOFTWARE"
// keys every program expects to find. None of them may be deleted.
inline constexpr sqlite3_int64 kLocalMachineId = 1;
inline constexpr sqlite3_int64 kCurrentUserId = 2;
inline constexpr sqlite3_int64 kCurrentConfigId = 3;
inline constexpr sqlite3_int64 kLastFixedKeyId = 5;

// The prepared statements of every connection (their text is in
// registry_store.cpp beside the schema they query).
enum Stmt {
  kFindChild,
  kAddKey,
  kDropKey,
  kKeyAlive,
  kHasChild,
  kKeyAt,
  kGetValue,
  kSetValue,
  kDropValue,
  kValueAt,
  kBegin,
  kCommit,
  kRollback,
  kSavepoint,
  kRelease,
  kRollbackTo,
  kParentOf,
  kKeyAfter,
  kKeyFrom,
  kValueAfter,
  kValueFrom,
  kDataVersion,
  kStmtCount
};

// The registry error for an SQLite result code; `fallback` for codes that
// have no closer meaning.
LONG ErrorFromSqlite(int rc, LONG fallback);

// What a listing enumerates: the sub-keys or the values of a key.
enum Listing { kSubKeys = 0, kValues = 1 };

// The change count of one listing in this process: it grows once a change
// that may add, drop or reorder an entry of that listing (or of another that
// shares its counter) has become visible, to its own connection and again
// when the change commits or rolls back; and with every change the process
// cannot place (a restore, a copy of a whole database).
std::uint64_t ListingGeneration(sqlite3_int64 key, Listing listing);
void BumpAllListings();

// Where an enumeration by index got to on one connection: the row at
// `index` of the listing of `key`, and what the store's state was when it
// was read (the listing's generation and the connection's data version,
// which another connection's commit, of this process or another, changes).
// Valid only while both are unchanged; then the next index is the first row
// after `fold` (sub-keys) or `row` (values), found without counting.
struct ListingCursor {
  sqlite3_int64 key = 0;
  Listing listing = kSubKeys;
  bool valid = false;
  DWORD index = 0;
  std::string fold;
  sqlite3_int64 row = 0;
  std::uint64_t generation = 0;
  sqlite3_int64 data_version = 0;
  std::uint64_t last_use = 0;
};

// One SQLite connection with its prepared statements. Used by one thread at
// a time: lent out by its store for one call, or held by a thread for the
// length of its outermost RegistryTransaction.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens the database file at `path` (which must exist) with the settings
  // every connection needs. nullptr and *error on failure.
  static std::unique_ptr<Connection> Open(const std::string& path, LONG* error);

  // Prepares the statements; the schema must exist.
  LONG Prepare();

  sqlite3* db() const { return db_; }
  sqlite3_stmt* stmt(Stmt s) const { return stmts_[s]; }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

  // The cursor of the listing `listing` of `key` on this connection, made
  // (replacing the least recently used one) when there is none.
  ListingCursor& CursorFor(sqlite3_int64 key, Listing listing) const;

  // A change of this connection's to the listing counted by `slot`: counted
  // now, and again when its transaction ends (Settle).
  void Touch(std::size_t slot) const;
  // The transaction's changes have committed or rolled back (`keep`: only
  // a savepoint rolled back, the transaction goes on): counts them again.
  void Settle(bool keep) const;

 private:
  static int OnBusy(void* self, int count);

  mutable std::vector<std::size_t> touched_;
  mutable ListingCursor cursors_[8];
  mutable std::uint64_t cursor_uses_ = 0;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmts_[kStmtCount] = {};
  std::chrono::steady_clock::time_point busy_since_;
};

// One use of a prepared statement; resets it when the scope ends so that it
// holds no read snapshot between calls.
class Query {
 public:
  Query(const Connection& c, Stmt s) : c_(&c), s_(c.stmt(s)), which_(s) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  void Bind(int i, sqlite3_int64 v) {
    if (i == 1) first_ = v;
    sqlite3_bind_int64(s_, i, v);
  }
  void Bind(int i, std::string_view text) {
    sqlite3_bind_text(s_, i, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                      SQLITE_STATIC);
  }
  void BindBlob(int i, const BYTE* data, DWORD size) {
    static const BYTE kEmpty = 0;
    sqlite3_bind_blob64(s_, i, size == 0 ? &kEmpty : data, size, SQLITE_STATIC);
  }

  // Steps the statement. A step that found the disk full, and a change
  // that committed after one did, are told to the disk-full reporter
  // (disk_full.h).
  int Step();
  sqlite3_int64 Int(int col) const { return sqlite3_column_int64(s_, col); }
  std::string_view Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p == nullptr ? std::string_view()
                        : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
  }
  std::string_view Blob(int col) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    return p == nullptr ? std::string_view()
                        : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
  }

 private:
  const Connection* c_;
  sqlite3_stmt* s_;
  Stmt which_;
  sqlite3_int64 first_ = 0;  // the first parameter: the key every write names
};

// Runs a statement that returns no rows.
LONG Exec(const Connection& c, Stmt s);

}  // namespace trovane::platform::registry_store

namespace trovane::platform {

// The database of one home folder. Shared by every handle opened on it and
// every thread using it; `mu_` guards the idle connections. It opens a
// bounded number of connections, kept for the life of the process.
class RegistryStore {
 public:
  using Connection = registry_store::Connection;

  explicit RegistryStore(std::string path) : path_(std::move(path)) {}
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // The store of the current home folder, opened (and made, with its home
  // folder, when missing) on first use. A database file that was deleted or
  // replaced since is opened afresh, so no process keeps writing into a
  // file nobody else sees. nullptr and *error when it cannot be opened.
  static std::shared_ptr<RegistryStore> Current(LONG* error);

  // Lends a connection (the caller gives it back): an idle one, a new one
  // while fewer than the store's bound are open, else the first one given
  // back, waiting at most the busy timeout (then nullptr and ERROR_BUSY).
  // Any thread.
  std::unique_ptr<Connection> Take(LONG* error);
  // Takes a lent connection back for the next caller; one left inside a
  // transaction is closed, rolling it back.
  void Give(std::unique_ptr<Connection> c);

  // SaveRegistryStore and RestoreRegistryStore (registry.h).
  static LONG Save(const std::string& file);
  static LONG Restore(const std::string& file);

  // A store of its own, in this process's memory, holding what the current
  // one held as the call began (WriteRegistryStaged's private copy): it
  // needs no room on the disk and leaves no file behind. nullptr and
  // *error on failure.
  static std::shared_ptr<RegistryStore> OpenMemoryCopy(LONG* error);
  // From now on Current() gives this thread `store` (nullptr: the home
  // folder's again).
  static void RedirectThread(std::shared_ptr<RegistryStore> store);
  // Whether this thread has a RegistryTransaction open on the current store.
  static bool ThreadInTransaction();

 private:
  LONG Create();
  static LONG PragmaText(const Connection& c, const char* sql, std::string* out);
  static LONG Verify(const Connection& c);
  LONG MakeFresh();

  // A lent connection that was closed: room for another.
  void Forget();

  const std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::mutex mu_;
  std::condition_variable lent_back_;                // signalled under no lock
  std::vector<std::unique_ptr<Connection>> idle_;   // guarded by mu_
  std::size_t open_ = 0;                             // lent and idle; guarded by mu_
};

}  // namespace trovane::platform

namespace trovane::platform::registry_store {

struct Pinned;

// The connection one call works through: the thread's pinned one inside a
// RegistryTransaction scope, else one lent by the store for the call.
// conn() is nullptr (and error() says why) when none could be had or the
// thread's scope is broken.
class Lease {
 public:
  explicit Lease(const std::shared_ptr<RegistryStore>& store);
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Connection* conn() const { return conn_; }
  LONG error() const { return error_; }

  // Records a failed step; when the store gave up the scope's transaction
  // because of it, every later call of the scope fails too.
  LONG Failed(LONG error);

 private:
  std::shared_ptr<RegistryStore> store_;
  Pinned* pinned_ = nullptr;
  std::unique_ptr<Connection> owned_;
  Connection* conn_ = nullptr;
  LONG error_ = ERROR_SUCCESS;
};

// Runs a change of several statements as one step: its own transaction
// outside a scope, a savepoint inside one.
template <class F>
LONG WriteStep(Lease& lease, F&& step) {
  const Connection& c = *lease.conn();
  bool outer = !c.in_transaction();
  LONG error = Exec(c, outer ? kBegin : kSavepoint);
  if (error != ERROR_SUCCESS) return lease.Failed(error);
  error = step();
  if (error == ERROR_SUCCESS) {
    error = Exec(c, outer ? kCommit : kRelease);
    if (error == ERROR_SUCCESS) return ERROR_SUCCESS;
  }
  if (c.in_transaction()) {
    if (outer) {
      Exec(c, kRollback);
    } else {
      Exec(c, kRollbackTo);
      Exec(c, kRelease);
    }
  }
  return lease.Failed(error);
}

}  // namespace trovane::platform::registry_store
