#include "platform/os/sync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/os/clock.h"
#include "platform/os/errors.h"
#include "platform/os/handles.h"
#include "platform/os/home.h"
#include "platform/os/threads.h"
#include "test_support/fake_clock.h"
#include "test_support/temp_home.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Waits `ms` for `h` on a thread of its own; returns what the wait returned.
DWORD WaitElsewhere(HANDLE h, DWORD ms) {
  DWORD result = 0;
  std::thread([&] { result = WaitForSingleObject(h, ms); }).join();
  return result;
}

TEST(Mutex, OwnerMayTakeItAgainAndMustReleaseEachTime) {
  HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitElsewhere(m, 10), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitElsewhere(m, 10), WAIT_TIMEOUT);  // still held once
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  EXPECT_EQ(WaitElsewhere(m, 10), WAIT_OBJECT_0);  // and that thread ends holding it
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
  ReleaseMutex(m);
  CloseHandle(m);
}

TEST(Mutex, OnlyTheOwnerMayReleaseIt) {
  HANDLE m = CreateMutex(nullptr, TRUE, nullptr);
  BOOL released = TRUE;
  DWORD error = 0;
  std::thread([&] {
    released = ReleaseMutex(m);
    error = GetLastError();
  }).join();
  EXPECT_FALSE(released);
  EXPECT_EQ(error, ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(Mutex, AbandonedByAnEndedThreadIsHandedOnWithWaitAbandoned) {
  HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
  auto taker = [](void* p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), 0); };
  HANDLE t = CreateThread(nullptr, 0, taker, m, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // abandonment is reported once
  ReleaseMutex(m);
  CloseHandle(m);
}

TEST(Mutex, WaitTimeOutFollowsTheClock) {
  trovane::test_support::FakeClock clock;
  trovane::platform::SetClockForTesting(&clock);
  HANDLE m = CreateMutex(nullptr, TRUE, nullptr);
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = WaitForSingleObject(m, 500); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result.load(), 0xDEADu);
  clock.Advance(500);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
  trovane::platform::SetClockForTesting(nullptr);
  ReleaseMutex(m);
  CloseHandle(m);
}

TEST(Event, ManualResetReleasesEveryWaiterAndStaysSet) {
  HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> released{0};
  std::thread a([&] { released += WaitForSingleObject(e, 5000) == WAIT_OBJECT_0; });
  std::thread b([&] { released += WaitForSingleObject(e, 5000) == WAIT_OBJECT_0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SetEvent(e);
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ResetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(Event, AutoResetReleasesOneWaitPerSet) {
  HANDLE e = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  SetEvent(e);
  SetEvent(e);  // sets do not add up
  EXPECT_EQ(WaitElsewhere(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitElsewhere(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(Handles, ClosedHandlesAreRefused) {
  HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(e));
  EXPECT_FALSE(CloseHandle(e));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(e));
}

// ---- named objects ----

// Named objects live under a home folder of the test's own.
class NamedObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    home_dir_.emplace("trovane-sync-test");
    home_ = home_dir_->path();
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { home_dir_.reset(); }

  // Starts trovane-sync (built beside the tests) with `args`; its standard
  // input and output are pipes.
  pid_t Spawn(std::initializer_list<const char*> args, FILE** out, int* in_fd) {
    std::string tool = trovane::platform::ExecutableDirectory() + "/trovane-sync";
    int to_child[2], from_child[2];
    EXPECT_EQ(pipe(to_child), 0);
    EXPECT_EQ(pipe(from_child), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    *out = fdopen(from_child[0], "r");
    *in_fd = to_child[1];
    return pid;
  }

  static std::string ReadLine(FILE* f) {
    char buf[128] = {};
    if (!fgets(buf, sizeof(buf), f)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  static int Reap(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  std::optional<trovane::test_support::TempHome> home_dir_;
  std::string home_;
};

TEST_F(NamedObjects, SecondCreateInTheProcessSharesTheObjectAndSaysItExists) {
  HANDLE a = CreateMutex(nullptr, TRUE, "TrovaneEngineApp");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE b = CreateMutex(nullptr, TRUE, "TrovaneEngineApp");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitElsewhere(b, 10), WAIT_TIMEOUT);  // one object: a's owner holds it
  EXPECT_TRUE(ReleaseMutex(b));                    // and may release it through b
  EXPECT_EQ(WaitElsewhere(a, 10), WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(NamedObjects, OpeningOrMixingKindsFailsClearly) {
  SetLastError(0);
  EXPECT_EQ(OpenMutex(SYNCHRONIZE, FALSE, "TK HistoryDB Lock"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  HANDLE e = CreateEvent(nullptr, TRUE, FALSE, "TrovaneEngineReady");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(CreateMutex(nullptr, FALSE, "TrovaneEngineReady"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE opened = OpenEvent(EVENT_ALL_ACCESS, FALSE, "TrovaneEngineReady");
  ASSERT_NE(opened, nullptr);
  SetEvent(opened);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  CloseHandle(opened);
  CloseHandle(e);
}

TEST_F(NamedObjects, LockFilesAreOwnerOnly) {
  HANDLE m = CreateMutex(nullptr, FALSE, "TK HistoryDB Lock");
  ASSERT_NE(m, nullptr);
  struct stat st;
  ASSERT_EQ(stat((home_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(home_ + "/run")) {
    ++files;
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
  EXPECT_EQ(files, 1);
  CloseHandle(m);
}

TEST_F(NamedObjects, MutexHeldByAnotherProcessIsTakenOverWhenThatProcessIsKilled) {
  FILE* out = nullptr;
  int in = -1;
  pid_t holder = Spawn({"hold-mutex", "TrovaneEngineApp"}, &out, &in);
  ASSERT_EQ(ReadLine(out), "held");

  HANDLE m = CreateMutex(nullptr, TRUE, "TrovaneEngineApp");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(m, 100), WAIT_TIMEOUT);  // initial ownership was not granted

  kill(holder, SIGKILL);
  Reap(holder);
  EXPECT_EQ(WaitForSingleObject(m, 2000), WAIT_OBJECT_0);
  ReleaseMutex(m);
  CloseHandle(m);
  fclose(out);
  close(in);
}

TEST_F(NamedObjects, MutexReleasedByAnotherProcessCanBeTaken) {
  FILE* out = nullptr;
  int in = -1;
  pid_t holder = Spawn({"hold-mutex", "TK HistoryDB Lock"}, &out, &in);
  ASSERT_EQ(ReadLine(out), "held");
  HANDLE m = CreateMutex(nullptr, FALSE, "TK HistoryDB Lock");
  EXPECT_EQ(WaitForSingleObject(m, 50), WAIT_TIMEOUT);
  close(in);  // the holder releases and exits
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WEXITSTATUS(Reap(holder)), 0);
  ReleaseMutex(m);
  CloseHandle(m);
  fclose(out);
}

TEST_F(NamedObjects, EventSetHereReleasesAWaiterInAnotherProcess) {
  HANDLE e = CreateEvent(nullptr, TRUE, FALSE, "TrovaneEngineReady");
  FILE* out = nullptr;
  int in = -1;
  pid_t waiter = Spawn({"wait-event", "TrovaneEngineReady", "5000"}, &out, &in);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SetEvent(e);
  EXPECT_EQ(ReadLine(out), "signalled");
  EXPECT_EQ(WEXITSTATUS(Reap(waiter)), 0);
  CloseHandle(e);
  fclose(out);
  close(in);
}

TEST_F(NamedObjects, ProbeSeesAHolderInAnyProcessAndNeverMakesACreatorThinkItExisted) {
  using trovane::platform::IsNamedObjectOpen;
  EXPECT_FALSE(IsNamedObjectOpen("TrovaneEngineApp"));
  EXPECT_FALSE(IsNamedObjectOpen(""));
  EXPECT_FALSE(IsNamedObjectOpen(nullptr));

  // Asked while nobody has it: the next creator still makes it fresh.
  HANDLE m = CreateMutex(nullptr, TRUE, "TrovaneEngineApp");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(IsNamedObjectOpen("TrovaneEngineApp"));
  ReleaseMutex(m);
  CloseHandle(m);
  EXPECT_FALSE(IsNamedObjectOpen("TrovaneEngineApp"));

  FILE* out = nullptr;
  int in = -1;
  pid_t holder = Spawn({"hold-mutex", "TrovaneEngineApp"}, &out, &in);
  ASSERT_EQ(ReadLine(out), "held");
  EXPECT_TRUE(IsNamedObjectOpen("TrovaneEngineApp"));
  close(in);
  Reap(holder);
  fclose(out);
  EXPECT_FALSE(IsNamedObjectOpen("TrovaneEngineApp"));
  m = CreateMutex(nullptr, TRUE, "TrovaneEngineApp");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(m);
}

TEST_F(NamedObjects, StaleLockFileOfAProcessThatDiedDoesNotCarryItsState) {
  FILE* out = nullptr;
  int in = -1;
  pid_t setter = Spawn({"set-event", "TrovaneEngineReady"}, &out, &in);
  ASSERT_EQ(ReadLine(out), "set");
  kill(setter, SIGKILL);
  Reap(setter);
  // Nobody holds the event now: a new one starts in its initial state.
  HANDLE e = CreateEvent(nullptr, TRUE, FALSE, "TrovaneEngineReady");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
  fclose(out);
  close(in);
}

}  // namespace
