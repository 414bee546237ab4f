// A write staged in a private copy of the registry store and stored as the
// difference it made (WriteRegistryStaged, registry.h). The copy lives in
// this process's memory, made by SQLite's online backup, which reads the
// store without waiting for its writers; it needs no room on the disk and
// ends with the call. Both states of the copy, before and after the write,
// are read whole by two table scans each; what differs is worked out
// before the store's write transaction begins, so that transaction only
// looks up and writes the keys and values that changed.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/os/registry.h"
#include "platform/os/registry_store.h"

namespace trovane::platform {
namespace {

using registry_store::Connection;
using registry_store::ErrorFromSqlite;
using registry_store::Lease;
using registry_store::Query;

struct Value {
  std::string name;
  DWORD type = 0;
  std::string data;
  sqlite3_int64 order = 0;  // the copy's row id: the order the values were first set
};

struct Key {
  sqlite3_int64 id = 0;  // in the copy; for a key that was there before the write, the store's
  std::string name;
  std::string fold;
  std::string parent;  // the parent's path ("" for a root)
  std::size_t children = 0;
  std::map<std::string, Value> values;  // by folded name
};

// Every key of a store by its path of folded names ("\"-separated, from
// the root's name), so that keys compare across the copy's two states and
// the store, whose row ids differ for keys made anew. In path order a key
// comes before everything below it.
using Image = std::map<std::string, Key>;

// A statement of this function's own, on a connection.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return s_; }
  int rc() const { return rc_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

std::string Column(sqlite3_stmt* s, int col, bool blob) {
  const void* p = blob ? sqlite3_column_blob(s, col) : sqlite3_column_text(s, col);
  const int n = sqlite3_column_bytes(s, col);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
}

LONG ReadImage(const Connection& c, Image& image) {
  // Parents are made before their sub-keys and row ids only grow, so in id
  // order every key's parent is already known.
  std::unordered_map<sqlite3_int64, std::string> paths;
  {
    Statement keys(c.db(), "SELECT id, parent, name, fold FROM keys ORDER BY id");
    if (keys.rc() != SQLITE_OK) return ErrorFromSqlite(keys.rc(), ERROR_CANTREAD);
    int rc;
    while ((rc = sqlite3_step(keys.get())) == SQLITE_ROW) {
      Key key;
      key.id = sqlite3_column_int64(keys.get(), 0);
      const bool root = sqlite3_column_type(keys.get(), 1) == SQLITE_NULL;
      key.name = Column(keys.get(), 2, false);
      key.fold = Column(keys.get(), 3, false);
      std::string path = key.fold;
      if (!root) {
        auto parent = paths.find(sqlite3_column_int64(keys.get(), 1));
        if (parent == paths.end()) return ERROR_REGISTRY_CORRUPT;
        key.parent = parent->second;
        path = key.parent + "\\" + key.fold;
        ++image[key.parent].children;
      }
      paths.emplace(key.id, path);
      image[path] = std::move(key);
    }
    if (rc != SQLITE_DONE) return ErrorFromSqlite(rc, ERROR_CANTREAD);
  }
  Statement vals(c.db(), "SELECT id, key, name, fold, type, data FROM vals");
  if (vals.rc() != SQLITE_OK) return ErrorFromSqlite(vals.rc(), ERROR_CANTREAD);
  int rc;
  while ((rc = sqlite3_step(vals.get())) == SQLITE_ROW) {
    auto path = paths.find(sqlite3_column_int64(vals.get(), 1));
    if (path == paths.end()) return ERROR_REGISTRY_CORRUPT;
    Value v;
    v.order = sqlite3_column_int64(vals.get(), 0);
    v.name = Column(vals.get(), 2, false);
    v.type = static_cast<DWORD>(sqlite3_column_int64(vals.get(), 4));
    v.data = Column(vals.get(), 5, true);
    image[path->second].values[Column(vals.get(), 3, false)] = std::move(v);
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(rc, ERROR_CANTREAD);
}

bool Same(const Value* a, const Value* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->type == b->type && a->data == b->data;
}

// What the write changed in one key that is there after it.
struct KeyChange {
  const std::string* path;
  const Key* after;
  const Key* before;  // nullptr: made by the write
  // Folded name and value: those the write set, in the order it first
  // set them, and those it deleted (as `before` had them).
  using Entry = std::pair<const std::string*, const Value*>;
  std::vector<Entry> set;
  std::vector<Entry> dropped;
};

struct Changes {
  std::vector<KeyChange> keys;               // in path order: parents first
  std::vector<Image::const_iterator> trees;  // keys deleted with all below them
};

Changes Compare(const Image& before, const Image& after) {
  Changes changes;
  for (const auto& [path, a] : after) {
    auto found = before.find(path);
    const Key* b = found == before.end() ? nullptr : &found->second;
    KeyChange change{&path, &a, b, {}, {}};
    for (const auto& [fold, v] : a.values) {
      const Value* old = nullptr;
      if (b != nullptr) {
        auto it = b->values.find(fold);
        if (it != b->values.end()) old = &it->second;
      }
      if (!Same(old, &v)) change.set.emplace_back(&fold, &v);
    }
    std::sort(change.set.begin(), change.set.end(),
              [](const auto& x, const auto& y) { return x.second->order < y.second->order; });
    if (b != nullptr) {
      for (const auto& [fold, v] : b->values) {
        if (a.values.count(fold) == 0) change.dropped.emplace_back(&fold, &v);
      }
    }
    if (b == nullptr || !change.set.empty() || !change.dropped.empty()) {
      changes.keys.push_back(std::move(change));
    }
  }
  for (auto it = before.begin(); it != before.end(); ++it) {
    if (after.count(it->first) != 0) continue;
    // Only the topmost of a deleted tree: the rest goes with it.
    if (!it->second.parent.empty() && after.count(it->second.parent) == 0) continue;
    changes.trees.push_back(it);
  }
  return changes;
}

// The store's side of the apply: point look-ups and writes, inside the
// caller's transaction.
class Store {
 public:
  explicit Store(Lease& lease) : lease_(lease), c_(*lease.conn()) {}

  LONG Alive(sqlite3_int64 id, bool* alive) {
    auto known = alive_.find(id);
    if (known != alive_.end()) {
      *alive = known->second;
      return ERROR_SUCCESS;
    }
    Query q(c_, registry_store::kKeyAlive);
    q.Bind(1, id);
    const int rc = q.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Failed(rc, ERROR_CANTREAD);
    *alive = alive_[id] = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
  }

  // The value as the store holds it now (found false when it has none).
  LONG Get(sqlite3_int64 key, const std::string& fold, Value* v, bool* found) {
    Query q(c_, registry_store::kGetValue);
    q.Bind(1, key);
    q.Bind(2, fold);
    const int rc = q.Step();
    *found = rc == SQLITE_ROW;
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;
    if (rc != SQLITE_ROW) return Failed(rc, ERROR_CANTREAD);
    v->type = static_cast<DWORD>(q.Int(0));
    v->data = std::string(q.Blob(1));
    return ERROR_SUCCESS;
  }

  LONG Set(sqlite3_int64 key, const std::string& fold, const Value& v) {
    Query q(c_, registry_store::kSetValue);
    q.Bind(1, key);
    q.Bind(2, v.name);
    q.Bind(3, fold);
    q.Bind(4, static_cast<sqlite3_int64>(v.type));
    q.BindBlob(5, reinterpret_cast<const BYTE*>(v.data.data()), static_cast<DWORD>(v.data.size()));
    const int rc = q.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : Failed(rc, ERROR_CANTWRITE);
  }

  LONG Drop(sqlite3_int64 key, const std::string& fold) {
    Query q(c_, registry_store::kDropValue);
    q.Bind(1, key);
    q.Bind(2, fold);
    const int rc = q.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : Failed(rc, ERROR_CANTWRITE);
  }

  // The sub-key `fold` of `parent`, made (as `name`) when missing.
  LONG Child(sqlite3_int64 parent, const std::string& name, const std::string& fold,
             sqlite3_int64* id) {
    {
      Query q(c_, registry_store::kFindChild);
      q.Bind(1, parent);
      q.Bind(2, fold);
      const int rc = q.Step();
      if (rc == SQLITE_ROW) {
        *id = q.Int(0);
        return ERROR_SUCCESS;
      }
      if (rc != SQLITE_DONE) return Failed(rc, ERROR_CANTREAD);
    }
    Query q(c_, registry_store::kAddKey);
    q.Bind(1, parent);
    q.Bind(2, name);
    q.Bind(3, fold);
    const int rc = q.Step();
    if (rc != SQLITE_DONE) return Failed(rc, ERROR_CANTWRITE);
    *id = sqlite3_last_insert_rowid(c_.db());
    return ERROR_SUCCESS;
  }

  LONG DropKey(sqlite3_int64 id) {
    Query q(c_, registry_store::kDropKey);
    q.Bind(1, id);
    const int rc = q.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : Failed(rc, ERROR_CANTWRITE);
  }

  LONG Count(const char* sql, sqlite3_int64 id, sqlite3_int64* n) {
    Statement s(c_.db(), sql);
    if (s.rc() != SQLITE_OK) return Failed(s.rc(), ERROR_CANTREAD);
    sqlite3_bind_int64(s.get(), 1, id);
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW) return Failed(rc, ERROR_CANTREAD);
    *n = sqlite3_column_int64(s.get(), 0);
    return ERROR_SUCCESS;
  }

 private:
  LONG Failed(int rc, LONG fallback) { return lease_.Failed(ErrorFromSqlite(rc, fallback)); }

  Lease& lease_;
  const Connection& c_;
  std::unordered_map<sqlite3_int64, bool> alive_;
};

// Whether the store still holds `key` and everything below it as `before`
// had it: only then is the tree the write deleted deleted in the store.
LONG Unchanged(Store& store, const Image& before, Image::const_iterator top, bool* same) {
  *same = false;
  const std::string below = top->first + "\\";
  for (auto it = top; it != before.end() && (it == top || it->first.rfind(below, 0) == 0); ++it) {
    const Key& k = it->second;
    bool alive = false;
    if (LONG e = store.Alive(k.id, &alive); e != ERROR_SUCCESS || !alive) return e;
    sqlite3_int64 n = 0;
    if (LONG e = store.Count("SELECT count(*) FROM keys WHERE parent = ?1", k.id, &n);
        e != ERROR_SUCCESS || n != static_cast<sqlite3_int64>(k.children)) {
      return e;
    }
    if (LONG e = store.Count("SELECT count(*) FROM vals WHERE key = ?1", k.id, &n);
        e != ERROR_SUCCESS || n != static_cast<sqlite3_int64>(k.values.size())) {
      return e;
    }
    for (const auto& [fold, v] : k.values) {
      Value now;
      bool found = false;
      if (LONG e = store.Get(k.id, fold, &now, &found); e != ERROR_SUCCESS || !Same(&v, &now) ||
                                                          !found) {
        return e;
      }
    }
  }
  *same = true;
  return ERROR_SUCCESS;
}

// Makes in the store the changes the write made in the copy. What another
// writer stored after the copy was taken (the store no longer as `before`
// had it) is newer than what the write copied from memory, and is kept:
// a value another writer set or deleted, a key it deleted (with all the
// write would have put below it), a tree it changed that the write deleted.
LONG Apply(Store& store, const Image& before, const Changes& changes) {
  for (auto top : changes.trees) {
    if (top->second.id <= registry_store::kLastFixedKeyId) continue;
    bool same = false;
    if (LONG e = Unchanged(store, before, top, &same); e != ERROR_SUCCESS) return e;
    if (!same) continue;
    // Below before above: a key with sub-keys cannot be deleted.
    const std::string below = top->first + "\\";
    std::vector<sqlite3_int64> ids;
    for (auto it = top; it != before.end() && (it == top || it->first.rfind(below, 0) == 0);
         ++it) {
      ids.push_back(it->second.id);
    }
    for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
      if (LONG e = store.DropKey(*id); e != ERROR_SUCCESS) return e;
    }
  }
  // The store's id of each key the write made, or 0 where it is skipped.
  std::unordered_map<std::string, sqlite3_int64> made;
  auto resolve = [&](const std::string& path, sqlite3_int64* id) -> LONG {
    *id = 0;
    auto m = made.find(path);
    if (m != made.end()) {
      *id = m->second;
      return ERROR_SUCCESS;
    }
    auto b = before.find(path);
    if (b == before.end()) return ERROR_SUCCESS;  // below a key that was skipped
    bool alive = false;
    if (LONG e = store.Alive(b->second.id, &alive); e != ERROR_SUCCESS) return e;
    if (alive) *id = b->second.id;
    return ERROR_SUCCESS;
  };
  for (const KeyChange& change : changes.keys) {
    sqlite3_int64 id = 0;
    if (change.before != nullptr) {
      // Deleted by another writer after the copy: that stays.
      if (LONG e = resolve(*change.path, &id); e != ERROR_SUCCESS) return e;
      if (id == 0) continue;
    } else {
      sqlite3_int64 parent = 0;
      if (LONG e = resolve(change.after->parent, &parent); e != ERROR_SUCCESS) return e;
      if (parent != 0) {
        LONG e = store.Child(parent, change.after->name, change.after->fold, &id);
        if (e != ERROR_SUCCESS) return e;
      }
      made[*change.path] = id;
      if (id == 0) continue;
    }
    auto old = [&](const std::string& fold) -> const Value* {
      if (change.before == nullptr) return nullptr;
      auto it = change.before->values.find(fold);
      return it == change.before->values.end() ? nullptr : &it->second;
    };
    for (const auto& [fold_p, v] : change.set) {
      const std::string& fold = *fold_p;
      Value now;
      bool found = false;
      if (LONG e = store.Get(id, fold, &now, &found); e != ERROR_SUCCESS) return e;
      if (!Same(old(fold), found ? &now : nullptr)) continue;
      if (LONG e = store.Set(id, fold, *v); e != ERROR_SUCCESS) return e;
    }
    for (const auto& [fold_p, v] : change.dropped) {
      const std::string& fold = *fold_p;
      Value now;
      bool found = false;
      if (LONG e = store.Get(id, fold, &now, &found); e != ERROR_SUCCESS) return e;
      if (!found || !Same(v, &now)) continue;
      if (LONG e = store.Drop(id, fold); e != ERROR_SUCCESS) return e;
    }
  }
  return ERROR_SUCCESS;
}

// Sends this thread's registry calls to the copy until the scope ends.
struct Redirect {
  explicit Redirect(std::shared_ptr<RegistryStore> copy) {
    RegistryStore::RedirectThread(std::move(copy));
  }
  ~Redirect() { RegistryStore::RedirectThread(nullptr); }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
};

LONG ReadCopy(const std::shared_ptr<RegistryStore>& copy, Image& image) {
  Lease lease(copy);
  return lease.conn() == nullptr ? lease.error() : ReadImage(*lease.conn(), image);
}

}  // namespace

LONG WriteRegistryStaged(const std::function<void()>& write, bool* own_commit) {
  if (own_commit != nullptr) *own_commit = false;
  if (RegistryStore::ThreadInTransaction()) {
    // The enclosing scope sees its own uncommitted changes; a copy would not.
    write();
    return ERROR_SUCCESS;
  }
  Image before, after;
  {
    LONG error = ERROR_SUCCESS;
    std::shared_ptr<RegistryStore> copy = RegistryStore::OpenMemoryCopy(&error);
    if (copy == nullptr) return error;
    error = ReadCopy(copy, before);
    if (error != ERROR_SUCCESS) return error;
    {
      Redirect redirect(copy);
      // One transaction of the copy: its many small writes commit once.
      RegistryTransaction scope;
      write();
      error = scope.Commit();
    }
    if (error != ERROR_SUCCESS) return error;
    error = ReadCopy(copy, after);
    if (error != ERROR_SUCCESS) return error;
  }
  const Changes changes = Compare(before, after);
  if (changes.keys.empty() && changes.trees.empty()) return ERROR_SUCCESS;
  RegistryTransaction transaction;
  if (LONG error = transaction.status(); error != ERROR_SUCCESS) return error;
  LONG error = ERROR_SUCCESS;
  {
    LONG lease_error = ERROR_SUCCESS;
    std::shared_ptr<RegistryStore> store = RegistryStore::Current(&lease_error);
    if (store == nullptr) return lease_error;
    Lease lease(store);
    if (lease.conn() == nullptr) return lease.error();
    Store target(lease);
    error = Apply(target, before, changes);
  }
  if (error != ERROR_SUCCESS) return error;
  error = transaction.Commit();
  if (error == ERROR_SUCCESS && own_commit != nullptr) *own_commit = true;
  return error;
}

}  // namespace trovane::platform
