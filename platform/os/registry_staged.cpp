// A write staged in a private copy of the registry store and stored as the
// difference it made (WriteRegistryStaged, registry.h). The copy is a file
// beside the store, made by SQLite's online backup, which reads the store
// without waiting for its writers; it is deleted when the call ends.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/registry.h"
#include "platform/os/registry_key.h"
#include "platform/os/registry_store.h"

namespace trovane::platform {
namespace {

// Names compare as the store compares them: by their ASCII upper case.
std::string Fold(const std::string& name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// One key as read: its values and sub-keys by folded name.
struct Tree {
  std::string name;
  std::map<std::string, RegistryValue> values;
  std::map<std::string, Tree> keys;
};

LONG Read(const RegistryKey& key, Tree& tree) {
  RegistryKey::ValueRange values = key.Values();
  for (const RegistryValue& v : values) tree.values.emplace(Fold(v.name), v);
  if (values.error() != ERROR_SUCCESS) return values.error();
  std::vector<std::string> names;
  RegistryKey::SubKeyRange sub_keys = key.SubKeys();
  for (const std::string& name : sub_keys) names.push_back(name);
  if (sub_keys.error() != ERROR_SUCCESS) return sub_keys.error();
  for (const std::string& name : names) {
    RegistryKey sub = RegistryKey::Open(key.get(), name.c_str(), KEY_READ);
    if (!sub) return sub.error();
    Tree& child = tree.keys[Fold(name)];
    child.name = name;
    LONG error = Read(sub, child);
    if (error != ERROR_SUCCESS) return error;
  }
  return ERROR_SUCCESS;
}

bool SameValues(const Tree& a, const Tree& b) {
  if (a.values.size() != b.values.size()) return false;
  for (const auto& [folded, v] : a.values) {
    auto it = b.values.find(folded);
    if (it == b.values.end() || it->second.type != v.type || it->second.data != v.data) return false;
  }
  return true;
}

bool Differs(const Tree& a, const Tree& b) {
  if (!SameValues(a, b) || a.keys.size() != b.keys.size()) return true;
  for (const auto& [folded, k] : a.keys) {
    auto it = b.keys.find(folded);
    if (it == b.keys.end() || Differs(k, it->second)) return true;
  }
  return false;
}

LONG DeleteTree(HKEY parent, const std::string& name) {
  {
    RegistryKey key = RegistryKey::Open(parent, name.c_str(), KEY_ALL_ACCESS);
    if (!key) return key.error() == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : key.error();
    std::vector<std::string> names;
    RegistryKey::SubKeyRange sub_keys = key.SubKeys();
    for (const std::string& n : sub_keys) names.push_back(n);
    if (sub_keys.error() != ERROR_SUCCESS) return sub_keys.error();
    for (const std::string& n : names) {
      LONG error = DeleteTree(key.get(), n);
      if (error != ERROR_SUCCESS) return error;
    }
  }
  LONG error = RegDeleteKey(parent, name.c_str());
  return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
}

const RegistryValue* FindValue(const Tree* tree, const std::string& folded) {
  if (tree == nullptr) return nullptr;
  auto it = tree->values.find(folded);
  return it == tree->values.end() ? nullptr : &it->second;
}
const Tree* FindKey(const Tree* tree, const std::string& folded) {
  if (tree == nullptr) return nullptr;
  auto it = tree->keys.find(folded);
  return it == tree->keys.end() ? nullptr : &it->second;
}
bool SameValue(const RegistryValue* a, const RegistryValue* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->type == b->type && a->data == b->data;
}

// Makes below `key` (of the real store, as `now` shows it) the changes that
// turned `before` into `after`. What another writer stored after the copy
// was taken (the store no longer as `before` had it) is newer than what
// the staged write copied from memory, and is kept.
LONG Apply(HKEY key, const Tree* before, const Tree& after, const Tree* now) {
  for (const auto& [folded, v] : after.values) {
    const RegistryValue* old = FindValue(before, folded);
    if (SameValue(old, &v) || !SameValue(old, FindValue(now, folded))) continue;
    LONG error = RegSetValueEx(key, v.name.c_str(), 0, v.type,
                               reinterpret_cast<const BYTE*>(v.data.data()),
                               static_cast<DWORD>(v.data.size()));
    if (error != ERROR_SUCCESS) return error;
  }
  if (before != nullptr) {
    for (const auto& [folded, v] : before->values) {
      if (after.values.count(folded) != 0) continue;
      if (!SameValue(&v, FindValue(now, folded))) continue;
      LONG error = RegDeleteValue(key, v.name.c_str());
      if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) return error;
    }
    for (const auto& [folded, k] : before->keys) {
      if (after.keys.count(folded) != 0) continue;
      const Tree* current = FindKey(now, folded);
      if (current == nullptr || Differs(k, *current)) continue;
      LONG error = DeleteTree(key, k.name);
      if (error != ERROR_SUCCESS) return error;
    }
  }
  for (const auto& [folded, k] : after.keys) {
    const Tree* old = FindKey(before, folded);
    // An unchanged key is not even opened: the store's other writers may
    // have deleted it meanwhile, and what they did stays.
    if (old != nullptr && !Differs(*old, k)) continue;
    const Tree* current = FindKey(now, folded);
    // Deleted by another writer after the copy: that stays too.
    if (old != nullptr && current == nullptr) continue;
    HKEY sub = nullptr;
    LONG error = RegCreateKeyEx(key, k.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &sub, nullptr);
    if (error != ERROR_SUCCESS) return error;
    error = Apply(sub, old, k, current);
    RegCloseKey(sub);
    if (error != ERROR_SUCCESS) return error;
  }
  return ERROR_SUCCESS;
}

struct Roots {
  HKEY key;
  Tree tree;
};

LONG ReadAll(std::vector<Roots>& roots) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CURRENT_CONFIG}) {
    roots.push_back({root, {}});
    LONG error = Read(RegistryKey(root), roots.back().tree);
    if (error != ERROR_SUCCESS) return error;
  }
  return ERROR_SUCCESS;
}

// The copy's file, removed with its log when the staged write ends.
struct CopyFile {
  std::string path;
  ~CopyFile() {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
  }
};

// Sends this thread's registry calls to the copy until the scope ends.
struct Redirect {
  explicit Redirect(std::shared_ptr<RegistryStore> copy) {
    RegistryStore::RedirectThread(std::move(copy));
  }
  ~Redirect() { RegistryStore::RedirectThread(nullptr); }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
};

}  // namespace

LONG WriteRegistryStaged(const std::function<void()>& write, bool* own_commit) {
  if (own_commit != nullptr) *own_commit = false;
  if (RegistryStore::ThreadInTransaction()) {
    // The enclosing scope sees its own uncommitted changes; a copy would not.
    write();
    return ERROR_SUCCESS;
  }
  static std::atomic<unsigned> serial{0};
  CopyFile file{RegistryStorePath() + ".staged-" + std::to_string(::getpid()) + "-" +
                std::to_string(static_cast<long>(::syscall(SYS_gettid))) + "-" +
                std::to_string(serial.fetch_add(1))};
  std::vector<Roots> before, after;
  {
    LONG error = ERROR_SUCCESS;
    std::shared_ptr<RegistryStore> copy = RegistryStore::OpenCopy(file.path, &error);
    if (copy == nullptr) return error;
    Redirect redirect(std::move(copy));
    error = ReadAll(before);
    if (error != ERROR_SUCCESS) return error;
    write();
    error = ReadAll(after);
    if (error != ERROR_SUCCESS) return error;
  }
  RegistryTransaction transaction;
  std::vector<Roots> now;
  if (LONG error = ReadAll(now); error != ERROR_SUCCESS) return error;
  for (std::size_t i = 0; i < after.size(); ++i) {
    LONG error = Apply(after[i].key, &before[i].tree, after[i].tree, &now[i].tree);
    if (error != ERROR_SUCCESS) return error;
  }
  const LONG error = transaction.Commit();
  if (error == ERROR_SUCCESS && own_commit != nullptr) *own_commit = true;
  return error;
}

}  // namespace trovane::platform
