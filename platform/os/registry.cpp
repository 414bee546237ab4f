#include "platform/os/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/os/home.h"

namespace trovane::platform {
namespace {

constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;

// Fixed rows made with the store: the three roots and the two "SOFTWARE"
// keys every program expects to find. None of them may be deleted.
constexpr sqlite3_int64 kLocalMachineId = 1;
constexpr sqlite3_int64 kCurrentUserId = 2;
constexpr sqlite3_int64 kCurrentConfigId = 3;
constexpr sqlite3_int64 kLastFixedKeyId = 5;

constexpr int kSchemaVersion = 1;

// How long a call waits for another writer (thread or process) before it
// gives up with ERROR_BUSY. A whole-configuration save takes well under a
// second, so this is only reached when something is stuck.
constexpr auto kBusyTimeout = std::chrono::seconds(5);

// Connections kept for reuse per store; more than this many threads calling
// at the same moment open extra connections that are closed afterwards.
constexpr std::size_t kIdleConnectionsKept = 8;

// Keys: one row per key; `fold` is the name in upper case, so the unique
// index gives both the case-insensitive lookup and the enumeration order.
// AUTOINCREMENT keeps the id of a deleted key from being given to a new one,
// so a handle left on a deleted key can never reach another key.
// Values: the rowid is assigned when a name is first set and kept by
// updates, so it orders the values as first set.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER REFERENCES keys(id),"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, fold);"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY,"
    " key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, fold);"
    "CREATE INDEX IF NOT EXISTS vals_in_order ON vals(key);"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES"
    " (1, NULL, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),"
    " (2, NULL, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER'),"
    " (3, NULL, 'HKEY_CURRENT_CONFIG', 'HKEY_CURRENT_CONFIG'),"
    " (4, 1, 'SOFTWARE', 'SOFTWARE'),"
    " (5, 2, 'Software', 'SOFTWARE');"
    "PRAGMA user_version = 1;";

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
  kStmtCount
};

// One name serves every savepoint: scopes and multi-step writes nest
// strictly, and SQLite resolves a name to its most recent savepoint.
constexpr const char* kStmtText[kStmtCount] = {
    "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2",
    "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)",
    "DELETE FROM keys WHERE id = ?1",
    "SELECT 1 FROM keys WHERE id = ?1",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2",
    "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND fold = ?2",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT s",
    "RELEASE s",
    "ROLLBACK TO s",
};

LONG ErrorFromSqlite(int rc, LONG fallback) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT: return ERROR_REGISTRY_CORRUPT;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_IOERR: return ERROR_REGISTRY_IO_FAILED;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
    default: return fallback;
  }
}

// Names compare by their ASCII upper case, the order the enumeration shows.
std::string Fold(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ---- connections ----

// One SQLite connection with its prepared statements. Used by one thread at
// a time: lent out by its store for one call, or held by a thread for the
// length of its outermost RegistryTransaction.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
    if (db_ != nullptr) sqlite3_close(db_);
  }

  // Opens the database file at `path` (which must exist) with the settings
  // every connection needs. nullptr and *error on failure.
  static std::unique_ptr<Connection> Open(const std::string& path, LONG* error) {
    auto c = std::make_unique<Connection>();
    int rc = sqlite3_open_v2(path.c_str(), &c->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      *error = ErrorFromSqlite(rc, ERROR_CANTOPEN);
      return nullptr;
    }
    sqlite3_extended_result_codes(c->db_, 1);
    sqlite3_busy_handler(c->db_, &Connection::OnBusy, c.get());
    // NORMAL is durable against a crash of the process in WAL mode: a
    // commit is in the WAL file (the kernel's page cache) before it returns;
    // only a power loss can take the commits since the last checkpoint.
    rc = sqlite3_exec(c->db_,
                      "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;"
                      " PRAGMA cache_size = -1024;",
                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      *error = ErrorFromSqlite(rc, ERROR_CANTOPEN);
      return nullptr;
    }
    return c;
  }

  // Prepares the statements; the schema must exist.
  LONG Prepare() {
    for (int i = 0; i < kStmtCount; ++i) {
      int rc = sqlite3_prepare_v3(db_, kStmtText[i], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[i],
                                  nullptr);
      if (rc != SQLITE_OK) return ErrorFromSqlite(rc, ERROR_REGISTRY_CORRUPT);
    }
    return ERROR_SUCCESS;
  }

  sqlite3* db() const { return db_; }
  sqlite3_stmt* stmt(Stmt s) const { return stmts_[s]; }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  // Waits in short steps, so that a writer of another thread of this
  // process, whose steps take microseconds, is followed closely.
  static int OnBusy(void* self, int count) {
    auto* c = static_cast<Connection*>(self);
    auto now = std::chrono::steady_clock::now();
    if (count == 0) c->busy_since_ = now;
    if (now - c->busy_since_ >= kBusyTimeout) return 0;
    int step_us = count < 20 ? 50 * (count + 1) : 2000;
    std::this_thread::sleep_for(std::chrono::microseconds(step_us));
    return 1;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmts_[kStmtCount] = {};
  std::chrono::steady_clock::time_point busy_since_;
};

// One use of a prepared statement; resets it when the scope ends so that it
// holds no read snapshot between calls.
class Query {
 public:
  Query(const Connection& c, Stmt s) : s_(c.stmt(s)) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  void Bind(int i, sqlite3_int64 v) { sqlite3_bind_int64(s_, i, v); }
  void Bind(int i, std::string_view text) {
    sqlite3_bind_text(s_, i, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                      SQLITE_STATIC);
  }
  void BindBlob(int i, const BYTE* data, DWORD size) {
    static const BYTE kEmpty = 0;
    sqlite3_bind_blob64(s_, i, size == 0 ? &kEmpty : data, size, SQLITE_STATIC);
  }

  int Step() { return sqlite3_step(s_); }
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
  sqlite3_stmt* s_;
};

LONG Exec(const Connection& c, Stmt s) {
  Query q(c, s);
  int rc = q.Step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(rc, ERROR_CANTWRITE);
}

}  // namespace

// ---- the store ----

// The database of one home folder. Shared by every handle opened on it and
// every thread using it; `mu_` guards the idle connections.
class RegistryStore {
 public:
  explicit RegistryStore(std::string path) : path_(std::move(path)) {}
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // The store of the current home folder, opened (and made, with its home
  // folder, when missing) on first use. A database file that was deleted or
  // replaced since is opened afresh, so no process keeps writing into a
  // file nobody else sees. nullptr and *error when it cannot be opened.
  static std::shared_ptr<RegistryStore> Current(LONG* error) {
    static std::mutex mu;  // guards `stores`
    static std::map<std::string, std::shared_ptr<RegistryStore>>* stores =
        new std::map<std::string, std::shared_ptr<RegistryStore>>();  // outlives exit-time callers
    std::string path = RegistryStorePath();
    struct stat st;
    bool exists = ::stat(path.c_str(), &st) == 0;
    std::lock_guard<std::mutex> lock(mu);
    auto it = stores->find(path);
    if (it != stores->end() && exists && it->second->dev_ == st.st_dev &&
        it->second->ino_ == st.st_ino) {
      return it->second;
    }
    auto store = std::make_shared<RegistryStore>(path);
    *error = store->Create();
    if (*error != ERROR_SUCCESS) return nullptr;
    (*stores)[path] = store;
    return store;
  }

  // Lends a connection for one call (the caller gives it back).
  std::unique_ptr<Connection> Take(LONG* error) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    auto c = Connection::Open(path_, error);
    if (c == nullptr) return nullptr;
    *error = c->Prepare();
    if (*error != ERROR_SUCCESS) return nullptr;
    return c;
  }

  void Give(std::unique_ptr<Connection> c) {
    if (c->in_transaction()) return;  // a scope ended abnormally: close it, rolling back
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kIdleConnectionsKept) idle_.push_back(std::move(c));
  }

 private:
  LONG Create() {
    std::string home = HomeFolder();
    if (::mkdir(home.c_str(), 0755) != 0 && errno != EEXIST) return ERROR_CANTOPEN;
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) {
      if (errno != ENOENT) return ERROR_CANTOPEN;
      LONG error = MakeFresh();
      if (error != ERROR_SUCCESS) return error;
      if (::stat(path_.c_str(), &st) != 0) return ERROR_CANTOPEN;
    }
    // A fresh store is never empty (MakeFresh puts it in place whole), so an
    // empty file is one that lost its content, not a new installation.
    if (st.st_size == 0) return ERROR_REGISTRY_CORRUPT;

    LONG error = ERROR_SUCCESS;
    auto c = Connection::Open(path_, &error);
    if (c == nullptr) return error;
    // Until the store has proved whole nothing may write to it, not even
    // the checkpoint SQLite makes when its last connection closes: a
    // damaged store is left byte for byte as it was, for its owner to
    // restore or examine.
    sqlite3_db_config(c->db(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    error = Verify(*c);
    if (error != ERROR_SUCCESS) return error;
    sqlite3_db_config(c->db(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    std::string mode;
    error = PragmaText(*c, "PRAGMA journal_mode = WAL;", &mode);
    if (error != ERROR_SUCCESS) return error;
    if (mode != "wal") return ERROR_CANTOPEN;
    error = c->Prepare();
    if (error != ERROR_SUCCESS) return error;
    if (::stat(path_.c_str(), &st) != 0) return ERROR_CANTOPEN;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    Give(std::move(c));
    return ERROR_SUCCESS;
  }

  // The first row of a one-value statement.
  static LONG PragmaText(const Connection& c, const char* sql, std::string* out) {
    out->clear();
    int rc = sqlite3_exec(
        c.db(), sql,
        [](void* text, int, char** values, char**) {
          auto* s = static_cast<std::string*>(text);
          if (s->empty() && values[0] != nullptr) *s = values[0];
          return 0;
        },
        out, nullptr);
    return ErrorFromSqlite(rc, ERROR_CANTOPEN);
  }

  // Whether an existing file is a whole store of this build: SQLite's own
  // check of every page and index, then our schema's version.
  static LONG Verify(const Connection& c) {
    std::string result;
    LONG error = PragmaText(c, "PRAGMA integrity_check(1);", &result);
    if (error != ERROR_SUCCESS) return error;
    if (result != "ok") return ERROR_REGISTRY_CORRUPT;
    error = PragmaText(c, "PRAGMA user_version;", &result);
    if (error != ERROR_SUCCESS) return error;
    // Older: not a store at all (no schema); newer: made by a later build.
    return std::atoi(result.c_str()) == kSchemaVersion ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
  }

  // Makes a new store with its schema under a temporary name and links it
  // into place only when it is whole, so that no process ever finds a
  // half-made store, and two processes that make one at the same moment
  // both end up using the one that got there first.
  LONG MakeFresh() {
    // A write-ahead log without its database still holds committed
    // changes; a new store beside it would take them for its own.
    struct stat wal;
    if (::stat((path_ + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
      return ERROR_REGISTRY_CORRUPT;
    }
    static std::atomic<unsigned> counter{0};
    const std::string temp = path_ + ".new." + std::to_string(::getpid()) + "." +
                             std::to_string(counter.fetch_add(1));
    auto remove_temp = [&] {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        ::unlink((temp + suffix).c_str());
      }
    };
    remove_temp();  // left by a process of the same id that died making it
    // Made here rather than by SQLite so that it (and the -wal and -shm
    // files, which copy its mode) is private: it holds stored passwords.
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return ERROR_CANTOPEN;
    ::close(fd);
    {
      LONG error = ERROR_SUCCESS;
      auto c = Connection::Open(temp, &error);
      if (c == nullptr) {
        remove_temp();
        return error;
      }
      std::string sql = std::string("PRAGMA journal_mode = WAL; BEGIN IMMEDIATE;") + kSchema +
                        "COMMIT;";
      int rc = sqlite3_exec(c->db(), sql.c_str(), nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        c.reset();
        remove_temp();
        return ErrorFromSqlite(rc, ERROR_CANTWRITE);
      }
      // Closing the only connection copies the log into the file and
      // removes it, so the file alone is the store.
    }
    int rc = ::link(temp.c_str(), path_.c_str());
    int link_errno = errno;
    remove_temp();
    if (rc != 0 && link_errno != EEXIST) return ERROR_CANTOPEN;
    return ERROR_SUCCESS;
  }

  const std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

namespace {

// The connection a thread holds while it has RegistryTransaction scopes
// open on a store. Only its own thread touches it.
struct Pinned {
  RegistryStore* store;
  std::shared_ptr<RegistryStore> keep;
  std::unique_ptr<Connection> conn;  // null when the scope could not get one
  int depth = 0;                     // open scopes
  LONG broken = ERROR_SUCCESS;       // why the scopes can no longer succeed
};

thread_local std::vector<Pinned> t_pinned;

Pinned* FindPinned(const RegistryStore* store) {
  for (Pinned& p : t_pinned) {
    if (p.store == store) return &p;
  }
  return nullptr;
}

void Unpin(const RegistryStore* store) {
  for (auto it = t_pinned.begin(); it != t_pinned.end(); ++it) {
    if (it->store == store) {
      if (it->conn != nullptr) it->keep->Give(std::move(it->conn));
      t_pinned.erase(it);
      return;
    }
  }
}

// The connection one call works through: the thread's pinned one inside a
// scope, else one lent by the store for the call.
class Lease {
 public:
  explicit Lease(const std::shared_ptr<RegistryStore>& store) : store_(store) {
    if (Pinned* p = FindPinned(store.get())) {
      pinned_ = p;
      if (p->broken != ERROR_SUCCESS) {
        error_ = p->broken;
      } else {
        conn_ = p->conn.get();
      }
      return;
    }
    owned_ = store->Take(&error_);
    conn_ = owned_.get();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (owned_ != nullptr) store_->Give(std::move(owned_));
  }

  Connection* conn() const { return conn_; }
  LONG error() const { return error_; }

  // Records a failed step; when the store gave up the scope's transaction
  // because of it, every later call of the scope fails too.
  LONG Failed(LONG error) {
    if (pinned_ != nullptr && pinned_->broken == ERROR_SUCCESS && !conn_->in_transaction()) {
      pinned_->broken = error;
    }
    return error;
  }

 private:
  std::shared_ptr<RegistryStore> store_;
  Pinned* pinned_ = nullptr;
  std::unique_ptr<Connection> owned_;
  Connection* conn_ = nullptr;
  LONG error_ = ERROR_SUCCESS;
};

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

std::string RegistryStorePath() { return HomeFolder() + "/registry.db"; }

LONG CheckRegistryStore() {
  LONG error = ERROR_SUCCESS;
  return RegistryStore::Current(&error) != nullptr ? ERROR_SUCCESS : error;
}

LONG CheckpointRegistryStore() {
  LONG error = ERROR_SUCCESS;
  std::shared_ptr<RegistryStore> store = RegistryStore::Current(&error);
  if (store == nullptr) return error;
  // The thread's own open scope holds the write lock the checkpoint would
  // wait for.
  if (FindPinned(store.get()) != nullptr) return ERROR_BUSY;
  Lease lease(store);
  if (lease.conn() == nullptr) return lease.error();
  int log_frames = -1;
  int copied_frames = -1;
  int rc = sqlite3_wal_checkpoint_v2(lease.conn()->db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                     &log_frames, &copied_frames);
  if (rc == SQLITE_OK) return ERROR_SUCCESS;
  // A reader of another thread or process kept the log from being emptied;
  // what counts is that every frame reached the file.
  if ((rc & 0xFF) == SQLITE_BUSY) {
    return log_frames >= 0 && copied_frames == log_frames ? ERROR_SUCCESS : ERROR_BUSY;
  }
  return ErrorFromSqlite(rc, ERROR_CANTWRITE);
}

// ---- scoped transactions ----

RegistryTransaction::RegistryTransaction() : status_(ERROR_SUCCESS), open_(false) {
  store_ = RegistryStore::Current(&status_);
  if (store_ == nullptr) return;
  Pinned* p = FindPinned(store_.get());
  if (p == nullptr) {
    t_pinned.push_back(Pinned{store_.get(), store_, nullptr});
    p = &t_pinned.back();
    LONG error = ERROR_SUCCESS;
    p->conn = store_->Take(&error);
    if (p->conn == nullptr) p->broken = error;
  }
  ++p->depth;
  open_ = true;
  if (p->broken == ERROR_SUCCESS) {
    LONG error = Exec(*p->conn, p->depth == 1 ? kBegin : kSavepoint);
    if (error != ERROR_SUCCESS) p->broken = error;
  }
  status_ = p->broken;
}

RegistryTransaction::~RegistryTransaction() {
  if (!open_) return;
  Pinned* p = FindPinned(store_.get());
  if (p->conn != nullptr && p->conn->in_transaction()) {
    if (p->depth == 1) {
      Exec(*p->conn, kRollback);
    } else if (p->broken == ERROR_SUCCESS) {
      Exec(*p->conn, kRollbackTo);
      Exec(*p->conn, kRelease);
    }
  }
  if (--p->depth == 0) Unpin(store_.get());
}

LONG RegistryTransaction::Commit() {
  if (!open_) return status_;
  Pinned* p = FindPinned(store_.get());
  LONG result = p->broken;
  if (result == ERROR_SUCCESS) {
    result = Exec(*p->conn, p->depth == 1 ? kCommit : kRelease);
    if (result != ERROR_SUCCESS) p->broken = result;
  }
  if (p->conn != nullptr && p->conn->in_transaction() && p->depth == 1) Exec(*p->conn, kRollback);
  open_ = false;
  status_ = result;
  if (--p->depth == 0) Unpin(store_.get());
  return result;
}

bool RegistryTransaction::outermost() const {
  if (!open_) return false;
  const Pinned* p = FindPinned(store_.get());
  return p->depth == 1;
}

LONG RegistryTransaction::status() const {
  if (!open_) return status_;
  const Pinned* p = FindPinned(store_.get());
  return p->broken;
}

}  // namespace trovane::platform

// ---- the Win32 functions ----

LONG RegOpenKeyEx(HKEY key, const char* sub_key, DWORD options, REGSAM sam, HKEY* result) {
  using namespace trovane::platform;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (options != 0) return ERROR_INVALID_PARAMETER;
  std::vector<std::string_view> parts;
  LONG error = SplitPath(sub_key, &parts);
  if (error != ERROR_SUCCESS) return error;
  KeyRef ref;
  error = ResolveHandle(key, &ref);
  if (error != ERROR_SUCCESS) return error;
  Lease lease(ref.store);
  if (lease.conn() == nullptr) return lease.error();
  std::size_t found = 0;
  sqlite3_int64 id = 0;
  error = Walk(lease, ref.id, parts, &found, &id);
  if (error != ERROR_SUCCESS) return error;
  if (found < parts.size()) return NotFound(lease, id, ERROR_FILE_NOT_FOUND);
  if (parts.empty()) {
    error = KeyAlive(lease, id);
    if (error != ERROR_SUCCESS) return error;
  }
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
  LONG error = SplitPath(sub_key, &parts);
  if (error != ERROR_SUCCESS) return error;
  KeyRef ref;
  error = ResolveHandle(key, &ref);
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
  {
    Query q(*lease.conn(), kGetValue);
    q.Bind(1, ref.id);
    q.Bind(2, fold);
    int rc = q.Step();
    if (rc == SQLITE_ROW) {
      if (type != nullptr) *type = static_cast<DWORD>(q.Int(0));
      return CopyData(q.Blob(1), data, data_size);
    }
    if (rc != SQLITE_DONE) return lease.Failed(ErrorFromSqlite(rc, ERROR_CANTREAD));
  }
  return NotFound(lease, ref.id, ERROR_FILE_NOT_FOUND);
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
  LONG error = SplitPath(sub_key, &parts);
  if (error != ERROR_SUCCESS) return error;
  KeyRef ref;
  error = ResolveHandle(key, &ref);
  if (error != ERROR_SUCCESS) return error;
  Lease lease(ref.store);
  if (lease.conn() == nullptr) return lease.error();
  return WriteStep(lease, [&]() -> LONG {
    std::size_t found = 0;
    sqlite3_int64 id = 0;
    LONG e = Walk(lease, ref.id, parts, &found, &id);
    if (e != ERROR_SUCCESS) return e;
    if (found < parts.size()) return NotFound(lease, id, ERROR_FILE_NOT_FOUND);
    if (parts.empty()) {
      e = KeyAlive(lease, id);
      if (e != ERROR_SUCCESS) return e;
    }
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
  KeyRef ref;
  LONG error = ResolveHandle(key, &ref);
  if (error != ERROR_SUCCESS) return error;
  if ((ref.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  Lease lease(ref.store);
  if (lease.conn() == nullptr) return lease.error();
  {
    Query q(*lease.conn(), kKeyAt);
    q.Bind(1, ref.id);
    q.Bind(2, static_cast<sqlite3_int64>(index));
    int rc = q.Step();
    if (rc == SQLITE_ROW) return CopyName(q.Text(0), name, name_size);
    if (rc != SQLITE_DONE) return lease.Failed(ErrorFromSqlite(rc, ERROR_CANTREAD));
  }
  return NotFound(lease, ref.id, ERROR_NO_MORE_ITEMS);
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                  DWORD* type, BYTE* data, DWORD* data_size) {
  using namespace trovane::platform;
  if (name == nullptr || name_size == nullptr || reserved != nullptr ||
      (data != nullptr && data_size == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  KeyRef ref;
  LONG error = ResolveHandle(key, &ref);
  if (error != ERROR_SUCCESS) return error;
  if ((ref.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  Lease lease(ref.store);
  if (lease.conn() == nullptr) return lease.error();
  {
    Query q(*lease.conn(), kValueAt);
    q.Bind(1, ref.id);
    q.Bind(2, static_cast<sqlite3_int64>(index));
    int rc = q.Step();
    if (rc == SQLITE_ROW) {
      LONG name_result = CopyName(q.Text(0), name, name_size);
      if (type != nullptr) *type = static_cast<DWORD>(q.Int(1));
      LONG data_result = CopyData(q.Blob(2), data, data_size);
      return name_result != ERROR_SUCCESS ? name_result : data_result;
    }
    if (rc != SQLITE_DONE) return lease.Failed(ErrorFromSqlite(rc, ERROR_CANTREAD));
  }
  return NotFound(lease, ref.id, ERROR_NO_MORE_ITEMS);
}
