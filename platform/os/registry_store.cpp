// The registry's SQLite store: the database file of each home folder, made
// whole or refused, its schema, pooled connections, thread-held
// transactions (RegistryTransaction), the integrity check and the
// checkpoint. The contract is in registry_store.h and registry.h.
#include "platform/os/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/disk_full.h"
#include "platform/os/event_log.h"
#include "platform/os/home.h"

namespace trovane::platform::registry_store {
namespace {

constexpr int kSchemaVersion = 1;

// How long a call waits for another writer (thread or process) before it
// gives up with ERROR_BUSY. A whole-configuration save takes well under a
// second, so this is only reached when something is stuck.
constexpr auto kBusyTimeout = std::chrono::milliseconds(1500);

// Connections a store opens at most, whatever the number of threads: a
// thread that finds them all lent waits for one (up to the busy timeout).
// They are kept once open: closing one while another connection of the
// process still holds its lock on the database file does not give its
// descriptor back (SQLite keeps it until every lock of the file is gone,
// which in WAL mode is never), so connections closed after a burst of
// threads would pile up as open descriptors of registry.db.
constexpr std::size_t kMaxConnections = 16;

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

// One name serves every savepoint: scopes and multi-step writes nest
// strictly, and SQLite resolves a name to its most recent savepoint.
constexpr const char* kStmtText[kStmtCount] = {
    "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2",
    "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)",
    "DELETE FROM keys WHERE id = ?1",
    "SELECT 1 FROM keys WHERE id = ?1",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "SELECT name, fold FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2",
    ("INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
     " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data"),
    "DELETE FROM vals WHERE key = ?1 AND fold = ?2",
    "SELECT name, type, data, id FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT s",
    "RELEASE s",
    "ROLLBACK TO s",
    "SELECT parent FROM keys WHERE id = ?1",
    "SELECT name, fold FROM keys WHERE parent = ?1 AND fold > ?2 ORDER BY fold LIMIT 1",
    "SELECT name, fold FROM keys WHERE parent = ?1 AND fold >= ?2 ORDER BY fold LIMIT 1",
    "SELECT name, type, data, id FROM vals WHERE key = ?1 AND id > ?2 ORDER BY id LIMIT 1",
    "SELECT name, type, data, id FROM vals WHERE key = ?1 AND id >= ?2 ORDER BY id LIMIT 1",
    "PRAGMA data_version",
};

// The listings' change counts, shared by every store of the process: a
// listing counts in the slot its key and kind hash to, so two listings that
// share one only see each other's changes as a cursor lost, never as one
// kept. `g_epoch` counts the changes no listing is known for.
constexpr std::size_t kListingSlots = 4096;
std::atomic<std::uint64_t> g_listing_slots[kListingSlots];
std::atomic<std::uint64_t> g_epoch{0};

std::size_t SlotOf(sqlite3_int64 key, Listing listing) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 2 + listing) % kListingSlots);
}

}  // namespace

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

std::uint64_t ListingGeneration(sqlite3_int64 key, Listing listing) {
  // Both counts only grow, so their sum changes whenever either does.
  return g_listing_slots[SlotOf(key, listing)].load(std::memory_order_acquire) +
         g_epoch.load(std::memory_order_acquire);
}

void BumpAllListings() { g_epoch.fetch_add(1, std::memory_order_acq_rel); }

ListingCursor& Connection::CursorFor(sqlite3_int64 key, Listing listing) const {
  ListingCursor* oldest = &cursors_[0];
  for (ListingCursor& c : cursors_) {
    if (c.valid && c.key == key && c.listing == listing) {
      c.last_use = ++cursor_uses_;
      return c;
    }
    if (c.last_use < oldest->last_use) oldest = &c;
  }
  *oldest = ListingCursor();
  oldest->key = key;
  oldest->listing = listing;
  oldest->last_use = ++cursor_uses_;
  return *oldest;
}

void Connection::Touch(std::size_t slot) const {
  g_listing_slots[slot].fetch_add(1, std::memory_order_acq_rel);
  touched_.push_back(slot);
}

void Connection::Settle(bool keep) const {
  for (std::size_t slot : touched_) g_listing_slots[slot].fetch_add(1, std::memory_order_acq_rel);
  if (!keep) touched_.clear();
}

Connection::~Connection() {
  // Closing a connection rolls its open transaction back.
  Settle(false);
  for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
  if (db_ != nullptr) sqlite3_close(db_);
}

std::unique_ptr<Connection> Connection::Open(const std::string& path, LONG* error) {
  auto c = std::make_unique<Connection>();
  // A "file:" name is a private copy in memory (OpenMemoryCopy), made by
  // its first connection.
  const bool memory = path.rfind("file:", 0) == 0;
  int rc = sqlite3_open_v2(
      path.c_str(), &c->db_,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
          (memory ? SQLITE_OPEN_URI | SQLITE_OPEN_CREATE : 0),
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

LONG Connection::Prepare() {
  for (int i = 0; i < kStmtCount; ++i) {
    int rc = sqlite3_prepare_v3(db_, kStmtText[i], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[i],
                                nullptr);
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc, ERROR_REGISTRY_CORRUPT);
  }
  return ERROR_SUCCESS;
}

// Waits in short steps, so that a writer of another thread of this
// process, whose steps take microseconds, is followed closely.
int Connection::OnBusy(void* self, int count) {
  auto* c = static_cast<Connection*>(self);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) c->busy_since_ = now;
  if (now - c->busy_since_ >= kBusyTimeout) return 0;
  int step_us = count < 20 ? 50 * (count + 1) : 2000;
  std::this_thread::sleep_for(std::chrono::microseconds(step_us));
  return 1;
}

LONG Exec(const Connection& c, Stmt s) {
  Query q(c, s);
  int rc = q.Step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(rc, ERROR_CANTWRITE);
}

int Query::Step() {
  // A key's drop changes its parent's listing, which the statement does not
  // name.
  sqlite3_int64 parent = 0;
  if (which_ == kDropKey) {
    Query p(*c_, kParentOf);
    p.Bind(1, first_);
    if (p.Step() == SQLITE_ROW) parent = p.Int(0);
  }
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_DONE) {
    switch (which_) {
      case kAddKey: c_->Touch(SlotOf(first_, kSubKeys)); break;
      case kDropKey:
        c_->Touch(SlotOf(parent, kSubKeys));
        c_->Touch(SlotOf(first_, kValues));
        break;
      case kSetValue:
      case kDropValue: c_->Touch(SlotOf(first_, kValues)); break;
      case kRollbackTo: c_->Settle(true); break;
      default: break;
    }
  }
  // Out of a transaction (its own statement's, committed or rolled back by
  // a COMMIT, a ROLLBACK or SQLite after a failure), a change is what every
  // other connection sees from now on.
  if (!c_->in_transaction()) c_->Settle(false);
  // A change reaches the file when it commits: a statement of its own
  // transaction or the COMMIT of several. A full disk may be met by any
  // statement (a cache spill writes early).
  const bool full = (rc & 0xFF) == SQLITE_FULL;
  sqlite3* db = sqlite3_db_handle(s_);
  const bool committed = rc == SQLITE_DONE && (which_ == kCommit || !sqlite3_stmt_readonly(s_)) &&
                         sqlite3_get_autocommit(db) != 0;
  if (full || committed) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file != nullptr && *file != '\0') {
      if (full) {
        NoteWriteFailed(file, ENOSPC);
      } else {
        NoteWriteSucceeded(file);
      }
    }
  }
  return rc;
}

}  // namespace trovane::platform::registry_store

namespace trovane::platform {

using namespace registry_store;

// The store of the current home folder, opened (and made, with its home
// folder, when missing) on first use. A database file that was deleted or
// replaced since is opened afresh, so no process keeps writing into a
// file nobody else sees. nullptr and *error when it cannot be opened.
namespace {
// The private copy a staged write of this thread works on (see
// WriteRegistryStaged), or none.
thread_local std::shared_ptr<RegistryStore> t_redirect;
}  // namespace

namespace {
// An earlier build staged a whole save in a copy of the store on the disk
// ("registry.db.staged-<n>", with its -wal and -shm); one that was killed
// or cut short by the stop's deadline left its copy behind, and nothing
// reads it. Removed when the store is opened, with one line in the event
// log naming how many and where.
void RemoveLeftoverStagedCopies(const std::string& store_path) {
  const std::size_t slash = store_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : store_path.substr(0, slash);
  const std::string prefix =
      (slash == std::string::npos ? store_path : store_path.substr(slash + 1)) + ".staged-";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string(entry->d_name).rfind(prefix, 0) == 0) doomed.push_back(entry->d_name);
  }
  ::closedir(dir);
  int removed = 0;
  for (const std::string& name : doomed) {
    if (::unlink((folder + "/" + name).c_str()) == 0) ++removed;
  }
  if (removed == 0) return;
  const std::string text = "Removed " + std::to_string(removed) + " leftover file" +
                           (removed == 1 ? "" : "s") + " of an unfinished save of " + store_path +
                           " (" + prefix + "*)";
  static HANDLE source = RegisterEventSource(nullptr, "Trovane Storage");
  const char* strings[] = {text.c_str()};
  if (source != nullptr) {
    ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 3, nullptr, 1, 0, strings, nullptr);
  }
}
}  // namespace

void RegistryStore::RedirectThread(std::shared_ptr<RegistryStore> store) {
  t_redirect = std::move(store);
}

std::shared_ptr<RegistryStore> RegistryStore::Current(LONG* error) {
  if (t_redirect != nullptr) return t_redirect;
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

std::unique_ptr<Connection> RegistryStore::Take(LONG* error) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
    while (idle_.empty() && open_ >= kMaxConnections) {
      if (lent_back_.wait_until(lock, deadline) == std::cv_status::timeout &&
          idle_.empty() && open_ >= kMaxConnections) {
        *error = ERROR_BUSY;
        return nullptr;
      }
    }
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    ++open_;
  }
  auto c = Connection::Open(path_, error);
  if (c != nullptr) {
    *error = c->Prepare();
    if (*error == ERROR_SUCCESS) return c;
  }
  Forget();
  return nullptr;
}

void RegistryStore::Give(std::unique_ptr<Connection> c) {
  // A scope that ended abnormally: closed, rolling back.
  if (c->in_transaction()) {
    c.reset();
    Forget();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(std::move(c));
  }
  lent_back_.notify_one();
}

void RegistryStore::Forget() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
  }
  lent_back_.notify_one();
}

 LONG RegistryStore::Create() {
  std::string home = HomeFolder();
  if (::mkdir(home.c_str(), 0755) != 0 && errno != EEXIST) return ERROR_CANTOPEN;
  RemoveLeftoverStagedCopies(path_);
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
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++open_;  // given to the pool below, or closed with the refused store
  }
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
LONG RegistryStore::PragmaText(const Connection& c, const char* sql, std::string* out) {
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
LONG RegistryStore::Verify(const Connection& c) {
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
LONG RegistryStore::MakeFresh() {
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

}  // namespace trovane::platform

namespace trovane::platform::registry_store {

// The connection a thread holds while it has RegistryTransaction scopes
// open on a store. Only its own thread touches it.
struct Pinned {
  RegistryStore* store;
  std::shared_ptr<RegistryStore> keep;
  std::unique_ptr<Connection> conn;  // null when the scope could not get one
  int depth = 0;                     // open scopes
  LONG broken = ERROR_SUCCESS;       // why the scopes can no longer succeed
};

namespace {

// A thread that ends with a scope still open (its stack unwound past
// nothing that closed it) gives its connection back as it goes, so the
// store's bound is never used up by threads that are gone.
struct PinnedList : std::vector<Pinned> {
  ~PinnedList() {
    for (Pinned& p : *this) {
      if (p.conn != nullptr) p.keep->Give(std::move(p.conn));
    }
  }
};

thread_local PinnedList t_pinned;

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

}  // namespace

Lease::Lease(const std::shared_ptr<RegistryStore>& store) : store_(store) {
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

Lease::~Lease() {
  if (owned_ != nullptr) store_->Give(std::move(owned_));
}

LONG Lease::Failed(LONG error) {
  if (pinned_ != nullptr && pinned_->broken == ERROR_SUCCESS && !conn_->in_transaction()) {
    pinned_->broken = error;
  }
  return error;
}

}  // namespace trovane::platform::registry_store

namespace trovane::platform {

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

// ---- save and restore ----

namespace {

// Copies the whole database `from` into `to` in one step of SQLite's
// online backup: one read transaction of `from`, one write transaction of
// `to`. Another writer of `to` (or a checkpoint of `from`) is waited for
// as a write waits.
LONG CopyDatabase(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return ErrorFromSqlite(sqlite3_errcode(to), ERROR_CANTWRITE);
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  int rc;
  while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int finished = sqlite3_backup_finish(backup);
  // Every listing of `to` may have changed.
  BumpAllListings();
  if (rc == SQLITE_DONE) rc = finished;
  if (rc == SQLITE_DONE || rc == SQLITE_OK) return ERROR_SUCCESS;
  if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) return ERROR_BUSY;
  return ErrorFromSqlite(rc, ERROR_CANTWRITE);
}

// A database of its own, made private (it holds stored passwords): the
// copy a save writes or the one a restore reads from.
struct OwnDatabase {
  sqlite3* db = nullptr;
  std::string path;
  ~OwnDatabase() {
    if (db != nullptr) sqlite3_close(db);
  }
  LONG Open(const std::string& at) {
    path = at;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((at + suffix).c_str());
    int fd = ::open(at.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      SetLastErrorFromErrno();  // why: no such folder, no permission, ...
      return ERROR_CANTWRITE;
    }
    ::close(fd);
    int rc = sqlite3_open_v2(at.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc, ERROR_CANTWRITE);
    sqlite3_extended_result_codes(db, 1);
    return ERROR_SUCCESS;
  }
  // Ends it as one file with no log beside it.
  LONG Settle() {
    int rc = sqlite3_exec(db, "PRAGMA journal_mode = DELETE;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc, ERROR_CANTWRITE);
    rc = sqlite3_close(db);
    db = nullptr;
    return rc == SQLITE_OK ? ERROR_SUCCESS : ErrorFromSqlite(rc, ERROR_CANTWRITE);
  }
  void Remove() {
    if (db != nullptr) sqlite3_close(db);
    db = nullptr;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
  }
};

std::string AsideName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".part." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

LONG RegistryStore::Save(const std::string& file) {
  struct stat st;
  if (::stat(RegistryStorePath().c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  LONG error = ERROR_SUCCESS;
  std::shared_ptr<RegistryStore> store = Current(&error);
  if (store == nullptr) return error;
  OwnDatabase copy;
  error = copy.Open(AsideName(file));
  if (error == ERROR_SUCCESS) {
    Lease lease(store);
    error = lease.conn() == nullptr ? lease.error() : CopyDatabase(lease.conn()->db(), copy.db);
  }
  if (error == ERROR_SUCCESS) error = copy.Settle();
  if (error == ERROR_SUCCESS && ::rename(copy.path.c_str(), file.c_str()) != 0) {
    SetLastErrorFromErrno();
    error = ERROR_CANTWRITE;
  }
  if (error != ERROR_SUCCESS) copy.Remove();
  return error;
}

LONG RegistryStore::Restore(const std::string& file) {
  const std::string path = RegistryStorePath();
  std::string bytes;
  {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ERROR_FILE_NOT_FOUND;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) bytes.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0) return ERROR_FILE_NOT_FOUND;
  }
  // The copy is checked in a private file beside the store, so that the
  // user's file is only read (opening a database may write beside it).
  if (::mkdir(HomeFolder().c_str(), 0755) != 0 && errno != EEXIST) return ERROR_CANTOPEN;
  OwnDatabase source;
  LONG error = source.Open(AsideName(path));
  auto fail = [&](LONG e) {
    source.Remove();
    return e;
  };
  if (error != ERROR_SUCCESS) return fail(ERROR_CANTOPEN);
  sqlite3_close(source.db);
  source.db = nullptr;
  {
    int fd = ::open(source.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return fail(ERROR_CANTOPEN);
    bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    written = ::fsync(fd) == 0 && written;
    ::close(fd);
    if (!written) return fail(ERROR_CANTWRITE);
  }
  if (bytes.empty()) return fail(ERROR_REGISTRY_CORRUPT);
  {
    auto c = Connection::Open(source.path, &error);
    if (c == nullptr) return fail(error == ERROR_CANTOPEN ? ERROR_REGISTRY_CORRUPT : error);
    error = Verify(*c);
    if (error != ERROR_SUCCESS) return fail(error);
  }
  if (sqlite3_open_v2(source.path.c_str(), &source.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return fail(ERROR_REGISTRY_CORRUPT);
  }
  error = source.Settle();
  if (error != ERROR_SUCCESS) return fail(error);

  std::shared_ptr<RegistryStore> store = Current(&error);
  if (store != nullptr) {
    // Written through the store, so its log takes part: whatever it held
    // is overwritten by the copy in the same transaction.
    if (sqlite3_open_v2(source.path.c_str(), &source.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      return fail(ERROR_CANTOPEN);
    }
    {
      Lease lease(store);
      error = lease.conn() == nullptr ? lease.error() : CopyDatabase(source.db, lease.conn()->db());
    }
    source.Remove();
    if (error != ERROR_SUCCESS) return error;
    CheckpointRegistryStore();  // a reader holding the old state only delays it
    return ERROR_SUCCESS;
  }
  if (error != ERROR_REGISTRY_CORRUPT) return fail(error);
  // A damaged store (or a log without its database) is kept for its
  // owner, out of the way; the log goes with its database, never stays
  // beside the copy.
  const std::string damaged = path + ".damaged";
  for (const char* suffix : {"", "-wal"}) ::unlink((damaged + suffix).c_str());
  for (const char* suffix : {"", "-wal"}) {
    if (::rename((path + suffix).c_str(), (damaged + suffix).c_str()) != 0 && errno != ENOENT) {
      return fail(ERROR_CANTWRITE);
    }
  }
  for (const char* suffix : {"-shm", "-journal"}) ::unlink((path + suffix).c_str());
  if (::rename(source.path.c_str(), path.c_str()) != 0) return fail(ERROR_CANTWRITE);
  return Current(&error) != nullptr ? ERROR_SUCCESS : error;
}

std::shared_ptr<RegistryStore> RegistryStore::OpenMemoryCopy(LONG* error) {
  std::shared_ptr<RegistryStore> source = Current(error);
  if (source == nullptr) return nullptr;
  // A named in-memory database with a shared cache is one database for
  // every connection of the process that opens it, for as long as one of
  // them is open: the copy's pool keeps one idle, and it ends with the
  // copy. (SQLite's memory file system would refuse the copied pages: they
  // say write-ahead log, which it cannot keep.)
  static std::atomic<unsigned> serial{0};
  auto store = std::make_shared<RegistryStore>(
      "file:trovane-staged-" + std::to_string(::getpid()) + "-" +
      std::to_string(serial.fetch_add(1)) + "?mode=memory&cache=shared");
  auto c = Connection::Open(store->path_, error);
  if (c == nullptr) return nullptr;
  {
    Lease lease(source);
    *error = lease.conn() == nullptr ? lease.error() : CopyDatabase(lease.conn()->db(), c->db());
  }
  if (*error != ERROR_SUCCESS) return nullptr;
  *error = c->Prepare();
  if (*error != ERROR_SUCCESS) return nullptr;
  {
    std::lock_guard<std::mutex> lock(store->mu_);
    ++store->open_;
  }
  store->Give(std::move(c));
  return store;
}

bool RegistryStore::ThreadInTransaction() {
  LONG error = ERROR_SUCCESS;
  std::shared_ptr<RegistryStore> store = Current(&error);
  return store != nullptr && FindPinned(store.get()) != nullptr;
}

LONG SaveRegistryStore(const std::string& file) { return RegistryStore::Save(file); }

LONG RestoreRegistryStore(const std::string& file) { return RegistryStore::Restore(file); }

// ---- scoped transactions ----

namespace {
thread_local std::uint64_t t_refusals = 0;
}  // namespace

std::uint64_t RegistryRefusalsOfThisThread() { return t_refusals; }

RegistryTransaction::RegistryTransaction() : status_(ERROR_SUCCESS), open_(false) {
  store_ = RegistryStore::Current(&status_);
  if (store_ == nullptr) {
    ++t_refusals;
    return;
  }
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
  if (status_ != ERROR_SUCCESS) ++t_refusals;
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
  if (result != ERROR_SUCCESS) ++t_refusals;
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
