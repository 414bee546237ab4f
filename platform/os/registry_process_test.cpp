// The registry store shared by several processes: one killed in the middle
// of its writes, two writing at the same time. The other processes are this
// test program itself, started again to run only RegistryChild.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/os/home.h"
#include "platform/os/registry.h"
#include "platform/os/registry_test_util.h"

extern char** environ;

namespace trovane::platform {
namespace {

using namespace registry_testing;

// The data of value "V<i>": long enough to span database pages, so that a
// half-written value would show.
std::string Payload(int i) {
  std::string s(3000, '\0');
  for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>((i * 31 + k * 7) & 0xFF);
  return s;
}

HKEY Open(const char* path) {
  HKEY k = nullptr;
  RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  return k;
}

void Ack(long n) {
  std::string line = std::to_string(n) + "\n";
  if (::write(3, line.data(), line.size()) < 0) std::_Exit(3);
}

// Rewrites the numbered list "List" (several pages of data) and the pair in
// one scope, as a configuration save deletes and writes a section again.
void RewriteList(HKEY loop, int i) {
  RegistryTransaction txn;
  char name[64];
  for (;;) {
    DWORD size = sizeof(name);
    if (RegEnumKeyEx(loop, 0, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    if (RegDeleteKey(loop, name) != ERROR_SUCCESS) std::_Exit(4);
  }
  int n = i % 13 + 1;
  for (int j = 0; j < n; ++j) {
    std::string path = "Item" + std::to_string(j);
    HKEY item = nullptr;
    RegCreateKeyEx(loop, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &item, nullptr);
    SetDword(item, "N", static_cast<DWORD>(i));
    std::string data = Payload(i + j);
    RegSetValueEx(item, "Data", 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                  static_cast<DWORD>(data.size()));
    RegCloseKey(item);
  }
  HKEY values = Open("SOFTWARE\\Loop\\Values");
  SetDword(values, "ListCount", static_cast<DWORD>(n));
  SetDword(values, "PairA", static_cast<DWORD>(i));
  SetDword(values, "PairB", static_cast<DWORD>(i));
  RegCloseKey(values);
  if (txn.Commit() != ERROR_SUCCESS) std::_Exit(4);
}

// Runs in a child process only (see Spawn); skipped in a normal test run.
TEST(RegistryChild, DISABLED_Run) {
  const char* mode = std::getenv("TROVANE_REG_CHILD");
  if (mode == nullptr) GTEST_SKIP();
  char go;
  if (::read(0, &go, 1) < 0) std::_Exit(3);  // the parent closes the pipe to start us

  if (std::string(mode) == "loop") {
    // Writes until killed, acknowledging each finished (committed) step.
    int i = std::atoi(std::getenv("TROVANE_REG_CHILD_START"));
    HKEY values = Open("SOFTWARE\\Loop\\Values");
    HKEY list = Open("SOFTWARE\\Loop\\List");
    for (;; ++i) {
      std::string name = "V" + std::to_string(i), data = Payload(i);
      if (RegSetValueEx(values, name.c_str(), 0, REG_BINARY,
                        reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size())) != ERROR_SUCCESS) {
        std::_Exit(4);
      }
      if (i % 5 == 0) RewriteList(list, i);
      Ack(i);
    }
  }
  if (std::string(mode) == "count") {
    // Writes values of its own and increments a shared counter in scopes.
    std::string prefix = std::getenv("TROVANE_REG_CHILD_NAME");
    int n = std::atoi(std::getenv("TROVANE_REG_CHILD_COUNT"));
    HKEY shared = Open("SOFTWARE\\Shared");
    for (int i = 0; i < n; ++i) {
      std::string name = prefix + std::to_string(i);
      ASSERT_EQ(SetDword(shared, name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
      RegistryTransaction txn;
      DWORD count = GetDword(shared, "Counter");
      if (count == 0xDEADBEEF) count = 0;
      ASSERT_EQ(SetDword(shared, "Counter", count + 1), ERROR_SUCCESS);
      ASSERT_EQ(txn.Commit(), ERROR_SUCCESS);
    }
    Ack(n);
  }
}

struct Child {
  pid_t pid = -1;
  FILE* acks = nullptr;
  int go = -1;  // closing it lets the child start
};

Child Spawn(const std::vector<std::string>& settings) {
  Child c;
  int acks[2], go[2];
  if (::pipe2(acks, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, acks[1], 3);
  posix_spawn_file_actions_adddup2(&fa, go[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string exe = ExecutablePath();
  std::vector<std::string> args = {exe, "--gtest_filter=RegistryChild.DISABLED_Run",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), settings.begin(), settings.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(acks[1]);
  ::close(go[0]);
  c.acks = ::fdopen(acks[0], "r");
  c.go = go[1];
  return c;
}

long NextAck(Child& c) {
  char line[64];
  if (std::fgets(line, sizeof(line), c.acks) == nullptr) return -1;
  return std::atol(line);
}

int Reap(Child& c) {
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  std::fclose(c.acks);
  if (c.go >= 0) ::close(c.go);
  return status;
}

std::string IntegrityCheck() {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(RegistryStorePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
      SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check;",
        [](void* out, int, char** v, char**) {
          *static_cast<std::string*>(out) = v[0] ? v[0] : "";
          return 0;
        },
        &result, nullptr);
  }
  sqlite3_close(db);
  return result;
}

using RegistryProcesses = registry_testing::RegistryHome;

TEST_F(RegistryProcesses, KilledWriterLeavesEveryCommittedWriteAndNoHalfOfAnyOther) {
  std::mt19937 rng(12345);
  HKEY values = Key("Loop\\Values");  // held open across the children's crashes
  long next = 0;
  for (int round = 0; round < 12; ++round) {
    Child c = Spawn({"TROVANE_REG_CHILD=loop", "TROVANE_REG_CHILD_START=" + std::to_string(next)});
    ASSERT_GT(c.pid, 0);
    ::close(c.go);
    c.go = -1;
    long target = next + 20 + static_cast<long>(rng() % 60), acked = -1;
    while (acked < target) {
      long a = NextAck(c);
      ASSERT_GE(a, 0) << "the writer stopped early";
      acked = a;
    }
    ::usleep(rng() % 3000);
    ::kill(c.pid, SIGKILL);
    int status = Reap(c);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;

    EXPECT_EQ(IntegrityCheck(), "ok") << "round " << round;
    // Everything acknowledged is there in full; a step in flight is there
    // whole or not at all.
    long last = acked;
    for (long j = 0;; ++j) {
      std::string name = "V" + std::to_string(j), want = Payload(static_cast<int>(j));
      std::string got(want.size() + 16, '\0');
      DWORD size = static_cast<DWORD>(got.size());
      LONG r = RegQueryValueEx(values, name.c_str(), nullptr, nullptr,
                               reinterpret_cast<BYTE*>(got.data()), &size);
      if (j <= acked) {
        ASSERT_EQ(r, ERROR_SUCCESS) << name << " was committed in round " << round;
      } else if (r == ERROR_FILE_NOT_FOUND) {
        break;
      }
      ASSERT_EQ(r, ERROR_SUCCESS) << name;
      got.resize(size);
      ASSERT_TRUE(got == want) << name << " holds other data";
      last = j;
    }
    DWORD a = GetDword(values, "PairA"), b = GetDword(values, "PairB");
    EXPECT_EQ(a, b) << "round " << round;
    HKEY list = Key("Loop\\List");
    std::vector<std::string> items = SubKeys(list);
    EXPECT_EQ(items.size(), GetDword(values, "ListCount")) << "round " << round;
    for (const std::string& item : items) {
      HKEY k = Key("Loop\\List\\" + item);
      EXPECT_EQ(GetDword(k, "N"), a) << item;
      int j = std::atoi(item.c_str() + 4);  // "Item<j>"
      std::string want = Payload(static_cast<int>(a) + j), got(want.size(), '\0');
      DWORD size = static_cast<DWORD>(got.size());
      EXPECT_EQ(RegQueryValueEx(k, "Data", nullptr, nullptr, reinterpret_cast<BYTE*>(got.data()),
                                &size),
                ERROR_SUCCESS);
      EXPECT_TRUE(got == want) << item << " holds other data";
    }
    next = last + 1;
  }
}

TEST_F(RegistryProcesses, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kEach = 150;
  HKEY shared = Key("Shared");  // opened before the others write: must see their work
  ASSERT_EQ(SetDword(shared, "Counter", 0), ERROR_SUCCESS);
  Child a = Spawn({"TROVANE_REG_CHILD=count", "TROVANE_REG_CHILD_NAME=A",
                   "TROVANE_REG_CHILD_COUNT=" + std::to_string(kEach)});
  Child b = Spawn({"TROVANE_REG_CHILD=count", "TROVANE_REG_CHILD_NAME=B",
                   "TROVANE_REG_CHILD_COUNT=" + std::to_string(kEach)});
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);
  ::close(a.go);
  ::close(b.go);
  a.go = b.go = -1;
  EXPECT_EQ(NextAck(a), kEach);
  EXPECT_EQ(NextAck(b), kEach);
  int sa = Reap(a), sb = Reap(b);
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa;
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb;

  EXPECT_EQ(GetDword(shared, "Counter"), static_cast<DWORD>(2 * kEach));
  for (int i = 0; i < kEach; ++i) {
    for (const char* p : {"A", "B"}) {
      std::string name = p + std::to_string(i);
      EXPECT_EQ(GetDword(shared, name.c_str()), static_cast<DWORD>(i)) << name;
    }
  }
  EXPECT_EQ(IntegrityCheck(), "ok");
}

TEST_F(RegistryProcesses, ProcessesThatMakeTheStoreAtOnceAllUseTheSameOne) {
  constexpr int kChildren = 4, kEach = 20;
  std::vector<Child> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(Spawn({"TROVANE_REG_CHILD=count",
                              "TROVANE_REG_CHILD_NAME=P" + std::to_string(i),
                              "TROVANE_REG_CHILD_COUNT=" + std::to_string(kEach)}));
    ASSERT_GT(children.back().pid, 0);
  }
  // No store exists yet: every child finds it missing, or half made by another.
  for (Child& c : children) {
    ::close(c.go);
    c.go = -1;
  }
  for (Child& c : children) {
    EXPECT_EQ(NextAck(c), kEach);
    int status = Reap(c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(GetDword(Key("Shared"), "Counter"), static_cast<DWORD>(kChildren * kEach));
  EXPECT_EQ(IntegrityCheck(), "ok");
}

}  // namespace
}  // namespace trovane::platform
